// Imports and edit batches on PostgreSQL and MySQL, each in one transaction
// on a connection opened for it alone and closed at its end, so that a
// write that does not commit leaves nothing behind. PostgreSQL runs on the
// async workers through libpq's non-blocking calls; MySQL runs on a
// blocking thread of its own, its socket shut from the async side when the
// 120-second limit passes. SQLite files are written on the blocking pool.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "tarno/kernel/awaitable_operators.hpp"

#include "connect.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/database/rows.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::database {
namespace {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using protocol::RpcError;
using protocol::database::Cell;

// For PostgreSQL and MySQL this includes connecting, which has its own shorter limit inside it.
constexpr auto kWriteLimit = std::chrono::seconds(120);

using Count = std::expected<std::uint64_t, RpcError>;

std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(code, std::string(message)));
}

// The codes and messages of one kind of write.
struct Errors {
  // All views onto string literals in the two constants below, which last as long as the program,
  // so a reference to an Errors may be held across suspensions and threads.
  std::string_view permission_message;
  std::string_view failed_code;
  std::string_view failed_message;
  std::string_view unsupported_code;
  std::string_view unsupported_message;
  // For a write whose COMMIT may or may not have taken effect. The failed pair is for writes known
  // not to have committed, so the two must not be swapped: one invites a retry, the other a look
  // at the table first.
  std::string_view unknown_code;
  std::string_view unknown_message;

  std::unexpected<RpcError> failed() const { return fail(failed_code, failed_message); }
  std::unexpected<RpcError> unsupported() const { return fail(unsupported_code, unsupported_message); }
  std::unexpected<RpcError> unknown() const { return fail(unknown_code, unknown_message); }
  // Both kinds of write share this code; just the message differs.
  std::unexpected<RpcError> permission() const { return fail("database_import_permission", permission_message); }
  // A server's refusal by its SQLSTATE; anything else fails the write.
  std::unexpected<RpcError> postgres(const RpcError& error) const {
    // 42501 is PostgreSQL's insufficient_privilege. The type is tested first because an error
    // without a SQLSTATE may carry no object.
    if (error.data.is_object() && error.data.value("sqlstate", "") == "42501") return permission();
    return failed();
  }
  std::unexpected<RpcError> mysql(unsigned number) const {
    // Access denied to a table, to a column and to a database, in that order.
    if (number == 1142 || number == 1143 || number == 1044) return permission();
    return failed();
  }
};

// Filled by position, so the strings must keep the order of the fields in Errors.
constexpr Errors kImport{
    "The database account cannot import into this table.",
    "database_import_values",
    "The database could not insert all CSV rows. Check the values, permissions, and table constraints.",
    "database_import_unsupported",
    "This table does not support CSV import.",
    "database_import_unknown",
    "Import confirmation was interrupted. Check the table before importing again.",
};
constexpr Errors kEdit{
    "The database account cannot write to this table.",
    "database_edit_failed",
    "The database rejected the changes. Check values, constraints, or permissions.",
    "database_edit_unsupported",
    "This table does not support batch editing.",
    "database_edit_unknown",
    "The commit could not be confirmed. Check the table before retrying.",
};

std::unexpected<RpcError> disconnected() {
  return fail("database_disconnected", "The database workspace is disconnected.");
}

// ---- PostgreSQL ----

// Every result of the command just sent; the first error ends it.
asio::awaitable<std::expected<std::vector<PgResult>, RpcError>> pg_results(PGconn* c, bool sent) {
  // `sent` is the outcome of the PQsend call made by the caller. If it failed there is no reply to
  // wait for.
  if (!sent) co_return std::unexpected(pg_network());
  std::vector<PgResult> out;
  std::optional<RpcError> error;
  for (;;) {
    // libpq accepts no new command until the results of the last one have been read up to the
    // null. That is why an error below is remembered and the loop goes on.
    auto next = co_await pg_next(c);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) break;
    const auto status = PQresultStatus(next->get());
    // While a COPY waits for data, libpq would hand out this same status again and again, so
    // reading stops here and the caller sends the data.
    if (status == PGRES_COPY_IN) {
      out.push_back(std::move(*next));
      co_return out;
    }
    // Later errors don't replace the first, which is the one that names the cause.
    if (!error && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = pg_statement_error(next->get());
    out.push_back(std::move(*next));
  }
  if (error) co_return std::unexpected(std::move(*error));
  co_return out;
}

