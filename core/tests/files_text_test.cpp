// Text encodings, the durable local helpers and the listing order: tables
// of byte strings and small trees in a temporary directory, and a child
// dropped to `nobody` for the permission refusals (the tests run as root).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "tarno/core/files/access.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/core/files/text_content.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/platform/files.hpp"
#include "tarno/protocol/localization.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::core::files {
namespace {

namespace fs = std::filesystem;
using text_content::TextEncoding;

// Checks that text survives the trip between bytes on disk and the editor, that local writes never
// damage what was there, and that listings come out ordered and bounded. The encoding tests run
// tables of byte strings through decode and encode, while the DurableFiles tests first build a
// small tree with plain streams, then call the helper under test and look at the tree again.
// Failures are identified through key_of or the system error code. Permission refusals are tried
// in a forked child, and the cache test computes its own times, so it never has to sleep.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  // Appending one char at a time keeps zero bytes, which a plain literal converted to std::string
  // would lose: {0xFF, 0xFE, 0x00, 0x00} stays four bytes long.
  for (int b : list) out += static_cast<char>(b);
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The order of the checks matters: an RPC code wins over a localization key, and the plain message
// is used only when the error has neither.
std::string key_of(const protocol::Error& error) {
  if (const auto* rpc = error.rpc_error()) return rpc->code;
  if (const auto* message = error.localized()) return message->key;
  return error.message();
}

TEST(TextContent, DecodesOrRefusesByTheFirstRuleThatApplies) {
  struct Case {
    std::string input;
    std::optional<TextEncoding> encoding;  // none: refused as not text
    std::string text;
  };
  // The byte order mark is judged before the content. FF FE 41 leaves half a UTF-16 unit after its
  // mark and is refused. FF FE 3D D8 00 DE holds the units D83D and DE00, which combine to
  // U+1F600, or F0 9F 98 80 in UTF-8. Signatures must match in full: "%PDF" is text, "%PDF-" is
  // not. Only the first mark is removed, so a second one stays in the text.
  const std::vector<Case> cases = {
      {"", TextEncoding::Utf8, ""},
      {bytes({0xFF, 0xFE}), TextEncoding::Utf16Le, ""},
      {bytes({0xEF, 0xBB, 0xBF}), TextEncoding::Utf8Bom, ""},
      {bytes({0xFF, 0xFE, 0x41}), std::nullopt, ""},
      {"%PDF", TextEncoding::Utf8, "%PDF"},
      {"%PDF-", std::nullopt, ""},
      {"%PDF-1.7 rest", std::nullopt, ""},
      {"GIF89", TextEncoding::Utf8, "GIF89"},
      {"GIF89a", std::nullopt, ""},
      {"GIF87a", std::nullopt, ""},
      {std::string("a\0b", 3), std::nullopt, ""},
      {"a\vb", std::nullopt, ""},
      {"a\x1b[0m", std::nullopt, ""},
      {"\x7f", std::nullopt, ""},
      {"\xC2\x85", std::nullopt, ""},  // NEL, a C1 control
      {"t\tl\nf\fc\r", TextEncoding::Utf8, "t\tl\nf\fc\r"},
      {"\xE9", std::nullopt, ""},
      {bytes({0xFF, 0xFE, 0x3D, 0xD8}), std::nullopt, ""},  // lone high surrogate
      {bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), TextEncoding::Utf16Le, "\xF0\x9F\x98\x80"},
      {bytes({0xFE, 0xFF, 0x00, 0x41}), TextEncoding::Utf16Be, "A"},
      {bytes({0xFF, 0xFE, 0x00, 0x00}), std::nullopt, ""},  // UTF-16 wins; then NUL
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", TextEncoding::Utf8Bom, "\xEF\xBB\xBFx"},
      {"\xC2\xA0 caf\xC3\xA9", TextEncoding::Utf8, "\xC2\xA0 caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    const auto decoded = text_content::decode(c.input);
    if (!c.encoding) {
      // The ASSERT has to come before error() is read, because a decoded value holds no error. It
      // also ends the test, so the rows after a wrong result are not tried.
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().code, "not_text");
      EXPECT_EQ(decoded.error().message, "The file is too large or binary and cannot be opened in the text editor");
      continue;
    }
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->encoding, *c.encoding);
    EXPECT_EQ(decoded->text, c.text);
  }
}

