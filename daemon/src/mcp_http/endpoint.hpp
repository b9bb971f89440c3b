#pragma once
// What the routes and the connections of one listener share: its
// `Endpoint`, the HTTP messages they answer with, and the limits of a
// request's reads.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tarno/daemon/mcp_http.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "waiting_room.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::daemon::mcp_http {

constexpr std::size_t kRequestPermits = 32;
// The most a body read asks of the socket at a time, and how many such
// reads a body may take at once before it waits its turn.
constexpr std::size_t kBodyReadRoom = 64 * 1024;
constexpr std::size_t kBodyReadsAtOnce = 4;
constexpr std::chrono::seconds kIdle{120};

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct Endpoint {
  std::string host;
  std::string origin;
  kernel::Semaphore permits{kRequestPermits};
  WaitingRoom waiting{kWaitingConnections};
  kernel::CancellationToken token;
  std::shared_ptr<core::service::Core> core;
};

inline Response bare(unsigned status) {
  Response res{static_cast<boost::beast::http::status>(status), 11};
  res.content_length(0);
  return res;
}

inline Headers headers_of(const Request& req) {
  Headers out;
  for (const auto& field : req) out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

}  // namespace tarno::daemon::mcp_http
