#pragma once
// The listener of wire.sock: binds the socket (mode 0600) and accepts; what
// a connection speaks is the gateway's (gateway.hpp).
#include <expected>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tarno/daemon/unix_socket.hpp"
#include "tarno/daemon/wire_gateway/gateway.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/semaphore.hpp"

namespace tarno::daemon::wire_gateway {

class Listener {
 public:
  // Unlinks an old wire.sock in `data_dir`, binds a new one, mode 0600.
  static std::expected<Listener, protocol::Error> bind(const boost::asio::any_io_executor& executor,
                                                       const std::filesystem::path& data_dir);

  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;
  ~Listener();  // removes wire.sock

  UnixAcceptor& acceptor() { return socket_.acceptor; }
  const std::filesystem::path& path() const { return socket_.path; }
  const std::shared_ptr<Gateway>& gateway() const { return gateway_; }

 private:
  explicit Listener(BoundSocket socket);
  BoundSocket socket_;
  std::shared_ptr<Gateway> gateway_;
};

// One accepted wire connection, admitted with `permit` and served by the
// gateway on `core`. `streams` is the output-stream limit shared with the
// control socket.
boost::asio::awaitable<void> serve_connection(UnixSocket socket, kernel::Permit permit,
                                              std::shared_ptr<Gateway> gateway,
                                              std::shared_ptr<core::service::Core> core,
                                              std::shared_ptr<kernel::Semaphore> streams);

}  // namespace tarno::daemon::wire_gateway
