#pragma once
// The check of a portable configuration document before a restore: the
// confirmation, the envelope, the ten record lists, every record by its own
// rules and the references between them. Pure: it touches nothing.
#include <expected>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::storage {

struct CheckedBackup {
  // Exactly the ten kinds, each a list of {"id", "data"} items whose data is
  // the form to store.
  json::Value entries;
  // The document had no database_groups: its groups are one shared list,
  // to be split into terminal and database groups once stored.
  bool legacy_groups = false;
};

// Checks the params of a restore ({"confirm": true, "backup": document}) and
// rewrites the document into what is stored: lists an older document lacks
// added empty, credential references dropped, forwarding rules stopped, the
// settings completed with the defaults and MCP off. Every failure is
// invalid_input "Invalid Tarno configuration backup", except the records'
// own validation errors, which come unchanged. Touches nothing.
std::expected<CheckedBackup, protocol::RpcError> check_backup(const json::Value& params);

}  // namespace tarno::core::storage
