#pragma once
// The saved objects of the SQL client: a connection profile (PostgreSQL,
// MySQL or a local SQLite file) and a named SQL text filed under one.
//
// A profile never holds a password: `credential_id` names the keychain
// account ("database:" and a v4 UUID) that does. Written as compact text the
// twelve members stand in declaration order, which is also what its
// revision hashes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "tarno/json/record.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::protocol::database {

enum class DatabaseEngine { postgresql, mysql, sqlite };

constexpr auto json_enum(json::tag<DatabaseEngine>) {
  using enum DatabaseEngine;
  return json::enumeration<DatabaseEngine>("DatabaseEngine",
                                           {{postgresql, "postgresql"}, {mysql, "mysql"}, {sqlite, "sqlite"}});
}

struct DatabaseProfile {
  std::string id;
  std::string name;
  DatabaseEngine engine = DatabaseEngine::postgresql;
  std::string group;
  std::string address;
  std::uint16_t port = 0;
  std::string database;
  std::string username;
  std::string file;
  std::optional<std::string> ssh_host_id;
  bool tls = false;
  std::optional<std::string> credential_id;

  bool server() const { return engine != DatabaseEngine::sqlite; }
  // Where a password is sent: a saved one may follow an edit only while
  // this stays the same.
  auto destination() const { return std::tie(engine, address, port, username, ssh_host_id, tls); }

  // Checks the profile and settles it in place (trimmed name, group and
  // address; the engine's default port; a PostgreSQL database defaulting to
  // the user; the members of the other engine emptied). database_profile or
  // database_file on the first rule broken; the profile is then to be
  // dropped.
  std::expected<void, RpcError> validate();

  friend bool operator==(const DatabaseProfile&, const DatabaseProfile&) = default;

  friend constexpr auto json_record(json::tag<DatabaseProfile>) {
    using P = DatabaseProfile;
    return json::record<P>("DatabaseProfile", json::field("id", &P::id).or_default(), json::field("name", &P::name),
                           json::field("engine", &P::engine), json::field("group", &P::group).or_default(),
                           json::field("address", &P::address).or_default(), json::field("port", &P::port).or_default(),
                           json::field("database", &P::database).or_default(),
                           json::field("username", &P::username).or_default(),
                           json::field("file", &P::file).or_default(), json::field("ssh_host_id", &P::ssh_host_id),
                           json::field("tls", &P::tls).or_default(), json::field("credential_id", &P::credential_id))
        .check_members_on_text();
  }
};

struct SavedDatabaseQuery {
  std::string id;
  std::string profile_id;
  std::string name;
  std::string sql;
  std::string database;

  friend bool operator==(const SavedDatabaseQuery&, const SavedDatabaseQuery&) = default;

  friend constexpr auto json_record(json::tag<SavedDatabaseQuery>) {
    using Q = SavedDatabaseQuery;
    return json::record<Q>("SavedDatabaseQuery", json::field("id", &Q::id), json::field("profile_id", &Q::profile_id),
                           json::field("name", &Q::name), json::field("sql", &Q::sql),
                           json::field("database", &Q::database))
        .ignore_unknown();
  }
};

// The SQL text itself, or database_sql when it is blank, holds a NUL byte or
// is over 128 KiB.
std::expected<std::string_view, RpcError> sql_text(std::string_view sql);

inline constexpr std::size_t kMaxSqlBytes = 131072;

// The keychain accounts of database passwords begin with this.
inline constexpr std::string_view kCredentialPrefix = "database:";

}  // namespace tarno::protocol::database
