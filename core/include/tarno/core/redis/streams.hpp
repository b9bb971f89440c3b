#pragma once
// The stream pieces of the redis.* handlers: checks of entry ids and range
// bounds, entries of XRANGE/XREVRANGE/XCLAIM replies and of XREAD replies
// as JSON, the compact list view of entries, and the name/value objects of
// XINFO replies. Malformed reply elements are skipped or shown empty, never
// reported.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarno/core/redis/wire.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::redis::commands {

inline constexpr std::size_t kMaxStreamIdBytes = 48;

// (ms, seq) of "ms-seq"; nothing for anything else.
std::optional<std::pair<std::uint64_t, std::uint64_t>> id_components(std::string_view id);
// The member when it is a text of at most 48 bytes that is one of
// `specials` or a full entry id; else invalid_input.
std::expected<std::string, protocol::RpcError> stream_id(const nlohmann::json& params, std::string_view name,
                                                         std::initializer_list<std::string_view> specials);
// "-", "+", or an optional "(" before "ms" or "ms-seq".
bool valid_range(std::string_view bound);

// Entry objects of a list of entries, each recording `stream`.
nlohmann::json rows(const std::vector<wire::Reply>& entries, std::string_view stream);
// Entry objects of every stream of an XREAD or XREADGROUP reply.
nlohmann::json reads(const wire::Reply& reply);
// {"items", "next_end"} of a list of entry objects.
nlohmann::json stream_summaries(const nlohmann::json& entries);
// One object of a flat name/value reply; a repeated name keeps its last
// value.
nlohmann::json info_object(const wire::Reply& reply);

}  // namespace tarno::core::redis::commands
