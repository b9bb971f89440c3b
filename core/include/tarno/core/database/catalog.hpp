#pragma once
// The catalog reads of a session: the per-engine SQL pieces, the literals
// and comparisons that carry a caller's names into them (as hexadecimal or
// quoted literals, never spliced), the grouping of metadata rows into
// objects, and the reads themselves on the route's metadata slot.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/database/query.hpp"
#include "tarno/core/database/session.hpp"
#include "tarno/protocol/database_catalog.hpp"

namespace tarno::core::database::catalog {

using protocol::database::DatabaseCatalog;
using protocol::database::DatabaseObject;

struct CatalogSQL {
  std::string_view schemas;
  std::string_view context;
  std::string_view object_filter;
  std::string_view schema_column;
  std::string_view name_column;
  std::string_view from;
  std::string_view kind;
  std::string_view columns;
  std::string_view join;
  std::string_view order;
  std::string_view scope;

  static const CatalogSQL& for_engine(DatabaseEngine engine);
  // The objects with one row per column, under `extra` after the filter.
  std::string details(std::string_view extra) const;
  // (schema, name, kind) rows of every object, under the scope.
  std::string objects() const;
};

std::string literal(DatabaseEngine engine, std::string_view text);
// An exact, case-sensitive comparison of `column` with `text`.
std::string equals(DatabaseEngine engine, std::string_view column, std::string_view text);
std::vector<DatabaseObject> group_objects(const std::vector<Cells>& rows);
protocol::RpcError catalog_size_error();

struct Metadata {
  std::vector<Cells> rows;
  bool truncated = false;
};

// One catalog statement on the metadata slot, 24,000 rows and 921,600
// bytes at most.
boost::asio::awaitable<std::expected<Metadata, protocol::RpcError>> metadata(const DatabaseRoute& route,
                                                                             std::string sql,
                                                                             kernel::CancellationToken token);
boost::asio::awaitable<std::expected<DatabaseCatalog, protocol::RpcError>> load_catalog(const DatabaseRoute& route,
                                                                                        kernel::CancellationToken token,
                                                                                        bool with_columns);
boost::asio::awaitable<std::expected<std::optional<DatabaseObject>, protocol::RpcError>> describe(
    const DatabaseRoute& route, std::string schema, std::string name, kernel::CancellationToken token);
boost::asio::awaitable<std::expected<std::vector<DatabaseObject>, protocol::RpcError>> describe_for_completion(
    const DatabaseRoute& route, std::vector<std::pair<std::string, std::string>> tables,
    kernel::CancellationToken token);

}  // namespace tarno::core::database::catalog
