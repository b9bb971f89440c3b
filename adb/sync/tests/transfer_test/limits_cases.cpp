// Pulls that must leave nothing behind: size limits, a file that grows,
// cancellation at each step, a destination that appears meanwhile; on both
// paths. And the 64 MiB round trips, once per compression, through the
// adb server.
#include "../device_fixture.hpp"

#include "keldaron/sync/pull.hpp"
#include "keldaron/sync/push.hpp"

#include "tarno/kernel/timeout.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <atomic>

namespace keldaron::sync::testing {
namespace {

using model::SyncCompression;
using model::TransferOptions;
using namespace protocol;

class PullLimitsTest : public SyncDeviceTest {
 protected:
  void on_request(std::function<void(const std::string&, const std::string&)> f) {
    std::lock_guard lk(dev->config->mutex);
    dev->config->on_request = std::move(f);
  }
  void on_data(std::function<void(std::uint64_t)> f) {
    std::lock_guard lk(dev->config->mutex);
    dev->config->on_data = std::move(f);
  }
  bool asked(const std::string& prefix) const {
    for (const auto& e : dev->config->log())
      if (e.starts_with(prefix)) return true;
    return false;
  }
  // The pull failed with `text` and left neither the destination nor a
  // temporary file.
  void expect_nothing_left(const std::expected<void, SyncError>& r, const std::string& text,
                           const std::filesystem::path& destination) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), text);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(destination)));
    EXPECT_TRUE(leftovers(destination.parent_path()).empty());
  }
  SyncDevice* dev = nullptr;
};

