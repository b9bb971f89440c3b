#pragma once
// How Redis bytes meet people and requests: the one-line display text of a
// key or value, the {"bytes", "display"} pair every reply carries, the
// strict Base64 reader of byte parameters, and redis.format (text, hex,
// indented JSON and a JSON tree of one value). JSON is read here by a
// tokenizer of our own that keeps raw scalar texts and duplicate members
// and never recurses deeper than the tree's depth limit.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::redis {

// Valid UTF-8: the first 256 characters with control characters escaped;
// else the first 40 bytes in hex, "…" when there were more.
std::string display_bytes(std::string_view bytes);
// {"bytes": standard Base64, "display": display_bytes}.
nlohmann::json bytes_info(std::string_view bytes);
// The member as canonical standard Base64 of at most 1,048,576 characters,
// decoded; else invalid_input.
std::expected<std::string, protocol::RpcError> input_bytes(const nlohmann::json& params, std::string_view name);
// redis.format.
std::expected<nlohmann::json, protocol::RpcError> format_value(const nlohmann::json& params);

namespace format {

inline constexpr std::size_t kMaxValueBytes = 131'072;
inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::size_t kMaxNodes = 2'048;

std::expected<nlohmann::json, protocol::RpcError> request(const nlohmann::json& params);
// Exactly one JSON value in UTF-8, white space around it; else
// redis_json_invalid with data {"line", "column"} where the reader stopped.
std::expected<void, protocol::RpcError> validate_json(std::string_view bytes);

}  // namespace format
}  // namespace tarno::core::redis