TEST(TextContent, EncodesWithTheMarkAndRoundTrips) {
  EXPECT_EQ(text_content::encode(TextEncoding::Utf16Le, "A"), bytes({0xFF, 0xFE, 0x41, 0x00}));
  EXPECT_EQ(text_content::encode(TextEncoding::Utf16Be, "A"), bytes({0xFE, 0xFF, 0x00, 0x41}));
  EXPECT_EQ(text_content::encode(TextEncoding::Utf8Bom, "A"), bytes({0xEF, 0xBB, 0xBF, 0x41}));
  EXPECT_EQ(text_content::encode(TextEncoding::Utf16Le, "\xF0\x9F\x98\x80"),
            bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}));
  // Empty text still gets its mark; without it, the encoding would be lost on the next read.
  EXPECT_EQ(text_content::encode(TextEncoding::Utf16Le, ""), bytes({0xFF, 0xFE}));
  // The revision covers the raw bytes, not the decoded text: a lone UTF-16 mark decodes to empty
  // text, yet its revision differs from that of an empty file.
  EXPECT_EQ(content_revision(bytes({0xFF, 0xFE})), "b3d510ef04275ca8e698e5b3cbb0ece3949ef9252f0cdc839e9ee347409a2209");
  EXPECT_EQ(content_revision(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The sample mixes one, two and four byte UTF-8 sequences with a newline, so a lost surrogate
  // pair or a translated line ending would show. Decode is not told the encoding and must find it
  // from the bytes.
  for (auto encoding : {TextEncoding::Utf8, TextEncoding::Utf8Bom, TextEncoding::Utf16Le, TextEncoding::Utf16Be}) {
    const auto back = text_content::decode(text_content::encode(encoding, "l\xC3\xA9gume \xF0\x9F\x98\x80\n"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->encoding, encoding);
    EXPECT_EQ(back->text, "l\xC3\xA9gume \xF0\x9F\x98\x80\n");
  }
  EXPECT_EQ(text_content::label(TextEncoding::Utf8Bom), "UTF-8 BOM");
}

// gtest builds a new fixture for each test, so every test starts with its own directory and names
// may repeat between tests.
class DurableFiles : public ::testing::Test {
 protected:
  fs::path at(std::string_view name) const { return dir / name; }
  // The stream is a temporary that closes at the end of the statement, so the content is in the
  // file before the next line of a test runs.
  void write(std::string_view name, std::string_view content) { std::ofstream(at(name), std::ios::binary) << content; }
  // Nothing but the names given is left in the directory.
  void only(std::set<std::string> names) const {
    std::set<std::string> found;
    // Iteration order is unspecified, so the names go into a set before the comparison. A dangling
    // link is still listed under its own name, and a leftover temporary file would appear as an
    // extra one.
    for (const auto& e : fs::directory_iterator(dir.path())) found.insert(e.path().filename().string());
    EXPECT_EQ(found, names);
  }
  tarno::testing::TempDir dir;
};

TEST_F(DurableFiles, WriteNewNeverReplacesAndLeavesNoTemporary) {
  write("file", "old");
  fs::create_directory(at("dir"));
  // The link's target does not exist, so a check that follows links would call the name free. The
  // link itself must still count as a conflict.
  fs::create_symlink(at("nowhere"), at("dangling"));
  for (const char* name : {"file", "dir", "dangling"}) {
    SCOPED_TRACE(name);
    const auto written = write_new(at(name), "new");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "file_conflict: The destination file already exists");
  }
  EXPECT_EQ(read_file(at("file")), "old");
  // A missing parent directory is reported as the system's own error, distinct from the conflict
  // above.
  const auto missing = write_new(at("no/such"), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().system_code(), std::make_error_code(std::errc::no_such_file_or_directory));
  ASSERT_TRUE(write_new(at("fresh"), "bytes", 0600));
  EXPECT_EQ(read_file(at("fresh")), "bytes");
  struct stat st {};
  ASSERT_EQ(::stat(at("fresh").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  only({"file", "dir", "dangling", "fresh"});
}

TEST_F(DurableFiles, WriteCheckedComparesRevisionsAndKeepsPermissionBits) {
  write("doc", "one");
  // The setuid bit with 751 is a mode that a newly created file would not get by itself, so
  // finding it after the write shows that the old bits were carried over.
  ASSERT_EQ(::chmod(at("doc").c_str(), 04751), 0);
  const std::string first = content_revision("one");
  ASSERT_TRUE(write_checked(at("doc"), "two", first));
  EXPECT_EQ(read_file(at("doc")), "two");
  struct stat st {};
  ASSERT_EQ(::stat(at("doc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04751u);

  // The revision in first still describes "one" while the file now holds "two", so the write must
  // be refused and the content left alone.
  const auto stale = write_checked(at("doc"), "three", first);
  ASSERT_FALSE(stale);
  EXPECT_EQ(key_of(stale.error()), "core.file.conflict.the.file.was.modified.d5c3ad1a");
  // Revisions are compared exactly: the current one with its hex digits in upper case is refused
  // too. The cast to unsigned char is needed because toupper is undefined for negative values.
  std::string upper = content_revision("two");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(write_checked(at("doc"), "three", upper));
  EXPECT_EQ(read_file(at("doc")), "two");
  const auto gone = write_checked(at("missing"), "x", first);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().system_code(), std::make_error_code(std::errc::no_such_file_or_directory));

  // Onto a link: the link becomes a file; what it pointed at stays.
  write("target", "kept");
  fs::create_symlink(at("target"), at("link"));
  // With std::nullopt there is no revision to compare, so the write goes ahead whatever the old
  // content was.
  ASSERT_TRUE(write_checked(at("link"), "replaced", std::nullopt));
  EXPECT_FALSE(fs::is_symlink(at("link")));
  EXPECT_EQ(read_file(at("link")), "replaced");
  EXPECT_EQ(read_file(at("target")), "kept");
  only({"doc", "target", "link"});
}

TEST_F(DurableFiles, ReadsRegularTextUpToOneMebibyte) {
  // The limit is inclusive: a file of exactly kTextLimit bytes is read, and one byte more gives
  // text_limit.
  write("exact", std::string(kTextLimit, 'a'));
  write("over", std::string(kTextLimit + 1, 'a'));
  write("empty", "");
  // Opening a FIFO for reading normally blocks until a writer appears, so the reader has to refuse
  // it without waiting. The name "." below stands for the directory itself.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_local_text(at("exact"))->size(), kTextLimit);
  EXPECT_EQ(read_local_text(at("empty")).value(), "");
  EXPECT_EQ(key_of(read_local_text(at("over")).error()), "text_limit");
  for (const char* name : {"fifo", "."})
    EXPECT_EQ(key_of(read_local_text(at(name)).error()), "core.only.regular.text.files.are.supported.515c18cf");
  // A plain POSIX rename would silently replace the destination; rename_new must report that it
  // exists.
  EXPECT_EQ(platform::rename_new(at("exact"), at("over")).error(), std::make_error_code(std::errc::file_exists));
}

TEST_F(DurableFiles, ListsSortedWithSymlinksAsFilesAndRefusesOneEntryTooMany) {
  for (const char* name : {"b", "A", "a"}) write(name, "");
  fs::create_directory(at("B"));
  fs::create_directory(at("sub"));
  fs::create_directory_symlink(at("sub"), at("C-link"));
  auto listed = list_local(dir.path().string());
  ASSERT_TRUE(listed);
  sort_entries(*listed);
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  // Directories come first, then the rest by folded name. "A" and "a" fold to the same key and the
  // upper case one leads; "C-link" sorts as "c-link" after "b", although its target is a
  // directory.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "sub", "A", "a", "b", "C-link"}));
  const auto& link = listed->back();
  EXPECT_FALSE(link.is_dir);
  EXPECT_TRUE(link.is_symlink);
  EXPECT_EQ(link.path, (dir / "C-link").string());

  const fs::path big = dir / "big";
  fs::create_directory(big);
  // Exactly kMaxListing entries are still listed; the extra file below makes the whole call fail
  // instead of cutting the list short.
  for (std::size_t i = 0; i < kMaxListing; ++i) std::ofstream(big / std::to_string(i));
  EXPECT_EQ(list_local(big.string())->size(), kMaxListing);
  std::ofstream(big / "one-more");
  EXPECT_EQ(key_of(list_local(big.string()).error()), "core.the.directory.exceeds.10.000.items.f61ef221");
  // The byte FF cannot occur in UTF-8. One such name refuses the whole listing; the entry is not
  // skipped.
  std::ofstream(dir / "bad\xFF");
  EXPECT_EQ(key_of(list_local(dir.path().string()).error()), "core.the.directory.contains.non.utf.8.d7757779");
}

TEST(ListingOrder, FoldsCaseWithTheFullUnicodeMapping) {
  EXPECT_EQ(lower_case("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(lower_case("\xC4\xB0"), "i\xCC\x87");  // İ: the full mapping, two characters
  // The lower case name is put in first on purpose: a stable sort on folded names alone would keep
  // it ahead, but the tie must put the upper case one first. "zoo" leads both because 'z' is 7A
  // and the others start with C3.
  std::vector<protocol::FileEntry> entries(3);
  entries[0].name = "\xC3\xA9t\xC3\xA9";
  entries[1].name = "\xC3\x89T\xC3\x89";
  entries[2].name = "zoo";
  sort_entries(entries);
  EXPECT_EQ(entries[0].name, "zoo");
  EXPECT_EQ(entries[1].name, "\xC3\x89T\xC3\x89");
}

// Runs `check` in a child that dropped to nobody; its exit code is the
// number of failed expectations.
int as_nobody(const std::function<int()>& check) {
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first, since a process that has given up root may no longer change
    // it. Code 100 keeps a failed drop apart from a count of failed checks. The child leaves
    // through _exit so that it runs no exit handlers inherited from the test process.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(100);
    ::_exit(check());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is reported as 101, so a crash cannot pass for
  // zero failures.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(DurableFiles, RefusalsOfAnUnprivilegedUserAreOperatingSystemErrors) {
  const fs::path closed = dir / "closed";
  fs::create_directory(closed);
  std::ofstream(closed / "secret") << "x";
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  // The outer directory is opened to everyone so that the refusals come from "closed" itself and
  // not from the path leading to it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Expectations recorded in the child would not reach the parent, so the child counts instead.
  // Each check adds 0 or 1, and the || reads error() only when the call was refused.
  const int failures = as_nobody([&] {
    int bad = 0;
    const auto denied = std::make_error_code(std::errc::permission_denied);
    auto listed = list_local(closed.string());
    bad += listed || listed.error().system_code() != denied;
    auto read = read_local_text(closed / "secret");
    bad += read || read.error().system_code() != denied;
    auto written = write_new(closed / "new", "x");
    bad += written || written.error().system_code() != denied;
    return bad;
  });
  if (failures == -1) GTEST_SKIP() << "no user nobody";
  EXPECT_EQ(failures, 0);
}

TEST(ListingCache, KeepsThirtyTwoSnapshotsYoungerThanAMinute) {
  service::listings::ListingCache cache;
  const auto now = std::chrono::steady_clock::now();
  auto listing = [&](std::chrono::seconds age, std::size_t size = 1) {
    service::listings::Listing l;
    l.created_at = now - age;
    // The size is declared, not measured, so the byte limit can be tested without allocating that
    // much.
    l.accounted_size = size;
    l.entries = std::make_shared<const std::vector<protocol::FileEntry>>();
    return l;
  };
  ASSERT_TRUE(cache.insert("old", listing(std::chrono::seconds(59))));
  EXPECT_TRUE(cache.find("old", now));
  // One second later the entry is exactly 60 seconds old and already expired: the limit is
  // exclusive.
  EXPECT_FALSE(cache.find("old", now + std::chrono::seconds(1)));
  // The ages run from 40 seconds for r0 down to 9 for r31. With "old" that makes 33 entries, and
  // "old" is the one that has to go.
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(cache.insert("r" + std::to_string(i), listing(std::chrono::seconds(40 - i))));
  EXPECT_EQ(cache.size(), 32u);
  ASSERT_TRUE(cache.insert("newest", listing(std::chrono::seconds(0))));
  EXPECT_FALSE(cache.find("r0", now));  // the oldest made room
  EXPECT_TRUE(cache.find("r1", now));
  // A snapshot over the byte limit is refused before anything is evicted, so the count stays at
  // 32.
  const auto too_large =
      cache.insert("huge", listing(std::chrono::seconds(0), service::listings::kMaxSnapshotBytes + 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().code, "resource_limit");
  EXPECT_EQ(cache.size(), 32u);
  // A snapshot of exactly the limit is accepted, but it uses up the whole byte budget, so all the
  // others have to leave.
  ASSERT_TRUE(cache.insert("fills", listing(std::chrono::seconds(0), service::listings::kMaxSnapshotBytes)));
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace tarno::core::files
