// database.rows.import and database.rows.mutate: one write at a time per
// session (its write slot), each holding one of the core's 16 database
// permits, both taken without waiting. The target must be a table the
// account may read whole; the CSV of an import is decoded and read on the
// blocking pool while the table is described, then matched to its columns.
#include <memory>
#include <optional>
#include <string>

#include "tarno/kernel/awaitable_operators.hpp"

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
using namespace tarno::kernel::awaitable_operators;
using core::database::DatabaseObject;
using core::database::DatabaseSession;
using core::database::desktop_database::CsvFile;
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

// The call is the handler's own, held in its frame until the write ends;
// the CSV text is taken out of its parameters.
asio::awaitable<Answer> write(Call& call, Write kind) {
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
  std::expected<std::optional<DatabaseObject>, RpcError> described;
  // A CSV file is decoded and read on the pool while the target is
  // described; only its header needs the target's columns, and it is
  // matched to them below, so the errors come in the same order.
  std::optional<std::expected<CsvFile, protocol::Error>> file;
  const auto csv = call.params.find("csv");
  if (kind == Write::import && csv != call.params.end() && csv->is_string()) {
    auto reading = blocking::run([text = std::move(csv->get_ref<std::string&>())]() mutable {
      auto bytes = core::database::desktop_database::decode_csv(std::move(text));
      if (!bytes) return std::expected<CsvFile, RpcError>(std::unexpected(std::move(bytes.error())));
      return core::database::desktop_database::read_csv(*bytes);
    });
    auto [object, read] = co_await (std::move(describing) && std::move(reading));
    described = std::move(object);
    file = std::move(read);
  } else {
    described = co_await std::move(describing);
  }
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
  if (file) {
    if (!*file) co_return std::unexpected(failure(file->error()));
    std::vector<std::string> names;
    for (const auto& column : object.columns) names.push_back(column.name);
    auto parsed = core::database::desktop_database::match_csv(std::move(**file), names);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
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
