// The validators that put an agent's call into the form the core method
// takes: fixed session kinds, terminal input as Base64 and create-only
// writes.
#include <nlohmann/json.hpp>

#include "tarno/mcp/catalog/arguments.hpp"
#include "tarno/mcp/catalog/validate.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::mcp::catalog {

namespace {

protocol::RpcError refusal(std::string message) { return protocol::RpcError("invalid_input", std::move(message)); }

}  // namespace

Validated open_session(json::Value arguments) {
  auto read = validate<arguments::OpenSession>(std::move(arguments));
  if (!read) return read;
  (*read)["kind"] = "ssh";
  (*read)["mode"] = "shell";
  return read;
}

namespace {

// Exactly one of text and data; text goes on as Base64 data. The record
// reads `data` as a text of any length, so an empty one stands in for it
// while the record is read: the record's copy would only be thrown away.
// An agent types a file into a console in chunks of up to 64 KiB, 87 KB
// as Base64: for them a chunk's way from the socket to here takes no step
// a byte at a time and makes no copy (the MCP listener's body read, the
// JSON reader's string scan, the tool's moved arguments).
template <class Record>
Validated text_or_data(json::Value arguments) {
  std::string data;
  const auto given = arguments.find("data");
  const bool set_aside = given != arguments.end() && given->is_string();
  if (set_aside) std::swap(data, given->get_ref<std::string&>());
  auto record = json::read<Record>(std::as_const(arguments));
  if (!record) return std::unexpected(refusal(std::move(record.error())));
  if (record->text.has_value() == record->data.has_value())
    return std::unexpected(refusal("Supply exactly one of text and data."));
  if (record->text)
    arguments["data"] = text::base64::encode(std::string_view(*record->text));
  else if (set_aside)
    std::swap(data, arguments["data"].get_ref<std::string&>());
  arguments.erase("text");
  return arguments;
}

}  // namespace

Validated input_session(json::Value arguments) { return text_or_data<arguments::SessionInput>(std::move(arguments)); }

Validated console_input(json::Value arguments) { return text_or_data<arguments::ConsoleInput>(std::move(arguments)); }

Validated file_write(json::Value arguments) {
  auto read = validate<arguments::FileWrite>(std::move(arguments));
  if (!read) return read;
  json::Value& object = *read;
  if (!object.contains("create_only")) object["create_only"] = true;
  const auto revision = object.find("revision");
  if (object["create_only"] == json::Value(false) && (revision == object.end() || revision->is_null()))
    return std::unexpected(refusal("Updating a file requires its revision."));
  return read;
}

}  // namespace tarno::mcp::catalog
