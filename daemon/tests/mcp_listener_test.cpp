// The MCP listener of the real tarnod: it follows `mcp_enabled`, keeps its
// port in `mcp-http-port` (written once, without a line feed) and comes back
// on the same port, a port file that holds no port keeps it off, and a
// server that stopped serving by itself is started again. A connection's
// requests are answered alike however their bytes arrive, and an idle
// connection is closed when the listener stops.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "daemon_calls.hpp"
#include "tarno/kernel/unique_fd.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The descriptor number, in process `pid`, of its TCP socket listening on
// 127.0.0.1:port; -1 when there is none.
int listening_fd(pid_t pid, std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::string inode;
  std::ifstream table("/proc/net/tcp");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (address == local && state == "0A") break;
    inode.clear();
  }
  if (inode.empty()) return -1;
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec).string() == wanted) return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// The status line of the answer to a GET on a connection of its own, or
// empty when nothing answered within two seconds.
std::string status_line(std::uint16_t port, std::string_view path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char chunk[512];
      for (ssize_t n; got.find("\r\n") == std::string::npos && (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
        got.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

// A keep-alive client connection to the listener that sends bytes as the
// test cuts them and reads whole answers (head and content-length body).
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval limit{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The next answer, or none when the connection ended or stayed silent.
  std::optional<std::pair<std::string, std::string>> answer() {
    for (;;) {
      const auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = pending_.substr(0, end);
        std::size_t length = 0;
        for (std::string_view name : {"content-length: ", "Content-Length: "}) {
          if (auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + name.size()));
        }
        if (pending_.size() >= end + 4 + length) {
          std::string body = pending_.substr(end + 4, length);
          pending_.erase(0, end + 4 + length);
          return std::pair{std::move(head), std::move(body)};
        }
      }
      if (!receive()) return std::nullopt;
    }
  }

  // Whether the server closed the connection, with nothing more sent.
  bool closed_by_server() { return pending_.empty() && !receive() && ended_; }

 private:
  bool receive() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n == 0) ended_ = true;
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  kernel::UniqueFd fd_;
  bool connected_ = false;
  bool ended_ = false;
  std::string pending_;
};

class McpListener : public TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    fs::create_directories(data());
  }

  json status(const Daemon& daemon) { return result(daemon, "mcp.http_status", json::object()); }
  // The state once it is `state`; the last one seen otherwise.
  json wait_for(const Daemon& daemon, std::string_view state) {
    json last;
    tarno::testing::eventually([&] {
      last = status(daemon);
      return last.value("state", "") == state;
    });
    return last;
  }
  static std::string url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
  // The port the listener serves on, once it listens.
  std::uint16_t listening_port(const Daemon& daemon) {
    wait_for(daemon, "listening");
    return static_cast<std::uint16_t>(std::stoi(read_file(data() / "mcp-http-port")));
  }
};

TEST_F(McpListener, WritesItsPortOnceAndComesBackOnIt) {
  std::uint16_t port = 0;
  {
    auto daemon = start();
    ASSERT_TRUE(daemon);
    EXPECT_EQ(status(*daemon), (json{{"state", "stopped"}}));
    EXPECT_FALSE(fs::exists(data() / "mcp-http-port"));
    result(*daemon, "settings.update", {{"mcp_enabled", true}});
    const json listening = wait_for(*daemon, "listening");
    const std::string text = read_file(data() / "mcp-http-port");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
    port = static_cast<std::uint16_t>(std::stoi(text));
    EXPECT_EQ(listening, (json{{"state", "listening"}, {"url", url(port)}}));
    EXPECT_EQ(mode_of(data() / "mcp-http-port") & 077, 0u);

    // Off within about two seconds, and on again on the same port.
    result(*daemon, "settings.update", {{"mcp_enabled", false}});
    EXPECT_EQ(wait_for(*daemon, "stopped"), (json{{"state", "stopped"}}));
    result(*daemon, "settings.update", {{"mcp_enabled", true}});
    EXPECT_EQ(wait_for(*daemon, "listening")["url"], url(port));
    EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
  }
  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(wait_for(*again, "listening")["url"], url(port));
  EXPECT_EQ(read_file(data() / "mcp-http-port"), std::to_string(port));
  EXPECT_EQ(again->stop(), 0) << again->stderr_text();
}

