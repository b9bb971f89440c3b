// The Android backend's checks that need no device: the path rule, the
// quoting of device paths, and the start-up sweep of local copies.
#include <gtest/gtest.h>

#include <fstream>

#include "keldaron/sync/model.hpp"
#include "tarno/core/files/android.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::core::files::android {
namespace {

namespace fs = std::filesystem;

// Calls the backend's free functions directly with literal inputs and temporary directories. Paths
// and quoting go through tables of input and expected result, and the time conversion gets one
// record that is changed between calls. The sweep and the scoped directory work on real entries on
// disk and are judged by what is left there. The tests share no state, so they can run in any
// order.
TEST(AndroidPathRule, AcceptsAbsolutePathsWithoutControlCharacters) {
  struct Case {
    // A std::string can hold a NUL byte: the row built with length 11 keeps the \0 and the b after
    // it.
    std::string path;
    bool valid;
  } cases[] = {
      {"/", true},
      {"/sdcard/Download", true},
      {"/sdcard/a b/it's", true},
      {"/sdcard/x{a,b}", true},
      {"/sdcard/caf\u00e9", true},
      {"/sdcard/\u00a0nbsp", true},
      {"/" + std::string(1023, 'a'), true},
      {"/" + std::string(1024, 'a'), false},
      {"", false},
      {"sdcard", false},
      {"./x", false},
      {".", false},
      {"/sdcard/a\nb", false},
      {"/sdcard/a\tb", false},
      {std::string("/sdcard/a\0b", 11), false},
      {"/sdcard/a\x7f", false},
      {"/sdcard/a\u0085", false},
      {"/sdcard/a\u009f", false},
      {"/sdcard/\xc3", false},
  };
  // The length limit counts the leading slash: "/" with 1023 letters passes, with 1024 it fails.
  // U+0085 and U+009F are refused as control characters while U+00A0, just past their range,
  // passes. A lone 0xc3 is an unfinished UTF-8 sequence.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto checked = validate_path(c.path);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "Invalid Android file path.");
    }
  }
}

// Every path is one single-quoted word: nothing in it reaches the shell as
// syntax, braces and a leading dash included.
TEST(AndroidQuoting, EveryPathIsOneSingleQuotedWord) {
  // Nothing can be escaped inside single quotes, so a quote in the path closes the word, adds
  // itself in double quotes and reopens it: it's becomes 'it'"'"'s', which the shell joins again.
  struct Case {
    std::string path, quoted;
  } cases[] = {
      {"/sdcard/Download", "'/sdcard/Download'"},
      {"/sdcard/My Folder", "'/sdcard/My Folder'"},
      {"/sdcard/it's", "'/sdcard/it'\"'\"'s'"},
      {"/sdcard/x{a,b}", "'/sdcard/x{a,b}'"},
      {"/sdcard/agent/x{,/../../DCIM/p.jpg}", "'/sdcard/agent/x{,/../../DCIM/p.jpg}'"},
      {"/sdcard/$(reboot)`id`;|&*?~", "'/sdcard/$(reboot)`id`;|&*?~'"},
      {"-rf", "'-rf'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.path), c.quoted) << c.path;
}

TEST(AndroidModified, WholeSecondsFromTheEpochOnly) {
  keldaron::sync::RemoteFile file;
  EXPECT_EQ(android::modified(file), std::nullopt);
  file.modified = keldaron::sync::model::SystemTime(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(android::modified(file), 1'700'000'000u);
  // A time before the epoch counts as no time, not as a negative or wrapped number.
  file.modified = keldaron::sync::model::SystemTime(std::chrono::seconds(-5));
  EXPECT_EQ(android::modified(file), std::nullopt);
}

TEST(AndroidLeftovers, OnlyTheBackendsDirectoriesAreRemoved) {
  tarno::testing::TempDir dir;
  for (const char* name : {"android-in-abc123", "android-out-XyZ789"}) {
    fs::create_directories(dir / name);
    std::ofstream(dir / name / "file") << "partial";
  }
  // Each entry from here on misses the sweep's rule in one respect: the name, being a file, or
  // being a link.
  fs::create_directories(dir / "android-keep");
  std::ofstream(dir / "android-in-file") << "a file, not a directory";
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "android-in-link");
  std::ofstream(dir / "elsewhere" / "kept") << "x";

  // The count is of directories, not of the files in them.
  EXPECT_EQ(remove_leftover_directories(dir.path()), 2u);
  EXPECT_FALSE(fs::exists(dir / "android-in-abc123"));
  EXPECT_FALSE(fs::exists(dir / "android-out-XyZ789"));
  EXPECT_TRUE(fs::exists(dir / "android-keep"));
  EXPECT_TRUE(fs::exists(dir / "android-in-file"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "kept"));
  EXPECT_EQ(remove_leftover_directories(dir / "missing"), 0u);
}

TEST(AndroidLeftovers, ADroppedDirectoryGoesWithItsFile) {
  tarno::testing::TempDir dir;
  fs::path kept;
  {
    // The unqualified name is the backend's own type, not the testing one; its destructor runs at
    // the end of this block.
    TempDir temp(dir / "android-in-000000");
    fs::create_directories(temp.path());
    std::ofstream(temp.file()) << "bytes";
    kept = temp.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace tarno::core::files::android
