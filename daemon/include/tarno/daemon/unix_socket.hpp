#pragma once
// The daemon's Unix sockets: owner-only listening sockets in the data
// directory, and the peer check every accepted connection passes first.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "tarno/protocol/error.hpp"

namespace tarno::daemon {

using UnixSocket = boost::asio::local::stream_protocol::socket;
using UnixAcceptor = boost::asio::local::stream_protocol::acceptor;

struct BoundSocket {
  UnixAcceptor acceptor;
  std::filesystem::path path;
  uid_t owner = 0;  // the socket file's owner, whom peers must run as
};

enum class StaleSocket {
  // Whatever is at the path, a dangling symbolic link included, goes.
  remove_existing,
  // The path is unlinked; only a missing entry is tolerated.
  unlink,
};

// Removes what is left at `path`, binds a listening stream socket there and
// narrows the file to 0600. A path too long for a socket address fails.
std::expected<BoundSocket, protocol::Error> bind_private_socket(const boost::asio::any_io_executor& executor,
                                                                const std::filesystem::path& path,
                                                                StaleSocket stale = StaleSocket::remove_existing);

// The user id the peer of a connected Unix socket runs as.
std::optional<uid_t> peer_uid(int fd);

}  // namespace tarno::daemon
