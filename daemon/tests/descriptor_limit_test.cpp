// The real tarnod when descriptors run short: it raises its soft limit to
// the hard one at start, a flood of idle connections to the MCP port at a
// desktop session's limit of 1,024 neither ends the daemon nor keeps the
// desktop or agents out, an agent's new connection wins over idle ones
// renewed every second and a flood of refused requests, and running out
// of descriptors on accept only pauses a listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_calls.hpp"
#include "tarno/kernel/unique_fd.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using kernel::UniqueFd;

// As many connections as the issue's flood, a little over the limit.
constexpr int kFlood = 1100;

std::optional<rlimit> descriptor_limit(pid_t pid) {
  rlimit limit{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return std::nullopt;
  return limit;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// A TCP connection to 127.0.0.1:port begun without waiting: a listener
// that does not accept must not hold the test up.
UniqueFd connect_later(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
    return UniqueFd();
  return fd;
}

// Whether the peer closed the connection within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// Whether the peer has closed the connection (or it never came about),
// without waiting.
bool peer_closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

// One POST of tools/list to /mcp as the agent of `token`; the status code
// and the body, or status 0 when no answer came within five seconds.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

HttpAnswer list_tools(std::uint16_t port, const std::string& token) {
  UniqueFd fd = connect_later(port);
  if (!fd) return {};
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream"
                              "\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  std::size_t sent = 0;
  std::string got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd.get(), static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (sent < request.size()) {
      const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return {};
      if (n > 0) sent += static_cast<std::size_t>(n);
      continue;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  HttpAnswer answer;
  if (got.starts_with("HTTP/1.1 ") && got.size() >= 12) answer.status = std::stoi(got.substr(9, 3));
  if (const auto at = got.find("\r\n\r\n"); at != std::string::npos) answer.body = got.substr(at + 4);
  return answer;
}

bool agent_served(std::uint16_t port, const std::string& token) {
  const HttpAnswer answer = list_tools(port, token);
  return answer.status == 200 && answer.body.find("\"tools\"") != std::string::npos;
}

class DescriptorLimit : public TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    // The flood is held by this process: it needs the room itself.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kFlood + 256)
      GTEST_SKIP() << "the hard descriptor limit " << own.rlim_max << " leaves no room for the flood";
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  ~DescriptorLimit() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    }
  }

  // tarnod started by a shell that first runs `limit` (a ulimit command).
  void launch(std::string_view limit) {
    const fs::path script = dir / "limited-tarnod";
    {
      std::ofstream out(script, std::ios::trunc);
      out << "#!/bin/sh\n" << limit << " || exit 125\nexec '" << TARNOD_PATH << "' \"$@\"\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    DaemonOptions opts = options();
    opts.binary = script;
    auto started = Daemon::start(opts);
    ASSERT_TRUE(started) << started.error();
    daemon.emplace(std::move(*started));
  }

  // MCP on, the port it listens on, and the token of an agent's grant.
  void enable_mcp() {
    result(*daemon, "settings.update", {{"mcp_enabled", true}});
    json status;
    ASSERT_TRUE(tarno::testing::eventually([&] {
      status = result(*daemon, "mcp.http_status", json::object());
      return status.value("state", "") == "listening";
    })) << status.dump();
    std::ifstream in(data() / "mcp-http-port");
    int port_number = 0;
    in >> port_number;
    ASSERT_GT(port_number, 0);
    port = static_cast<std::uint16_t>(port_number);
    const json saved =
        result(*daemon, "grants.save",
               {{"grant", {{"id", ""}, {"name", "agent"}, {"hosts", json::array()}, {"capabilities", json::array()}}}});
    agent = saved.value("token", "");
    ASSERT_FALSE(agent.empty()) << saved.dump();
    ASSERT_TRUE(agent_served(port, agent));
  }

  // Waits until the daemon's descriptor count holds still: it has taken in
  // what it is going to take of a flood.
  void wait_until_settled() {
    std::size_t last = open_descriptors(daemon->pid());
    int steady = 0;
    tarno::testing::eventually(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          const std::size_t now = open_descriptors(daemon->pid());
          steady = now == last ? steady + 1 : 0;
          last = now;
          return steady >= 5;
        },
        std::chrono::seconds(20));
  }

  bool hello_answered() {
    auto answer = daemon->call("hello", nullptr, std::chrono::seconds(10));
    return answer && (*answer)["result"].contains("instance_id");
  }

  std::optional<Daemon> daemon;
  std::uint16_t port = 0;
  std::string agent;
};

