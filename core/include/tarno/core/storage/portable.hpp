#pragma once
// The store side of the portable configuration: the ten record kinds a
// document carries, their export as one consistent snapshot, a complete
// copy of the database file, and the replacement of the ten kinds.
//
// The document carries no secret: the credential references of proxies,
// Redis and database profiles are written as null and the exported settings
// have MCP switched off. No other kind of the store is read or written.
#include <array>
#include <expected>
#include <filesystem>
#include <string_view>

#include "tarno/json/value.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::storage {

class Store;

// In the order of export, of the check and of the replacement.
inline constexpr std::array<std::string_view, 10> kPortableKinds{
    "hosts",      "groups",  "database_groups", "serial_profiles", "redis_profiles", "database_profiles",
    "identities", "proxies", "forwards",        "settings",
};

inline constexpr std::string_view kPortableFormat = "tarno.configuration";

// {"entries": {kind: [{"data", "id"}, …]}, "format", "version": 1}, items in
// byte order of their ids, read under the writer lock so that no write
// falls inside it. Blocking.
std::expected<json::Value, protocol::Error> portable_export(Store& store);

// A complete copy of the database in the new file `path` (SQLite's
// "VACUUM INTO"), under the writer lock; written whole under a temporary
// name beside it before it takes `path` (storage/copies.hpp). Blocking.
std::expected<void, protocol::Error> consistent_backup(Store& store, const std::filesystem::path& path);

// Copies the database to `backup`, then replaces every row of the ten kinds
// by the items of `entries` (each kind a list of {"id", "data"}, as the
// backup check leaves them) in one transaction within the collection
// limits; with `legacy_groups` the restored groups are then split into
// terminal and database groups. The writer lock is held from the copy
// through the commit, so a write can never land between them and be lost
// from both. The configuration revision moves on by one. A failure of the
// copy leaves no file and the records unchanged; a failure of the
// replacement rolls it back and keeps the copy. Blocking.
std::expected<void, protocol::Error> portable_restore(Store& store, const json::Value& entries, bool legacy_groups,
                                                      const std::filesystem::path& backup);

}  // namespace tarno::core::storage
