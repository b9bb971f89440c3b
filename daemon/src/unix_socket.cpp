/*
 * Creates Unix stream sockets meant for one user and reads who is at the other end of a
 * connection. Binding clears the path, listens, narrows the file's mode and returns the acceptor
 * with the path and the file's owner. That owner is the uid a caller can compare with the peer's.
 */
#include "tarno/daemon/unix_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/error_code.hpp>

namespace tarno::daemon {

namespace asio = boost::asio;
using protocol::Error;

namespace {

Error errno_error(int code) { return Error::system(std::error_code(code, std::generic_category())); }
Error asio_error(const boost::system::error_code& ec) { return Error(ec.message()); }

}  // namespace

std::expected<BoundSocket, Error> bind_private_socket(const asio::any_io_executor& executor,
                                                      const std::filesystem::path& path, StaleSocket stale) {
  if (stale == StaleSocket::unlink) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(errno));
  } else {
    // lstat, not stat: a dangling link left at the path must go as well.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(errno_error(errno));
  }
  // sun_path must also hold the closing NUL: with Linux's 108 bytes, 107 characters fit and 108 do
  // not. Checked here because the endpoint's constructor below throws on a longer path instead of
  // returning an error.
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) return std::unexpected(errno_error(ENAMETOOLONG));

  UnixAcceptor acceptor(executor);
  boost::system::error_code ec;
  const asio::local::stream_protocol::endpoint endpoint(path.native());
  if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(asio_error(ec));
  if (acceptor.bind(endpoint, ec); ec) return std::unexpected(asio_error(ec));
  if (acceptor.listen(SOMAXCONN, ec); ec) return std::unexpected(asio_error(ec));
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(errno_error(errno));
  struct stat st {};
  // The owner is read from the file itself, not assumed from the process.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_error(errno));
  return BoundSocket{std::move(acceptor), path, st.st_uid};
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // `cred` starts zeroed and uid 0 is root, so a failed or short answer must give nothing rather
  // than that zero.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

}  // namespace tarno::daemon
