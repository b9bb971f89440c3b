/*
 * Runs a small TCP server on the loopback interface that answers ADB host requests from a handler
 * given by the test. An acceptor thread takes connections and starts a thread for each, which
 * reads one length-prefixed request, records it, asks the handler for a reply and sends it back
 * behind a status word. The mutex guards the request record and the lists of descriptors and
 * threads, but the handler runs outside it, so several connections may call it at once. Teardown
 * has an order: the acceptor ends first, then the connection threads are woken and joined.
 */
#include "tarno/testing/fake_adb_host.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tarno::testing {

FakeAdbHost::FakeAdbHost(Handler handler, std::uint16_t port) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 64);
  // With port 0 the kernel picks a free port, so the bound address is read back to learn which one
  // it was.
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The 100 ms timeout bounds how long the loop takes to notice stopping_, as the destructor
      // does not wake the poll.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

FakeAdbHost::~FakeAdbHost() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutdown wakes a thread blocked in recv, while the descriptor stays open until that thread
    // is joined, so its number cannot be reused under it.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, which a serving thread may still need to record its request. The
  // acceptor is gone, so the list no longer grows.
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listener_);
}

std::vector<std::string> FakeAdbHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

namespace {

bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return;
    at += static_cast<std::size_t>(sent);
  }
}

std::string framed(const std::string& text) {
  char length[8];
  // The length goes out as four hex digits: a text of 12 bytes is preceded by "000c".
  std::snprintf(length, sizeof length, "%04zx", text.size());
  return length + text;
}

}  // namespace

void FakeAdbHost::serve(int fd) {
  char length[5] = {};
  if (!read_exact(fd, length, 4)) return;
  const std::size_t n = std::strtoul(length, nullptr, 16);
  std::string service(n, '\0');
  if (!read_exact(fd, service.data(), n)) return;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(service);
  }
  const Reply reply = handler_(service);
  if (reply.kind == Reply::Kind::silent) {
    // Holds the connection open until the peer or the destructor ends it.
    char sink[256];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    return;
  }
  send_all(fd, (reply.kind == Reply::Kind::okay ? "OKAY" : "FAIL") + framed(reply.text));
  ::shutdown(fd, SHUT_WR);
}

}  // namespace tarno::testing
