#pragma once
// Replies turned into the JSON of the redis.* methods: any reply as JSON,
// byte windows of at most 4,096 bytes of a value, and the pages of a hash,
// list, set or sorted set (rows with sizes and a revision each, or one
// entry's window checked against the revision the client saw).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarno/core/redis/wire.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::redis::commands {

inline constexpr std::size_t kWindowBytes = 4'096;

// Bytes as their byte-info, integers as numbers, arrays element by element,
// nil as null, an error as {"error": its code}.
nlohmann::json read_value(const wire::Reply& reply);
// The window chosen by "offset", "limit" and "encoding" of params.
std::expected<nlohmann::json, protocol::RpcError> raw_value_range(std::string_view value, const nlohmann::json& params);
// raw_value_range of the bytes a byte-info stands for.
std::expected<nlohmann::json, protocol::RpcError> value_range(const nlohmann::json& info, const nlohmann::json& params);
// The size a byte-info stands for, from its Base64 length alone.
std::uint64_t value_size(const nlohmann::json& info);

// Lower-case hex SHA-256 over the first element's length (64-bit big
// endian), its bytes, and the second element's bytes.
std::string collection_revision(std::string_view first, std::optional<std::string_view> second);

enum class PageMode : std::uint8_t { list, value };
// A page of a collection batch: rows of 16 into `response`, or one entry's
// window. `scanned` batches came from a cursor scan; `base` is the start of
// a positional fetch.
std::expected<nlohmann::json, protocol::RpcError> collection_page(PageMode mode, std::string_view kind,
                                                                  const std::vector<wire::Reply>& batch,
                                                                  const nlohmann::json& params, nlohmann::json response,
                                                                  bool scanned, std::uint64_t base);

// The bytes of an element; an element that is not bytes is empty.
std::string_view element(const wire::Reply& reply);

}  // namespace tarno::core::redis::commands
