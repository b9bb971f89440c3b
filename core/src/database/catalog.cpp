/*
 * Reads schema, table and column metadata from PostgreSQL, MySQL or SQLite and folds it into
 * DatabaseObject values. One constant per engine holds SQL fragments, and details() and objects()
 * join them so that the shared cells keep the same positions in each engine. metadata() runs such
 * a query under row and byte limits, and group_objects() reads the rows by position, so the
 * fragments and that function have to change together. load_catalog() asks for the session context
 * and then the objects, while the two describe functions narrow details() to named tables.
 */
#include "tarno/core/database/catalog.hpp"

#include <map>

#include "tarno/core/database/engines.hpp"

namespace tarno::core::database::catalog {
namespace {

using protocol::RpcError;
using protocol::database::DatabaseColumn;

constexpr std::uint64_t kMetadataRows = 24'000;
constexpr std::uint64_t kMetadataBytes = 921'600;

// The empty name put before current_schemas makes the context query return a row even when the
// search path is empty, so the database name still arrives. The column privilege test stands in
// the join, not in the filter, so an unreadable column drops out without taking its table along.
// The last column is '1' when SELECT is granted on columns but not on the whole table.
constexpr CatalogSQL kPostgres{
    .schemas =
        "SELECT n.nspname FROM pg_catalog.pg_namespace n WHERE n.nspname NOT IN "
        "('pg_catalog','information_schema') AND n.nspname NOT LIKE 'pg_toast%' AND "
        "has_schema_privilege(n.oid,'USAGE') ORDER BY n.nspname::text COLLATE \"C\"",
    .context = "SELECT current_database(), unnest(ARRAY['']::name[] || current_schemas(true))",
    .object_filter =
        "n.nspname NOT IN ('pg_catalog','information_schema') AND n.nspname NOT LIKE 'pg_toast%' AND "
        "has_schema_privilege(n.oid,'USAGE') AND c.relkind IN ('r','p','v','m','f') AND "
        "(has_table_privilege(c.oid,'SELECT') OR has_any_column_privilege(c.oid,'SELECT'))",
    .schema_column = "n.nspname",
    .name_column = "c.relname",
    .from = "pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid=c.relnamespace",
    .kind = "CASE WHEN c.relkind IN ('v','m') THEN 'view' ELSE 'table' END",
    .columns =
        "a.attname, format_type(a.atttypid,a.atttypmod), CASE WHEN a.attnotnull THEN '0' ELSE '1' END, CASE "
        "WHEN EXISTS (SELECT FROM pg_catalog.pg_index i WHERE i.indrelid=c.oid AND i.indisprimary AND "
        "a.attnum=ANY(i.indkey)) THEN '1' ELSE '0' END, pg_get_expr(d.adbin,d.adrelid), CASE WHEN "
        "has_table_privilege(c.oid,'SELECT') THEN '0' ELSE '1' END",
    .join =
        "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid=c.oid AND a.attnum>0 AND NOT a.attisdropped AND "
        "has_column_privilege(c.oid,a.attnum,'SELECT') LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid=c.oid AND "
        "d.adnum=a.attnum",
    .order = "a.attnum",
    .scope = "",
};

// A system schema is listed only while it is the current database. With no database selected the
// context row is ('', NULL) and scope lets the listed schemas through; otherwise scope keeps the
// current one alone. The BINARY comparisons in the join keep apart the columns of tables whose
// names differ only in case.
constexpr CatalogSQL kMysql{
    .schemas =
        "SELECT SCHEMA_NAME FROM INFORMATION_SCHEMA.SCHEMATA WHERE SCHEMA_NAME NOT IN "
        "('information_schema','performance_schema','mysql','sys') OR SCHEMA_NAME=DATABASE() ORDER BY BINARY "
        "SCHEMA_NAME",
    .context = "SELECT COALESCE(DATABASE(),''), DATABASE()",
    .object_filter =
        "(t.TABLE_SCHEMA NOT IN ('information_schema','performance_schema','mysql','sys') OR "
        "t.TABLE_SCHEMA=DATABASE())",
    .schema_column = "t.TABLE_SCHEMA",
    .name_column = "t.TABLE_NAME",
    .from = "INFORMATION_SCHEMA.TABLES t",
    .kind = "IF(t.TABLE_TYPE='VIEW','view','table')",
    .columns =
        "c.COLUMN_NAME,c.COLUMN_TYPE,IF(c.IS_NULLABLE='YES','1','0'),IF(c.COLUMN_KEY='PRI','1','0'),c.COLUMN_"
        "DEFAULT",
    .join =
        "LEFT JOIN INFORMATION_SCHEMA.COLUMNS c ON BINARY c.TABLE_SCHEMA=BINARY t.TABLE_SCHEMA AND BINARY "
        "c.TABLE_NAME=BINARY t.TABLE_NAME",
    .order = "c.ORDINAL_POSITION",
    .scope = "AND (DATABASE() IS NULL OR t.TABLE_SCHEMA=DATABASE())",
};

// The type list leaves out shadow tables, and hidden<>1 leaves out hidden columns of virtual
// tables while keeping generated ones. A primary key column counts as not nullable even without
// NOT NULL. pk holds the position within the key, so the second column of a composite key has 2
// and still yields '1'.
constexpr CatalogSQL kSqlite{
    .schemas = "SELECT 'main' ORDER BY 1",
    .context = "SELECT 'main','main'",
    .object_filter = "o.schema='main' AND o.type IN ('table','view','virtual') AND o.name NOT GLOB 'sqlite_*'",
    .schema_column = "o.schema",
    .name_column = "o.name",
    .from = "pragma_table_list() o",
    .kind = "CASE WHEN o.type='view' THEN 'view' ELSE 'table' END",
    .columns = "c.name,c.type,CASE WHEN c.\"notnull\" OR c.pk THEN '0' ELSE '1' END,CAST(c.pk>0 AS TEXT),c.dflt_value",
    .join = "LEFT JOIN pragma_table_xinfo(o.name,o.schema) c ON c.hidden<>1",
    .order = "c.cid",
    .scope = "",
};

std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string text_of(const Cell& cell) { return cell.value_or(std::string()); }

}  // namespace

const CatalogSQL& CatalogSQL::for_engine(DatabaseEngine engine) {
  switch (engine) {
    case DatabaseEngine::postgresql:
      return kPostgres;
    case DatabaseEngine::mysql:
      return kMysql;
    case DatabaseEngine::sqlite:
      break;
  }
  return kSqlite;
}

// Cells 0 to 2 are schema, name and kind, and the column cells start at 3. extra follows the
// filter directly, so it must be empty or begin with AND. Sorting by the engine's column order
// last matters because group_objects appends columns as they arrive.
std::string CatalogSQL::details(std::string_view extra) const {
  std::string sql = "SELECT ";
  for (auto piece :
       {schema_column, std::string_view(", "), name_column, std::string_view(", "), kind, std::string_view(", "),
        columns, std::string_view(" FROM "), from, std::string_view(" "), join, std::string_view(" WHERE "),
        object_filter, std::string_view(" "), extra, std::string_view(" ORDER BY 1,2,"), order})
    sql += piece;
  return sql;
}

std::string CatalogSQL::objects() const {
  std::string sql = "SELECT ";
  for (auto piece : {schema_column, std::string_view(", "), name_column, std::string_view(", "), kind,
                     std::string_view(" FROM "), from, std::string_view(" WHERE "), object_filter,
                     std::string_view(" "), scope, std::string_view(" ORDER BY 1,2")})
    sql += piece;
  return sql;
}

// For PostgreSQL and MySQL the text travels as hex, so quotes and backslashes in it do not meet
// the server's escape rules: a'b becomes 612762.
std::string literal(DatabaseEngine engine, std::string_view text) {
  switch (engine) {
    case DatabaseEngine::postgresql:
      return "convert_from(decode('" + hex(text) + "','hex'),'UTF8')";
    case DatabaseEngine::mysql:
      return "CONVERT(X'" + hex(text) + "' USING utf8mb4)";
    case DatabaseEngine::sqlite:
      break;
  }
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string equals(DatabaseEngine engine, std::string_view column, std::string_view text) {
  const std::string value = literal(engine, text);
  const std::string c(column);
  switch (engine) {
    case DatabaseEngine::postgresql:
      return c + "::text=" + value;
    case DatabaseEngine::mysql:
      // The plain comparison follows the column's collation, which may ignore case; the BINARY one
      // then demands the same bytes, so Users does not match users.
      return "(" + c + "=" + value + " AND BINARY " + c + "=BINARY " + value + ")";
    case DatabaseEngine::sqlite:
      break;
  }
  return c + "=" + value;
}

// Merges rows by schema and name, so the rows (app, t, table, id) and (app, t, table, email) give
// one object with two columns. The map returns objects in byte order of schema and name, whatever
// collation the server sorted by.
std::vector<DatabaseObject> group_objects(const std::vector<Cells>& rows) {
  std::map<std::pair<std::string, std::string>, DatabaseObject> grouped;
  for (const auto& row : rows) {
    if (row.size() < 3) continue;
    auto key = std::pair{text_of(row[0]), text_of(row[1])};
    auto [it, fresh] = grouped.try_emplace(key);
    auto& object = it->second;
    if (fresh) {
      object.schema = key.first;
      object.name = key.second;
      object.kind = text_of(row[2]);
    }
    // The name cell is NULL when the outer join found no column, and absent in rows from
    // objects(); in both cases the object stays in the result without columns.
    if (row.size() > 3 && row[3]) {
      DatabaseColumn column;
      column.name = *row[3];
      if (row.size() > 4) column.data_type = text_of(row[4]);
      column.nullable = row.size() > 5 && row[5] == "1";
      column.primary = row.size() > 6 && row[6] == "1";
      if (row.size() > 7) column.default_value = row[7];
      object.columns.push_back(std::move(column));
    }
    // Only the PostgreSQL query selects a ninth cell; rows of the other engines end at index 7.
    if (row.size() > 8 && row[8] == "1") object.select_columns_only = true;
  }
  std::vector<DatabaseObject> out;
  out.reserve(grouped.size());
  for (auto& [key, object] : grouped) out.push_back(std::move(object));
  return out;
}

RpcError catalog_size_error() {
  return RpcError("database_catalog_size", "The database object metadata exceeds the allowed size.");
}

boost::asio::awaitable<std::expected<Metadata, RpcError>> metadata(const DatabaseRoute& route, std::string sql,
                                                                   kernel::CancellationToken token) {
  auto query = Query::with_limits(token.child(), kMetadataRows, kMetadataBytes);
  auto reading = read(route, std::move(sql), query, false);
  if (auto read = co_await std::move(reading); !read) co_return std::unexpected(std::move(read.error()));
  // Cancellation is tested even after a read without error, so rows of a cancelled session are
  // dropped instead of passed on as a full answer.
  if (token.is_cancelled())
    co_return std::unexpected(RpcError("database_disconnected", "The database session is disconnected."));
  co_return Metadata{query->take_rows(), query->truncated()};
}

boost::asio::awaitable<std::expected<DatabaseCatalog, RpcError>> load_catalog(const DatabaseRoute& route,
                                                                              kernel::CancellationToken token,
                                                                              bool with_columns) {
  const auto& sql = CatalogSQL::for_engine(route.profile.engine);
  auto reading_context = metadata(route, std::string(sql.context), token);
  auto context = co_await std::move(reading_context);
  if (!context) co_return std::unexpected(std::move(context.error()));
  auto reading_objects = metadata(route, with_columns ? sql.details(sql.scope) : sql.objects(), token);
  auto objects = co_await std::move(reading_objects);
  if (!objects) co_return std::unexpected(std::move(objects.error()));
  DatabaseCatalog catalog;
  if (!context->rows.empty() && !context->rows[0].empty()) catalog.database = text_of(context->rows[0][0]);
  // For PostgreSQL the rows might be (shop, ''), (shop, pg_catalog), (shop, public), which gives
  // the database shop and the path pg_catalog, public. The test drops the added empty name, and
  // also the NULL that MySQL sends when no database is selected.
  for (const auto& row : context->rows)
    if (row.size() >= 2 && row[1] && !row[1]->empty()) catalog.search_path.push_back(*row[1]);
  catalog.objects = group_objects(objects->rows);
  catalog.truncated = objects->truncated;
  co_return catalog;
}

boost::asio::awaitable<std::expected<std::optional<DatabaseObject>, RpcError>> describe(
    const DatabaseRoute& route, std::string schema, std::string name, kernel::CancellationToken token) {
  const auto engine = route.profile.engine;
  const auto& sql = CatalogSQL::for_engine(engine);
  if (schema.find('\0') != std::string::npos || name.find('\0') != std::string::npos)
    co_return std::unexpected(RpcError("database_catalog_scope", "Invalid database object scope."));
  // Scope is left out, so on MySQL a table outside the current database can be described too.
  const std::string extra =
      "AND " + equals(engine, sql.schema_column, schema) + " AND " + equals(engine, sql.name_column, name);
  auto reading = metadata(route, sql.details(extra), token);
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // A cut result could lack columns of this one object, and the caller could not tell it from a
  // full description.
  if (rows->truncated) co_return std::unexpected(catalog_size_error());
  auto objects = group_objects(rows->rows);
  if (objects.empty()) co_return std::optional<DatabaseObject>();
  co_return std::optional<DatabaseObject>(std::move(objects.back()));
}

boost::asio::awaitable<std::expected<std::vector<DatabaseObject>, RpcError>> describe_for_completion(
    const DatabaseRoute& route, std::vector<std::pair<std::string, std::string>> tables,
    kernel::CancellationToken token) {
  // Without tables the condition would become AND (), which is not valid SQL.
  if (tables.empty()) co_return std::vector<DatabaseObject>();
  const auto engine = route.profile.engine;
  const auto& sql = CatalogSQL::for_engine(engine);
  std::string any;
  for (const auto& [schema, name] : tables) {
    if (!any.empty()) any += " OR ";
    any += '(';
    any += equals(engine, sql.schema_column, schema);
    any += " AND ";
    any += equals(engine, sql.name_column, name);
    any += ')';
  }
  // The outer parentheses are needed because AND binds tighter than OR; without them the second
  // table would escape the filter and the scope.
  auto reading = metadata(route, sql.details(std::string(sql.scope) + " AND (" + any + ")"), token);
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return group_objects(rows->rows);
}

}  // namespace tarno::core::database::catalog
