// Configuration files with Include: trees built in a temporary home
// directory, the order and splicing of included lines, and every limit and
// refusal of one import.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarno/core/config/ssh_config_files.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

namespace config = tarno::core::config;
namespace fs = std::filesystem;
using config::ImportItem;

// Each test writes a small tree under ~/.ssh, parses one named file and compares the resulting
// host names, issues or exact error text. SetUp points HOME at the tree first, because both "~"
// and relative Include arguments resolve through it. Most tests go through parse_ok or error_of,
// and many rewrite the same config and parse again, so files left by an earlier step stay in place
// and often act as decoys for the next.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // Issues and errors name canonical paths, so a temporary directory reached through a link
    // would make every expected path differ.
    home_ = fs::canonical(dir_.path());
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("USER", "tester", 1);
    fs::create_directories(ssh());
  }

  fs::path ssh() const { return home_ / ".ssh"; }

  static void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the parse. An existing file is replaced, not appended to.
    std::ofstream(path, std::ios::binary) << content;
  }

  // A failed parse is recorded without stopping the test and yields an empty list, so check the
  // size with ASSERT before indexing.
  std::vector<ImportItem> parse_ok(const fs::path& path) {
    auto r = config::parse_ssh_config_file(path);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : std::vector<ImportItem>{};
  }

  // An unexpected success returns an empty string, which also fails the comparison with the
  // expected message.
  std::string error_of(const fs::path& path) {
    auto r = config::parse_ssh_config_file(path);
    EXPECT_FALSE(r) << path;
    return r ? "" : r.error().message();
  }

  static std::vector<std::string> names(const std::vector<ImportItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.host.name);
    return out;
  }

  tarno::testing::TempDir dir_;
  fs::path home_;
};

TEST_F(Files, SourcesAreCanonicalPathsAndLineNumbers) {
  write(ssh() / "config", "# top\nHost a\n  Include extra.conf\n  Bogus 1\n");
  write(ssh() / "extra.conf", "\n  Frob 2\n");
  const auto items = parse_ok(home_ / ".ssh" / "." / "config");
  ASSERT_EQ(items.size(), 1u);
  const std::string extra = (ssh() / "extra.conf").string();
  const std::string top = (ssh() / "config").string();
  // The included lines stand where the Include stood, inside Host a.
  EXPECT_EQ(items[0].issues,
            (std::vector<std::string>{extra + ":2: Unsupported option: Frob", top + ":4: Unsupported option: Bogus"}));
}

// b.conf is written before a.conf, yet from-a comes first: matches of one pattern are sorted,
// while the arguments of one line are taken left to right.
TEST_F(Files, IncludeKeywordInAnyCaseAndRelativeToDotSsh) {
  write(home_ / "elsewhere" / "main.conf",
        "INCLUDE conf.d/*.conf\ninclude ~/.ssh/abs.conf " + (home_ / "x.conf").string() + "\n");
  write(ssh() / "conf.d" / "b.conf", "Host from-b\n");
  write(ssh() / "conf.d" / "a.conf", "Host from-a\n");
  write(ssh() / "conf.d" / "c.txt", "Host from-txt\n");
  write(ssh() / "abs.conf", "Host from-abs\n");
  write(home_ / "x.conf", "Host from-x\n");
  // Relative to ~/.ssh even though the including file is elsewhere.
  write(home_ / "elsewhere" / "conf.d" / "z.conf", "Host not-read\n");
  EXPECT_EQ(names(parse_ok(home_ / "elsewhere" / "main.conf")),
            (std::vector<std::string>{"from-a", "from-b", "from-abs", "from-x"}));
}

// "?" stands for exactly one character, so p1 and p2 match and p22 does not.
TEST_F(Files, WildcardsMatchWithoutCaseAndInEveryComponent) {
  write(ssh() / "config", "Include *.CONF\nInclude p?/*/h*\n");
  write(ssh() / "a.conf", "Host lower\n");
  write(ssh() / "p1" / "q" / "hosts", "Host deep1\n");
  write(ssh() / "p2" / "r" / "hosts", "Host deep2\n");
  write(ssh() / "p22" / "r" / "hosts", "Host not-matched\n");
  EXPECT_EQ(names(parse_ok(ssh() / "config")), (std::vector<std::string>{"lower", "deep1", "deep2"}));
}

// Neither a literal path that is absent nor a pattern without matches is an error.
TEST_F(Files, MissingIncludesAddNothing) {
  write(ssh() / "config", "Include ~/.ssh/missing.conf nothing-*.conf\nHost a\n");
  EXPECT_EQ(names(parse_ok(ssh() / "config")), std::vector<std::string>{"a"});
}