TEST_F(DescriptorLimit, SoftLimitIsRaisedToTheHardOneAtStart) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  launch("ulimit -S -n 256");
  const auto limit = descriptor_limit(daemon->pid());
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->rlim_max, own.rlim_max);
  EXPECT_EQ(limit->rlim_cur, limit->rlim_max);
}

TEST_F(DescriptorLimit, FloodOfIdleMcpConnectionsAtTheDesktopLimit) {
  launch("ulimit -n 1024");
  ASSERT_NO_FATAL_FAILURE();
  const auto limit = descriptor_limit(daemon->pid());
  ASSERT_TRUE(limit);
  ASSERT_EQ(limit->rlim_max, 1024u);
  ASSERT_NO_FATAL_FAILURE(enable_mcp());

  std::vector<UniqueFd> flood;
  const auto flooded = Clock::now();
  for (int i = 0; i < kFlood; ++i) {
    UniqueFd fd = connect_later(port);
    ASSERT_TRUE(fd) << "connection " << i << ": " << std::strerror(errno);
    flood.push_back(std::move(fd));
  }
  wait_until_settled();
  ASSERT_TRUE(daemon->running()) << daemon->stderr_text();
  // The desktop is answered while the flood holds its connections; the
  // daemon keeps room for it.
  EXPECT_TRUE(hello_answered()) << daemon->stderr_text();
  const std::size_t held = open_descriptors(daemon->pid());
  EXPECT_LT(held, 512u);
  ASSERT_TRUE(daemon->running()) << daemon->stderr_text();

  // The first connections gave their places to the ones behind them; the
  // last one, which never sends a request head, is let go at the time-out
  // of a full room (2 s), not before.
  EXPECT_TRUE(closed_within(flood.front().get(), std::chrono::seconds(40)));
  EXPECT_TRUE(closed_within(flood.back().get(), std::chrono::seconds(40)));
  EXPECT_GE(Clock::now() - flooded, std::chrono::milliseconds(1900));

  flood.clear();
  const auto closed = Clock::now();
  EXPECT_TRUE(tarno::testing::eventually([&] { return agent_served(port, agent); }, std::chrono::seconds(20)))
      << daemon->stderr_text();
  EXPECT_LT(Clock::now() - closed, std::chrono::seconds(20));
  EXPECT_TRUE(hello_answered());
  EXPECT_TRUE(daemon->running()) << daemon->stderr_text();
}

