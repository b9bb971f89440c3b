#pragma once
// The small pieces the redis.* handlers share: command builders, the
// pairing of flat replies, the readers of request parameters (every
// failure is the one invalid_input of core.redis.invalid_request, naming no
// parameter), the database guard and the INFO keyspace reader.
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

namespace tarno::core::redis {

wire::Command args(std::initializer_list<std::string_view> items);

namespace commands {

using Params = nlohmann::json;

wire::Command one(std::string_view name, std::string argument);
void append(wire::Command& command, std::initializer_list<std::string_view> items);
// Consecutive pairs; a last odd element is dropped.
std::vector<std::pair<const wire::Reply*, const wire::Reply*>> kv(const std::vector<wire::Reply>& items);

std::expected<std::string, protocol::RpcError> text(const Params& params, std::string_view name, std::size_t max);
std::expected<std::string, protocol::RpcError> nonempty(const Params& params, std::string_view name);
std::expected<std::string, protocol::RpcError> cursor(const Params& params);
std::uint64_t offset(const Params& params);
std::optional<std::uint64_t> unsigned_value(const Params& value);
// The member, or null when params is no object or lacks it.
const Params* member(const Params& params, std::string_view name);
// The member as a non-negative JSON integer; nothing for any other value.
std::optional<std::uint64_t> whole_number(const Params& params, std::string_view name);
// redis_database_changed when "database" names another database than the
// session's, as a JSON integer or as a string of decimal digits.
std::expected<void, protocol::RpcError> check_database(const Params& params, std::uint32_t current);

// An unsigned decimal: one optional "+", then digits, within the type.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max);

struct KeyspaceEntry {
  std::uint32_t database = 0;
  std::uint64_t keys = 0;
  friend bool operator==(const KeyspaceEntry&, const KeyspaceEntry&) = default;
};
// One line of INFO keyspace ("db0:keys=12,expires=0,...").
std::optional<KeyspaceEntry> keyspace_line(std::string_view line);
// Every line of an INFO keyspace reply that parses, in order.
std::vector<KeyspaceEntry> keyspace(const wire::Reply& reply);

// The words of a console line by POSIX shell quoting (single and double
// quotes, backslashes), nothing expanded; none for an unbalanced quote or a
// trailing backslash.
std::optional<std::vector<std::string>> shell_words(std::string_view line);

}  // namespace commands
}  // namespace tarno::core::redis
