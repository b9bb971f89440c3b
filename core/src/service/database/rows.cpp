// database.rows.import and database.rows.mutate: one write at a time per
// session (its write slot), each holding one of the core's 16 database
// permits, both taken without waiting. The target must be a table the
// account may read whole; the CSV of an import is decoded and parsed on the
// blocking pool against that table's columns.
#include <memory>
#include <string>

#include "internal.hpp"
#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/database/catalog.hpp"
#include "tarno/core/database/rows.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"

namespace tarno::core::service::database {
namespace {

namespace asio = boost::asio;
using core::database::DatabaseObject;
using core::database::DatabaseSession;
using dispatch::Call;
using json::Value;
using protocol::RpcError;
using Answer = std::expected<Value, RpcError>;

std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(code, std::string(message)));
}

// Gives the slot back on every way out.
struct WriteSlot {
  std::shared_ptr<DatabaseSession> session;
  ~WriteSlot() {
    if (session) session->writing.store(false);
  }
};

enum class Write { import, mutate };

asio::awaitable<Answer> write(Call call, Write kind) {
  auto session = db_session(*call.core, call.params);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto s = std::move(*session);
  const Value& schema_member = dispatch::member(call.params, "schema");
  if (!schema_member.is_string()) co_return fail("database_import_target", "Choose a database table.");
  const std::string schema = schema_member.get<std::string>();
  auto table_member = service::string(call.params, "table");
  if (!table_member) co_return std::unexpected(std::move(table_member.error()));
  const std::string table(*table_member);
  if (s->writing.exchange(true))
    co_return fail("database_query_busy", "A write is already running on this connection.");
  WriteSlot slot{s};
  auto permit = call.core->database_permits->try_acquire();
  if (!permit) co_return fail("database_query_busy", "Finish an active database operation before writing.");

  auto describing = core::database::catalog::describe(s->route, schema, table, s->cancel);
  auto described = co_await std::move(describing);
  if (!described) co_return std::unexpected(std::move(described.error()));
  if (!*described || (*described)->kind != "table" || (*described)->select_columns_only)
    co_return fail("database_import_target", "Refresh the database catalog and select a table.");
  DatabaseObject object = std::move(**described);

  if (kind == Write::mutate) {
    auto request = protocol::database::read_rows_mutate(call.params);
    if (!request) co_return fail("database_edit_invalid", "Invalid record changes.");
    auto mutating = core::database::mutate_rows(s->route, std::move(object), std::move(request->changes), s->cancel);
    auto done = co_await std::move(mutating);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Value(*done);
  }
  protocol::database::DatabaseRowsImport import;
  if (const Value& csv = dispatch::member(call.params, "csv"); csv.is_string()) {
    std::vector<std::string> names;
    for (const auto& column : object.columns) names.push_back(column.name);
    auto parsing = blocking::run([text = csv.get<std::string>(), names = std::move(names)]() {
      auto bytes = core::database::desktop_database::decode_csv(text);
      if (!bytes)
        return decltype(core::database::desktop_database::parse_csv(*bytes, names))(
            std::unexpected(std::move(bytes.error())));
      return core::database::desktop_database::parse_csv(*bytes, names);
    });
    auto parsed = co_await std::move(parsing);
    if (!parsed) co_return std::unexpected(failure(parsed.error()));
    import.id = dispatch::member(call.params, "id").get<std::string>();
    import.schema = schema;
    import.table = table;
    import.columns = std::move(parsed->first);
    import.rows = std::move(parsed->second);
  } else {
    auto request = protocol::database::read_rows_import(call.params);
    if (!request) co_return fail("database_import_invalid", "Invalid CSV import request.");
    import = std::move(*request);
  }
  auto importing = core::database::import_rows(s->route, std::move(object), std::move(import), s->cancel);
  auto done = co_await std::move(importing);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Value(*done);
}

asio::awaitable<Answer> rows_import(Call call) {
  auto work = [&] { return write(call, Write::import); };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}

asio::awaitable<Answer> rows_mutate(Call call) {
  auto work = [&] { return write(call, Write::mutate); };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}

}  // namespace
}  // namespace tarno::core::service::database

namespace tarno::core::service::dispatch {
namespace {

using namespace database;

constexpr Method kMethods[] = {
    async_method<rows_import>("database.rows.import", Access::admin),
    async_method<rows_mutate>("database.rows.mutate", Access::admin),
};

}  // namespace

std::span<const Method> database_rows_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
