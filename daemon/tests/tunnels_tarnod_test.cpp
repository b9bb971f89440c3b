// Tunnels through the real tarnod and a loopback sshd: local, dynamic and
// remote rules carry curl to `python3 -m http.server`, a second start makes
// no second listener, a half-close reaches the target while its answer still
// comes back, stop closes the port, and the flow limits hold (the 33rd flow
// of a tunnel and the 65th of a connection are closed without a byte).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ssh_terminal_fixture.hpp"
#include "tunnel_checks.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/listening_process.hpp"
#include "tarno/testing/loopback.hpp"

namespace tarno::daemon::testing {
namespace {

using tarno::testing::accepts_connections;
using tarno::testing::free_loopback_port;
using tarno::testing::ListeningProcess;
using namespace std::chrono_literals;

constexpr char kPage[] = "through the tunnel\n";

// Reads stdin to its end, then answers how much it got: a peer that only
// answers after the client's half-close.
constexpr char kCountingPeer[] = R"(
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(64)
while True:
    c, _ = s.accept()
    n = 0
    while True:
        b = c.recv(65536)
        if not b:
            break
        n += len(b)
    c.sendall(b"got %d" % n)
    c.close()
)";

// Listening sockets on the port, IPv4 and IPv6.
int listeners_on(std::uint16_t port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      n += local.ends_with(hex) && state == "0A";
    }
  }
  return n;
}

// A client socket on 127.0.0.1:port; -1 when the connect fails.
int connect_to(std::uint16_t port) { return tarno::testing::loopback_socket(port, false); }

// Everything until the peer's end of stream, or what came within `limit`.
std::string read_all(int fd, std::chrono::milliseconds limit = 10s) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return out;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Whether the peer closed the connection without sending anything.
bool closed_without_a_byte(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

class TunnelsTarnod : public SshTerminalTest {
 protected:
  bool start_all(json host_fields = json::object()) {
    if (!start({"GatewayPorts clientspecified"}, std::move(host_fields))) return false;
    http = page_server(dir.path(), kPage, reason);
    return http != nullptr;
  }

  std::string save(json fields) {
    json rule = {
        {"name", "web"}, {"host_id", host_id}, {"listen_address", "127.0.0.1"}, {"target_address", "127.0.0.1"}};
    rule.update(fields);
    return result("tunnels.save", {{"rule", rule}}).value("id", "");
  }
  json call(std::string_view method, const std::string& id) { return answer(method, {{"id", id}}); }

  tarno::testing::CommandResult curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = tarno::testing::run_command(argv);
    EXPECT_TRUE(ran) << (ran ? "" : ran.error());
    return ran ? *ran : tarno::testing::CommandResult{};
  }
  std::string page_via(std::uint16_t port) {
    return curl({"http://127.0.0.1:" + std::to_string(port) + "/page.txt"}).output;
  }
  std::uint64_t forward_connections() {
    return result("diagnostics", json::object())["resources"].value("forward_connections", std::uint64_t{999});
  }

  // The rule's tcpip-forward meets a silent server: the start fails with
  // the operation time-out after about `limit`, and the rule is unconfirmed.
  std::string unconfirmed_remote(std::uint16_t port, std::chrono::seconds limit) {
    // The pooled connection exists before the server goes silent.
    const std::string local = save({{"kind", "local"}, {"listen_port", free_loopback_port()}, {"target_port", 1}});
    EXPECT_EQ(call("tunnels.start", local)["result"]["state"], "running");
    EXPECT_EQ(call("tunnels.stop", local)["result"]["state"], "stopped");
    const std::string id = save({{"kind", "remote"}, {"listen_port", port}, {"target_port", http->port()}});
    sshd->freeze(true);
    const auto before = std::chrono::steady_clock::now();
    const json failed = call("tunnels.start", id);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(failed["error"].value("code", ""), "tunnel_failed") << failed.dump();
    EXPECT_EQ(key_of(failed), "core.operation.timeout.ssh.operation.timed.out.751fe224");
    EXPECT_TRUE(failed["error"].value("message", "").starts_with("operation_timeout:"));
    EXPECT_GE(took, limit - 200ms);
    EXPECT_LT(took, limit + 3s);
    expect_unconfirmed(*daemon, id, host_id, port);
    return id;
  }

  std::unique_ptr<ListeningProcess> http;
};

#define START_OR_SKIP(...) \
  if (!start_all(__VA_ARGS__)) GTEST_SKIP() << reason