TEST_F(Files, DotDotIsResolved) {
  write(ssh() / "config", "Include ~/.ssh/x/../y.conf\n");
  write(ssh() / "y.conf", "Host parent\n");
  // This write also creates the directory x, without which "x/.." would lead nowhere. Its host
  // shows up if ".." is merely dropped from the path.
  write(ssh() / "x" / "y.conf", "Host dropped-component\n");
  EXPECT_EQ(names(parse_ok(ssh() / "config")), std::vector<std::string>{"parent"});
  // Through a link, ".." is the parent of where the link leads.
  write(home_ / "real" / "inner" / "marker", "");
  write(home_ / "real" / "y.conf", "Host via-link\n");
  // link/.. is therefore real, not .ssh. Resolving by text alone would find .ssh/y.conf from the
  // step above and give "parent".
  fs::create_directory_symlink(home_ / "real" / "inner", ssh() / "link");
  write(ssh() / "config", "Include ~/.ssh/link/../y.conf\n");
  EXPECT_EQ(names(parse_ok(ssh() / "config")), std::vector<std::string>{"via-link"});
  // ".." after a name that does not exist leads nowhere.
  write(ssh() / "config", "Include ~/.ssh/nope/../y.conf\nHost only\n");
  EXPECT_EQ(names(parse_ok(ssh() / "config")), std::vector<std::string>{"only"});
}

TEST_F(Files, SelfIncludeIsACycle) {
  write(ssh() / "config", "Host a\nInclude config\n");
  EXPECT_EQ(error_of(ssh() / "config"), "Include cycle or more than 8 levels: " + (ssh() / "config").string());
}

// The named file is itself level 1. level9 is refused although it includes nothing; once level8
// stops including it, eight hosts remain.
TEST_F(Files, EightLevelsAreReadAndANinthFails) {
  for (int depth = 1; depth <= 9; ++depth) {
    const std::string next = depth < 9 ? "Include level" + std::to_string(depth + 1) + "\n" : "";
    write(ssh() / ("level" + std::to_string(depth)), "Host h" + std::to_string(depth) + "\n" + next);
  }
  EXPECT_EQ(error_of(ssh() / "level1"), "Include cycle or more than 8 levels: " + (ssh() / "level9").string());
  write(ssh() / "level8", "Host h8\n");
  EXPECT_EQ(parse_ok(ssh() / "level1").size(), 8u);
}

// Repeating a file is no cycle when the first reading has ended before the second starts, but each
// reading counts towards the limit.
TEST_F(Files, SiblingIncludesOfOneFileAreReadTwiceAndCounted) {
  write(ssh() / "shared", "  Frob 1\n");
  write(ssh() / "config", "Host a\nInclude shared\nInclude shared\n");
  const auto items = parse_ok(ssh() / "config");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].issues.size(), 1u);  // the second Frob is the same directive, first one wins

  std::string includes;
  // 127 readings and config itself make exactly 128 files; one more Include makes 129.
  for (int i = 0; i < 127; ++i) includes += "Include shared\n";
  write(ssh() / "config", "Host a\n" + includes);
  EXPECT_EQ(parse_ok(ssh() / "config").size(), 1u);
  write(ssh() / "config", "Host a\n" + includes + "Include shared\n");
  EXPECT_EQ(error_of(ssh() / "config"), "More than 128 Include files");
}

// Files found by a pattern count the same way: 128 parts plus config is 129, and removing one part
// leaves 128 files and 127 hosts.
TEST_F(Files, OneHundredTwentyNineFiles) {
  std::string includes;
  for (int i = 0; i < 128; ++i) {
    const std::string name = "part" + std::to_string(i) + ".conf";
    write(ssh() / "parts" / name, "Host p" + std::to_string(i) + "\n");
  }
  write(ssh() / "config", "Include parts/*.conf\n");
  EXPECT_EQ(error_of(ssh() / "config"), "More than 128 Include files");
  fs::remove(ssh() / "parts" / "part0.conf");
  EXPECT_EQ(parse_ok(ssh() / "config").size(), 127u);
}

// The matches of one argument have their own limit, reported ahead of the 128-file one that this
// tree also exceeds.
TEST_F(Files, TooManyMatchesOfOneArgument) {
  fs::create_directories(ssh() / "many");
  for (int i = 0; i < 1025; ++i) std::ofstream(ssh() / "many" / ("f" + std::to_string(i)));
  write(ssh() / "config", "Include many/f*\n");
  EXPECT_EQ(error_of(ssh() / "config"), "Too many Include matches");
}

