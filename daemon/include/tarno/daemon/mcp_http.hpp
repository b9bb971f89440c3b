#pragma once
// The loopback MCP listener: one task follows the `mcp_enabled` setting and
// starts or stops an HTTP server on 127.0.0.1 that serves /mcp to agents
// and /agent-files/{id} to their file transfers. The port is kept in the
// data directory's `mcp-http-port`, written once by the first start that
// finds none and reused on every start after.
//
// The checks in front of the routes are pure functions of the request's
// headers, declared here without the HTTP library.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarno::core::service {
class Core;
}

namespace tarno::daemon::mcp_http {

// The headers of one request, as (name, value) in the order received;
// names compare without regard to ASCII case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the header when it occurs exactly once and every byte is a
// tab or visible ASCII (0x20 to 0x7E); otherwise none.
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

// Host must be exactly `host` (127.0.0.1:<port>); an Origin, when present,
// exactly `origin` (http:// and the host).
bool valid_origin(const Headers& headers, std::string_view host, std::string_view origin);

// The token of "Bearer <token>" (the scheme in any case, one space, 1 to 256
// bytes from 0x21 to 0x7E), or none.
std::optional<std::string> bearer(const Headers& headers);
// The {id} of a request target "/agent-files/{id}" (a query dropped): one
// non-empty path segment; none for any other target.
std::optional<std::string> agent_file_id(std::string_view target);

// The port file's content as a port: white space around a decimal number
// from 1 to 65535, an optional leading '+'; none otherwise.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Runs until the core's root token is cancelled: starts the listener while
// `mcp_enabled` is true, stops it when it turns false, and reports each
// change of state to the core. A server that stops serving by itself is
// started again on a later pass (at most 20 s on). Connections are spread
// over `pool`, the runtime's executor; at most 128 of them wait for a
// request head at once, each for at most 10 s (2 s when its place filled
// the room), and a newcomer over that number takes the place of the one
// that has waited longest.
boost::asio::awaitable<void> run(std::shared_ptr<core::service::Core> core, boost::asio::any_io_executor pool);

}  // namespace tarno::daemon::mcp_http
