#pragma once
// What the local-data clear needs of the store: which files of the data
// directory are the store's (pre-migration copies, SQLite side files), which
// keychain accounts the configuration names, and a removal that never
// follows a symbolic link.
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "tarno/protocol/error.hpp"

struct sqlite3;

namespace tarno::core::storage::local_data {

// "tarno.pre-schema-<u32>-<uuid>.sqlite", the version with an optional "+",
// the UUID in any form the UUID reader accepts.
bool schema_backup(std::string_view name);

// One of the local databases (tarno, notifications, recordings,
// recordings-v2) followed by "-wal", "-shm" or "-journal".
bool database_sidecar(std::string_view name);

// The keychain accounts that rows of the configuration name: identity and
// pending-credential ids that are UUIDs, and credential ids
// ("proxy:", "redis:" or "database:" and a UUID) of profiles and clean-up
// rows. In byte order, each once.
std::expected<std::set<std::string>, protocol::Error> credential_accounts(sqlite3* connection);
// The same on the database file, opened read-only for the purpose.
std::expected<std::set<std::string>, protocol::Error> credential_accounts(const std::filesystem::path& database);

// Removes the file, link or whole directory tree at `path`; links are
// removed, never followed. A missing entry counts as removed. Failures read
// "Cannot clear <path>" with the system error as their cause.
std::expected<void, protocol::Error> remove(const std::filesystem::path& path);

}  // namespace tarno::core::storage::local_data
