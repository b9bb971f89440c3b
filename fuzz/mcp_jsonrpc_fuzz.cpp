// Every /mcp body an agent can send reaches the JSON-RPC decoder and the
// lifecycle: no body may make them misbehave, and every answer is one JSON
// value (or none, for 202 and 405).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tarno/mcp/server.hpp"

namespace mcp = tarno::mcp;
namespace asio = boost::asio;

namespace {

asio::awaitable<mcp::Outcome> core(std::string method, tarno::json::Value) {
  if (method == "mcp.scope") co_return tarno::json::Value{{"all_permissions", true}, {"capabilities", {}}};
  co_return std::unexpected(tarno::protocol::RpcError("not_found", "none"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the protocol-version header the request carries.
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  mcp::HttpRequest request;
  request.method = "POST";
  request.content_type = "application/json";
  if (pick % 3 == 1) request.protocol_version = "2025-11-25";
  if (pick % 3 == 2) request.protocol_version = "2026-07-28";
  request.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

  asio::io_context io;
  mcp::HttpReply reply;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { reply = co_await mcp::serve(std::move(request), mcp::Rpc(&core)); },
      asio::detached);
  io.run();
  if (reply.status == 202 || reply.status == 405) {
    if (!reply.body.empty()) std::abort();
  } else if (!nlohmann::json::accept(reply.body)) {
    std::abort();
  }
  return 0;
}
