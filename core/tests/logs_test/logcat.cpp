// The Logcat follow against a scripted device: the commands it runs (history
// 200, then 1 after a reconnect, with `resumed` first; the uid filter of an
// application, never taken from a longer package name), retries while an
// application is missing, and an unplugged device.
#include <atomic>
#include <thread>

#include "../../src/logs/android/logcat.hpp"
#include "fixture.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/testing/eventually.hpp"

namespace tarno::core::logs::logcat {
namespace {

namespace asio = boost::asio;
using protocol::RpcError;
using tarno::testing::eventually;

// A device that answers `pm list packages` with a canned listing and serves
// one logcat stream at a time, fed by the test.
class ScriptedDevice : public Device {
 public:
  // Shared by the test thread, which fills it, and the follow thread, which drains it; the mutex
  // guards both fields.
  struct Feed {
    std::mutex mutex;
    std::deque<std::string> chunks;
    bool ended = false;
  };
  class FedStream : public Stream {
   public:
    explicit FedStream(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
    asio::awaitable<std::expected<std::optional<std::string>, RpcError>> read() override {
      for (;;) {
        {
          // The lock lives in an inner scope so that it is released before the coroutine suspends;
          // held across the sleep, it would block push and end_stream.
          std::lock_guard lock(feed_->mutex);
          if (!feed_->chunks.empty()) {
            std::string chunk = std::move(feed_->chunks.front());
            feed_->chunks.pop_front();
            co_return chunk;
          }
          // Checked only once the queue is empty, so chunks pushed before end_stream are still
          // delivered.
          if (feed_->ended) co_return std::nullopt;
        }
        co_await kernel::sleep(std::chrono::milliseconds(5));
      }
    }
    asio::awaitable<void> close() override { co_return; }

   private:
    std::shared_ptr<Feed> feed_;
  };

  // Returns the whole canned listing whatever the command asks for, so picking out the right
  // package is left to the code under test.
  asio::awaitable<std::expected<std::string, RpcError>> run(std::string command) override {
    std::lock_guard lock(mutex);
    commands.push_back(command);
    co_return listing;
  }
  asio::awaitable<std::expected<std::unique_ptr<Stream>, RpcError>> open(std::string command) override {
    std::lock_guard lock(mutex);
    commands.push_back(command);
    // A new feed for each open keeps the ended flag of an earlier stream from closing the next
    // one. The earlier stream holds its own reference to the old feed.
    feed = std::make_shared<Feed>();
    co_return std::make_unique<FedStream>(feed);
  }

  void push(std::string chunk) {
    std::shared_ptr<Feed> f;
    {
      std::lock_guard lock(mutex);
      // Copies the pointer under the device lock and then locks only the feed. A stream must have
      // been opened before, as the feed is null until then; the tests wait for opens() first.
      f = feed;
    }
    std::lock_guard lock(f->mutex);
    f->chunks.push_back(std::move(chunk));
  }
  void end_stream() {
    std::lock_guard lock(mutex);
    // Before the first open there is nothing to end.
    if (!feed) return;
    // The order is device lock, then feed lock. The stream's read takes the feed lock alone, so
    // the two cannot wait for each other.
    std::lock_guard inner(feed->mutex);
    feed->ended = true;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return commands;
  }
  std::size_t opens() {
    std::size_t n = 0;
    // Adds one for each command that begins with "logcat"; package listings are recorded in the
    // same list but not counted.
    for (const auto& c : seen()) n += c.starts_with("logcat");
    return n;
  }

  std::mutex mutex;
  std::vector<std::string> commands;
  std::string listing;
  std::shared_ptr<Feed> feed;
};

// Runs the follow on a thread with its own runtime while the test thread plays the device. What
// both threads touch is atomic or behind a mutex.
struct Following {
  std::shared_ptr<ScriptedDevice> device = std::make_shared<ScriptedDevice>();
  std::atomic<bool> plugged{true};
  kernel::CancellationToken cancel;
  SharedSession session = std::make_shared<Session>("s", "src", std::nullopt, std::nullopt, false, cancel);
  std::thread runner;

