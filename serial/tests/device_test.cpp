// Serial devices on socat pty pairs: the line settings applied at open, the
// exclusive hold, and the pump carrying bytes both ways until the device
// goes away or stops taking data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/channel.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/serial/device.hpp"
#include "tarno/serial/line_settings.hpp"
#include "tarno/testing/co_assert.hpp"
#include "tarno/testing/socat_pty.hpp"
#include "tarno/testing/temp_dir.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarno::serial {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using namespace tarno::kernel::awaitable_operators;
using testing::FarEnd;
using testing::PtyPair;

// The descriptors this process holds: a pump must leave none behind,
// whichever way it ended.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PtyPair::start(dir.path());
    if (!started) GTEST_SKIP() << started.error();
    pair = std::move(*started);
  }

  LineSettings settings() const {
    LineSettings s;
    s.path = pair->near().string();
    return s;
  }

  testing::TempDir dir;
  std::unique_ptr<PtyPair> pair;
  kernel::Runtime runtime{kernel::Runtime::Options{.workers = 2}};
};

struct LineCase {
  std::uint32_t baud;
  std::uint8_t bits;
  Parity parity;
  std::uint8_t stop;
  FlowControl flow;
  std::uint8_t bits_seen;
};

const LineCase kLineCases[] = {
    {115200, 8, Parity::none, 1, FlowControl::none, 8},
    {9600, 7, Parity::even, 2, FlowControl::software, 7},
    {250000, 5, Parity::odd, 1, FlowControl::hardware, 5},  // not a standard rate
    {1, 6, Parity::none, 2, FlowControl::none, 6},
    {4'000'000, 0, Parity::none, 1, FlowControl::none, 8},  // an odd size counts as 8
};

LineSettings settings_of(const LineCase& c, std::string path = {}) {
  LineSettings s;
  s.path = std::move(path);
  s.baud_rate = c.baud;
  s.data_bits = c.bits;
  s.parity = c.parity;
  s.stop_bits = c.stop;
  s.flow_control = c.flow;
  return s;
}

TEST(LineSettings, EverySettingSurvivesTheTerminalFlags) {
  // Flags of a terminal in cooked mode with settings of its own.
  const TerminalFlags cooked{0x2506, 0x5, 0x1cbf, 0x8a3b, 38400, 38400};
  for (const auto& c : kLineCases) {
    SCOPED_TRACE(c.baud);
    const TerminalFlags raw = with_line_settings(cooked, settings_of(c));
    const LineSettings seen = line_settings_of(raw);
    EXPECT_EQ(seen.baud_rate, c.baud);
    EXPECT_EQ(seen.data_bits, c.bits_seen);
    EXPECT_EQ(seen.parity, c.parity);
    EXPECT_EQ(seen.stop_bits, c.stop);
    EXPECT_EQ(seen.flow_control, c.flow);
    EXPECT_EQ(raw.lflag & 0xb, 0u);  // no ISIG, ICANON, ECHO
    EXPECT_EQ(raw.oflag & 1, 0u);    // no OPOST
  }
}

TEST_F(DeviceTest, OpenAppliesWhatAPseudoTerminalKeeps) {
  for (const auto& c : kLineCases) {
    SCOPED_TRACE(c.baud);
    auto device = open_blocking(settings_of(c, pair->near().string()));
    ASSERT_TRUE(device) << device.error();
    auto seen = current_line_settings(device->fd());
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->baud_rate, c.baud);
    EXPECT_EQ(seen->stop_bits, c.stop);
    EXPECT_EQ(seen->flow_control, c.flow);
  }
}

TEST_F(DeviceTest, AHeldDeviceRefusesASecondOpenUntilReleased) {
  auto first = open_blocking(settings());
  ASSERT_TRUE(first) << first.error();
  // Refused for root as well, whom TIOCEXCL does not bind.
  auto second = open_blocking(settings());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kLockRefused);
  *first = Device();
  auto third = open_blocking(settings());
  EXPECT_TRUE(third) << third.error();
}

TEST_F(DeviceTest, OpenFailuresGiveTheSystemText) {
  LineSettings missing = settings();
  missing.path = (dir / "absent").string();
  auto opened = open_blocking(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "No such file or directory");

  LineSettings file = settings();
  file.path = (dir / "plain").string();
  ::close(::open(file.path.c_str(), O_CREAT | O_WRONLY, 0600));
  opened = open_blocking(file);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Inappropriate ioctl for device");
}

