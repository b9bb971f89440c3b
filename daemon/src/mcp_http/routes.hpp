#pragma once
// The listener's two routes, as the connection loop calls them once a
// request head has been read: `/mcp` (mcp_route.cpp) and
// `/agent-files/{id}` (agent_file_bridge.cpp). Each may read the body from
// the connection's stream and buffer, and sets `close` when the connection
// cannot serve another request after this one.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "endpoint.hpp"

namespace tarno::daemon::mcp_http {

// The /mcp route. The body is read here, after the checks, so that no
// unchecked caller can make the server read 8 MiB.
boost::asio::awaitable<Response> handle(std::shared_ptr<Endpoint> ep, boost::beast::tcp_stream& stream,
                                        boost::beast::flat_buffer& buffer,
                                        boost::beast::http::request_parser<boost::beast::http::string_body>& parser,
                                        bool& close);

// The agent-file routes. The connection closes after the answer: a body
// left unread cannot be told from the next request. None when the answer
// (a download) was written here.
boost::asio::awaitable<std::optional<Response>> agent_file(
    std::shared_ptr<Endpoint> ep, boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
    boost::beast::http::request_parser<boost::beast::http::string_body>& parser, std::string id, bool& close);

}  // namespace tarno::daemon::mcp_http