// Plain pointers: GCC 12 cannot build coroutine frames around array or
// braced temporaries.
asio::awaitable<std::expected<std::vector<PgResult>, RpcError>> pg_simple(PGconn* c, const char* sql) {
  co_return co_await pg_results(c, PQsendQuery(c, sql) == 1);
}

// One text parameter whose type the server infers. libpq copies the value into its send buffer, so
// the pointer need only be valid for the call.
asio::awaitable<std::expected<std::vector<PgResult>, RpcError>> pg_param(PGconn* c, const char* sql,
                                                                         const char* value) {
  co_return co_await pg_results(c, PQsendQueryParams(c, sql, 1, nullptr, &value, nullptr, nullptr, 0) == 1);
}

constexpr const char* kBegin = "BEGIN";
constexpr const char* kCommit = "COMMIT";
// Kind r is an ordinary table; views, foreign tables and partitioned parents have other kinds.
// to_regclass gives null for an unknown name and raises no error, so a missing table yields false.
constexpr const char* kPostgresTable =
    "SELECT EXISTS (SELECT FROM pg_catalog.pg_class WHERE oid = pg_catalog.to_regclass($1) AND relkind = 'r')";

// COMMIT: a server's refusal is mapped, a lost reply leaves the outcome unknown.
asio::awaitable<Count> pg_commit(PGconn* c, const Errors& errors, std::uint64_t count) {
  auto committed = co_await pg_simple(c, kCommit);
  if (!committed) {
    // The server may have committed before the connection broke, so neither success nor failure
    // can be claimed here.
    if (committed.error().code == "database_network") co_return errors.unknown();
    co_return errors.postgres(committed.error());
  }
  co_return count;
}

// A connection of the write's own, open within 12 seconds.
asio::awaitable<std::expected<std::unique_ptr<PgConnection>, RpcError>> pg_open(const DatabaseRoute& route) {
  auto opening = kernel::with_timeout(kConnectLimit, postgres_connect(route));
  auto opened = co_await std::move(opening);
  // Two layers of failure: an empty `opened` means the limit passed, while an error inside it
  // comes from postgres_connect and is handed on unchanged.
  if (!opened) co_return fail("database_connect_timeout", "The database connection timed out.");
  co_return std::move(*opened);
}

// BEGIN and the ROW EXCLUSIVE lock that every write takes first.
asio::awaitable<std::expected<void, RpcError>> pg_begin(PGconn* c, const std::string& target) {
  // ROW EXCLUSIVE is the mode that INSERT, UPDATE and DELETE take themselves. Other writers can go
  // on, but the table can't be dropped or altered between the checks and the COMMIT. ONLY leaves
  // child tables unlocked. On failure the transaction stays open and ends with the connection.
  if (auto begun = co_await pg_simple(c, kBegin); !begun) co_return std::unexpected(std::move(begun.error()));
  const std::string lock = "LOCK TABLE ONLY " + target + " IN ROW EXCLUSIVE MODE";
  if (auto locked = co_await pg_simple(c, lock.c_str()); !locked) co_return std::unexpected(std::move(locked.error()));
  co_return std::expected<void, RpcError>{};
}

// Steps up to the COPY: a connection of the import's own, its transaction,
// the lock and the check that the target is an ordinary table.
asio::awaitable<std::expected<std::unique_ptr<PgConnection>, RpcError>> pg_import_target(const DatabaseRoute& route,
                                                                                         std::string target) {
  auto opening = pg_open(route);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto connection = std::move(*opened);
  PGconn* c = connection->conn;
  if (auto begun = co_await pg_begin(c, target); !begun) co_return kImport.postgres(begun.error());
  // Asked after the lock, so the answer still holds when the rows are written.
  auto checked = co_await pg_param(c, kPostgresTable, target.c_str());
  if (!checked) co_return kImport.postgres(checked.error());
  // The row count is tested before the value is read. A boolean arrives in text form as t or f.
  if (checked->empty() || PQntuples(checked->front().get()) != 1 ||
      std::string_view(PQgetvalue(checked->front().get(), 0, 0)) != "t")
    co_return kImport.unsupported();
  co_return connection;
}

