#pragma once
// Plain TCP sockets on 127.0.0.1 for the far ends that tests and
// benchmarks put behind tunnels and forwards.
#include <cstdint>

namespace tarno::testing {

// A socket listening on `port` (0: any free one) with room for 256 waiting
// connections, or one connected to `port`; -1 when that fails.
int loopback_socket(std::uint16_t port, bool listen);
// The port a socket is bound to.
std::uint16_t local_port(int fd);
// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_loopback_port();

}  // namespace tarno::testing
