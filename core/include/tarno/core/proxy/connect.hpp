#pragma once
// The proxy connector: a TCP stream to a target through a saved proxy
// profile, SOCKS5 or HTTP CONNECT, returned right after the proxy's final
// reply so that the caller's protocol (the SSH handshake) starts at the
// first tunnelled byte. It has no deadline of its own: callers bound it and
// report proxy_timeout themselves.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/kernel/unique_fd.hpp"
#include "tarno/protocol/proxy.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::proxy {

// With a username the password must be present, 1 to 255 bytes and free of
// control characters; without one there must be none (or an empty one).
// Else invalid_input with core.proxy.auth_invalid.
std::expected<void, protocol::RpcError> validate_secret(const protocol::proxy::ProxyProfile& profile,
                                                        const std::optional<std::string>& password);

// Validates the profile, the password and the target before any
// connection, connects to the proxy (each resolved address in turn) and
// runs its exchange.
boost::asio::awaitable<std::expected<kernel::UniqueFd, protocol::RpcError>> connect(
    protocol::proxy::ProxyProfile profile, std::optional<std::string> password, std::string host, std::uint16_t port);

}  // namespace tarno::core::proxy
