#pragma once
// The action catalog: the static table of actions agents reach by name
// through tarno_call, with the gate each needs in the caller's scope, the
// texts discovery searches and description shows, and each action's schema
// and validator.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::mcp::catalog {

// What a validator hands on: the arguments to forward, or the refusal.
using Validated = std::expected<json::Value, protocol::RpcError>;

struct Action {
  std::string_view name;
  std::string_view domain;
  std::string_view method;      // the core method the validated arguments go to
  std::string_view permission;  // empty, or terms joined by '+'
  std::string_view summary;
  std::string_view keywords;  // never shown, only searched
  std::string_view result;
  json::Value (*schema)();
  Validated (*validate)(json::Value arguments);

  // Whether a caller with this scope (the answer of mcp.scope) may see and
  // use the action. Anything unexpected in the scope counts as not granted.
  bool visible(const json::Value& scope) const;
  // The description tarno_describe shows.
  json::Value describe() const;
  // The relevance for a query already trimmed and lower-cased; none when
  // the action does not match.
  std::optional<unsigned> score(std::string_view query) const;
  // {"action", "domain", "summary"}
  json::Value summary_item() const;
};

std::span<const Action> actions();

// The action named exactly `name`, or null.
const Action* find(std::string_view name);

}  // namespace tarno::mcp::catalog
