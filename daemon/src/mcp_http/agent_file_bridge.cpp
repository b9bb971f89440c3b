// The /agent-files/{id} routes: the bridge between an agent's one HTTP PUT
// or GET and the core's agent files, the request body handed to the core
// as it arrives and a download streamed out under its length and digest,
// and the core's refusals turned into HTTP statuses.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "routes.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/agent_files.hpp"
#include "tarno/daemon/mcp_http.hpp"
#include "tarno/json/write.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::daemon::mcp_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using protocol::Error;

namespace {

Response file_error(const protocol::RpcError& error) {
  unsigned status = 400;
  const std::string& code = error.code;
  if (code == "busy")
    status = 429;
  else if (code == "not_found")
    status = 404;
  else if (code == "size_limit")
    status = 413;
  else if (code == "file_conflict" || code == "source_changed" || code == "request_conflict")
    status = 409;
  else if (code == "integrity_error")
    status = 422;
  else if (code == "permission_denied")
    status = 403;
  else if (code == "remote_file_error")
    status = 502;
  json::Value body = json::Value::object();
  body["error"] = code;
  Response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = json::write(body);
  res.prepare_payload();
  return res;
}

// The request body of a PUT as the core reads it, straight from the
// socket into the core's buffer.
class RequestBody final : public core::service::mcp_files::BodyReader {
 public:
  // Beast reads at most the buffer's free room, but at least 512 bytes; a
  // buffer left at the size of the request head would carry a large body
  // 512 bytes at a time.
  RequestBody(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser)
      : stream_(stream), buffer_(buffer), parser_(parser) {
    buffer_.reserve(kBodyReadRoom);
  }

  asio::awaitable<std::expected<std::size_t, Error>> read(std::span<char> out) override {
    while (!parser_.is_done()) {
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      stream_.expires_after(kIdle);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return std::unexpected(Error("the request body failed: " + ec.message()));
      const std::size_t got = out.size() - parser_.get().body().size;
      if (got > 0) co_return got;
    }
    co_return 0;
  }

  void abort() override {
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
};

}  // namespace

asio::awaitable<std::optional<Response>> agent_file(std::shared_ptr<Endpoint> ep, beast::tcp_stream& stream,
                                                    beast::flat_buffer& buffer,
                                                    http::request_parser<http::string_body>& parser, std::string id,
                                                    bool& close) {
  close = true;
  const Request& req = parser.get();
  if (req.method() == http::verb::head) co_return bare(405);
  if (req.method() != http::verb::put && req.method() != http::verb::get) {
    Response res = bare(405);
    res.set(http::field::allow, "GET, PUT");
    co_return res;
  }
  const Headers headers = headers_of(req);
  if (!valid_origin(headers, ep->host, ep->origin)) co_return bare(403);
  if (ep->token.is_cancelled() || ep->core->stopping()) co_return bare(503);
  auto token = bearer(headers);
  if (!token) co_return bare(401);

  if (req.method() == http::verb::put) {
    http::request_parser<http::buffer_body> body_parser(std::move(parser));
    body_parser.body_limit(boost::none);
    RequestBody body(stream, buffer, body_parser);
    auto receiving = core::service::mcp_files::receive_agent_file(ep->core, std::move(id), std::move(*token), body);
    auto received = co_await std::move(receiving);
    if (!received) co_return file_error(received.error());
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.body() = json::write(*received);
    res.prepare_payload();
    co_return res;
  }

  auto sending = core::service::mcp_files::send_agent_file(ep->core, std::move(id), std::move(*token));
  auto prepared = co_await std::move(sending);
  if (!prepared) co_return file_error(prepared.error());
  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::cache_control, "no-store");
  head.set(http::field::content_type, "application/octet-stream");
  head.set("x-tarno-sha256", prepared->sha256);
  head.content_length(prepared->size);
  head.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(head);
  stream.expires_after(kIdle);
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return std::nullopt;
  // 64 KiB writes; a failure on either side ends the body short, which
  // the client sees against content-length.
  std::vector<char> chunk(65'536);
  for (;;) {
    auto reading = prepared->body->read(std::span<char>(chunk.data(), chunk.size()));
    auto got = co_await std::move(reading);
    if (!got || *got == 0) break;
    stream.expires_after(kIdle);
    auto [wec, wn] =
        co_await asio::async_write(stream, asio::buffer(chunk.data(), *got), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  co_return std::nullopt;
}

}  // namespace tarno::daemon::mcp_http
