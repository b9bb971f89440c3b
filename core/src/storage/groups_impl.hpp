#pragma once
// Group routines that run on a connection the caller holds (inside its
// transaction where they write).
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "sqlite.hpp"
#include "tarno/core/storage/groups.hpp"

namespace tarno::core::storage::groups {

// The distinct non-empty text `group` values of the scope's member records.
std::expected<std::set<std::string>, protocol::Error> member_groups(sqlite::Connection& connection, Scope scope);

// Member groups together with the ids of the scope's group records.
std::expected<std::set<std::string>, protocol::Error> names_on(sqlite::Connection& connection, Scope scope);

// Files every terminal group that database profiles use (themselves or below
// it) as a database group too, and drops the terminal record when no host or
// serial profile uses it and it holds no options.
std::expected<void, protocol::Error> split_legacy_groups(sqlite::Connection& connection);

// The record text with its member `group` set to `group`, every other member
// kept in its place and form.
std::expected<std::string, protocol::Error> with_group(std::string_view record, std::string_view group);

// Rewrites the `group` of one member row.
std::expected<void, protocol::Error> set_member_group(sqlite::Connection& connection, std::string_view kind,
                                                      std::string_view id, std::string_view record,
                                                      std::string_view group);

}  // namespace tarno::core::storage::groups
