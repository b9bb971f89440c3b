// The MCP listener of the real tarnod: it follows `mcp_enabled`, keeps its
// port in `mcp-http-port` (written once, without a line feed) and comes back
// on the same port, a port file that holds no port keeps it off, and a
// server that stopped serving by itself is started again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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
