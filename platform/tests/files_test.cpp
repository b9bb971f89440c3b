/*
 * Runs two ways of renaming without replacement through one set of tests, then checks the calls
 * that sync a file and a file's parent directory. The rename tests take the function under test as
 * their parameter, so a case added to them covers both ways. The files live in temporary
 * directories, and failures are compared with portable std::errc conditions.
 */
#include "tarno/platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <atomic>
#include <iterator>
#include <thread>
#include <vector>

#include "tarno/testing/temp_dir.hpp"

namespace tarno::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

using RenameFn = std::expected<void, std::error_code> (*)(const fs::path&, const fs::path&);

// The kernel path and the link() fallback must behave alike.
class RenameNew : public ::testing::TestWithParam<RenameFn> {
 protected:
  testing::TempDir temp;
};

TEST_P(RenameNew, MovesOntoAFreeName) {
  write_file(temp / "from", "payload");
  ASSERT_TRUE(GetParam()(temp / "from", temp / "to"));
  EXPECT_FALSE(fs::exists(temp / "from"));
  EXPECT_EQ(read_file(temp / "to"), "payload");
}

// A dangling symlink is the hard case: fs::exists follows the link and reports false, so an
// implementation that looked first and renamed afterwards would replace it.
TEST_P(RenameNew, NeverReplacesAnExistingTarget) {
  struct Case {
    const char* name;
    void (*make_target)(const fs::path&);
  };
  const Case cases[] = {
      {"file", [](const fs::path& p) { write_file(p, "old"); }},
      {"empty file", [](const fs::path& p) { write_file(p, ""); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"dangling symlink", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto from = temp / "from";
    const auto to = temp / "to";
    write_file(from, "new");
    c.make_target(to);
    auto renamed = GetParam()(from, to);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), std::errc::file_exists);
    EXPECT_EQ(read_file(from), "new") << "the source stays where it was";
    // Only this case has old content that could be told apart from a lost target.
    if (c.name == std::string_view("file")) {
      EXPECT_EQ(read_file(to), "old");
    }
    // Both names must be free again for the next case; remove_all also takes the directory and
    // removes the symlink itself.
    fs::remove_all(to);
    fs::remove(from);
  }
}

TEST_P(RenameNew, AMissingSourceIsAnError) {
  auto renamed = GetParam()(temp / "absent", temp / "to");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(temp / "to"));
}

// Each racer moves a file that holds its own number onto one shared name. The target's content
// therefore names the winner: if it reads "3", from3 must be gone and the other seven sources must
// still exist.
TEST_P(RenameNew, OnlyOneOfManyRacersWins) {
  constexpr int kRacers = 8;
  for (int i = 0; i < kRacers; ++i) write_file(temp / ("from" + std::to_string(i)), std::to_string(i));
  std::vector<std::thread> threads;
  std::atomic<int> wins{0};
  for (int i = 0; i < kRacers; ++i)
    threads.emplace_back([&, i] {
      if (GetParam()(temp / ("from" + std::to_string(i)), temp / "to")) ++wins;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  const int winner = std::stoi(read_file(temp / "to"));
  EXPECT_FALSE(fs::exists(temp / ("from" + std::to_string(winner))));
  for (int i = 0; i < kRacers; ++i)
    if (i != winner) {
      EXPECT_TRUE(fs::exists(temp / ("from" + std::to_string(i))));
    }
}

// The name generator goes by position, so index 0 must stay the entry called Renameat2.
INSTANTIATE_TEST_SUITE_P(Paths, RenameNew, ::testing::Values(&rename_new, &detail::rename_new_by_link),
                         [](const auto& info) { return info.index == 0 ? "Renameat2" : "LinkFallback"; });

TEST(SyncParent, SyncsExistingDirectoriesAndReportsMissingOnes) {
  testing::TempDir temp;
  // The last component need not exist, because it is the directory above it that gets synced.
  EXPECT_TRUE(sync_parent(temp / "not-yet-created"));
  // A bare name has an empty parent path, which must still succeed.
  EXPECT_TRUE(sync_parent("relative-name"));
  auto missing = sync_parent(temp / "no/such/file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(FsyncFile, SyncsAnOpenFileAndRejectsABadDescriptor) {
  testing::TempDir temp;
  const int fd = ::open((temp / "f").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fsync_file(fd));
  ::close(fd);
  // After the close the number refers to no open file, which holds only while nothing else opens a
  // descriptor in between.
  auto bad = fsync_file(fd);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace tarno::platform
