/*
 * Binds the gateway's Unix socket in the data directory, keeps it with one Gateway built for the
 * socket's owner, and joins each accepted connection to the core through the wire back-end.
 */
#include "tarno/daemon/wire_gateway/listener.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/use_awaitable.hpp>

namespace tarno::daemon::wire_gateway {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;

std::expected<Listener, protocol::Error> Listener::bind(const asio::any_io_executor& executor,
                                                        const std::filesystem::path& data_dir) {
  // A failed bind returns its error before a Listener exists, so no destructor runs and unlinks
  // the path.
  auto bound = bind_private_socket(executor, data_dir / "wire.sock", StaleSocket::unlink);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return Listener(std::move(*bound));
}

// The owner is read from socket_, because the parameter is already moved from; socket_ must
// therefore stay declared before gateway_.
Listener::Listener(BoundSocket socket)
    : socket_(std::move(socket)), gateway_(std::make_shared<Gateway>(socket_.owner)) {}

Listener::~Listener() {
  // A moved-from listener has no acceptor and leaves the file to its successor.
  if (socket_.acceptor.is_open()) ::unlink(socket_.path.c_str());
}

asio::awaitable<void> serve_connection(UnixSocket socket, kernel::Permit permit, std::shared_ptr<Gateway> gateway,
                                       std::shared_ptr<core::service::Core> core,
                                       std::shared_ptr<kernel::Semaphore> streams) {
  auto serving = serve(std::move(socket), std::move(permit), std::move(gateway), wire_socket_backend(std::move(core)),
                       std::move(streams));
  co_await std::move(serving);
}

}  // namespace tarno::daemon::wire_gateway
