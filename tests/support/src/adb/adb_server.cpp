/*
 * Starts a private adb server as a child process and talks to it over adb's own host protocol.
 * start() gives the child a fresh HOME and a free port, then polls until the server answers; the
 * destructor asks it to quit, kills it if it lingers, and deletes the HOME. request() is the step
 * the others build on: one connection for one service, with the reply read to its stated length.
 * wait_device() and transport_id() pick lines out of its device list, while run_client() runs the
 * adb command line against the same port and HOME.
 */
#include "tarno/testing/adb_server.hpp"

#include "tarno/testing/listening_process.hpp"
#include "tarno/testing/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace tarno::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Up to `n` bytes, fewer only at the end of the stream or after 10 s.
std::string read_up_to(int fd, std::size_t n) {
  std::string out;
  // The ten seconds cover the whole read, not each recv(), so a peer that trickles bytes cannot
  // stretch it.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    const auto got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Accepts exactly four hex digits of either case: "001f" gives 1 * 16 + 15 = 31. A reply cut short
// has fewer characters and gives nothing.
std::optional<std::size_t> hex4(const std::string& s) {
  if (s.size() != 4) return std::nullopt;
  std::size_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::size_t>(d);
  }
  return v;
}

}  // namespace

std::expected<std::unique_ptr<AdbServerProcess>, std::string> AdbServerProcess::start() {
  if (std::system("command -v adb >/dev/null 2>&1") != 0) return std::unexpected("adb is not installed");
  std::unique_ptr<AdbServerProcess> server(new AdbServerProcess);
  char pattern[] = "/tmp/tarno-adb-XXXXXX";
  if (!::mkdtemp(pattern)) return std::unexpected("mkdtemp failed");
  // Set as soon as the directory exists, so that the early returns below remove it through the
  // destructor.
  server->home_ = pattern;
  server->port_ = free_loopback_port();
  const std::string port = std::to_string(server->port_);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("fork failed");
  // The child leads a process group of its own, which lets the destructor kill whatever the server
  // started along with it. The adb variables are cleared so that the test run's environment cannot
  // point the server at other keys or another port.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("HOME", server->home_.c_str(), 1);
    ::unsetenv("ADB_VENDOR_KEYS");
    ::unsetenv("ANDROID_ADB_SERVER_PORT");
    ::unsetenv("ADB_SERVER_SOCKET");
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    const int log = ::open((server->home_ / "adb.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, 2);
    ::execlp("adb", "adb", "-P", port.c_str(), "nodaemon", "server", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // From here the destructor owns the child, so the timeout return below also stops and reaps it.
  server->pid_ = pid;
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    // An answer alone is not enough: callers may read the public key as soon as this returns, so
    // its file must be there too.
    if (auto v = server->request("host:version"); v && std::filesystem::exists(server->public_key_path()))
      return server;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is reaped already. With -1 the destructor skips it instead of signalling an id
      // that may belong to another process by now.
      server->pid_ = -1;
      return std::unexpected("adb server exited before it listened");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected("adb server did not answer within 20 s");
}

AdbServerProcess::~AdbServerProcess() {
  if (pid_ > 0) {
    (void)request("host:kill");
    const auto until = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    bool gone = false;
    while (Clock::now() < until) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The negative id reaches the whole group. The blocking wait after it reaps the child, so no
    // zombie outlives the object.
    if (!gone) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  std::error_code ignored;
  if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
}

// The error side carries either a local failure or the server's own FAIL text; both arrive as
// plain strings.
std::expected<std::string, std::string> AdbServerProcess::request(const std::string& service) const {
  const int fd = loopback_socket(port_, false);
  if (fd < 0) return std::unexpected("cannot connect to the adb server");
  char prefix[8];
  // The length goes first as four hex digits: "host:version" has 12 characters, so the message
  // starts with "000c".
  std::snprintf(prefix, sizeof prefix, "%04zx", service.size());
  const std::string message = prefix + service;
  if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
    ::close(fd);
    return std::unexpected("cannot send to the adb server");
  }
  const std::string status = read_up_to(fd, 4);
  std::expected<std::string, std::string> out = std::unexpected("no reply");
  if (status == "OKAY" || status == "FAIL") {
    // Both OKAY and FAIL are followed by a counted body here. When no readable length follows
    // OKAY, the result is an empty string, not an error.
    const auto length = hex4(read_up_to(fd, 4));
    std::string body = length ? read_up_to(fd, *length) : std::string();
    if (status == "OKAY")
      out = std::move(body);
    else
      out = std::unexpected(std::move(body));
  }
  ::close(fd);
  return out;
}

bool AdbServerProcess::wait_device(const std::string& serial, std::chrono::milliseconds limit) const {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (auto list = request("host:devices-l")) {
      const auto at = list->find(serial + " ");
      if (at != std::string::npos) {
        const auto end = list->find('\n', at);
        const auto line = list->substr(at, end - at);
        // The spaces on both sides matter: a line in state "offline" does not match, nor does a
        // "device:" attribute of the listing.
        if (line.find(" device ") != std::string::npos) return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<std::uint64_t> AdbServerProcess::transport_id(const std::string& serial) const {
  auto list = request("host:devices-l");
  if (!list) return std::nullopt;
  std::istringstream lines(*list);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(serial + " ") && !line.starts_with(serial + "\t")) continue;
    const auto at = line.find("transport_id:");
    // 13 is the length of "transport_id:"; stoull() stops at the first character that is not a
    // digit.
    if (at != std::string::npos) return std::stoull(line.substr(at + 13));
  }
  return std::nullopt;
}

std::expected<std::string, std::string> AdbServerProcess::run_client(const std::string& args) const {
  // The shell parses `args`, so a caller quotes words with spaces itself. HOME is the server's, so
  // that the client works with the same keys.
  const std::string command = "HOME='" + home_.string() + "' adb -P " + std::to_string(port_) + " " + args;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::unexpected("popen failed");
  std::string out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (status != 0) return std::unexpected("adb " + args + " exited with " + std::to_string(status));
  return out;
}

}  // namespace tarno::testing
