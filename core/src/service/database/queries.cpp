// database.query.*: statement runs on an open database session. A run is a
// Query in the session's table, executed by a tracked task and read back by
// polling; its result is kept in memory, spooled to files, or exported. A
// session runs one statement at a time and keeps at most eight results,
// and every kept result holds one of the core's database-command permits.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/database/editor.hpp"
#include "tarno/core/database/engines.hpp"
#include "tarno/core/database/export.hpp"
#include "tarno/core/database/query.hpp"
#include "tarno/core/database/session.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::service::database {
namespace {

namespace asio = boost::asio;
using core::database::DatabaseSession;
using core::database::ExportFormat;
using core::database::Query;
using dispatch::Call;
using json::Value;
using protocol::RpcError;
using Answer = std::expected<Value, RpcError>;

// A database.query handler passes its work to with_access. The three start handlers meet in start,
// which builds a Query, enters it in the session's table under queries_lock and spawns run to read
// and finish it; poll, cancel and release find it again through find_query by session id and
// query_id. The table, the run task and a handler in progress share the Query by shared_ptr, so a
// release during a run only marks it and run takes the entry out later. Steps on a full() query go
// to blocking threads. kKept bounds the table, finished results included.
constexpr std::size_t kKept = 8;

std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(std::string(code), std::string(message)));
}

// Decides which parameters start reads: retained needs no place, stored reads "directory",
// exported reads "path" and an optional "result_format".
enum class Kind { retained, stored, exported };

// The run task: the read-only check, the read, and the finish, after which
// a result released meanwhile leaves the table.
asio::awaitable<void> run(std::shared_ptr<DatabaseSession> session, std::string id, std::shared_ptr<Query> query,
                          std::string sql) {
  const auto engine = session->route.profile.engine;
  // The job gets its own copy of sql, because the read further down still needs the original.
  auto checking = blocking::run([engine, sql] {
    auto checked = core::database::editor::validate_query(engine, sql);
    return checked ? std::optional<RpcError>() : std::optional<RpcError>(std::move(checked.error()));
  });
  // Two layers come back: the outer one fails when the pool job itself failed, the inner optional
  // holds the validator's refusal. Only an outer success with an empty inner optional leaves
  // outcome empty.
  auto checked = co_await std::move(checking);
  std::optional<RpcError> outcome;
  if (!checked)
    outcome = failure(checked.error());
  else if (*checked)
    outcome = std::move(**checked);
  // A failed check skips the read but not the finish below, so a refused statement still ends its
  // Query with that error.
  if (!outcome) {
    auto reading = core::database::read(session->route, std::move(sql), query, true);
    if (auto read = co_await std::move(reading); !read) outcome = std::move(read.error());
  }
  // Files are written and published on a blocking thread; an export's
  // finish takes no permit, so a busy pool never holds a result back.
  if (query->exporting()) {
    auto finishing = kernel::spawn_blocking([query, outcome] { query->finish(outcome); });
    // Reached when the job failed rather than the read. Here the file error replaces the read's
    // outcome, while the stored branch below passes the same outcome again.
    if (auto finished = co_await std::move(finishing); !finished)
      query->finish(RpcError("database_export_file", "Could not write the query export file."));
  } else if (query->full()) {
    // The job captures outcome by copy, which keeps the original for the fallback on the next
    // line.
    auto finishing = blocking::run([query, outcome] { query->finish(outcome); });
    if (auto finished = co_await std::move(finishing); !finished) query->finish(outcome);
  } else {
    // Nothing retries this finish, so the outcome can be moved and no thread switch is needed.
    query->finish(std::move(outcome));
  }
  // Pairs with query_release, which under this same lock only marks a query that is still active.
  // Looking at the mark after finish lets this task remove such an entry; without this step a
  // query released in mid-run would keep its place in the table.
  std::lock_guard lock(session->queries_lock);
  if (query->released()) session->queries.erase(id);
}

