/*
 * Moves bytes between loopback sockets and the callbacks of the fake device. A stream has a reader
 * thread that passes on what the socket gives and a writer thread that drains a queue filled by
 * feed(), with the mutex guarding that queue and the stop flag. close() only asks both to end and
 * join() waits for them, so a caller that holds a lock the callbacks take can close at once and
 * join later. A listener polls on its own thread and hands each accepted descriptor to its
 * callback.
 */
#include "fake_adb_tcp.hpp"

#include "tarno/testing/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tarno::testing::fake_adb {

namespace {
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}
}  // namespace

int connect_loopback(std::uint16_t port) { return tarno::testing::loopback_socket(port, false); }

int listen_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // close() may change errno, so the reason for the failed bind or listen is kept across it for
    // the caller.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

std::optional<std::uint16_t> spec_port(const std::string& spec) {
  std::string rest;
  if (spec.starts_with("tcp:localhost:"))
    rest = spec.substr(14);
  else if (spec.starts_with("tcp:"))
    rest = spec.substr(4);
  else
    return std::nullopt;
  // Five digits at most keep the sum far from overflow, and the range check below does the rest:
  // "tcp:70000" parses to 70000 and gives none, as does "tcp:0".
  if (rest.empty() || rest.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

TcpStream::TcpStream(int fd, std::size_t chunk, std::function<bool(std::string)> deliver, std::function<void()> ended,
                     std::function<void(std::size_t)> written)
    : fd_(fd),
      chunk_(chunk),
      deliver_(std::move(deliver)),
      ended_(std::move(ended)),
      written_(std::move(written)),
      reader_([this] { read_loop(); }),
      writer_([this] { write_loop(); }) {}

TcpStream::~TcpStream() {
  close();
  join();
  ::close(fd_);
}

void TcpStream::feed(std::string data) {
  std::lock_guard lk(mutex_);
  queue_.push_back(std::move(data));
  cv_.notify_all();
}

void TcpStream::close() {
  {
    std::lock_guard lk(mutex_);
    // A second close, for instance the destructor's after an explicit one, has nothing left to do.
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
}

void TcpStream::join() {
  // A callback runs on one of these threads, and a thread that joined itself would never return,
  // so the calling thread is skipped.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

// Counts a loop out however it returns.
struct LoopEnd {
  std::atomic<int>& ended;
  ~LoopEnd() { ++ended; }
};

void TcpStream::read_loop() {
  const LoopEnd end{loops_ended_};
  std::vector<char> buffer(chunk_);
  for (;;) {
    const auto n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!deliver_(std::string(buffer.data(), static_cast<std::size_t>(n)))) return;
  }
  {
    // An end brought about by close() is not reported. ended_ is called when the socket ended or
    // failed by itself, and without the lock, so it may call close().
    std::lock_guard lk(mutex_);
    if (stop_) return;
  }
  ended_();
}

void TcpStream::write_loop() {
  const LoopEnd end{loops_ended_};
  for (;;) {
    std::unique_lock lk(mutex_);
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    // Stopping wins over queued data: payloads not yet taken from the queue are dropped and never
    // reported as written.
    if (stop_) return;
    std::string data = std::move(queue_.front());
    queue_.pop_front();
    // Released before sending, because a send can block for long and feed() and close() must not
    // wait for it.
    lk.unlock();
    std::size_t done = 0;
    while (done < data.size()) {
      const auto n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
    written_(data.size());
  }
}

ReverseListener::ReverseListener(int fd, std::function<void(int)> accepted)
    : fd_(fd), accepted_(std::move(accepted)), thread_([this] {
        while (!stop_) {
          pollfd p{fd_, POLLIN, 0};
          if (::poll(&p, 1, 50) <= 0) continue;
          const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          // Shutting a listening socket makes accept fail with EINVAL on Linux, which is how
          // close_port() ends this loop.
          if (conn < 0 && errno == EINVAL) break;  // the port was shut
          if (conn < 0) continue;
          // The stop may come between the poll and the accept; the connection is then closed here
          // instead of reaching a callback whose owner is going away.
          if (stop_) {
            ::close(conn);
            break;
          }
          accepted_(conn);
        }
      }) {}

void ReverseListener::close_port() { ::shutdown(fd_, SHUT_RDWR); }

ReverseListener::~ReverseListener() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

}  // namespace tarno::testing::fake_adb
