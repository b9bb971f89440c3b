// Every line a local client writes to tarnod.sock goes through the request
// reader, and every reply through the response writer. No line may make
// either misbehave; a request that reads must answer with its id unchanged,
// on one line that stays within the protocol's limit, and the shortcut for
// the usual lines must read them exactly as the general reader does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"
#include "tarno/protocol/request.hpp"

namespace {

[[noreturn]] void fault() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = tarno::protocol::read_request(line);
  if (!request) {
    if (request.error().empty()) fault();
    return 0;
  }
  // Only an object with a text method can have been read.
  auto value = tarno::json::parse(line);
  if (!value || !value->is_object() || !(*value)["method"].is_string()) fault();
  if ((*value)["method"].get_ref<const std::string&>() != request->method) fault();
  // The reader's shortcut for usual lines gives what the general reader gives.
  auto general = tarno::json::read<tarno::protocol::Request>(std::move(*value));
  if (!general || general->id != request->id || general->id.type() != request->id.type() ||
      general->token != request->token || general->params != request->params ||
      general->params.type() != request->params.type())
    fault();

  const std::string reply =
      tarno::protocol::response_line(tarno::protocol::Response::success(request->id, request->params));
  if (reply.empty() || reply.back() != '\n' || reply.size() > tarno::protocol::kMaxResponseJson) fault();
  if (reply.find('\n') != reply.size() - 1) fault();
  auto back = tarno::json::parse(reply);
  if (!back) fault();
  if (back->contains("error")) {
    if ((*back)["error"]["code"] != "message_too_large") fault();
  } else if ((*back)["id"] != request->id || (*back)["result"] != request->params) {
    fault();
  }
  return 0;
}