asio::awaitable<Count> postgres_import(const DatabaseRoute& route, std::string target, std::string columns,
                                       std::vector<std::vector<Cell>> rows, kernel::CancellationToken token) {
  // Taken before the rows are moved away; it is compared with the server's count at the end.
  const std::uint64_t wanted = rows.size();
  // The copy data is built, and the rows let go, on the pool while the
  // connection opens, so neither waits for the other.
  auto quoting = blocking::run([rows = std::move(rows)] { return row_import::quoted_csv(rows); });
  auto opening = pg_import_target(route, target);
  // Waits for both. When both go wrong, the connection's error is the one reported.
  auto [opened, quoted] = co_await (std::move(opening) && std::move(quoting));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  if (!quoted) co_return disconnected();
  auto connection = std::move(*opened);
  PGconn* c = connection->conn;
  // In CSV format an unquoted empty field is NULL, which matches what quoted_csv() writes. The
  // encoding is named so that the session's client encoding doesn't matter.
  const std::string copy = "COPY " + target + " (" + columns + ") FROM STDIN WITH (FORMAT CSV, ENCODING 'UTF8')";
  auto copying = co_await pg_simple(c, copy.c_str());
  if (!copying) co_return kImport.postgres(copying.error());
  // Sending copy data is valid only in this state.
  if (copying->empty() || PQresultStatus(copying->back().get()) != PGRES_COPY_IN) co_return kImport.failed();
  const std::string data = std::move(*quoted);
  for (;;) {
    // The size fits an int: after validation the text is at most 1,048,576 bytes, doubled if it
    // were all quotes, plus 3 bytes for each of up to 5000 * 256 cells, or 5,937,152 bytes in all.
    const int put = PQputCopyData(c, data.data(), static_cast<int>(data.size()));
    if (put < 0) co_return kImport.failed();
    if (put == 1) break;
    // 0 means the send buffer is full and nothing was taken, so the same data is offered again
    // once the socket is writable.
    co_await wait_fd(PQsocket(c), true);
  }
  for (;;) {
    // A null message ends the copy normally; a text here would make the server fail it. The return
    // values mean the same as for the data.
    const int ended = PQputCopyEnd(c, nullptr);
    if (ended < 0) co_return kImport.failed();
    if (ended == 1) break;
    co_await wait_fd(PQsocket(c), true);
  }
  // Nothing is sent here: `true` just starts the reading of the COPY's own results.
  auto copied = co_await pg_results(c, true);
  if (!copied) co_return kImport.postgres(copied.error());
  std::uint64_t count = 0;
  // The count comes from the command tag, so COPY 5000 gives 5000. It is lower than `wanted` when
  // a trigger drops rows, and then the import fails as a whole.
  for (const auto& result : *copied)
    if (PQresultStatus(result.get()) == PGRES_COMMAND_OK) count = std::strtoull(PQcmdTuples(result.get()), nullptr, 10);
  if (count != wanted) co_return kImport.failed();
  // The last look at the token. Once COMMIT is sent, a cancellation can no longer be answered with
  // a plain disconnect.
  if (token.is_cancelled()) co_return disconnected();
  co_return co_await pg_commit(c, kImport, count);
}

// One line feed and 13 spaces between the clauses, as the statement has
// always been written.
constexpr const char* kPostgresTypes =
    "SELECT a.attname::text, pg_catalog.format_type(a.atttypid,a.atttypmod) FROM pg_catalog.pg_class c\n"
    "             JOIN pg_catalog.pg_attribute a ON a.attrelid=c.oid\n"
    "             WHERE c.oid=pg_catalog.to_regclass($1) AND c.relkind='r' AND a.attnum>0 AND NOT a.attisdropped";

