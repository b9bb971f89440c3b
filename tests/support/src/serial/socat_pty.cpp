/*
 * Gives tests a pair of linked pseudo-terminals made by socat, and code to play the device on one
 * of them. PtyPair owns the socat process and waits for both links before handing the pair out.
 * FarEnd opens one side for scripted writes and reads, and EchoDevice wraps a FarEnd in a thread
 * that sends back what it receives.
 */
#include "tarno/testing/socat_pty.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "tarno/kernel/process.hpp"

namespace tarno::testing {
namespace {

using namespace std::chrono_literals;

std::map<pid_t, std::unique_ptr<kernel::Child>>& children() {
  static std::map<pid_t, std::unique_ptr<kernel::Child>> live;
  return live;
}

}  // namespace

std::expected<std::unique_ptr<PtyPair>, std::string> PtyPair::start(const std::filesystem::path& dir) {
  if (::access("/usr/bin/socat", X_OK) != 0) return std::unexpected("socat is not installed (scripts/install-deps)");
  const auto near = dir / "ttyNEAR";
  const auto far = dir / "ttyFAR";
  kernel::ProcessOptions options;
  options.argv = {"/usr/bin/socat", "pty,raw,echo=0,link=" + near.string(), "pty,raw,echo=0,link=" + far.string()};
  options.in = kernel::Stdio::null();
  options.out = kernel::Stdio::null();
  options.err = kernel::Stdio::null();
  auto child = kernel::spawn_process_blocking(options);
  if (!child) return std::unexpected("socat: " + child.error().message);
  const pid_t pid = child->pid();
  children()[pid] = std::make_unique<kernel::Child>(std::move(*child));
  // The pair is built before the wait, so a timeout below destroys it and stop() kills socat.
  std::unique_ptr<PtyPair> pair(new PtyPair(pid, near, far));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // exists() follows links, so this becomes true only when both names lead to a terminal that is
  // there.
  while (!(std::filesystem::exists(near) && std::filesystem::exists(far))) {
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected("socat made no pty pair in time");
    std::this_thread::sleep_for(5ms);
  }
  return pair;
}

PtyPair::~PtyPair() { stop(); }

void PtyPair::stop() {
  auto it = children().find(pid_);
  // A second call finds no entry and does nothing, so an explicit stop() followed by the
  // destructor is fine.
  if (it == children().end()) return;
  it->second->kill(SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!it->second->try_wait() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  children().erase(it);
}

FarEnd::FarEnd(const std::filesystem::path& path) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return;
  termios t{};
  // Raw mode passes bytes unchanged, without echo, line buffering or newline translation.
  if (::tcgetattr(fd_, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
}

FarEnd::~FarEnd() {
  if (fd_ >= 0) ::close(fd_);
}

bool FarEnd::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The search covers everything received so far and nothing is removed on a match, so text that
// came earlier satisfies a later call at once. The limit covers the whole call, not each read.
bool FarEnd::read_until(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (received_.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    received_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

EchoDevice::EchoDevice(const std::filesystem::path& far) : end_(far) {
  if (!end_.is_open()) return;
  ::fcntl(end_.fd(), F_SETFL, ::fcntl(end_.fd(), F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { loop(); });
}

EchoDevice::~EchoDevice() { stop(); }

void EchoDevice::stop() {
  // The loop polls for at most 50 ms at a time, which bounds how long an idle thread takes to see
  // the flag. An end that did not open has no thread to join.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void EchoDevice::loop() {
  std::string pending;  // received and not yet sent back
  std::size_t sent = 0;
  char buffer[65536];
  while (!stop_) {
    pollfd p{end_.fd(), POLLIN, 0};
    // POLLOUT is asked for only with bytes left to send. A writable terminal would otherwise wake
    // every poll and spin the loop.
    if (sent < pending.size()) p.events |= POLLOUT;
    if (::poll(&p, 1, 50) <= 0) continue;
    if (p.revents & POLLIN) {
      const ssize_t n = ::read(end_.fd(), buffer, sizeof buffer);
      if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return;  // hung up
      }
    } else if (p.revents & (POLLHUP | POLLERR)) {
      return;
    }
    if ((p.revents & POLLOUT) && sent < pending.size()) {
      const ssize_t n = ::write(end_.fd(), pending.data() + sent, pending.size() - sent);
      if (n > 0) {
        // A short write only moves the offset: with 100 bytes pending and 60 written, the next
        // write starts at byte 60. The buffer is cleared once all of it is out.
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return;
      }
      if (sent == pending.size()) {
        pending.clear();
        sent = 0;
      }
    }
  }
}

}  // namespace tarno::testing