TEST_P(PullLimitsTest, SizeLimitsCountWhatWouldBeWritten) {
  dev = &device();
  auto client = client_for(*dev);
  write_file(dev->path("/f"), std::string(1000, 'x'));
  for (auto limit : {999ull, 1000ull}) {
    TransferOptions o;
    o.size_limit = limit;
    auto r = run(pull_file_with_options(client, "/f", local / ("l" + std::to_string(limit)), o));
    if (limit == 999) {
      expect_nothing_left(r, "download exceeds the 999-byte limit: attempted 1000 bytes", local / "l999");
      EXPECT_FALSE(asked("RCV2")) << "refused after the stat";
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  // The file grows between the stat and the read, by a byte past a small
  // file and past one of several write batches, under every codec.
  for (std::size_t size : {std::size_t{1000}, std::size_t{3} << 20}) {
    for (auto codec : {SyncCompression::None, SyncCompression::Zstd, SyncCompression::Lz4}) {
      write_file(dev->path("/grows"), sample_bytes(size, 3));
      const auto grown = dev->path("/grows");
      on_request([grown](const std::string& request, const std::string&) {
        if (request == "RCV2") std::ofstream(grown, std::ios::app) << std::string(1, 'h');
      });
      TransferOptions o;
      o.size_limit = size;
      o.compression = codec;
      const auto destination = local / ("grown" + std::to_string(size) + "-" + std::to_string(static_cast<int>(codec)));
      expect_nothing_left(run(pull_file_with_options(client, "/grows", destination, o)),
                          "download exceeds the " + std::to_string(size) + "-byte limit: attempted " +
                              std::to_string(size + 1) + " bytes",
                          destination);
    }
  }
  on_request({});
  // The default limit is 8 GiB: a sparse file one byte larger is refused
  // before any temporary file exists.
  write_file(dev->path("/huge"), "");
  ASSERT_EQ(::truncate(dev->path("/huge").c_str(), 8589934593ll), 0);
  dev->config->clear_log();
  expect_nothing_left(run(pull_file_with_options(client, "/huge", local / "huge", {})),
                      "download exceeds the 8589934592-byte limit: attempted 8589934593 bytes", local / "huge");
  EXPECT_FALSE(asked("RCV2"));
}

// The local file is given the size of the stat before the data comes; a
// file that changed size meanwhile lands as what was sent, with no room
// left over, under every codec.
TEST_P(PullLimitsTest, AFileThatChangesSizeAfterTheStatLandsAsSent) {
  dev = &device();
  auto client = client_for(*dev);
  struct Case {
    std::size_t before, after;
  };
  const Case cases[] = {
      {std::size_t{3} << 20, 1000},                        // shrinks into the first batch
      {std::size_t{3} << 20, (std::size_t{1} << 20) + 7},  // shrinks past one batch
      {1000, 0},                                           // is emptied
      {std::size_t{3} << 20, (std::size_t{3} << 20) + 5},  // grows
  };
  for (const auto& c : cases) {
    for (auto codec : {SyncCompression::None, SyncCompression::Zstd}) {
      const auto source = dev->path("/changes");
      write_file(source, sample_bytes(c.before, 4));
      const std::string sent = sample_bytes(c.after, 5);
      on_request([&source, &sent](const std::string& request, const std::string&) {
        if (request == "RCV2") write_file(source, sent);
      });
      TransferOptions o;
      o.compression = codec;
      const auto destination =
          local / ("changed" + std::to_string(c.after) + "-" + std::to_string(static_cast<int>(codec)));
      const std::string label = std::to_string(c.before) + " to " + std::to_string(c.after);
      auto r = run(pull_file_with_options(client, "/changes", destination, o));
      ASSERT_TRUE(r) << label << ": " << r.error().message();
      EXPECT_TRUE(read_file(destination) == sent) << label;
      struct stat st {};
      ASSERT_EQ(::stat(destination.c_str(), &st), 0);
      EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, c.after + (std::uint64_t{1} << 20)) << label;
    }
  }
  on_request({});
}

TEST_P(PullLimitsTest, ADestinationThatExistsOrAppearsIsLeftAlone) {
  dev = &device();
  auto client = client_for(*dev);
  write_file(dev->path("/src"), "device data");
  // There before: refused before the device is asked anything.
  write_file(local / "there", "mine");
  auto before = run(pull_file_with_options(client, "/src", local / "there", {}));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "download destination already exists: " + (local / "there").string());
  EXPECT_EQ(read_file(local / "there"), "mine");
  // The shared device may still log the end of the last test's session.
  for (const auto& entry : dev->config->log()) EXPECT_EQ(entry.find("/src"), std::string::npos) << entry;

  // Made by someone else while the data comes: the link refuses to replace
  // it, and the other file stays as it was.
  for (auto codec : {SyncCompression::None, SyncCompression::Lz4}) {
    const auto destination = local / ("raced" + std::to_string(static_cast<int>(codec)));
    on_request([destination](const std::string& request, const std::string&) {
      if (request == "RCV2") write_file(destination, "other process");
    });
    TransferOptions o;
    o.compression = codec;
    auto r = run(pull_file_with_options(client, "/src", destination, o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "download destination already exists: " + destination.string());
    EXPECT_EQ(read_file(destination), "other process");
    EXPECT_TRUE(leftovers(local.path()).empty());
  }
  on_request(nullptr);

  // A dangling link does not exist for the first check; the link then
  // refuses, and the link stays.
  std::filesystem::create_symlink(local / "nowhere", local / "dangling");
  auto dangling = run(pull_file_with_options(client, "/src", local / "dangling", {}));
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(), "download destination already exists: " + (local / "dangling").string());
  EXPECT_TRUE(std::filesystem::is_symlink(local / "dangling"));
  EXPECT_TRUE(leftovers(local.path()).empty());

  // An empty device file is published as an empty file.
  write_file(dev->path("/empty"), "");
  ASSERT_TRUE(run(pull_file_with_options(client, "/empty", local / "empty", {})));
  EXPECT_EQ(std::filesystem::file_size(local / "empty"), 0u);
}