awaitable<void> pump_both_ways(LineSettings settings, PtyPair& pair, FarEnd& far, std::string& output,
                               std::optional<std::string>& ended) {
  auto device = co_await open(settings);
  CO_ASSERT_TRUE(device);
  auto [tx, rx] = kernel::channel<Bytes>(16);
  auto collected = std::make_shared<std::string>();
  auto running =
      run(std::move(*device), std::move(rx), [collected](ByteView b) { collected->append(b.begin(), b.end()); });
  // The device answers on a thread of its own, as a modem would.
  std::thread modem([&far] {
    if (far.read_until("AT\r", 5s)) far.write("OK\r\n");
  });
  auto drive = [&]() -> awaitable<void> {
    const std::string hello = "AT\r";
    co_await tx.send(Bytes(hello.begin(), hello.end()));
    for (int i = 0; i < 500 && collected->find("OK\r\n") == std::string::npos; ++i) co_await kernel::sleep(10ms);
    output = *collected;
    pair.stop();
    co_await kernel::sleep(10s);  // until the pump notices
  };
  auto first = co_await (std::move(running) || drive());
  modem.join();
  if (first.index() == 0) ended = std::get<0>(first);
}

TEST_F(DeviceTest, ThePumpCarriesBothWaysAndEndsWhenTheFarEndGoes) {
  std::string output;
  std::optional<std::string> ended;
  FarEnd far(pair->far());
  ASSERT_TRUE(far.is_open());
  runtime.run_until(pump_both_ways(settings(), *pair, far, output, ended));
  EXPECT_EQ(output, "OK\r\n");
  ASSERT_TRUE(ended);
  // A hung-up terminal reads as the end of the stream, or as an I/O error.
  EXPECT_TRUE(*ended == "Serial connection closed" || *ended == "Input/output error") << *ended;
}

awaitable<void> pump_until_quiet(LineSettings settings, std::optional<std::string>& ended,
                                 std::chrono::steady_clock::duration& took) {
  auto device = co_await open(settings);
  CO_ASSERT_TRUE(device);
  auto [tx, rx] = kernel::channel<Bytes>(16);
  // Nobody reads the far end, so the pair's buffers fill and the write stalls.
  co_await tx.send(Bytes(4 << 20, 'x'));
  const auto start = std::chrono::steady_clock::now();
  auto running = run(std::move(*device), std::move(rx), [](ByteView) {});
  ended = co_await std::move(running);
  took = std::chrono::steady_clock::now() - start;
}

TEST_F(DeviceTest, AWriteThatStallsForFiveSecondsEndsThePump) {
  std::optional<std::string> ended;
  std::chrono::steady_clock::duration took{};
  const std::size_t before = open_descriptors();
  runtime.run_until(pump_until_quiet(settings(), ended, took));
  // The wait for room went through a descriptor of its own.
  EXPECT_EQ(open_descriptors(), before);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, "Serial write timed out");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 10s);
}

awaitable<void> pump_until_input_closes(LineSettings settings, std::optional<std::string>& ended) {
  auto device = co_await open(settings);
  CO_ASSERT_TRUE(device);
  auto [tx, rx] = kernel::channel<Bytes>(16);
  { auto gone = std::move(tx); }
  auto running = run(std::move(*device), std::move(rx), [](ByteView) {});
  ended = co_await std::move(running);
}

TEST_F(DeviceTest, TheClosedInputQueueEndsThePumpWithoutErrorAndReleasesTheDevice) {
  std::optional<std::string> ended = "not run";
  runtime.run_until(pump_until_input_closes(settings(), ended));
  EXPECT_FALSE(ended);
  EXPECT_TRUE(open_blocking(settings()));
}

// The writer takes its input from a source as it gets to it, with no queue
// in between: each chunk is on the line before the next one is asked for,
// and the end of the source ends the pump with no failure.
awaitable<void> pump_from_source(LineSettings settings, FarEnd& far, std::vector<bool>& written_first,
                                 std::optional<std::string>& ended) {
  auto device = co_await open(settings);
  CO_ASSERT_TRUE(device);
  const std::vector<std::string> chunks = {"one", "two", "three"};
  std::size_t asked = 0;
  std::string expected;
  Input next = [&]() -> awaitable<std::optional<Bytes>> {
    if (asked > 0) written_first.push_back(far.read_until(expected, 5s));
    if (asked == chunks.size()) co_return std::nullopt;
    const std::string& chunk = chunks[asked++];
    expected += chunk;
    co_return Bytes(chunk.begin(), chunk.end());
  };
  auto running = run(std::move(*device), std::move(next), [](ByteView) {});
  ended = co_await std::move(running);
}

