#include "tarno/testing/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarno::testing {

int loopback_socket(std::uint16_t port, bool listen) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int done = listen ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                          : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (done != 0 || (listen && ::listen(fd, 256) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reveals. The
// socket is closed before returning so that the caller's server can bind the number itself.
std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) port = local_port(fd);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace tarno::testing
