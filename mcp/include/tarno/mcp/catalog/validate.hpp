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

// The validators that amend what they forward. Each first reads the
// arguments as its record, exactly as validate<T> does.

// session.open: the core takes only SSH shells from agents.
Validated open_session(json::Value arguments);
// session.input: exactly one of text and data; text is sent as Base64 data.
Validated input_session(json::Value arguments);
// The console inputs: as session.input, on the console's record.
Validated console_input(json::Value arguments);
// files.write: create-only unless the agent names the revision it replaces.
Validated file_write(json::Value arguments);

// The compact views of session.read and session.screen.
template <class T>
Validated compact(json::Value arguments) {
  auto read = validate<T>(std::move(arguments));
  if (read) (*read)["compact"] = true;
  return read;
}

}  // namespace tarno::mcp::catalog
