#pragma once
// The shapes of action results as agents are told them. The records exist
// only for their schemas: no result is built from or checked against one.
#include <optional>
#include <string_view>

#include "tarno/json/value.hpp"

namespace tarno::mcp::catalog::outputs {

// The root schema of the result of `action`, built afresh; none for an
// action whose result is not described.
std::optional<json::Value> schema_of(std::string_view action);

}  // namespace tarno::mcp::catalog::outputs