// Takes the object and the changes by reference, so the caller must keep them alive until this has
// finished; mutate_rows() does so by awaiting it.
asio::awaitable<Count> postgres_mutate(const DatabaseRoute& route, const DatabaseObject& object,
                                       const std::vector<DatabaseRecordChange>& changes,
                                       kernel::CancellationToken token) {
  const std::string target = row_mutations::table_name(DatabaseEngine::postgresql, object.schema, object.name);
  auto opening = pg_open(route);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto connection = std::move(*opened);
  PGconn* c = connection->conn;
  if (auto begun = co_await pg_begin(c, target); !begun) co_return kEdit.postgres(begun.error());
  auto typed = co_await pg_param(c, kPostgresTypes, target.c_str());
  if (!typed) co_return kEdit.postgres(typed.error());
  // Column name to full type, modifiers included, such as numeric(10,2); statement() pastes the
  // type into its casts.
  std::map<std::string, std::string> types;
  for (const auto& result : *typed)
    for (int row = 0; row < PQntuples(result.get()); ++row)
      types[PQgetvalue(result.get(), row, 0)] = PQgetvalue(result.get(), row, 1);
  // The query lists columns of ordinary tables only, so an empty answer also covers views and
  // missing tables.
  if (types.empty()) co_return kEdit.unsupported();
  for (const auto& change : changes) {
    if (token.is_cancelled()) co_return disconnected();
    auto built = row_mutations::statement(DatabaseEngine::postgresql, target, types, change);
    if (!built) co_return std::unexpected(std::move(built.error()));
    // Prepared without declared types, then run once.
    auto prepared = co_await pg_results(c, PQsendPrepare(c, "", built->query_text.c_str(), 0, nullptr) == 1);
    if (!prepared) co_return kEdit.postgres(prepared.error());
    // These point into `built`, which outlives the execution. A null pointer is SQL NULL. The
    // others are read up to their terminating zero, which relies on validate() having refused NUL
    // bytes.
    std::vector<const char*> values;
    for (const auto& cell : built->parameters) values.push_back(cell ? cell->c_str() : nullptr);
    auto ran = co_await pg_results(
        c, PQsendQueryPrepared(c, "", static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0) == 1);
    if (!ran) co_return kEdit.postgres(ran.error());
    // PQcmdTuples gives text, so the comparison is with "1". "0" means that the key or the old
    // values no longer match.
    if (ran->empty() || std::string_view(PQcmdTuples(ran->back().get())) != "1")
      co_return fail("database_edit_conflict",
                     "A record changed or no longer matches. The transaction was rolled back.");
  }
  // Checked once more after the last change, as the loop looks at the token just before each one.
  if (token.is_cancelled()) co_return disconnected();
  co_return co_await pg_commit(c, kEdit, changes.size());
}

// ---- MySQL ----

struct MysqlWrite {
  // Owned here, so the connection closes when the write ends, on the blocking thread that ran it;
  // an uncommitted transaction ends with it.
  std::unique_ptr<MysqlConnection> connection;
  const kernel::CancellationToken& token;
  const Errors& errors;

  MYSQL* m() const { return connection->mysql; }
  // Reads the connection's last error, so it must come before another call on the same connection.
  std::unexpected<RpcError> failure() const { return errors.mysql(mysql_errno(m())); }

  std::expected<void, RpcError> text(const std::string& sql) const {
    if (mysql_real_query(m(), sql.data(), sql.size()) != 0) return failure();
    // Rows must be fetched even if nobody wants them, or the next command would be out of sync. A
    // null result means either no rows to return or a failure, and the error number after it tells
    // which.
    if (MYSQL_RES* result = mysql_store_result(m())) mysql_free_result(result);
    if (mysql_errno(m())) return failure();
    return {};
  }

  // A prepared statement run once; its affected rows and warnings, or, for
  // a query, whether it returned a row.
  struct Ran {
    std::uint64_t affected = 0;
    unsigned warnings = 0;
    bool row = false;
  };
  // The cells are bound by pointer and not copied, so they must stay unchanged until the execution
  // is over. Close frees the statement on all return paths, after the error number has been read
  // from it.
  std::expected<Ran, RpcError> prepared(const std::string& sql, const std::vector<Cell>& cells) const {
    MYSQL_STMT* s = mysql_stmt_init(m());
    if (!s) return failure();
    struct Close {
      MYSQL_STMT* s;
      ~Close() { mysql_stmt_close(s); }
    } close{s};
    if (mysql_stmt_prepare(s, sql.data(), sql.size()) != 0) return errors.mysql(mysql_stmt_errno(s));
    // The elements start out zeroed, so just the fields that matter are set below.
    std::vector<MYSQL_BIND> binds(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      auto& b = binds[i];
      if (!cells[i]) {
        b.buffer_type = MYSQL_TYPE_NULL;
        continue;
      }
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(cells[i]->data());
      b.buffer_length = cells[i]->size();
    }
    // The bind call is skipped for a statement without parameters, such as an insert of defaults.
    if (!binds.empty() && mysql_stmt_bind_param(s, binds.data()) != 0) return errors.mysql(mysql_stmt_errno(s));
    if (mysql_stmt_execute(s) != 0) return errors.mysql(mysql_stmt_errno(s));
    Ran ran;
    // Read straight after the execution, because a later command replaces the count.
    ran.warnings = mysql_warning_count(m());
    // A statement with result columns is a query. Its rows must be stored on the client before
    // mysql_stmt_num_rows() is right.
    if (mysql_stmt_field_count(s) > 0) {
      if (mysql_stmt_store_result(s) != 0) return errors.mysql(mysql_stmt_errno(s));
      ran.row = mysql_stmt_num_rows(s) > 0;
    } else {
      ran.affected = mysql_stmt_affected_rows(s);
    }
    return ran;
  }