// An MCP grant's bearer token on a listening endpoint; empty on failure.
std::string listening_agent(const Daemon& daemon) {
  result(daemon, "settings.update", {{"mcp_enabled", true}});
  const json grant =
      result(daemon, "grants.save",
             {{"grant", {{"id", ""}, {"name", "raw"}, {"hosts", json::array()}, {"capabilities", json::array()}}}});
  return grant.value("token", "");
}

std::string post(std::uint16_t port, const std::string& token, std::string_view body, std::string_view framing) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
         "Authorization: Bearer " +
         token + "\r\n" + std::string(framing) + "\r\n" + std::string(body);
}

std::string sized(std::string_view body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; }

// The head and the body may come together, apart, a byte at a time, in
// chunks, or with the next request behind them: each request of a
// keep-alive connection gets the same answer, in order.
TEST_F(McpListener, AnswersAlikeHoweverTheBytesArrive) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  const std::string token = listening_agent(*daemon);
  ASSERT_FALSE(token.empty());
  const std::uint16_t port = listening_port(*daemon);

  const std::string discover =
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tarno_discover","arguments":{}}})";
  const std::string ping = R"({"jsonrpc":"2.0","id":8,"method":"ping"})";
  const std::string whole = post(port, token, discover, sized(discover));
  const std::size_t head_end = whole.find("\r\n\r\n") + 4;
  const std::string chunked_head = post(port, token, "", "Transfer-Encoding: chunked\r\n");
  auto hex = [](std::size_t n) {
    char text[16];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  const std::string chunks = hex(10) + "\r\n" + discover.substr(0, 10) + "\r\n" + hex(discover.size() - 10) + "\r\n" +
                             discover.substr(10) + "\r\n0\r\n\r\n";

  RawConnection reference(port);
  ASSERT_TRUE(reference.connected());
  ASSERT_TRUE(reference.send(whole));
  const auto expected = reference.answer();
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->first.substr(0, 15), "HTTP/1.1 200 OK") << expected->first;
  ASSERT_NE(expected->second.find(R"("domains")"), std::string::npos) << expected->second;

  struct Delivery {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t answers;
  };
  std::vector<std::string> bytes;
  for (char c : whole) bytes.emplace_back(1, c);
  const std::vector<Delivery> deliveries = {
      {"together", {whole}, 1},
      {"body apart", {whole.substr(0, head_end), whole.substr(head_end)}, 1},
      {"body split", {whole.substr(0, head_end + 5), whole.substr(head_end + 5)}, 1},
      {"a byte at a time", bytes, 1},
      {"chunked", {chunked_head + chunks}, 1},
      {"chunked apart", {chunked_head, chunks.substr(0, 7), chunks.substr(7)}, 1},
      {"pipelined", {whole + post(port, token, ping, sized(ping)) + whole}, 3},
  };
  for (const auto& delivery : deliveries) {
    RawConnection connection(port);
    ASSERT_TRUE(connection.connected()) << delivery.name;
    for (const auto& piece : delivery.pieces) {
      ASSERT_TRUE(connection.send(piece)) << delivery.name;
      if (delivery.pieces.size() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::size_t i = 0; i < delivery.answers; ++i) {
      const auto got = connection.answer();
      ASSERT_TRUE(got) << delivery.name << " answer " << i;
      EXPECT_EQ(got->first.substr(0, 15), "HTTP/1.1 200 OK") << delivery.name;
      if (delivery.answers == 3 && i == 1)
        EXPECT_EQ(got->second, R"({"id":8,"jsonrpc":"2.0","result":{}})") << delivery.name;
      else
        EXPECT_EQ(got->second, expected->second) << delivery.name << " answer " << i;
    }
    // Still open for the next request.
    ASSERT_TRUE(connection.send(whole)) << delivery.name;
    const auto next = connection.answer();
    ASSERT_TRUE(next) << delivery.name;
    EXPECT_EQ(next->second, expected->second) << delivery.name;
  }

  // A body larger than the room of one read comes in over several, whole.
  const std::string padded =
      R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")" + std::string(150'000, 'p') + R"("}})";
  const std::string large = post(port, token, padded, sized(padded));
  RawConnection connection(port);
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send(large.substr(0, large.size() / 3)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(connection.send(large.substr(large.size() / 3)));
  const auto pong = connection.answer();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->second, R"({"id":9,"jsonrpc":"2.0","result":{}})");
  ASSERT_TRUE(connection.send(whole));
  const auto after = connection.answer();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->second, expected->second);
  EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
}

