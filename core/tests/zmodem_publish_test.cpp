// The blocking half of ZMODEM transfers: the helpers' progress lines, the
// publishing of received files without replacing any, the helper lookup,
// and the rights and summaries agents get.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tarno/core/service/zmodem.hpp"
#include "tarno/core/zmodem/run.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace zmodem = tarno::core::zmodem;
using tarno::testing::TempDir;

// The bytes are viewed, not copied. Progress keeps unfinished lines between calls, so a test may
// split a line over several feeds.
std::vector<std::pair<std::uint64_t, std::uint64_t>> feed(zmodem::Progress& progress, std::string_view text) {
  return progress.feed(tarno::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(ZmodemProgress, ReadsFileNamesAndCounts) {
  using Updates = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    std::string text;
    // Pairs of bytes done and bytes in total, one for each finished line that holds valid counts.
    Updates updates;
  };
  // A carriage return ends a line just as a line feed does, so one feed can give two updates. A
  // count above the total is cut down to it (5000/4096 gives 4096, 4096), a plus sign is accepted,
  // and a line without a total or with a non-number gives nothing.
  const Case cases[] = {
      {"Bytes received:    2048/   4096   BPS:1234 ETA 00:00\r", {{2048, 4096}}},
      {"Bytes Sent:   5000/  4096   BPS:1\n", {{4096, 4096}}},
      {"Bytes received: 12\r", {}},
      {"Bytes received: +7/+9 \r", {{7, 9}}},
      {"Bytes received: x/9\r", {}},
      {"Bytes received: 1/2\rBytes received: 2/2\r", {{1, 2}, {2, 2}}},
      {"Bytes received: 1/2", {}},  // not a whole line yet
      {"Transfer complete\r\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    zmodem::Progress progress;
    EXPECT_EQ(feed(progress, c.text), c.updates);
  }
  // One reader is used from here on, to show what survives between feeds: the file name, trimmed
  // of blanks, and the beginning of a line that the next feed completes.
  zmodem::Progress progress;
  EXPECT_FALSE(progress.file());
  feed(progress, "  Receiving: report.pdf  \r\nBytes rec");
  EXPECT_EQ(progress.file(), "report.pdf");
  EXPECT_EQ(feed(progress, "eived: 3/4\r"), (Updates{{3, 4}}));
  feed(progress, "Sending: b.txt\n");
  EXPECT_EQ(progress.file(), "b.txt");
  // An endless line keeps only its beginning.
  feed(progress, "Sending: " + std::string(20'000, 'n') + "\n");
  // The limit of 8192 bytes applies to the whole line, and "Sending: " takes up 9 of them, which
  // leaves 8183 for the name.
  EXPECT_EQ(progress.file()->size(), 8'192u - 9u);
}

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next step reads it.
void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TEST(ZmodemPublish, NeverReplacesAFile) {
  TempDir dir;
  const fs::path to = dir / "downloads";
  fs::create_directories(to);
  write(to / "report.pdf", "old");
  write(to / "report.pdf.1", "older");
  // Both rounds publish the same name. With report.pdf and report.pdf.1 taken, the first must land
  // in .2 and the second, finding that taken too, in .3.
  for (const char* text : {"new", "newer"}) {
    const fs::path staging = dir / "staging";
    fs::create_directories(staging);
    write(staging / "report.pdf", text);
    auto published = zmodem::publish(staging, to);
    ASSERT_TRUE(published) << published.error().message();
    // The byte count is the size of the published content: 3 in the first round, 5 in the second.
    EXPECT_EQ(published->bytes, std::string_view(text).size());
    ASSERT_EQ(published->paths.size(), 1u);
    fs::remove_all(staging);
  }
  std::ifstream two(to / "report.pdf.2"), three(to / "report.pdf.3"), first(to / "report.pdf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(two), {}), "new");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(three), {}), "newer");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "old");
}

TEST(ZmodemPublish, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const fs::path staging = dir / "staging";
  // The subdirectory is the one entry in staging, and it is enough to make the whole call fail.
  fs::create_directories(staging / "sub");
  fs::create_directories(dir / "to");
  auto published = zmodem::publish(staging, dir / "to");
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(), "ZMODEM accepts only regular files");
}

TEST(ZmodemHelpers, TheVariableNamesTheOnlyDirectory) {
  TempDir dir;
  ::setenv("TARNO_ZMODEM_HELPERS", dir.path().c_str(), 1);
  // The directory is still empty, so the lookup must fail even if lrz is installed elsewhere on
  // the machine.
  auto missing = zmodem::helper("lrz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ZMODEM components are missing. Rebuild Tarno with scripts/build-zmodem.sh.");
  fs::create_symlink("/bin/sh", dir / "lrz");
  auto found = zmodem::helper("lrz");
  ::unsetenv("TARNO_ZMODEM_HELPERS");
  // Checked after the variable is unset: a failing ASSERT leaves the test at once, and the
  // environment is shared by the whole process.
  ASSERT_TRUE(found);
  // The result is the path of the link itself, not of the program it points to.
  EXPECT_EQ(*found, dir / "lrz");
  // A link to nothing is no helper.
  fs::create_symlink(dir / "nothing", dir / "lsz");
  ::setenv("TARNO_ZMODEM_HELPERS", dir.path().c_str(), 1);
  EXPECT_FALSE(zmodem::helper("lsz"));
  ::unsetenv("TARNO_ZMODEM_HELPERS");
}

TEST(ZmodemRights, NoGrantRunsZmodemAndSummariesShowTheRecord) {
  namespace service = tarno::core::service::zmodem;
  tarno::protocol::Grant full;
  full.full_access = true;
  tarno::protocol::Grant limited;
  // Holding terminal and both file capabilities together does not add up to the right to run
  // ZMODEM; full access does not grant it either.
  limited.capabilities = {"terminal", "files.read", "files.write"};
  EXPECT_FALSE(service::zmodem_rights(full));
  EXPECT_FALSE(service::zmodem_rights(limited));

  tarno::core::transfer_control::TransferInfo info;
  info.id = "zmodem-1";
  info.target = "box";
  info.direction = "download";
  info.state = "running";
  info.bytes = 10;
  info.total = 20;
  // The whole object is compared, so an additional key would fail the test as well. The total
  // appears under total_bytes, unlike the field it comes from.
  EXPECT_EQ(service::zmodem_summary(info), (nlohmann::json{{"id", "zmodem-1"},
                                                           {"target", "box"},
                                                           {"direction", "download"},
                                                           {"state", "running"},
                                                           {"bytes", 10},
                                                           {"total_bytes", 20}}));
}

}  // namespace