  // Strict mode, the transaction, and the InnoDB check of the target.
  std::expected<void, RpcError> begin(const std::string& probe, const std::string& schema,
                                      const std::string& table) const {
    // Strict mode makes a value that doesn't fit an error, where the server might otherwise store
    // an adjusted one with a warning. It is added to the session's modes, not put in their place.
    if (auto set = text("SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'STRICT_ALL_TABLES')");
        !set)
      return set;
    if (auto begun = text("START TRANSACTION"); !begun) return begun;
    // The probe returns no rows, but the server still checks the names and the right to read them,
    // and it holds the table's definition in place until the transaction ends.
    if (auto probed = text(probe); !probed) return probed;
    auto engine = prepared(
        "SELECT ENGINE FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND ENGINE = "
        "'InnoDB'",
        {schema, table});
    if (!engine) return std::unexpected(std::move(engine.error()));
    // Only a transactional engine can undo a half-done batch; rows in a MyISAM table would stay. A
    // view has no engine and is refused here too.
    if (!engine->row) return errors.unsupported();
    return {};
  }

  Count commit(std::uint64_t count) const {
    // The last point at which cancelling leaves nothing behind: the connection closes with the
    // transaction uncommitted.
    if (token.is_cancelled()) return disconnected();
    if (mysql_real_query(m(), "COMMIT", 6) != 0) {
      const unsigned number = mysql_errno(m());
      // Client errors (2000 and up) mean the reply never came.
      if (number >= 2000) return errors.unknown();
      return errors.mysql(number);
    }
    return count;
  }
};

Count mysql_import(MysqlWrite& w, const std::string& target, const std::string& columns,
                   const DatabaseRowsImport& import) {
  // The probe names the import's columns, so an unknown one fails before the first insert.
  if (auto begun = w.begin("SELECT " + columns + " FROM " + target + " WHERE 1=0", import.schema, import.table); !begun)
    return std::unexpected(std::move(begun.error()));
  const std::size_t n = import.columns.size();
  // Keeps a statement to at most 32 rows and 4096 placeholders: 10 columns give 32 rows, and 200
  // columns give 4096 / 200 = 20 rows with 4000 placeholders. The case above 4096 avoids a batch
  // of 0, with which the loop would not advance. `n` is not 0, as validate() refuses an empty
  // header.
  const std::size_t batch = n > 4096 ? 1 : std::min<std::size_t>(32, 4096 / n);
  std::string group = "(";
  for (std::size_t i = 0; i < n; ++i) group += i ? ", ?" : "?";
  group += ")";
  for (std::size_t first = 0; first < import.rows.size(); first += batch) {
    if (w.token.is_cancelled()) return disconnected();
    // The last batch may be shorter: 70 rows in batches of 32 go as 32, 32 and 6.
    const std::size_t rows = std::min(batch, import.rows.size() - first);
    std::string sql = "INSERT INTO " + target + " (" + columns + ") VALUES ";
    std::vector<Cell> cells;
    for (std::size_t r = 0; r < rows; ++r) {
      sql += r ? ", " + group : group;
      // Row after row, the same order as the groups of marks in the text.
      cells.insert(cells.end(), import.rows[first + r].begin(), import.rows[first + r].end());
    }
    auto ran = w.prepared(sql, cells);
    if (!ran) return std::unexpected(std::move(ran.error()));
    // A warning fails the whole import even if all rows went in, because it can mean that a value
    // was changed on the way.
    if (ran->affected != rows || ran->warnings) return w.errors.failed();
  }
  return w.commit(import.rows.size());
}

