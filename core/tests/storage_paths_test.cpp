// Where the data lives, and directories only their owner may enter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "tarno/core/storage/paths.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using tarno::core::storage::data_dir;
using tarno::core::storage::private_dir;
namespace fs = std::filesystem;

// Sets or clears an environment variable for one test and restores it after.
class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    // The value is copied before setenv or unsetenv runs, because either call can invalidate the
    // pointer getenv returned. An empty old_ means the variable was unset, so the destructor
    // removes it instead of setting it.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Borrowed, not copied: the name must outlive this object, as the string literals used below do.
  const char* name_;
  std::optional<std::string> old_;
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits, so a directory with st_mode 040700 compares equal to 0700.
  return st.st_mode & 07777;
}

TEST(DataDir, FollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> data, home;
    std::string want;
  };
  const Case cases[] = {
      {"/srv/tarno", "/home/u", "/srv/tarno"},
      {"relative/dir", "/home/u", "relative/dir"},
      {"", "/home/u", ""},
      {std::nullopt, "/home/u", "/home/u/Library/Application Support/Tarno"},
      {std::nullopt, std::nullopt, "Library/Application Support/Tarno"},
  };
  for (const auto& c : cases) {
    Env data("TARNO_DATA_DIR", c.data);
    Env home("HOME", c.home);
    EXPECT_EQ(data_dir(), fs::path(c.want)) << c.want;
  }
}

TEST(PrivateDir, CreatesParentsAndNarrowsOnlyTheLeaf) {
  tarno::testing::TempDir dir;
  // The umask belongs to the whole process. Fixing it at 022 makes the parents' expected mode 0777
  // & ~022 = 0755, and it is put back before the first ASSERT, which could leave the test early.
  const mode_t old = ::umask(022);
  const fs::path leaf = dir / "a" / "b" / "c";
  auto made = private_dir(leaf);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(mode_of(leaf), 0700u);
  EXPECT_EQ(mode_of(dir / "a"), 0755u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0755u);
}

TEST(PrivateDir, NarrowsAnExistingDirectory) {
  tarno::testing::TempDir dir;
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  ASSERT_TRUE(private_dir(dir / "open"));
  EXPECT_EQ(mode_of(dir / "open"), 0700u);
}

TEST(PrivateDir, AFileInTheWayIsTheError) {
  tarno::testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(private_dir(dir / "file"));
  // Here the plain file stands where a parent directory is needed, so the failure comes from
  // further up the path.
  EXPECT_FALSE(private_dir(dir / "file" / "below"));
}

}  // namespace
