/*
 * Runs a program to its end for a test with its output caught, and finds unused loopback ports.
 * run_command starts the child, writes the whole input, reads until the output pipe ends, and then
 * asks wait_for_exit for the status.
 */
#include "tarno/testing/command.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tarno/kernel/process.hpp"

namespace tarno::testing {

using namespace std::chrono_literals;

// Tries before it looks at the clock, so a zero limit still reports a child that has already
// ended.
std::optional<kernel::ExitStatus> wait_for_exit(const kernel::Child& child, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto status = child.try_wait()) return status;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::expected<CommandResult, std::string> run_command(const std::vector<std::string>& argv, const std::string& input,
                                                      const std::vector<std::string>& env) {
  int out[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
  // write end would keep the read loop below from ending.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  kernel::ProcessOptions options;
  options.argv = argv;
  for (const auto& e : env) {
    // Splits at the first equals sign, so "A=b=c" sets A to "b=c".
    const auto eq = e.find('=');
    options.env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  options.in = kernel::Stdio::pipe();
  options.out = kernel::Stdio::from_fd(out[1]);
  options.err = kernel::Stdio::from_fd(out[1]);
  auto child = kernel::spawn_process_blocking(options);
  ::close(out[1]);
  if (!child) {
    ::close(out[0]);
    return std::unexpected(argv[0] + ": " + child.error().message);
  }
  {
    kernel::UniqueFd in = std::move(child->stdin_pipe());
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(in.get(), input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  CommandResult result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    result.output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  auto status = wait_for_exit(*child, 60000ms);
  // exit_code keeps its default if the child has no exit code or still runs after 60 seconds.
  if (status && status->code) result.exit_code = *status->code;
  return result;
}

}  // namespace tarno::testing