// The counterpart of postgres_mutate() for the blocking thread. It passes no types, since MySQL's
// marks are plain question marks.
Count mysql_mutate(MysqlWrite& w, const DatabaseObject& object, const std::vector<DatabaseRecordChange>& changes) {
  const std::string target = row_mutations::table_name(DatabaseEngine::mysql, object.schema, object.name);
  if (auto begun = w.begin("SELECT 1 FROM " + target + " WHERE 1=0", object.schema, object.name); !begun)
    return std::unexpected(std::move(begun.error()));
  for (const auto& change : changes) {
    if (w.token.is_cancelled()) return disconnected();
    auto built = row_mutations::statement(DatabaseEngine::mysql, target, {}, change);
    if (!built) return std::unexpected(std::move(built.error()));
    auto ran = w.prepared(built->query_text, built->parameters);
    if (!ran) return std::unexpected(std::move(ran.error()));
    // Tested before the count, so a statement with warnings is a failed edit and not a conflict.
    if (ran->warnings) return w.errors.failed();
    if (ran->affected != 1)
      return fail("database_edit_conflict", "A record changed or no longer matches. The transaction was rolled back.");
  }
  return w.commit(changes.size());
}

// Opens the connection, then runs `work` on a blocking thread of its own; at
// the limit the socket is shut so the thread ends and nothing commits.
template <class Work>
asio::awaitable<Count> mysql_write(const DatabaseRoute& route, const kernel::CancellationToken& token,
                                   const Errors& errors, std::chrono::steady_clock::time_point deadline, Work work) {
  auto opening = kernel::with_timeout(kConnectLimit, mysql_connect(route));
  auto opened = co_await std::move(opening);
  if (!opened) co_return fail("database_connect_timeout", "The database connection timed out.");
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  auto connection = std::move(**opened);
  // Taken before the connection moves into the job, because the watcher needs the socket while the
  // other thread uses the connection.
  const int fd = mysql_get_socket(connection->mysql);
  // Signals from run() to watch() that the job is over, which also wakes the watcher from its
  // sleep.
  const kernel::CancellationToken finished;
  auto shared_token = token;
  // The job owns the connection, a copy of the token and the work, so it borrows nothing from this
  // coroutine's frame. `errors` is a reference, and callers pass one of the two constants.
  auto job = kernel::spawn_blocking(
      [connection = std::move(connection), shared_token, &errors, work = std::move(work)]() mutable {
        MysqlWrite w{std::move(connection), shared_token, errors};
        return work(w);
      });
  auto watch = [&]() -> asio::awaitable<void> {
    (void)co_await (finished.cancelled() || kernel::sleep(deadline - std::chrono::steady_clock::now()));
    // Shutting down leaves the descriptor open for the client library, whose blocked read or write
    // then fails and lets the thread return. After the job is done the descriptor is already
    // closed and must not be touched, hence the test.
    if (!finished.is_cancelled()) ::shutdown(fd, SHUT_RDWR);
  };
  std::optional<Count> outcome;
  auto run = [&]() -> asio::awaitable<void> {
    // An empty result means the thread gave no outcome, so it can't be said whether the write
    // committed.
    auto done = co_await std::move(job);
    finished.cancel();
    outcome = done ? std::move(*done) : Count(errors.unknown());
  };
  // Both have to end before this goes on, so the locals they refer to stay valid. Normally the job
  // finishes and wakes the watcher; at the limit the watcher shuts the socket and the job then
  // fails.
  co_await (run() && watch());
  // Past the deadline the job's own error may just be the effect of the shutdown, perhaps in the
  // middle of COMMIT, so it is replaced by the unknown outcome.
  if (std::chrono::steady_clock::now() >= deadline) co_return errors.unknown();
  co_return std::move(*outcome);
}

// Enough for PostgreSQL, whose steps are coroutines that can be abandoned at a wait. A blocking
// MySQL call can't be, which is why mysql_write() has its own watcher. The limit may pass during
// COMMIT, so a timeout is reported as unknown.
template <class Engine>
asio::awaitable<Count> within_limit(const Errors& errors, Engine engine) {
  auto limited = kernel::with_timeout(kWriteLimit, std::move(engine));
  auto outcome = co_await std::move(limited);
  if (!outcome) co_return errors.unknown();
  co_return std::move(*outcome);
}

}  // namespace

