// The compact read of an output buffer, shared by executions and the
// terminal reads of agents.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/service/executions.hpp"
#include "tarno/core/stream/output_buffer.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::service::executions {

namespace {

constexpr std::uint64_t kDefaultLimit = 4'096;
constexpr std::uint64_t kMostLimit = 32'768;

}  // namespace

std::expected<json::Value, protocol::RpcError> compact_output(const stream::OutputBuffer& buffer,
                                                              const json::Value& params) {
  using dispatch::member;
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(dispatch::unsigned_param(params, "limit").value_or(kDefaultLimit), 1, kMostLimit);
  const bool tail = dispatch::flag_param(params, "tail");
  if (tail && !member(params, "cursor").is_null())
    return std::unexpected(protocol::RpcError("invalid_input", "Choose a cursor or the tail."));
  bool base64 = false;
  if (const auto& encoding = member(params, "encoding"); encoding.is_string()) {
    const auto& name = encoding.get_ref<const std::string&>();
    if (name == "base64")
      base64 = true;
    else if (name != "text")
      return std::unexpected(protocol::RpcError("invalid_input", "Select text or base64."));
  }
  const std::uint64_t total = buffer.total();
  std::uint64_t cursor = dispatch::unsigned_param(params, "cursor").value_or(0);
  if (tail) cursor = total > limit ? total - limit : 0;
  auto read = buffer.read(cursor, limit);
  json::Value out = json::Value::object();
  out["cursor"] = read.next;
  out["total_bytes"] = total;
  out["gap"] = read.gap;
  out["has_more"] = read.next < total;
  out["bytes"] = read.bytes.size();
  if (base64)
    out["data"] = text::base64::encode(read.bytes);
  else
    out["text"] = text::utf8::lossy(text::utf8::as_text(read.bytes.data(), read.bytes.size()));
  return out;
}

}  // namespace tarno::core::service::executions
