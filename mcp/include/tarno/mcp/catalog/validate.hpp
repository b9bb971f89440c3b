#pragma once
// The generic schema and validator of an argument record T.
#include <utility>

#include "tarno/json/record.hpp"
#include "tarno/mcp/catalog/catalog.hpp"

namespace tarno::mcp::catalog {

// The root JSON Schema of T, built afresh on every call.
template <class T>
json::Value schema() {
  return json::root_schema<T>();
}

// Reads the arguments into T without changing them: the arguments as
// received on success, invalid_input with the reader's text otherwise.
template <class T>
Validated validate(json::Value arguments) {
  auto read = json::read<T>(std::as_const(arguments));
  if (!read) return std::unexpected(protocol::RpcError("invalid_input", std::move(read.error())));
  return arguments;
}

}  // namespace tarno::mcp::catalog