// Checks the import, builds the quoted target and column list, then picks the writer for the
// engine. `route` is a reference and must outlive the call; the other arguments belong to this
// coroutine.
asio::awaitable<Count> import_rows(const DatabaseRoute& route, DatabaseObject object, DatabaseRowsImport import,
                                   kernel::CancellationToken token) {
  if (auto valid = row_import::validate(object, import); !valid) co_return std::unexpected(std::move(valid.error()));
  if (token.is_cancelled()) co_return disconnected();
  const auto engine = route.profile.engine;
  const std::string target = row_mutations::table_name(engine, object.schema, object.name);
  // Follows the order of the import's header, which is also the order of the cells in each row.
  std::string columns;
  for (const auto& name : import.columns)
    columns += (columns.empty() ? "" : ", ") + desktop_database::identifier(engine, name);
  if (engine == DatabaseEngine::sqlite) {
    // Everything is captured by value, as the pool's thread works on it apart from this frame. An
    // SQLite route must have its file set, since it is dereferenced unchecked.
    auto write = [file = *route.sqlite_file, target, columns, import = std::move(import), token] {
      // Wrapped, so the pool hands the outcome back as it is.
      return std::optional<Count>(row_import::sqlite_import(file, target, columns, import, token));
    };
    auto job = blocking::run(std::move(write));
    auto done = co_await std::move(job);
    // The outer test is for a pool that returned nothing; an error of the write itself is inside
    // and is passed on below.
    if (!done || !*done) co_return fail("database_file", "The SQLite worker stopped.");
    co_return std::move(**done);
  }
  if (engine == DatabaseEngine::postgresql) {
    // Just the rows are moved out: the PostgreSQL import needs nothing else from `import`.
    auto writing = within_limit(kImport, postgres_import(route, target, columns, std::move(import.rows), token));
    co_return co_await std::move(writing);
  }
  // Fixed before connecting, so time spent on the connection shortens what is left for the write.
  const auto deadline = std::chrono::steady_clock::now() + kWriteLimit;
  // Named first: GCC 12 mishandles lambda temporaries in coroutine calls.
  auto work = [target, columns, import = std::move(import)](MysqlWrite& w) {
    return mysql_import(w, target, columns, import);
  };
  auto writing = mysql_write(route, token, kImport, deadline, std::move(work));
  co_return co_await std::move(writing);
}

// The same division by engine as import_rows(), but the SQL is built per change by
// row_mutations::statement(), so no column list is prepared here.
asio::awaitable<Count> mutate_rows(const DatabaseRoute& route, DatabaseObject object,
                                   std::vector<DatabaseRecordChange> changes, kernel::CancellationToken token) {
  if (auto valid = row_mutations::validate(object, changes); !valid)
    co_return std::unexpected(std::move(valid.error()));
  if (token.is_cancelled()) co_return disconnected();
  const auto engine = route.profile.engine;
  if (engine == DatabaseEngine::sqlite) {
    auto job =
        blocking::run([file = *route.sqlite_file, object = std::move(object), changes = std::move(changes), token] {
          return std::optional<Count>(row_mutations::sqlite_mutate(file, object, changes, token));
        });
    auto done = co_await std::move(job);
    if (!done || !*done) co_return fail("database_import_file", "Could not open the SQLite file for writing.");
    co_return std::move(**done);
  }
  if (engine == DatabaseEngine::postgresql) {
    // `object` and `changes` are lent by reference; they live in this frame, which stays until the
    // await is over.
    auto writing = within_limit(kEdit, postgres_mutate(route, object, changes, token));
    co_return co_await std::move(writing);
  }
  const auto deadline = std::chrono::steady_clock::now() + kWriteLimit;
  // Moved into the work, because the blocking thread needs them for as long as it runs.
  auto work = [object = std::move(object), changes = std::move(changes)](MysqlWrite& w) {
    return mysql_mutate(w, object, changes);
  };
  auto writing = mysql_write(route, token, kEdit, deadline, std::move(work));
  co_return co_await std::move(writing);
}

}  // namespace tarno::core::database