TEST_F(Files, ByteAndLineTotals) {
  // Five files of 900,000 bytes: within the per-file limit, over the total.
  const std::string chunk = "#" + std::string(899998, 'x') + "\n";
  for (int i = 0; i < 5; ++i) write(ssh() / "big" / ("b" + std::to_string(i)), chunk);
  // Four chunks make 3,600,000 bytes, under the 4 MiB total of 4,194,304; the fifth brings
  // 4,500,000.
  write(ssh() / "config", "Host a\nInclude big/b0 big/b1 big/b2 big/b3\n");
  EXPECT_EQ(parse_ok(ssh() / "config").size(), 1u);
  write(ssh() / "config", "Host a\nInclude big/*\n");
  EXPECT_EQ(error_of(ssh() / "config"), "SSH configuration is too large");

  // 50,000 lines in all, counting the named file's own, then one more.
  write(ssh() / "lines", std::string(49998, '\n'));
  // 49,998 blank lines plus the two here give 50,000. A final newline does not start another line.
  write(ssh() / "config", "Host a\nInclude lines\n");
  EXPECT_EQ(parse_ok(ssh() / "config").size(), 1u);
  write(ssh() / "config", "Host a\nInclude lines\n\n");
  EXPECT_EQ(error_of(ssh() / "config"), "SSH configuration exceeds 50,000 lines");
}

// One unsuitable match refuses the whole import, even though conf.d/ok is readable.
TEST_F(Files, FileRefusals) {
  write(ssh() / "conf.d" / "ok", "Host ok\n");
  fs::create_directories(ssh() / "conf.d" / "subdir");
  write(ssh() / "config", "Include ~/.ssh/conf.d/*\n");
  EXPECT_EQ(error_of(ssh() / "config"), "Only regular text files are supported");

  // An ordinary blocking open of a FIFO without a writer would hang here, so the refusal has to
  // come without waiting for one.
  ASSERT_EQ(::mkfifo((ssh() / "fifo").c_str(), 0600), 0);
  write(ssh() / "config", "Include fifo\n");
  EXPECT_EQ(error_of(ssh() / "config"), "Only regular text files are supported");

  write(ssh() / "huge", std::string(1024 * 1024 + 1, '#'));
  auto r = config::parse_ssh_config_file(ssh() / "huge");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().rpc_error(), nullptr);
  EXPECT_EQ(r.error().rpc_error()->code, "text_limit");
  EXPECT_EQ(r.error().message(), "Text editing is limited to 1 MiB");
  // "Host a" and its newline take 7 bytes, so the file is exactly 1,048,576 bytes, the largest
  // size accepted.
  write(ssh() / "exact", "Host a\n" + std::string(1024 * 1024 - 7, '#'));
  EXPECT_EQ(parse_ok(ssh() / "exact").size(), 1u);

  // The byte E9 opens a multi-byte UTF-8 sequence, and the newline after it cannot continue one.
  write(ssh() / "latin1", "Host caf\xE9\n");
  EXPECT_EQ(error_of(ssh() / "latin1"), "The SSH configuration file is not valid UTF-8 text");

  EXPECT_FALSE(error_of(ssh() / "absent").empty());
}

// The path travels as an argument beside the key, not inside it.
TEST_F(Files, LimitMessagesAreLocalized) {
  write(ssh() / "config", "Include config\n");
  auto r = config::parse_ssh_config_file(ssh() / "config");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().localized(), nullptr);
  EXPECT_EQ(r.error().localized()->key, "core.include.cycle.or.more.than.8.48b1366a");
  EXPECT_EQ(r.error().localized()->args, std::vector<std::string>{(ssh() / "config").string()});
}

// Three files, 3,001 lines and 1,000 plain aliases stay within the other limits, leaving the match
// budget as the one exceeded. No alias contains a "w", so the patterns cost comparisons without
// ever matching.
TEST_F(Files, MatchBudgetAcrossFilesGivesTheLimitItem) {
  std::string wild;
  for (int i = 0; i < 1000; ++i) wild += "Host *w" + std::to_string(i) + "\n  Port 1\n";
  std::string aliases;
  for (int i = 0; i < 1000; ++i) aliases += "Host a" + std::to_string(i) + "\n";
  write(ssh() / "wild", wild);
  write(ssh() / "aliases", aliases);
  write(ssh() / "config", "Include wild aliases\n");
  const auto items = parse_ok(ssh() / "config");
  // Exceeding this budget is a successful parse: a single item carrying the explanation takes the
  // place of all the hosts.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].host.name, "Configuration exceeds limits");
  EXPECT_EQ(items[0].issues, std::vector<std::string>{"SSH configuration limits: 128 files, 4 MiB total, 50,000 "
                                                      "lines, 2,048 aliases, and 2,000,000 matches"});
}

}  // namespace
