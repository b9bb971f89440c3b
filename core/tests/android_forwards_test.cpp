// Android forwards and reverses on a real Core, with a device reached
// through Debian's adb server: the state readers (tunnels.get, the
// snapshot, the restore's busy check) while a stop clears a reverse the
// device had not confirmed, what the agents' inventory shows of the live
// tunnels, and clients that leave while the device side still sends.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <thread>
#include <vector>

#include "android_core_fixture.hpp"
#include "tarno/core/service/android_forwards.hpp"
#include "tarno/testing/loopback.hpp"

namespace tarno::testing {
namespace {

namespace android = core::service::android;
using Kind = core::tunnels::android::AndroidTunnelState::Kind;
using namespace std::chrono_literals;

// Sends to every connection until its peer goes.
class Flood {
 public:
  Flood() : fd_(loopback_socket(0, true)), port_(local_port(fd_)) {
    thread_ = std::thread([this] {
      const std::vector<char> bytes(1 << 16, 'f');
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) continue;
        workers_.emplace_back([this, conn, &bytes] {
          while (!stop_) {
            pollfd q{conn, POLLOUT, 0};
            if (::poll(&q, 1, 50) < 0) break;
            if ((q.revents & POLLOUT) && ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
          }
          ::close(conn);
        });
      }
      for (auto& w : workers_) w.join();
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
  std::thread thread_;
};

class AndroidForwards : public AndroidCoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (!server_) GTEST_SKIP() << "needs Debian's adb server";
    add_device({});
  }
  void TearDown() override {
    if (fake) fake->set_silent_removal(false);
    if (core && core->android) runtime.run_until(android::stop_all_android_forwards(*core));
    AndroidCoreTest::TearDown();
  }

  std::string saved(const std::string& kind, std::uint16_t target_port = 9) {
    const Json rule = {{"id", ""},
                       {"name", kind + " rule"},
                       {"kind", kind},
                       {"host_id", target},
                       {"listen_address", "127.0.0.1"},
                       {"listen_port", 0},
                       {"target_address", "127.0.0.1"},
                       {"target_port", target_port}};
    const Result got = admin_call("tunnels.save", {{"rule", rule}});
    EXPECT_TRUE(got) << got.error().message;
    return got ? got->value("id", "") : "";
  }
  // A running tunnel's port.
  std::uint16_t started(const std::string& id) {
    const Result got = admin_call("tunnels.start", {{"id", id}});
    EXPECT_TRUE(got) << got.error().message;
    EXPECT_EQ(got ? got->value("state", "") : "", "running");
    return got ? got->value("listen_port", std::uint16_t{0}) : 0;
  }
  // A reverse whose removal the device does not answer: the rule is left
  // waiting for a later stop.
  std::string pending_reverse() {
    const std::string id = saved("adb_reverse");
    started(id);
    fake->set_silent_removal(true);
    const Result stopped = admin_call("tunnels.stop", {{"id", id}});
    EXPECT_FALSE(stopped);
    EXPECT_EQ(stopped ? "" : stopped.error().code, "result_unknown");
    fake->set_silent_removal(false);
    EXPECT_EQ(android::android_forward_state(*core, id).kind, Kind::cleanup_pending);
    return id;
  }
};

// Readers on other threads look at the pending tunnel while the stop that
// removes its reverse runs on a worker. Run under ThreadSanitizer.
TEST_F(AndroidForwards, StateReadersRaceAStopThatClearsTheReverse) {
  const std::string id = pending_reverse();
  ASSERT_EQ(fake->reverse_entries().size(), 1u);
  // What android_forward_state holds once it has let go of the map's lock:
  // the tunnel it found, which a stop may be clearing meanwhile.
  std::shared_ptr<core::tunnels::android::AndroidTunnel> found;
  {
    auto& map = *core->android->tunnels;
    std::lock_guard lock(map.lock);
    found = map.tunnels.at(id);
  }
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> readers;
  readers.emplace_back([&] {
    while (!done) {
      (void)found->state();
      (void)android::android_forward_state(*core, id);
      (void)android::android_forwards_busy(*core);
      ++rounds;
    }
  });
  readers.emplace_back([&] {
    while (!done) (void)admin_call("tunnels.get", {{"id", id}});
  });
  readers.emplace_back([&] {
    while (!done) (void)admin_call("snapshot");
  });
  while (rounds < 100) std::this_thread::yield();
  const Result stopped = admin_call("tunnels.stop", {{"id", id}});
  std::this_thread::sleep_for(20ms);
  done = true;
  for (auto& reader : readers) reader.join();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->value("state", ""), "stopped");
  EXPECT_EQ(android::android_forward_state(*core, id).kind, Kind::stopped);
  EXPECT_FALSE(android::android_forwards_busy(*core));
  EXPECT_TRUE(fake->reverse_entries().empty());
}

TEST_F(AndroidForwards, TheAgentsInventoryShowsLiveTunnels) {
  enable_mcp();
  const std::string token = save_grant({{"name", "agent"}, {"hosts", {target}}, {"capabilities", {"tunnels"}}}).token;
  const std::string forward = saved("adb");
  const std::uint16_t port = started(forward);
  ASSERT_NE(port, 0);
  const std::string reverse = pending_reverse();

  const auto items = [&] {
    std::map<std::string, Json> out;
    const Result page = call(token, "mcp.inventory", {{"kind", "forward"}});
    EXPECT_TRUE(page) << page.error().message;
    if (page)
      for (const auto& item : (*page)["items"]) out[item.value("id", "")] = item;
    return out;
  };
  auto listed = items();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[forward]["state"], "running");
  EXPECT_EQ(listed[forward]["address"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(listed[forward]["actions"], Json({"tunnels.stop"}));
  EXPECT_EQ(listed[reverse]["state"], "result_unknown");
  EXPECT_EQ(listed[reverse]["actions"], Json({"tunnels.stop"}));

  ASSERT_TRUE(admin_call("tunnels.stop", {{"id", forward}}));
  ASSERT_TRUE(admin_call("tunnels.stop", {{"id", reverse}}));
  listed = items();
  EXPECT_EQ(listed[forward]["state"], "stopped");
  EXPECT_FALSE(listed[forward].contains("address"));
  EXPECT_EQ(listed[forward]["actions"], Json({"tunnels.start"}));
  EXPECT_EQ(listed[reverse]["state"], "stopped");
  // Reverses need android.reverse to be started by an agent.
  EXPECT_EQ(listed[reverse]["actions"], Json::array());
}

// Clients that read a little of what the device sends and close with the
// rest unread: the relay's next write meets a reset connection, which ends
// the flow without a SIGPIPE reaching this process (whose SIGPIPE is left
// at its default here, as a program embedding the core may have it). More
// clients in turn than a tunnel carries at once: each flow has ended and
// given back its slot before the next is served. Which of the relay's two
// directions meets the reset first varies, so there are many of them.
TEST_F(AndroidForwards, ClientsThatLeaveWhileTheDeviceSendsEndTheirFlows) {
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  Flood flood;
  const std::uint16_t port = started(saved("adb", flood.port()));
  ASSERT_NE(port, 0);
  for (int i = 0; i < 150; ++i) {
    const int fd = loopback_socket(port, false);
    ASSERT_GE(fd, 0);
    std::size_t got = 0;
    std::vector<char> buffer(1 << 16);
    while (got < (256u << 10)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      const auto n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    ASSERT_GE(got, 256u << 10) << "connection " << i;
  }
  std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace tarno::testing