TEST_P(PullLimitsTest, CancellationAtEachStepLeavesNothingBehind) {
  dev = &device();
  auto client = client_for(*dev);
  write_file(dev->path("/big"), sample_bytes(4 << 20, 9));
  struct Step {
    std::string name;
    SyncCompression codec;
    std::string request;       // cancel when the device sees this request
    std::uint64_t after_data;  // or after this many bytes were sent (0: not)
  } steps[] = {
      {"before the start", SyncCompression::None, "", 0},
      {"during the stat", SyncCompression::None, "STA2", 0},
      {"at the request", SyncCompression::None, "RCV2", 0},
      {"during the data", SyncCompression::None, "", 65536},
      {"during compressed data", SyncCompression::Zstd, "", 65536},
      {"during Brotli data", SyncCompression::Brotli, "", 131072},
      {"during LZ4 data", SyncCompression::Lz4, "", 65536},
  };
  int turn = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    TransferOptions o;
    o.compression = step.codec;
    auto cancellation = o.cancellation;
    if (step.request.empty() && step.after_data == 0) cancellation.cancel();
    on_request([cancellation, want = step.request](const std::string& request, const std::string&) {
      if (request == want) cancellation.cancel();
    });
    on_data([cancellation, after = step.after_data](std::uint64_t sent) {
      if (after != 0 && sent >= after) cancellation.cancel();
    });
    dev->config->clear_log();
    const auto destination = local / ("c" + std::to_string(turn++));
    expect_nothing_left(run(pull_file_with_options(client, "/big", destination, o)), "file transfer was canceled",
                        destination);
    if (step.request.empty() && step.after_data == 0) {
      EXPECT_TRUE(dev->config->log().empty());
    }
  }
  on_request(nullptr);
  on_data(nullptr);

  // A push stops too, and sends no DONE.
  write_file(local / "up", sample_bytes(4 << 20, 4));
  TransferOptions o;
  auto cancellation = o.cancellation;
  on_request([cancellation](const std::string& request, const std::string&) {
    if (request == "SND2") cancellation.cancel();
  });
  dev->config->clear_log();
  auto pushed = run(push_file_with_options(client, local / "up", "/up", o));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "file transfer was canceled");
  EXPECT_FALSE(asked("DONE"));
  on_request(nullptr);
}

// The file is written while the next data arrives: a write that fails on
// the way ends the pull with its own error, whatever the stream was doing,
// and nothing is left behind.
TEST_P(PullLimitsTest, AFailedLocalWriteEndsThePullWithItsError) {
  dev = &device();
  auto client = client_for(*dev);
  write_file(dev->path("/big"), sample_bytes(6 << 20, 5));
  for (auto codec : {SyncCompression::None, SyncCompression::Zstd, SyncCompression::Lz4}) {
    SCOPED_TRACE(static_cast<int>(codec));
    TransferOptions o;
    o.compression = codec;
    const auto destination = local / ("full" + std::to_string(static_cast<int>(codec)));
    // A file size limit stands in for a full disk; only this process's
    // writes meet it, and only while the pull runs.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 1536 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = run(
        tarno::kernel::with_timeout(std::chrono::seconds(60), pull_file_with_options(client, "/big", destination, o)));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(r) << "the pull must end";
    expect_nothing_left(*r, "local file operation failed: " + std::string(std::strerror(EFBIG)), destination);
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, PullLimitsTest, ::testing::Values(Kind::Direct, Kind::Server), kind_name);

class LargeTransferTest : public SyncDeviceTest {};

TEST_P(LargeTransferTest, SixtyFourMebibytesRoundTripUnderEachCompression) {
  auto& d = device();
  auto client = client_for(d);
  const auto source = local / "large.src";
  write_file(source, sample_bytes(64 << 20, 64));
  const auto want = sha256_hex(source);
  for (auto codec : {SyncCompression::None, SyncCompression::Brotli, SyncCompression::Lz4, SyncCompression::Zstd}) {
    SCOPED_TRACE(static_cast<int>(codec));
    TransferOptions o;
    o.compression = codec;
    auto pushed = run(push_file_with_options(client, source, "/large", o));
    ASSERT_TRUE(pushed) << pushed.error().message();
    EXPECT_EQ(sha256_hex(d.path("/large")), want);
    const auto back = local / ("large" + std::to_string(static_cast<int>(codec)));
    auto pulled = run(pull_file_with_options(client, "/large", back, o));
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(sha256_hex(back), want);
    std::filesystem::remove(back);
    std::filesystem::remove(d.path("/large"));
  }
}

// Once per compression, through the real server: the direct path carries
// the same bytes in the round trips of every size above.
INSTANTIATE_TEST_SUITE_P(ThroughTheServer, LargeTransferTest, ::testing::Values(Kind::Server), kind_name);

}  // namespace
}  // namespace keldaron::sync::testing
