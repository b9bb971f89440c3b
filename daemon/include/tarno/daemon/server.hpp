#pragma once
// The daemon between start-up and exit: the data-directory lock, the two
// listening sockets and the core, then the accept loop, the maintenance
// timers and the shut-down in its fixed order.
//
// Shut-down begins when the core's root token is cancelled (a signal,
// service.stop, the wire's lifecycle.shutdown) or an accept fails. Live
// resources then get 4 seconds to stop, the maintenance tasks end, open
// connections get 5 seconds and are then aborted; the sockets are removed
// and the lock is released last.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarno/daemon/unix_socket.hpp"
#include "tarno/daemon/wire_gateway/listener.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/unique_fd.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::daemon {

class Server {
 public:
  // Locks the data directory, finishes a pending local-data clear, binds
  // wire.sock then tarnod.sock and opens the core. `executor` is the
  // runtime's, on which every connection gets a strand of its own.
  static boost::asio::awaitable<std::expected<Server, protocol::Error>> bind(boost::asio::any_io_executor executor,
                                                                             std::filesystem::path data_dir);

  Server(Server&& other) noexcept;
  Server& operator=(Server&&) = delete;
  ~Server();

  // The core's root token: cancelling it stops the server.
  kernel::CancellationToken shutdown() const;
  const std::shared_ptr<core::service::Core>& core() const { return core_; }

  // Serves until the root token is cancelled or an accept fails, then shuts
  // down; returns the accept failure, if any.
  static boost::asio::awaitable<std::expected<void, protocol::Error>> run(Server server);

 private:
  Server(boost::asio::any_io_executor executor, kernel::UniqueFd lock, wire_gateway::Listener wire, BoundSocket control,
         std::shared_ptr<core::service::Core> core);
  // Removes tarnod.sock, lets go of the core, closes the control socket,
  // drops the wire listener (removing wire.sock) and closes the lock file.
  void release();

  boost::asio::any_io_executor executor_;
  kernel::UniqueFd lock_;
  std::optional<wire_gateway::Listener> wire_;
  std::optional<BoundSocket> control_;
  std::shared_ptr<core::service::Core> core_;
};

}  // namespace tarno::daemon
