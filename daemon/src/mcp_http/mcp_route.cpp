// The /mcp route: the Host, Origin and bearer checks, a request permit and
// the grant check, then the body, read as fast as it has arrived, and the
// MCP layer's answer, whose calls reach the core as the bearer's agent.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "routes.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/mcp_http.hpp"
#include "tarno/daemon/mcp_http.hpp"
#include "tarno/mcp/server.hpp"

namespace tarno::daemon::mcp_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using core::service::Core;

namespace {

constexpr std::uint64_t kBodyLimit = 8 * 1024 * 1024;

Response unauthorized() {
  Response res = bare(401);
  res.set(http::field::www_authenticate, "Bearer");
  return res;
}

Response too_large() {
  Response res{http::status::payload_too_large, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "Payload Too Large: request body exceeds " + std::to_string(kBodyLimit) + " bytes";
  res.prepare_payload();
  return res;
}

asio::awaitable<mcp::Outcome> call_core(std::shared_ptr<Core> core, std::string token, std::string method,
                                        json::Value params) {
  auto call = core->call(std::move(token), std::move(method), std::move(params));
  co_return co_await std::move(call);
}

// Whether the token is a served grant's, from the store, when the held
// configuration is not current.
asio::awaitable<bool> admitted(std::shared_ptr<Core> core, std::string token) {
  auto checking =
      core::blocking::database([core, token] { return core::service::mcp_http::is_mcp_grant(*core, token); });
  auto granted = co_await std::move(checking);
  co_return granted&&* granted;
}

std::optional<std::string> optional_header(const Headers& headers, std::string_view name) {
  return header_value(headers, name);
}

// Feeds the parser what the buffer holds of the body; no error when it
// needs more than that.
beast::error_code read_buffered(beast::flat_buffer& buffer, http::request_parser<http::string_body>& parser) {
  beast::error_code ec;
  while (!parser.is_done() && buffer.size() > 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec || used == 0) break;
  }
  return ec;
}

}  // namespace

asio::awaitable<Response> handle(std::shared_ptr<Endpoint> ep, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 http::request_parser<http::string_body>& parser, bool& close) {
  const Headers headers = headers_of(parser.get());
  if (!valid_origin(headers, ep->host, ep->origin)) co_return bare(403);
  auto token = bearer(headers);
  if (!token) co_return unauthorized();
  if (ep->token.is_cancelled()) co_return bare(503);
  auto permit = ep->permits.try_acquire();
  if (!permit) co_return bare(429);
  if (auto cached = core::service::mcp_http::cached_mcp_grant(*ep->core, *token)) {
    if (!*cached) co_return unauthorized();
  } else {
    auto admitting = admitted(ep->core, *token);
    if (!co_await std::move(admitting)) co_return unauthorized();
  }

  if (const auto length = parser.content_length(); length && *length > kBodyLimit) {
    close = true;
    co_return too_large();
  }
  parser.body_limit(kBodyLimit);
  // A body that came with the head is parsed from the buffer at once: a
  // read of the socket costs a pass through the reactor and its timer.
  beast::error_code ec = read_buffered(buffer, parser);
  if (!ec && !parser.is_done()) {
    // Beast reads no more than the buffer's free room (at least 512
    // bytes), and the room left by the head is a few hundred bytes: a
    // large body would take a pass through the reactor and its timer for
    // every kilobyte or so.
    const auto length = parser.content_length();
    const std::uint64_t body = length ? *length : kBodyReadRoom;
    buffer.reserve(buffer.size() + static_cast<std::size_t>(std::min<std::uint64_t>(body, kBodyReadRoom)));
    // What has arrived is read at once, as the head was, up to a few reads'
    // worth so that a large body still lets the worker's other work in
    // between; only the rest is waited for.
    stream.socket().non_blocking(true, ec);
    for (std::size_t taken = 0; !ec && !parser.is_done() && taken < kBodyReadsAtOnce * kBodyReadRoom;) {
      const std::size_t n = http::read_some(stream.socket(), buffer, parser, ec);
      if (n == 0) break;
      taken += n;
    }
    if (!ec && !parser.is_done()) ec = asio::error::would_block;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      stream.expires_after(kIdle);
      auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      ec = read_ec;
    }
  }
  if (ec == http::error::body_limit) {
    close = true;
    co_return too_large();
  }
  if (ec) {
    close = true;
    co_return bare(400);
  }

  Request& req = parser.get();
  mcp::HttpRequest request;
  request.method = std::string(req.method_string());
  request.accept = optional_header(headers, "accept");
  request.content_type = optional_header(headers, "content-type");
  request.protocol_version = optional_header(headers, "mcp-protocol-version");
  request.mcp_method = optional_header(headers, "mcp-method");
  request.body = std::move(req.body());
  // The token stays here: the MCP layer sees no Authorization header, only
  // a callback that calls the core as this agent.
  mcp::Rpc rpc = [core = ep->core, t = std::move(*token)](std::string method, json::Value params) {
    return call_core(core, t, std::move(method), std::move(params));
  };
  auto serving = mcp::serve(std::move(request), std::move(rpc));
  mcp::HttpReply reply = co_await std::move(serving);
  Response res{static_cast<http::status>(reply.status), 11};
  for (auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  co_return res;
}

}  // namespace tarno::daemon::mcp_http