TEST_F(DeviceTest, AnInputSourceIsAskedForTheNextChunkOnlyOnceThePreviousIsWritten) {
  FarEnd far(pair->far());
  ASSERT_TRUE(far.is_open());
  std::vector<bool> written_first;
  std::optional<std::string> ended = "not run";
  runtime.run_until(pump_from_source(settings(), far, written_first, ended));
  EXPECT_EQ(written_first, std::vector<bool>({true, true, true}));
  EXPECT_EQ(far.received(), "onetwothree");
  EXPECT_FALSE(ended) << *ended;
  EXPECT_TRUE(open_blocking(settings())) << "the device is still held";
}

// The far end sends pieces one at a time, each after a pause and only once
// the one before has come through, so that the reader has read the device
// empty and waits for it again before every piece: none may be missed or
// held back, whatever its size (one byte, a tty's own buffer and just past
// it, the reader's buffer and past it).
struct PieceRun {
  std::vector<bool> arrived;
  std::size_t total = 0;
};

awaitable<void> pump_pieces(LineSettings settings, FarEnd& far, const std::vector<std::size_t>& sizes, PieceRun& result,
                            std::optional<std::string>& ended) {
  auto device = co_await open(settings);
  CO_ASSERT_TRUE(device);
  auto [tx, rx] = kernel::channel<Bytes>(1);
  auto got = std::make_shared<std::atomic<std::size_t>>(0);
  auto running = run(std::move(*device), std::move(rx), [got](ByteView b) { *got += b.size(); });
  std::atomic<bool> done{false};
  std::thread sender([&] {
    std::size_t expected = 0;
    for (const std::size_t size : sizes) {
      std::this_thread::sleep_for(30ms);
      far.write(std::string(size, 'p'));
      expected += size;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (*got < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      result.arrived.push_back(*got == expected);
      if (*got != expected) break;
    }
    done = true;
  });
  auto until_sent = [&]() -> awaitable<void> {
    while (!done) co_await kernel::sleep(5ms);
  };
  auto first = co_await (std::move(running) || until_sent());
  sender.join();
  result.total = *got;
  if (first.index() == 0) ended = std::get<0>(first);
}

TEST_F(DeviceTest, PiecesSentAfterPausesEachComeThroughBeforeTheNext) {
  FarEnd far(pair->far());
  ASSERT_TRUE(far.is_open());
  const std::vector<std::size_t> sizes = {1, 4095, 4096, 1, kReadChunk, kReadChunk + 1, 40'000, 2};
  PieceRun result;
  std::optional<std::string> ended;
  runtime.run_until(pump_pieces(settings(), far, sizes, result, ended));
  EXPECT_FALSE(ended) << *ended;
  EXPECT_EQ(result.arrived, std::vector<bool>(sizes.size(), true));
  std::size_t total = 0;
  for (const std::size_t size : sizes) total += size;
  EXPECT_EQ(result.total, total);
}

// Four MiB queued at once, far more than the pair's ptys hold, while the
// far end echoes: every byte comes back and the pump keeps running.
awaitable<void> pump_through_echo(LineSettings settings, std::size_t& echoed, std::optional<std::string>& ended) {
  auto device = co_await open(settings);
  CO_ASSERT_TRUE(device);
  constexpr std::size_t kPiece = 64 << 10, kTotal = 4 << 20;
  auto [tx, rx] = kernel::channel<Bytes>(kTotal / kPiece);
  for (std::size_t sent = 0; sent < kTotal; sent += kPiece) co_await tx.send(Bytes(kPiece, 'e'));
  auto running = run(std::move(*device), std::move(rx), [&](ByteView bytes) { echoed += bytes.size(); });
  auto until_echoed = [&]() -> awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 3000 && echoed < kTotal; ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  };
  auto first = co_await (std::move(running) || until_echoed());
  if (first.index() == 0) ended = std::get<0>(first);
}

TEST_F(DeviceTest, FourMebibytesInFlightComeBackThroughAnEchoingFarEnd) {
  testing::EchoDevice echo(pair->far());
  ASSERT_TRUE(echo.is_open());
  std::size_t echoed = 0;
  std::optional<std::string> ended;
  const std::size_t before = open_descriptors();
  runtime.run_until(pump_through_echo(settings(), echoed, ended));
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(ended) << *ended;
  EXPECT_EQ(echoed, std::size_t{4} << 20);
}

// How a pump ends, each while bytes flow both ways through an echoing far
// end: the device hangs up, the input ends, or the console is stopped from
// outside (a close, the daemon's stop). Each is met many times in a row, so
// that an end lands while the reader re-arms its read on its own strand;
// ThreadSanitizer reports a cancel that reaches it from elsewhere.
enum class End { device_hangs_up, input_ends, stopped };

struct EndRound {
  std::optional<std::string> ended = "not run";
  bool stopped = false;
};

awaitable<void> pump_until_end(LineSettings settings, PtyPair& pair, End end, EndRound& round) {
  auto device = co_await open(settings);
  CO_ASSERT_TRUE(device);
  kernel::CancellationToken stop;
  const Bytes chunk(512, 'e');
  const std::size_t enough = 4 * chunk.size();
  // Relaxed, so that the count orders nothing between the two loops and
  // the threads that feed and end the round: a cancel that crosses stays
  // visible.
  std::atomic<std::size_t> echoed{0};
  std::atomic<bool> over{false};
  auto [tx, rx] = kernel::channel<Bytes>(4);
  // Typing comes from a thread of its own, as requests do, and never runs
  // dry unless this round ends by it: then it stops once some echo has
  // come back, which needs the reader live.
  std::thread typist([&, tx = std::move(tx)]() mutable {
    while (!over.load(std::memory_order_relaxed)) {
      if (end == End::input_ends && echoed.load(std::memory_order_relaxed) > enough) break;
      (void)tx.try_send(chunk);
      std::this_thread::yield();
    }
    auto gone = std::move(tx);
  });
  Output output = [&](ByteView bytes) { echoed.fetch_add(bytes.size(), std::memory_order_relaxed); };
  // The other two ends come from a thread of their own, as an unplugged
  // adapter or a request would.
  std::thread ender([&] {
    if (end == End::input_ends) return;
    while (echoed.load(std::memory_order_relaxed) <= enough)
      if (over.load(std::memory_order_relaxed)) return;
    if (end == End::device_hangs_up) pair.stop();
    if (end == End::stopped) stop.cancel();
  });
  auto running = run(std::move(*device), std::move(rx), std::move(output));
  auto first = co_await (stop.cancelled() || std::move(running));
  over = true;
  ender.join();
  typist.join();
  round.stopped = first.index() == 0;
  if (first.index() == 1) round.ended = std::get<1>(first);
  CO_ASSERT_TRUE(echoed.load() > enough);
}

TEST_F(DeviceTest, APumpEndedFromEachSideManyTimesInARowReleasesItsDevice) {
  constexpr int kRounds = 12;
  // Workers enough that the two loops' strands mostly land on contexts of
  // their own, as in the daemon, where nothing else orders them.
  kernel::Runtime spread{kernel::Runtime::Options{.workers = 8}};
  const std::size_t before = open_descriptors();
  for (End end : {End::device_hangs_up, End::input_ends, End::stopped}) {
    for (int i = 0; i < kRounds; ++i) {
      SCOPED_TRACE(::testing::Message() << "end " << static_cast<int>(end) << ", round " << i);
      const auto home = dir.path() / (std::to_string(static_cast<int>(end)) + "-" + std::to_string(i));
      std::filesystem::create_directories(home);
      auto started = PtyPair::start(home);
      ASSERT_TRUE(started) << started.error();
      auto& round_pair = **started;
      LineSettings s = settings();
      s.path = round_pair.near().string();
      EndRound round;
      {
        testing::EchoDevice echo(round_pair.far());
        ASSERT_TRUE(echo.is_open());
        spread.run_until(pump_until_end(s, round_pair, end, round));
      }
      switch (end) {
        case End::device_hangs_up:
          ASSERT_FALSE(round.stopped);
          ASSERT_TRUE(round.ended);
          EXPECT_TRUE(*round.ended == "Serial connection closed" || *round.ended == "Input/output error")
              << *round.ended;
          break;
        case End::input_ends:
          ASSERT_FALSE(round.stopped);
          EXPECT_FALSE(round.ended) << *round.ended;
          EXPECT_TRUE(open_blocking(s)) << "the device is still held";
          break;
        case End::stopped:
          EXPECT_TRUE(round.stopped);
          EXPECT_TRUE(open_blocking(s)) << "the device is still held";
          break;
      }
      round_pair.stop();
    }
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace tarno::serial