// Answers with the new id as soon as the run task is spawned, not when the statement ends. Errors
// of the statement itself therefore reach the Query through run, while errors in parameters,
// permit or table space are returned here and spawn nothing.
asio::awaitable<Answer> start(Call call, Kind kind) {
  auto session = db_session(*call.core, call.params);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto sql = service::string(call.params, "sql");
  if (!sql) co_return std::unexpected(std::move(sql.error()));
  if (auto checked = protocol::database::sql_text(*sql); !checked)
    co_return fail("database_sql", "Enter a SQL query of up to 128 KiB.");
  const std::string text(*sql);
  // Does not wait: with no permit free the call is refused at once. The permit then moves into the
  // Query, which holds it from there on.
  auto permit = call.core->database_permits->try_acquire();
  if (!permit) co_return fail("database_query_busy", "Release a query result before starting another query.");
  // A child token, so that query_cancel acts through the query's own token and not on the
  // session's.
  auto token = (*session)->cancel.child();

  std::shared_ptr<Query> query;
  if (kind == Kind::retained) {
    query = Query::retained(std::move(token), std::move(*permit));
  } else {
    std::filesystem::path place;
    std::optional<ExportFormat> format;
    // Each kind reads just one name: a stored run that sends only "path" is refused for its
    // missing "directory".
    auto where = service::string(call.params, kind == Kind::stored ? "directory" : "path");
    if (!where) co_return std::unexpected(std::move(where.error()));
    place = std::string(*where);
    // Without the member, format stays empty and export_to receives it so. A name that is present
    // but cannot be parsed is an error, not a fallback.
    if (kind == Kind::exported && call.params.contains("result_format")) {
      auto name = service::string(call.params, "result_format");
      if (!name) co_return std::unexpected(std::move(name.error()));
      auto parsed = core::database::parse_export_format(*name);
      if (!parsed) co_return std::unexpected(std::move(parsed.error()));
      format = *parsed;
    }
    const auto journal = core::database::export_journal(call.core->data_dir());
    // The lambda is mutable because permit and token are moved on out of it; a const one could not
    // give up the permit.
    auto creating = blocking::run([kind, token, permit = std::move(*permit), place, format, journal]() mutable {
      return kind == Kind::stored ? Query::stored(std::move(token), std::move(permit), place)
                                  : Query::export_to(std::move(token), std::move(permit), place, format, journal);
    });
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(failure(created.error()));
    query = std::move(*created);
  }

  const std::string id = platform::uuid_v4_string();
  bool busy = false;
  {
    // The test and the insert share one lock, so two starts at the same moment cannot both find
    // the table idle. The Query is built before this point because its creation awaits, and the
    // lock must not be held across a co_await.
    std::lock_guard lock((*session)->queries_lock);
    auto& table = (*session)->queries;
    // Eight finished results refuse a ninth run, and a table of three refuses a run when one of
    // them is active.
    busy = table.size() >= kKept ||
           std::any_of(table.begin(), table.end(), [](const auto& entry) { return entry.second->active(); });
    if (!busy) table.emplace(id, query);
  }
  if (busy) {
    // Dropped on the blocking pool: it removes the files it made.
    if (kind != Kind::retained) {
      // The Query never entered the table, so the reference moved into this job is the last one
      // and its cleanup happens there.
      auto dropping = kernel::spawn_blocking([query = std::move(query)]() mutable { query.reset(); });
      (void)co_await std::move(dropping);
    }
    co_return fail("database_query_busy", "Finish or cancel the active query before running another.");
  }
  // Spawned after the insert, so run's closing erase cannot come before the entry exists, and the
  // id can be polled as soon as the caller has it.
  call.core->tasks().spawn(run(*session, id, query, text));
  co_return Value{{"id", id}};
}

asio::awaitable<Answer> start_retained(Call call) { co_return co_await start(std::move(call), Kind::retained); }
asio::awaitable<Answer> start_stored(Call call) { co_return co_await start(std::move(call), Kind::stored); }
asio::awaitable<Answer> start_export(Call call) { co_return co_await start(std::move(call), Kind::exported); }

// The lock covers the lookup only. The entry may leave the table right afterwards, but the
// returned shared pointers keep session and query alive for the caller.
std::expected<std::pair<std::shared_ptr<DatabaseSession>, std::shared_ptr<Query>>, RpcError> find_query(
    Core& core, const Value& params) {
  auto session = db_session(core, params);
  if (!session) return std::unexpected(std::move(session.error()));
  auto query_id = service::string(params, "query_id");
  if (!query_id) return std::unexpected(std::move(query_id.error()));
  std::lock_guard lock((*session)->queries_lock);
  auto it = (*session)->queries.find(std::string(*query_id));
  if (it == (*session)->queries.end())
    return fail("database_query_missing", "The query result is no longer available.");
  return std::pair{*session, it->second};
}

asio::awaitable<Answer> query_start(Call call) {
  // work borrows call by reference, which holds because this frame lives until running has been
  // awaited. start_retained receives a copy, so call stays intact for with_access.
  auto work = [&] { return start_retained(call); };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}
