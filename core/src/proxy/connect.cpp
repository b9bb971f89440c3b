/*
 * Opens a TCP connection to a proxy, has the proxy tunnel to a host and port, and hands the
 * connected descriptor to the caller. connect() checks the profile, password and target before any
 * network work, then resolves, connects and runs the HTTP or SOCKS exchange on the same socket.
 * The socket owns the connection until the exchange succeeds, so a failure on the way closes it.
 */
#include "tarno/core/proxy/connect.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarno/core/proxy/exchange.hpp"
#include "tarno/protocol/text.hpp"

namespace tarno::core::proxy {

namespace asio = boost::asio;
using protocol::RpcError;
using protocol::proxy::ProxyProfile;

// Without a user name the password must be absent or empty; with one it must have 1 to 255 bytes,
// the most that SOCKS5's one-byte length can state.
std::expected<void, RpcError> validate_secret(const ProxyProfile& profile, const std::optional<std::string>& password) {
  const bool valid = profile.username.empty() ? !password || password->empty()
                                              : password && !password->empty() && password->size() <= 255 &&
                                                    !protocol::text::has_control_character(*password);
  if (!valid) return std::unexpected(RpcError::localized("invalid_input", "core.proxy.auth_invalid"));
  return {};
}

asio::awaitable<std::expected<kernel::UniqueFd, RpcError>> connect(ProxyProfile profile,
                                                                   std::optional<std::string> password,
                                                                   std::string host, std::uint16_t port) {
  // Wipes the coroutine's own copy on every way out, exceptions included. Being declared first, it
  // is destroyed after everything that views the password.
  struct Wiped {
    std::optional<std::string>& password;
    ~Wiped() {
      if (password) wipe(*password);
    }
  } wiped{password};
  if (auto valid = profile.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = validate_secret(profile, password); !valid) co_return std::unexpected(std::move(valid.error()));
  if (!protocol::proxy::valid_proxy_address(host) || port == 0)
    co_return std::unexpected(RpcError::localized("invalid_input", "core.proxy.target_invalid"));

  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(profile.address, std::to_string(profile.port),
                                                                    asio::ip::resolver_base::numeric_service, kTuple);
  // Looked at before the general error test, which would report a cancellation as an I/O error.
  detail::throw_if_cancelled(resolve_error);
  if (resolve_error) co_return std::unexpected(io_error());
  asio::ip::tcp::socket socket(executor);
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
  detail::throw_if_cancelled(connect_error);
  if (connect_error) co_return std::unexpected(io_error());
  // The tunnel carries terminal keystrokes: no waiting for ACKs.
  const int on = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  const std::string_view secret = password ? std::string_view(*password) : std::string_view();
  // Any kind other than "http" takes the SOCKS path. The target host is passed on as given; only
  // the proxy's address was resolved here.
  auto exchanging = profile.kind == "http" ? http_exchange(socket, profile.username, secret, host, port)
                                           : socks_exchange(socket, profile.username, secret, host, port);
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
  boost::system::error_code ec;
  // The socket gives up the descriptor, so its destructor does not close what UniqueFd now owns.
  const int fd = socket.release(ec);
  if (ec) co_return std::unexpected(io_error());
  co_return kernel::UniqueFd(fd);
}

}  // namespace tarno::core::proxy
