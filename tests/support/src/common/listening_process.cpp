/*
 * Runs a server program as a child on a free loopback port and keeps it until the owning object is
 * destroyed. The port is written into the arguments, the child is forked, and the parent then
 * tries to connect until that works, the child exits or ten seconds pass. Giving up destroys the
 * object, which kills and reaps a child that still runs.
 */
#include "tarno/testing/listening_process.hpp"

#include "tarno/testing/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarno::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::expected<std::unique_ptr<ListeningProcess>, std::string> ListeningProcess::start(
    std::vector<std::string> argv, const std::filesystem::path& cwd) {
  std::unique_ptr<ListeningProcess> process(new ListeningProcess());
  process->port_ = free_loopback_port();
  // With port 40123, "--port=PORT" becomes "--port=40123". The digits cannot form the placeholder
  // again, so the inner loop ends.
  for (auto& arg : argv)
    for (auto at = arg.find("PORT"); at != std::string::npos; at = arg.find("PORT"))
      arg.replace(at, 4, std::to_string(process->port_));
  // These pointers borrow the strings in argv, which must stay unchanged until the child has
  // called execvp.
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  // A process group of its own lets the destructor reach the child's descendants too.
  if (pid == 0) {
    ::setpgid(0, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  process->pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (accepts_connections(process->port_)) return process;
    int status = 0;
    // The child is reaped here, so its pid may be reused; -1 keeps the destructor from signalling
    // a stranger.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      process->pid_ = -1;
      return std::unexpected(argv[0] + " exited before it listened");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected(argv[0] + " did not listen within 10 s");
}

std::expected<std::unique_ptr<ListeningProcess>, std::string> ListeningProcess::http_server(
    const std::filesystem::path& dir) {
  return start({"python3", "-m", "http.server", "--bind", "127.0.0.1", "PORT"}, dir);
}

ListeningProcess::~ListeningProcess() {
  // The negative pid addresses the whole group; the second kill covers a child that has not yet
  // reached setpgid.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace tarno::testing
