#pragma once
// The argument records of the SQL actions: connection profiles, sessions,
// queries and their result pages, saved queries and the editor aids. Like
// every record they check member names and JSON types only; whether a
// profile, session or query exists and the bounds of pages belong to the
// core methods.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/protocol/database.hpp"

namespace tarno::mcp::catalog::arguments {

struct SqlProfileSave {
  protocol::database::DatabaseProfile profile;
  std::optional<std::string> expected_revision;
  std::optional<std::string> password;
  friend constexpr auto json_record(json::tag<SqlProfileSave>) {
    return json::record<SqlProfileSave>("SqlProfileSave", json::field("profile", &SqlProfileSave::profile),
                                        json::field("expected_revision", &SqlProfileSave::expected_revision),
                                        json::field("password", &SqlProfileSave::password));
  }
};

struct Profile {
  std::string profile_id;
  friend constexpr auto json_record(json::tag<Profile>) {
    return json::record<Profile>("Profile", json::field("profile_id", &Profile::profile_id));
  }
};

struct Browse {
  std::string id;
  std::optional<std::string> schema;
  std::optional<std::string> kind;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> after_name;
  std::optional<bool> refresh;
  friend constexpr auto json_record(json::tag<Browse>) {
    return json::record<Browse>("Browse", json::field("id", &Browse::id), json::field("schema", &Browse::schema),
                                json::field("kind", &Browse::kind), json::field("offset", &Browse::offset),
                                json::field("after_name", &Browse::after_name),
                                json::field("refresh", &Browse::refresh));
  }
};

struct DescribeObject {
  std::string id;
  std::string schema;
  std::string name;
  friend constexpr auto json_record(json::tag<DescribeObject>) {
    return json::record<DescribeObject>("DescribeObject", json::field("id", &DescribeObject::id),
                                        json::field("schema", &DescribeObject::schema),
                                        json::field("name", &DescribeObject::name));
  }
};

struct QueryStart {
  std::string id;
  std::string sql;
  friend constexpr auto json_record(json::tag<QueryStart>) {
    return json::record<QueryStart>("QueryStart", json::field("id", &QueryStart::id),
                                    json::field("sql", &QueryStart::sql));
  }
};

struct QueryId {
  std::string id;
  std::string query_id;
  friend constexpr auto json_record(json::tag<QueryId>) {
    return json::record<QueryId>("QueryId", json::field("id", &QueryId::id),
                                 json::field("query_id", &QueryId::query_id));
  }
};

struct QueryRows {
  std::string id;
  std::string query_id;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  std::optional<std::vector<std::uint64_t>> columns;
  friend constexpr auto json_record(json::tag<QueryRows>) {
    return json::record<QueryRows>("QueryRows", json::field("id", &QueryRows::id),
                                   json::field("query_id", &QueryRows::query_id),
                                   json::field("offset", &QueryRows::offset).as<std::optional<json::usize>>(),
                                   json::field("limit", &QueryRows::limit).as<std::optional<json::usize>>(),
                                   json::field("columns", &QueryRows::columns)
                                       .as<std::optional<std::vector<json::usize>>>()
                                       .describe("Zero-based column indices. Defaults to the first ten columns."));
  }
};

struct SqlExport {
  std::string id;
  std::string sql;
  std::string path;
  friend constexpr auto json_record(json::tag<SqlExport>) {
    return json::record<SqlExport>("SqlExport", json::field("id", &SqlExport::id), json::field("sql", &SqlExport::sql),
                                   json::field("path", &SqlExport::path));
  }
};

struct SavedQueryList {
  std::string profile_id;
  std::optional<std::uint64_t> offset;
  friend constexpr auto json_record(json::tag<SavedQueryList>) {
    return json::record<SavedQueryList>("SavedQueryList", json::field("profile_id", &SavedQueryList::profile_id),
                                        json::field("offset", &SavedQueryList::offset));
  }
};

struct SavedQueryId {
  std::string profile_id;
  std::string id;
  friend constexpr auto json_record(json::tag<SavedQueryId>) {
    return json::record<SavedQueryId>("SavedQueryId", json::field("profile_id", &SavedQueryId::profile_id),
                                      json::field("id", &SavedQueryId::id));
  }
};

struct SavedQuerySave {
  std::string profile_id;
  std::optional<std::string> id;
  std::string name;
  std::string sql;
  friend constexpr auto json_record(json::tag<SavedQuerySave>) {
    return json::record<SavedQuerySave>("SavedQuerySave", json::field("profile_id", &SavedQuerySave::profile_id),
                                        json::field("id", &SavedQuerySave::id),
                                        json::field("name", &SavedQuerySave::name),
                                        json::field("sql", &SavedQuerySave::sql));
  }
};

struct SqlFormat {
  std::string profile_id;
  std::string sql;
  friend constexpr auto json_record(json::tag<SqlFormat>) {
    return json::record<SqlFormat>("SqlFormat", json::field("profile_id", &SqlFormat::profile_id),
                                   json::field("sql", &SqlFormat::sql));
  }
};

struct SqlComplete {
  std::string id;
  std::string sql;
  std::uint64_t cursor = 0;
  friend constexpr auto json_record(json::tag<SqlComplete>) {
    return json::record<SqlComplete>("SqlComplete", json::field("id", &SqlComplete::id),
                                     json::field("sql", &SqlComplete::sql),
                                     json::field("cursor", &SqlComplete::cursor).as<json::usize>());
  }
};

}  // namespace tarno::mcp::catalog::arguments

#include "tarno/mcp/catalog/catalog.hpp"

namespace tarno::mcp::catalog {

// database.rows.import and database.rows.mutate: the SQL client's readers,
// which skip undeclared members, and the schemas of what they read.
json::Value rows_import_schema();
json::Value rows_mutate_schema();
Validated rows_import(json::Value arguments);
Validated rows_mutate(json::Value arguments);

}  // namespace tarno::mcp::catalog