  void start(std::string path) {
    Source source;
    source.target = "adb:emulator-5554";
    source.path = std::move(path);
    // Captures this, which stays valid because the destructor joins the thread before the members
    // are destroyed.
    Connect connect = [this]() -> asio::awaitable<std::expected<std::shared_ptr<Device>, RpcError>> {
      if (!plugged)
        co_return std::unexpected(RpcError("android_disconnected", "Connect this Android device in Devices."));
      co_return std::static_pointer_cast<Device>(device);
    };
    runner = std::thread([this, connect, source] {
      kernel::Runtime runtime;
      runtime.run_until(follow(connect, session, source));
    });
  }
  // Cancel comes before join: the follow keeps retrying a lost device, so joining first could wait
  // forever. A thread left joinable at its destruction would terminate the process.
  ~Following() {
    cancel.cancel();
    if (runner.joinable()) runner.join();
  }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    std::lock_guard lock(session->buffer_mutex);
    // Lines appear as their text and events as their kind in angle brackets, so one vector shows
    // the order of both, for example "<resumed>" followed by "after".
    for (const auto& e : session->buffer.entries)
      out.push_back(std::string_view(e->kind) == "line" ? e->text : "<" + std::string(e->kind) + ">");
    return out;
  }
  std::string state() {
    std::lock_guard lock(session->buffer_mutex);
    return session->buffer.state;
  }
};

TEST(LogcatFollow, HistoryThenResumeAfterAReconnect) {
  Following f;
  f.start("/logcat");
  ASSERT_TRUE(eventually([&] { return f.device->opens() == 1; }));
  EXPECT_EQ(f.device->seen().front(), "logcat -v threadtime -T 200");
  ASSERT_TRUE(eventually([&] { return f.state() == "following"; }));
  // The second line is split across two chunks: "part" waits for "ial\r\n" and comes out as
  // "partial", without the carriage return. That makes two entries.
  f.device->push("01-02 03:04:05.678  1  2 I Tag: one\npart");
  f.device->push("ial\r\n");
  ASSERT_TRUE(eventually([&] { return f.entries().size() == 2; }));
  EXPECT_EQ(f.entries()[1], "partial");
  // Unplugged: the stream ends and the device is gone for a while.
  f.plugged = false;
  // The plug is pulled before the stream ends. The other way round, a reconnect could succeed at
  // once and the disconnected state might not be seen.
  f.device->end_stream();
  ASSERT_TRUE(eventually([&] { return f.state() == "disconnected"; }));
  EXPECT_EQ(f.entries().back(), "<disconnected>");
  f.plugged = true;
  ASSERT_TRUE(eventually([&] { return f.device->opens() == 2; }));
  EXPECT_EQ(f.device->seen().back(), "logcat -v threadtime -T 1");
  ASSERT_TRUE(eventually([&] { return f.state() == "following"; }));
  f.device->push("after\n");
  ASSERT_TRUE(eventually([&] { return f.entries().back() == "after"; }));
  const auto all = f.entries();
  // The last entry is "after", so the one before it must be the event: it precedes the first line
  // of the new stream.
  EXPECT_EQ(all[all.size() - 2], "<resumed>");
}

TEST(LogcatFollow, ApplicationUidAndMissingApplication) {
  Following f;
  // The longer name comes first on purpose: matching com.app as a mere prefix would pick 10999
  // instead of 10123.
  f.device->listing = "package:com.app.debug uid:10999\npackage:com.app uid:10123\n";
  f.start("/logcat/com.app");
  ASSERT_TRUE(eventually([&] { return f.device->opens() == 1; }));
  const auto commands = f.device->seen();
  EXPECT_EQ(commands[0], "pm list packages -U --user current com.app");
  EXPECT_EQ(commands[1], "logcat -v threadtime -T 200 --uid=10123");
}

TEST(LogcatFollow, UninstalledApplicationIsRetriedEveryTwoSeconds) {
  Following f;
  f.device->listing = "package:com.app.debug uid:10999\n";
  f.start("/logcat/com.app");
  ASSERT_TRUE(eventually([&] { return f.state() == "disconnected"; }));
  const auto started = std::chrono::steady_clock::now();
  // The first listing has already failed by now, so three commands mean two more waits of about
  // two seconds. The 3500 ms bound below leaves slack for when the clock was started, and the 10
  // second limit leaves room for slow machines.
  ASSERT_TRUE(eventually([&] { return f.device->seen().size() >= 3; }, std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
  EXPECT_EQ(f.device->opens(), 0u);
}

TEST(LogcatLines, CutterAndPackageListing) {
  LineCutter cutter;
  // One byte over the limit: the line keeps 16,384 bytes and its flag reports the cut, and the
  // next line starts clean after the newline.
  auto lines = cutter.cut(std::string(16'385, 'z') + "\nshort\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first.size(), 16'384u);
  EXPECT_TRUE(lines[0].second);
  EXPECT_EQ(lines[1], (std::pair<std::string, bool>{"short", false}));
  // Leading spaces on the line and a space and plus sign before the number are accepted.
  EXPECT_EQ(package_uid("package:com.app.debug uid:1\n  package:com.app uid: +42 \n", "com.app"), 42u);
  // 99999999999 is above 4294967295, the largest 32-bit unsigned value, and yields no uid rather
  // than a wrapped one.
  EXPECT_EQ(package_uid("package:com.app uid:99999999999\n", "com.app"), std::nullopt);
  EXPECT_EQ(package_uid("package:com.app.debug uid:1\n", "com.app"), std::nullopt);
}

}  // namespace
}  // namespace tarno::core::logs::logcat