// A kept-alive connection that waits for its next request is closed when
// the listener stops, and one whose request head is half sent as well: at
// once, not after the stop's wait for the connections to end.
TEST_F(McpListener, StopClosesConnectionsBetweenRequests) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  const std::string token = listening_agent(*daemon);
  ASSERT_FALSE(token.empty());
  const std::uint16_t port = listening_port(*daemon);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string request = post(port, token, ping, sized(ping));

  RawConnection idle(port), halfway(port);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(halfway.connected());
  for (RawConnection* c : {&idle, &halfway}) {
    ASSERT_TRUE(c->send(request));
    const auto got = c->answer();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, R"({"id":1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(got->first.find("Connection: close"), std::string::npos) << got->first;
  }
  ASSERT_TRUE(halfway.send(request.substr(0, 20)));

  const auto asked = std::chrono::steady_clock::now();
  result(*daemon, "settings.update", {{"mcp_enabled", false}});
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(halfway.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
  EXPECT_EQ(wait_for(*daemon, "stopped"), (json{{"state", "stopped"}}));
  EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
}

TEST_F(McpListener, PortFileThatHoldsNoPortKeepsItOff) {
  for (const char* text : {"0", "-1", "abc", "70000", ""}) {
    write_file(data() / "mcp-http-port", text);
    auto daemon = start();
    ASSERT_TRUE(daemon);
    result(*daemon, "settings.update", {{"mcp_enabled", true}});
    EXPECT_EQ(wait_for(*daemon, "unavailable"), (json{{"state", "unavailable"}})) << text;
    EXPECT_EQ(read_file(data() / "mcp-http-port"), text);
    EXPECT_EQ(daemon->stop(), 0);
    EXPECT_NE(daemon->stderr_text().find("Tarno MCP listener: "), std::string::npos) << daemon->stderr_text();
  }
  const std::uint16_t port = tarno::testing::free_port();
  write_file(data() / "mcp-http-port", "  " + std::to_string(port) + "\n");
  auto daemon = start();
  ASSERT_TRUE(daemon);
  EXPECT_EQ(wait_for(*daemon, "listening")["url"], url(port));
  EXPECT_EQ(read_file(data() / "mcp-http-port"), "  " + std::to_string(port) + "\n");
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
}  // namespace tarno::daemon::testing

namespace tarno::daemon::testing {
namespace {

// The listening socket is taken from under the server through a copy of its
// descriptor and shut down, so that its accept fails for good: the server
// task ends with its "Tarno MCP listener: " line. While another socket holds
// the port, starting it again fails; once the port is free the next pass,
// within about 20 seconds, starts it on the same port.
TEST_F(McpListener, ServerThatStoppedServingIsStartedAgain) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  result(*daemon, "settings.update", {{"mcp_enabled", true}});
  const json listening = wait_for(*daemon, "listening");
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(read_file(data() / "mcp-http-port")));
  ASSERT_EQ(status_line(port, "/elsewhere"), "HTTP/1.1 404 Not Found");

  const int target = listening_fd(daemon->pid(), port);
  ASSERT_GE(target, 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, daemon->pid(), 0));
  if (pidfd < 0) GTEST_SKIP() << "pidfd_open: " << std::strerror(errno);
  const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
  const int copy_errno = errno;
  ::close(pidfd);
  if (copy < 0) GTEST_SKIP() << "no copy of the daemon's descriptor: " << std::strerror(copy_errno);
  ASSERT_EQ(::shutdown(copy, SHUT_RDWR), 0) << std::strerror(errno);
  ::close(copy);

  // The port taken at once, before the daemon's restart can bind it.
  kernel::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_TRUE(tarno::testing::eventually([&] {
    return ::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(holder.get(), 4) == 0;
  })) << std::strerror(errno);
  EXPECT_TRUE(tarno::testing::eventually(
      [&] { return daemon->stderr_text().find("Tarno MCP listener: bind the MCP loopback port") != std::string::npos; },
      std::chrono::seconds(30)))
      << daemon->stderr_text();
  EXPECT_EQ(wait_for(*daemon, "unavailable"), (json{{"state", "unavailable"}}));

  holder.reset();
  EXPECT_TRUE(tarno::testing::eventually([&] { return status_line(port, "/elsewhere") == "HTTP/1.1 404 Not Found"; },
                                         std::chrono::seconds(30)))
      << daemon->stderr_text();
  EXPECT_EQ(status(*daemon), listening);
  EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
}

}  // namespace
}  // namespace tarno::daemon::testing