// 200 connections that never send a request head, each opened again soon
// after the daemon has closed it, and threads that send requests with a
// wrong bearer token: each of an agent's tries on a new connection is
// answered within a second.
TEST_F(DescriptorLimit, AgentWinsOverIdleConnectionsAndRefusedRequests) {
  constexpr int kIdle = 200;
  constexpr int kFloodThreads = 8;
  constexpr int kWrongRequests = 50'000;
  constexpr int kTries = 12;
  launch("ulimit -n 1024");
  ASSERT_NO_FATAL_FAILURE();
  ASSERT_NO_FATAL_FAILURE(enable_mcp());

  std::atomic<bool> done{false};
  std::atomic<int> reopened{0}, wrong_sent{0}, wrong_refused{0};
  std::atomic<bool> idle_in{false};
  std::thread idle([&] {
    std::vector<UniqueFd> held(kIdle);
    for (bool first = true; !done; first = false) {
      for (auto& fd : held) {
        if (fd && !peer_closed(fd.get())) continue;
        fd = connect_later(port);
        if (!first) ++reopened;
      }
      idle_in = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<std::thread> flood;
  for (int t = 0; t < kFloodThreads; ++t) {
    flood.emplace_back([&] {
      while (!done && wrong_sent.fetch_add(1) < kWrongRequests) {
        if (list_tools(port, "not-a-grant-token").status == 401) ++wrong_refused;
      }
    });
  }
  // The idle connections are in before the agent comes.
  EXPECT_TRUE(tarno::testing::eventually([&] { return idle_in.load(); }, std::chrono::seconds(30)));

  std::vector<double> took;
  for (int i = 0; i < kTries; ++i) {
    const auto asked = Clock::now();
    const bool served = agent_served(port, agent);
    took.push_back(std::chrono::duration<double>(Clock::now() - asked).count());
    EXPECT_TRUE(served) << "try " << i << " after " << took.back() << " s";
    // A second on an idle machine, stretched as every wait of the tests is
    // on a busy one.
    EXPECT_LT(took.back(), std::chrono::duration<double>(tarno::testing::scaled(std::chrono::seconds(1))).count())
        << "try " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  done = true;
  idle.join();
  for (auto& thread : flood) thread.join();

  std::printf("agent's tries took %.3f s at most, %.3f s at least; %d requests refused, %d idle connections reopened\n",
              *std::max_element(took.begin(), took.end()), *std::min_element(took.begin(), took.end()),
              wrong_refused.load(), reopened.load());
  // The flood was there and was answered, not cut off.
  EXPECT_GT(wrong_refused.load(), kTries);
  EXPECT_TRUE(hello_answered());
  EXPECT_TRUE(daemon->running()) << daemon->stderr_text();
}

// With the limit taken down to a few descriptors over what the daemon holds
// at rest, a flood below the connection cap makes accept itself run out, on
// the MCP port and then on tarnod.sock. Both listeners wait and go on. The
// shortage is kept short: in a sanitizer build the runtime's own checks
// need descriptors too.
TEST_F(DescriptorLimit, RunningOutOnAcceptPausesTheListeners) {
  launch("ulimit -n 1024");
  ASSERT_NO_FATAL_FAILURE();
  ASSERT_NO_FATAL_FAILURE(enable_mcp());
  const pid_t pid = daemon->pid();
  wait_until_settled();
  const rlimit tight{open_descriptors(pid) + 24, open_descriptors(pid) + 24};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);

  std::vector<UniqueFd> flood;
  for (int i = 0; i < 64; ++i) flood.push_back(connect_later(port));
  EXPECT_TRUE(tarno::testing::eventually([&] {
    return daemon->stderr_text().find("Tarno MCP listener: Too many open files") != std::string::npos;
  })) << daemon->stderr_text();

  // The desktop's connection waits in the backlog of tarnod.sock.
  auto desktop = tarno::testing::ControlClient::connect(daemon->control_socket());
  ASSERT_TRUE(desktop) << desktop.error().message;
  const std::string& token = daemon->admin_token();
  ASSERT_TRUE(desktop->send_request(1, "hello", nullptr, &token));
  EXPECT_TRUE(tarno::testing::eventually([&] {
    return daemon->stderr_text().find("Tarno control socket: Too many open files") != std::string::npos;
  })) << daemon->stderr_text();
  ASSERT_TRUE(daemon->running()) << daemon->stderr_text();

  flood.clear();
  auto hello = desktop->read_response(std::chrono::seconds(20));
  ASSERT_TRUE(hello) << hello.error().message << "\n" << daemon->stderr_text();
  EXPECT_TRUE((*hello)["result"].contains("instance_id")) << hello->dump();
  EXPECT_TRUE(tarno::testing::eventually([&] { return agent_served(port, agent); }, std::chrono::seconds(20)))
      << daemon->stderr_text();
  EXPECT_TRUE(daemon->running()) << daemon->stderr_text();
}

}  // namespace
}  // namespace tarno::daemon::testing