TEST_F(TunnelsTarnod, LocalRuleCarriesCurlAndStopClosesThePort) {
  START_OR_SKIP();
  const std::uint16_t port = free_loopback_port();
  const std::string id = save({{"kind", "local"}, {"listen_port", port}, {"target_port", http->port()}});
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(call("tunnels.start", id)["result"]["state"], "running");
  EXPECT_EQ(page_via(port), kPage);
  // A second start finds the tunnel alive and opens nothing more.
  EXPECT_EQ(call("tunnels.start", id)["result"]["state"], "running");
  EXPECT_EQ(listeners_on(port), 1);
  EXPECT_EQ(page_via(port), kPage);

  const json edit =
      answer("tunnels.save",
             {{"rule", {{"id", id}, {"name", "x"}, {"host_id", host_id}, {"listen_port", port}, {"target_port", 1}}}});
  EXPECT_EQ(edit["error"]["data"]["i18n"].value("key", ""), "core.stop.forwarding.before.editing.the.rule.7a5cb9da");
  EXPECT_EQ(call("tunnels.delete", id)["error"]["data"]["i18n"].value("key", ""),
            "core.stop.this.forward.first.7040323d");
  // Agents' names are routed, and refuse the desktop.
  for (const char* name : {"mcp.tunnels.get", "mcp.tunnels.save", "mcp.tunnels.delete"})
    EXPECT_EQ(call(name, id)["error"].value("code", ""), "permission_denied") << name;

  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
  EXPECT_EQ(listeners_on(port), 0);
  EXPECT_FALSE(accepts_connections(port));
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
  EXPECT_EQ(call("tunnels.delete", id)["result"], true);

  // A port in use fails the start and records why; nothing is left behind.
  const int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  // The port's last connections may still be in TIME_WAIT.
  ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);
  const std::string busy = save({{"kind", "local"}, {"listen_port", port}, {"target_port", http->port()}});
  const json failed = call("tunnels.start", busy);
  EXPECT_EQ(failed["error"].value("code", ""), "tunnel_failed") << failed.dump();
  ::close(squatter);
  EXPECT_EQ(call("tunnels.start", busy)["result"]["state"], "running");
  EXPECT_EQ(call("tunnels.stop", busy)["result"]["state"], "stopped");
}

TEST_F(TunnelsTarnod, HalfCloseReachesTheTargetWhileItsAnswerStillComes) {
  START_OR_SKIP();
  auto peer = ListeningProcess::start({"python3", "-c", kCountingPeer, "PORT"});
  ASSERT_TRUE(peer) << peer.error();
  const std::uint16_t port = free_loopback_port();
  const std::string id = save({{"kind", "local"}, {"listen_port", port}, {"target_port", (*peer)->port()}});
  ASSERT_EQ(call("tunnels.start", id)["result"]["state"], "running");
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string sent(100000, 'x');
  ASSERT_EQ(::write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(read_all(fd), "got 100000");
  ::close(fd);
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
}

// A server that sends faster than the client takes: libssh gives the server
// a fresh window after every read, whatever it still holds, and loses what
// goes past 256 MiB held. The whole file must arrive, byte for byte.
TEST_F(TunnelsTarnod, LongTransferArrivesWholeThroughALocalTunnel) {
  START_OR_SKIP();
  constexpr std::uint64_t kBytes = 288ull << 20;
  // Sparse: no disk, and the server reads zeros.
  std::ofstream(dir / "big.bin").close();
  std::filesystem::resize_file(dir / "big.bin", kBytes);
  const std::uint16_t port = free_loopback_port();
  const std::string id = save({{"kind", "local"}, {"listen_port", port}, {"target_port", http->port()}});
  ASSERT_EQ(call("tunnels.start", id)["result"]["state"], "running");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
  const std::string zeros = "head -c " + std::to_string(kBytes) + " /dev/zero | sha256sum";
  const std::string fetched = "set -o pipefail; curl -sS --max-time 120 " + url + " | sha256sum";
  auto expected = tarno::testing::run_command({"bash", "-c", zeros});
  auto got = tarno::testing::run_command({"bash", "-c", fetched});
  ASSERT_TRUE(expected && got);
  EXPECT_EQ(got->exit_code, 0) << got->output;
  EXPECT_EQ(got->output.substr(0, 64), expected->output.substr(0, 64));
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
}

TEST_F(TunnelsTarnod, DynamicRuleIsASocksProxy) {
  START_OR_SKIP();
  const std::uint16_t port = free_loopback_port();
  const std::string id = save({{"kind", "dynamic"}, {"listen_port", port}, {"target_port", 0}});
  ASSERT_EQ(call("tunnels.start", id)["result"]["state"], "running");
  const auto via = curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(port),
                         "http://localhost:" + std::to_string(http->port()) + "/page.txt"});
  EXPECT_EQ(via.output, kPage);
  // A destination that refuses: the client hears "connection refused".
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::uint16_t closed = free_loopback_port();
  const unsigned char request[] = {5,
                                   1,
                                   0,
                                   5,
                                   1,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<unsigned char>(closed >> 8),
                                   static_cast<unsigned char>(closed & 0xFF)};
  ASSERT_EQ(::write(fd, request, sizeof request), static_cast<ssize_t>(sizeof request));
  EXPECT_EQ(read_all(fd), std::string("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  ::close(fd);
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
  EXPECT_FALSE(accepts_connections(port));
}

TEST_F(TunnelsTarnod, RemoteRuleListensOnTheServer) {
  START_OR_SKIP();
  const std::uint16_t port = free_loopback_port();
  const std::string id = save({{"kind", "remote"}, {"listen_port", port}, {"target_port", http->port()}});
  const json started = call("tunnels.start", id);
  ASSERT_EQ(started["result"]["state"], "running") << started.dump();
  EXPECT_EQ(page_via(port), kPage);
  // The same address on the same connection belongs to the first rule.
  const std::string twin = save({{"kind", "remote"}, {"listen_port", port}, {"target_port", http->port()}});
  EXPECT_EQ(call("tunnels.start", twin)["error"]["data"]["i18n"].value("key", ""),
            "core.this.connection.is.already.using.the.37f1c3da");
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
  EXPECT_TRUE(tarno::testing::eventually([&] { return !accepts_connections(port); }, 5s));
  // Its route is free again.
  EXPECT_EQ(call("tunnels.start", twin)["result"]["state"], "running");
  EXPECT_EQ(page_via(port), kPage);
  EXPECT_EQ(call("tunnels.stop", twin)["result"]["state"], "stopped");
}

TEST_F(TunnelsTarnod, FlowLimitsCloseWithoutAByteAndStopWaitsAtMostTwoSeconds) {
  START_OR_SKIP();
  std::vector<std::string> ids;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    ports.push_back(free_loopback_port());
    ids.push_back(save({{"kind", "local"}, {"listen_port", ports.back()}, {"target_port", http->port()}}));
    ASSERT_EQ(call("tunnels.start", ids.back())["result"]["state"], "running");
  }
  std::vector<int> open;
  auto hold = [&](std::uint16_t port, int n) {
    for (int i = 0; i < n; ++i) open.push_back(connect_to(port));
  };
  hold(ports[0], 32);
  ASSERT_TRUE(tarno::testing::eventually([&] { return forward_connections() == 32; }, 10s)) << forward_connections();
  const int third = connect_to(ports[0]);
  EXPECT_TRUE(closed_without_a_byte(third));
  ::close(third);
  // The connection's 64: another tunnel on it takes 32 more, a third none.
  hold(ports[1], 32);
  ASSERT_TRUE(tarno::testing::eventually([&] { return forward_connections() == 64; }, 10s)) << forward_connections();
  const int sixty_fifth = connect_to(ports[2]);
  EXPECT_TRUE(closed_without_a_byte(sixty_fifth));
  ::close(sixty_fifth);
  // One flow ends and the next one is carried.
  ::close(open.front());
  open.erase(open.begin());
  ASSERT_TRUE(tarno::testing::eventually([&] { return forward_connections() == 63; }, 10s));
  EXPECT_EQ(page_via(ports[0]), kPage);

  for (const auto& id : ids) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2500ms);
  }
  for (int fd : open) ::close(fd);
  EXPECT_TRUE(tarno::testing::eventually([&] { return forward_connections() == 0; }, 10s));
}