asio::awaitable<Answer> query_start_stored(Call call) {
  auto work = [&] { return start_stored(call); };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}
asio::awaitable<Answer> query_export(Call call) {
  auto work = [&] { return start_export(call); };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}

asio::awaitable<Answer> query_poll(Call call) {
  auto work = [&]() -> asio::awaitable<Answer> {
    auto found = find_query(*call.core, call.params);
    if (!found) co_return std::unexpected(std::move(found.error()));
    const Value& member = dispatch::member(call.params, "offset");
    // An offset of 40 is used as it is; -1, 2.5, "40" or a missing member all mean 0, the start of
    // the result.
    const std::uint64_t offset =
        member.is_number_unsigned() || (member.is_number_integer() && member.get<std::int64_t>() >= 0)
            ? member.get<std::uint64_t>()
            : 0;
    // Named apart: GCC 12 loses structured bindings across a co_await.
    auto session = std::move(found->first);
    auto query = std::move(found->second);
    // Captured by value, so the job on the pool owns its references to session and query.
    auto page = [session, query, offset] {
      // Under the table's lock, so the page is of a query still in it.
      std::lock_guard lock(session->queries_lock);
      return query->poll(offset);
    };
    // Results that are not full() are answered on the worker itself; the others go to the pool.
    if (!query->full()) co_return page();
    auto polling = blocking::run(page);
    auto polled = co_await std::move(polling);
    // Only a failure of the pool job is handled here. An error from poll itself travels inside
    // *polled and is returned as the answer.
    if (!polled) co_return std::unexpected(failure(polled.error()));
    co_return std::move(*polled);
  };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}

asio::awaitable<Answer> query_cancel(Call call) {
  auto work = [&]() -> asio::awaitable<Answer> {
    auto found = find_query(*call.core, call.params);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // Only signals the token and does not wait for the run to stop. The entry stays in the table
    // and counts towards kKept until it is released.
    found->second->token().cancel();
    co_return Value(true);
  };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}

asio::awaitable<Answer> query_release(Call call) {
  auto work = [&]() -> asio::awaitable<Answer> {
    auto found = find_query(*call.core, call.params);
    if (!found) co_return std::unexpected(std::move(found.error()));
    // Named apart: GCC 12 loses structured bindings across a co_await.
    auto session = std::move(found->first);
    auto query = std::move(found->second);
    {
      std::lock_guard lock(session->queries_lock);
      // An active query is still in use by its run task, so it is only marked and run erases it
      // after finish. One that is no longer active has to be erased here.
      if (query->active()) {
        query->release();
      } else {
        // Searched by pointer, since find_query does not hand back the key. If another release has
        // already removed the entry, nothing is erased and the answer is still true.
        for (auto it = session->queries.begin(); it != session->queries.end(); ++it)
          if (it->second == query) {
            session->queries.erase(it);
            break;
          }
      }
    }
    // The last reference may close files; let that happen off the workers.
    if (query->full()) {
      // The pointer was moved out of found above, so no copy stays behind in this frame to delay
      // the closing.
      auto dropping = kernel::spawn_blocking([query = std::move(query)]() mutable { query.reset(); });
      (void)co_await std::move(dropping);
    }
    co_return Value(true);
  };
  auto running = with_access(call, work);
  co_return co_await std::move(running);
}

}  // namespace

// Outside the unnamed namespace because the row handlers call it too. An empty pointer from the
// lookup becomes the database_disconnected error, so callers can use a returned session without a
// null test.
std::expected<std::shared_ptr<DatabaseSession>, RpcError> db_session(Core& core, const Value& params) {
  auto id = service::string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto session = core.database_sessions->find(std::string(*id));
  if (!session) return fail("database_disconnected", "The database workspace is disconnected.");
  return session;
}

}  // namespace tarno::core::service::database

namespace tarno::core::service::dispatch {
namespace {

using namespace database;

// These are all async entries, which the dispatcher starts without a pool; a step that blocks has
// to move itself to one, as the handlers above do.
constexpr Method kMethods[] = {
    async_method<query_start>("database.query.start", Access::admin),
    async_method<query_start_stored>("database.query.start.stored", Access::admin),
    async_method<query_export>("database.query.export", Access::admin),
    async_method<query_poll>("database.query.poll", Access::admin),
    async_method<query_cancel>("database.query.cancel", Access::admin),
    async_method<query_release>("database.query.release", Access::admin),
};

}  // namespace

// The dispatcher keeps pointers to these entries, so the table needs static storage.
std::span<const Method> database_query_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
