// The reader task's timing against a host that always fails: the back-off
// of 0.5, 1, 2, 4 seconds that a wake-up resets, and an authentication
// failure that waits for the wake-up without retrying.
#include <thread>

#include "../../src/logs/reader/reader.hpp"
#include "fixture.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/eventually.hpp"

namespace tarno::core::logs::reader {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tarno::testing::eventually;

// source() succeeds and files() fails with the given code, so each entry in attempts is one try by
// the reader.
class FailingHost : public Environment {
 public:
  explicit FailingHost(std::string code) : code_(std::move(code)) {}
  bool alive() const override { return true; }
  asio::awaitable<std::expected<Source, RpcError>> source(std::string) override {
    Source s;
    s.id = "src";
    s.target = "5a2c7e10-3b4d-4e6f-8a9b-0c1d2e3f4a5b";
    s.path = "/var/log/app.log";
    co_return s;
  }
  asio::awaitable<std::expected<Files, RpcError>> files(std::string) override {
    {
      // The reader's thread writes while the test's thread polls, hence the lock. It is released
      // before the coroutine returns.
      std::lock_guard lock(mutex);
      attempts.push_back(Clock::now());
    }
    co_return std::unexpected(RpcError(code_, "refused"));
  }
  asio::awaitable<void> logcat(SharedSession, Source) override { co_return; }

  // Returns a copy, so the caller can index it while the reader adds more.
  std::vector<Clock::time_point> times() {
    std::lock_guard lock(mutex);
    return attempts;
  }

  std::mutex mutex;
  std::vector<Clock::time_point> attempts;

 private:
  std::string code_;
};

struct Running {
  std::shared_ptr<FailingHost> host;
  kernel::CancellationToken cancel;
  // cancel is declared before session because this initializer uses it.
  SharedSession session = std::make_shared<Session>("s", "src", std::nullopt, std::nullopt, false, cancel);
  std::thread thread;

  explicit Running(std::string code) : host(std::make_shared<FailingHost>(std::move(code))) {
    // The thread starts in the constructor body, when the other members are ready. It stays in
    // run_until until run() ends.
    thread = std::thread([this] {
      kernel::Runtime runtime;
      runtime.run_until(run(host, session, Source{}));
    });
  }
  ~Running() {
    // Cancelling must come first: the reader keeps retrying or waiting, and join() would not
    // return.
    cancel.cancel();
    thread.join();
  }
  std::pair<std::string, std::string> state() {
    std::lock_guard lock(session->buffer_mutex);
    // A null fault becomes an empty string, since std::string must not be built from a null
    // pointer.
    return {session->buffer.state, session->buffer.fault ? session->buffer.fault : ""};
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(LogReaderTask, TransportFailuresBackOffAndAWakeUpResets) {
  Running r("log_transport");
  // Five attempts span four pauses, 7.5 seconds in all, so 20 seconds leaves room for a slow
  // machine.
  ASSERT_TRUE(eventually([&] { return r.host->times().size() >= 5; }, std::chrono::seconds(20)));
  auto t = r.host->times();
  EXPECT_EQ(r.state(), (std::pair<std::string, std::string>{"disconnected", "log.error.transport"}));
  const double expected[] = {0.5, 1, 2, 4};
  for (int i = 0; i < 4; ++i) {
    const double gap = seconds(t[i + 1] - t[i]);
    EXPECT_GE(gap, expected[i] - 0.05) << i;
    EXPECT_LT(gap, expected[i] + 1.5) << i;
  }
  // The next pause is 8 s; a wake-up ends it at once and resets the delay.
  const auto woken = Clock::now();
  r.session->wake.notify_one();
  // The sixth attempt comes from the wake-up and the seventh after a pause of 0.5 seconds. Without
  // the reset, the seventh would not come within 5 seconds.
  ASSERT_TRUE(eventually([&] { return r.host->times().size() >= 7; }, std::chrono::seconds(5)));
  t = r.host->times();
  EXPECT_LT(seconds(t[5] - woken), 1.0);
  EXPECT_LT(seconds(t[6] - t[5]), 1.5);
}

TEST(LogReaderTask, AuthenticationFailureWaitsForAReconnect) {
  Running r("host_key_unknown");
  ASSERT_TRUE(eventually([&] { return r.state().first == "blocked"; }));
  EXPECT_EQ(r.state().second, "log.error.authentication");
  // The back-off used for transport failures would have retried after 0.5 seconds, so a retry
  // would show by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(r.host->times().size(), 1u);
  r.session->wake.notify_one();
  ASSERT_TRUE(eventually([&] { return r.host->times().size() == 2; }));
}

TEST(LogReaderTask, QuietRemotePausesGrowWithIdleCycles) {
  // The pause doubles after four idle cycles and again after eight, then stays at 2,000 ms.
  EXPECT_EQ(ssh_pause(0).count(), 500);
  EXPECT_EQ(ssh_pause(3).count(), 500);
  EXPECT_EQ(ssh_pause(4).count(), 1000);
  EXPECT_EQ(ssh_pause(7).count(), 1000);
  EXPECT_EQ(ssh_pause(8).count(), 2000);
  EXPECT_EQ(ssh_pause(255).count(), 2000);
}

}  // namespace
}  // namespace tarno::core::logs::reader
