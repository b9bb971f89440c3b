#pragma once
// The portable configuration: the saved configuration as one JSON document
// {"entries", "format": "tarno.configuration", "version": 1} that a client
// keeps and hands back later. It carries no secret, and a restore never
// brings MCP access back on.
//
// A restore is checked whole before anything happens, refused while
// anything runs, then, holding the settings, configuration and Redis
// profile locks in that order, copies the store to
// backups/before-restore-<uuid>.sqlite (the directory 0700) and replaces the
// ten record kinds in one transaction. Old copies are never removed.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::portable {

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

// "configuration.export" answers the document; any other method restores
// one and answers {"backup_path", "credentials_restored": false,
// "mcp_enabled": false, "restored": true}.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> portable_configuration(
    std::shared_ptr<Core> core, std::string method, json::Value params);

}  // namespace tarno::core::service::portable