TEST_F(TunnelsTarnod, UnconfirmedListenerIsCleanedUpOnTheSameConnection) {
  // The host profile refuses a `timeout` of 0; 1 s is the same limit.
  START_OR_SKIP({{"options", {{"timeout", 1}}}});
  const std::uint16_t port = free_loopback_port();
  const std::string id = unconfirmed_remote(port, 1s);
  // Still silent: the cleanup is not confirmed, and says why.
  const json unconfirmed = call("tunnels.stop", id);
  EXPECT_EQ(unconfirmed["error"].value("code", ""), "result_unknown") << unconfirmed.dump();
  EXPECT_EQ(key_of(unconfirmed), "core.unknown.listener.cleanup.is.not.confirmed.721ce0a3");
  EXPECT_TRUE(unconfirmed["error"]["data"]["i18n"]["args"][0].get<std::string>().starts_with("operation_timeout:"));
  EXPECT_EQ(key_of(call("tunnels.start", id)), "core.the.previous.remote.listener.result.is.d1d4cb8d");
  // The server answers again: the next stop confirms the cleanup.
  sshd->freeze(false);
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
  EXPECT_TRUE(tarno::testing::eventually([&] { return !accepts_connections(port); }, 5s));
  EXPECT_EQ(call("tunnels.start", id)["result"]["state"], "running");
  EXPECT_EQ(page_via(port), kPage);
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
}

TEST_F(TunnelsTarnod, UnconfirmedListenerOfAConnectionThatEndedIsUnknown) {
  START_OR_SKIP();
  const std::uint16_t port = free_loopback_port();
  // Without a `timeout` option the request waits 15 s.
  const std::string id = unconfirmed_remote(port, 15s);
  sshd->kill(true);
  ASSERT_TRUE(tarno::testing::eventually(
      [&] { return key_of(call("tunnels.stop", id)) == "core.remote.result.unknown.the.original.connection.2c112184"; },
      20s));
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
  ASSERT_TRUE(sshd->restart(false));
  EXPECT_EQ(call("tunnels.start", id)["result"]["state"], "running");
  EXPECT_EQ(page_via(port), kPage);
  EXPECT_EQ(call("tunnels.stop", id)["result"]["state"], "stopped");
}

}  // namespace
}  // namespace tarno::daemon::testing
