// Read runs: one statement streamed into a Query. PostgreSQL and MySQL
// borrow a connection from one of the route's two slots, run under a
// deadline that races the query's cancellation, and afterwards either clean
// the connection and keep it or cancel the statement on the server and
// drop the connection. SQLite files are read on the blocking pool.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include <chrono>
#include <variant>

#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/this_coro.hpp>

#include "connect.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/database/engines.hpp"
#include "tarno/core/database/query.hpp"
#include "tarno/core/database/values.hpp"
#include "tarno/kernel/mutex.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::database {
namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using protocol::RpcError;

// One route's place for a single idle connection. server_read holds the mutex for its whole run
// and moves `kept` out while the connection is in use, so a run that leaves early leaves the slot
// empty and the next one opens a new connection.
struct Slot {
  kernel::Mutex mutex;
  std::unique_ptr<Connection> kept;
};

// Two slots let a metadata read go on while a long user query holds the other connection; within
// one slot, runs take turns.
struct ReadSlots {
  Slot query;
  Slot metadata;
};

std::shared_ptr<ReadSlots> make_read_slots() { return std::make_shared<ReadSlots>(); }

namespace {
// Counts Unicode scalars, not bytes, so the cut cannot fall inside a character: with a count of
// 1024, a text of two-byte characters keeps up to 2048 bytes. A shorter text is returned whole.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) (void)text::utf8::next_scalar(text, i);
  return std::string(text.substr(0, i));
}

}  // namespace

RpcError pg_network() { return RpcError("database_network", "The PostgreSQL connection was interrupted."); }

// Turns a failed result into an error with the server's SQLSTATE. Errors that libpq raises by
// itself carry no SQLSTATE, which is why a missing one is reported as a broken connection.
RpcError pg_statement_error(const PGresult* result) {
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (!state) return pg_network();
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* position = PQresultErrorField(result, PG_DIAG_STATEMENT_POSITION);
  nlohmann::json data = {{"sqlstate", state}, {"position", nullptr}};
  // libpq gives the position as decimal text, counted in characters from 1: "15" becomes the
  // number 15. It stays null in the data when the server named no position.
  if (position) data["position"] = std::strtoull(position, nullptr, 10);
  return RpcError("database_query", first_characters(primary ? primary : "", 1024)).with_data(std::move(data));
}

// The next result of the command in flight, none at its end.
asio::awaitable<std::expected<PgResult, RpcError>> pg_next(PGconn* c) {
  for (;;) {
    // The command must be fully sent before its result is awaited. Input is consumed between
    // flushes too, since a server blocked on sending to us would otherwise stop reading and
    // neither side could go on.
    const int flushed = PQflush(c);
    if (flushed < 0) co_return std::unexpected(pg_network());
    if (flushed == 1) {
      co_await wait_fd(PQsocket(c), true);
      if (PQconsumeInput(c) != 1) co_return std::unexpected(pg_network());
      continue;
    }
    // PQgetResult blocks the thread while libpq is busy, so it is called here only once a whole
    // result, or the end of the command, has arrived. The end shows as a PgResult holding null.
    if (!PQisBusy(c)) co_return PgResult(PQgetResult(c));
    co_await wait_fd(PQsocket(c), false);
    if (PQconsumeInput(c) != 1) co_return std::unexpected(pg_network());
  }
}

namespace {

// Bounds the cancel attempt on both engines, including the time to open the second connection it
// may need.
constexpr auto kCancelLimit = std::chrono::seconds(2);

using QueryPtr = std::shared_ptr<Query>;
// How the statement steps ended: true when the Query asked to stop.
using Steps = std::expected<bool, RpcError>;

std::unexpected<RpcError> fail(std::string_view code, std::string message) {
  return std::unexpected(RpcError(code, std::move(message)));
}

// Rows bound for a file are written on the blocking pool in batches.
asio::awaitable<void> drain_if_wanted(const QueryPtr& query) {
  // The caller waits for the drain, so no further rows are read from the server meanwhile and the
  // buffered ones cannot pile up. The job holds its own share of the Query, which stays alive even
  // if the waiting run is dropped.
  if (!query->wants_drain()) co_return;
  auto job = blocking::run([query] { query->drain(); });
  (void)co_await std::move(job);
}

// ---- PostgreSQL ----

// Sends a command and reads all its results; the first error ends it.
asio::awaitable<std::expected<void, RpcError>> pg_command(PGconn* c, bool sent) {
  // `sent` is worked out by the caller in the argument list, before this coroutine starts; false
  // means libpq did not accept the command, so there are no results to wait for.
  if (!sent) co_return std::unexpected(pg_network());
  std::optional<RpcError> error;
  for (;;) {
    auto next = co_await pg_next(c);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!*next) break;
    const auto status = PQresultStatus(next->get());
    // After an error the loop still reads on to the null result, because libpq accepts no new
    // command before that. Later errors do not replace the first.
    if (!error && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = pg_statement_error(next->get());
  }
  if (error) co_return std::unexpected(std::move(*error));
  co_return std::expected<void, RpcError>{};
}

// Runs the statement and feeds its rows to the Query. A true result means rows may still be on
// their way, so the connection cannot take another command and server_read cancels and drops it;
// false means every result was read. After a user query the read-only transaction is still open,
// and pg_clean ends it.
asio::awaitable<Steps> pg_steps(PGconn* c, std::string sql, QueryPtr query, bool user_query) {
  if (user_query) {
    if (auto begun = co_await pg_command(c, PQsendQuery(c, "BEGIN READ ONLY") == 1); !begun)
      co_return std::unexpected(std::move(begun.error()));
    // The server refuses here, before anything runs, a text that is not
    // one statement.
    if (auto prepared = co_await pg_command(c, PQsendPrepare(c, "", sql.c_str(), 0, nullptr) == 1); !prepared)
      co_return std::unexpected(std::move(prepared.error()));
  }
  // The prepared statement served as a check and is not executed; the text is sent again as a
  // simple query.
  if (PQsendQuery(c, sql.c_str()) != 1) co_return std::unexpected(pg_network());
  // Has to come right after the send and before the first result is fetched. Without it libpq
  // would collect the entire result in memory before handing over a row.
  PQsetSingleRowMode(c);
  std::optional<RpcError> error;
  // Whether the current statement's columns were announced. Three rows arrive as three
  // single-tuple results and a closing PGRES_TUPLES_OK without rows: the first announces the
  // columns, the last resets the flag. An empty result has just the closing one, which then
  // announces them itself.
  bool described = false;
  Cells cells;
  for (;;) {
    auto next = co_await pg_next(c);
    if (!next) co_return std::unexpected(std::move(next.error()));
    PGresult* result = next->get();
    if (!result) break;
    const auto status = PQresultStatus(result);
    if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
      const int fields = PQnfields(result);
      if (!described && !error) {
        std::vector<std::string> names;
        for (int i = 0; i < fields; ++i) names.emplace_back(PQfname(result, i));
        if (auto taken = query->columns(std::move(names)); !taken) co_return std::unexpected(std::move(taken.error()));
        described = true;
      }
      if (status == PGRES_TUPLES_OK) {
        described = false;  // another statement's rows would come with their own description
        continue;
      }
      // The vector was moved from in the previous round, so its content is unspecified until it is
      // cleared.
      cells.clear();
      for (int i = 0; i < fields; ++i) {
        // NULL becomes an empty optional, which keeps it apart from an empty string.
        if (PQgetisnull(result, 0, i))
          cells.emplace_back();
        else
          cells.emplace_back(std::in_place, PQgetvalue(result, 0, i),
                             static_cast<std::size_t>(PQgetlength(result, 0, i)));
      }
      if (!query->row(std::move(cells))) co_return true;
      // Draining waits until libpq has no complete result at hand, so rows that already arrived
      // are passed on first.
      if (!PQisBusy(c)) continue;  // more rows already here
      co_await drain_if_wanted(query);
    } else if (status != PGRES_COMMAND_OK && !error) {
      // Remembered instead of returned, so that the loop reads the command to its end.
      error = pg_statement_error(result);
    }
  }
  if (error) co_return std::unexpected(std::move(*error));
  co_return false;
}

// Asks the server to cancel the statement of `c`, within 2 seconds; the
// outcome is not looked at. Through SSH a second session signals the
// backend, since the cancel packet cannot travel the single-use relay.
asio::awaitable<void> pg_cancel(const DatabaseRoute& route, PGconn* c) {
  if (!route.ssh) {
    // PGcancel holds its own copy of what the cancel request needs. The job therefore does not
    // touch `c`, which the caller may close once the time limit has passed while PQcancel is still
    // blocking.
    PGcancel* cancel = PQgetCancel(c);
    if (!cancel) co_return;
    auto job = blocking::run([cancel] {
      char message[256];
      (void)PQcancel(cancel, message, sizeof message);
      // Freed inside the job, because the job may outlast the wait for it.
      PQfreeCancel(cancel);
    });
    (void)co_await kernel::with_timeout(kCancelLimit, std::move(job));
    co_return;
  }
  const int pid = PQbackendPID(c);
  // Kept in a named variable because the coroutine reads its captures from the lambda object,
  // which must live until the wait is over.
  auto signal = [&route, pid]() -> asio::awaitable<void> {
    auto opened = co_await postgres_connect(route);
    if (!opened) co_return;
    const std::string sql = "SELECT pg_cancel_backend(" + std::to_string(pid) + ")";
    (void)co_await pg_command((*opened)->conn, PQsendQuery((*opened)->conn, sql.c_str()) == 1);
  };
  (void)co_await kernel::with_timeout(kCancelLimit, signal());
}

// Whether a kept connection can take the next statement. The server sends
// nothing to an idle session of ours except when it ends it (a termination
// notice, then the close), so anything waiting to be read retires it.
bool pg_idle(PGconn* c) {
  // PQstatus reports what libpq last noticed and does not look at the socket, so a connection the
  // server has closed since can still read as fine. The poll below finds that out.
  if (PQstatus(c) != CONNECTION_OK) return false;
  pollfd fd{PQsocket(c), POLLIN, 0};
  // With a zero timeout poll returns at once. Readable data, a hangup and a failed poll all give
  // something other than 0 and so retire the connection.
  return ::poll(&fd, 1, 0) == 0;
}

// ROLLBACK and DISCARD ALL, so the next user statement finds a clean session.
asio::awaitable<bool> pg_clean(PGconn* c) {
  // Apart: DISCARD ALL refuses to run inside the implicit transaction of a
  // multi-statement text.
  auto rolled = co_await pg_command(c, PQsendQuery(c, "ROLLBACK") == 1);
  // DISCARD ALL is also refused inside an open transaction block, so it is pointless to go on
  // unless the ROLLBACK went through.
  if (!rolled) co_return false;
  auto discarded = co_await pg_command(c, PQsendQuery(c, "DISCARD ALL") == 1);
  co_return discarded.has_value();
}

// ---- MySQL ----

RpcError mysql_failure(MysqlConnection& connection) {
  // Sorts an error by its number. Codes 2000 to 2999 belong to the client library, the others to
  // the server: 1064 becomes a query error with its SQLSTATE, while 2013 marks the connection as
  // disconnected so that obtain would not reuse it. 2026 lies in the client range and must be
  // tested first.
  MYSQL* m = connection.mysql;
  const unsigned number = mysql_errno(m);
  if (number == 2026) return RpcError("database_tls", "Database TLS negotiation or identity verification failed.");
  if (number > 0 && (number < 2000 || number >= 3000)) {
    nlohmann::json data = {{"sqlstate", mysql_sqlstate(m)}, {"server_code", number}};
    return RpcError("database_query", first_characters(mysql_error(m), 1024)).with_data(std::move(data));
  }
  connection.disconnected = true;
  return RpcError("database_network", "The MySQL or MariaDB connection was interrupted.");
}

// Connector/C waits on its socket by itself inside TLS reads, whatever
// its non-blocking mode, so a MySQL statement runs on a blocking thread of
// its own. The run's cancellation and deadline reach it from the async side
// by KILL QUERY, or by shutting the socket when the kill does not work.
using Clock = std::chrono::steady_clock;

// Runs a statement whose rows do not matter and returns nothing on success. Each start/cont pair
// is driven until it completes or the deadline passes, in which case mysql_drive gives false.
std::optional<RpcError> mysql_command(MysqlConnection& connection, std::string_view sql, Clock::time_point deadline) {
  MYSQL* m = connection.mysql;
  int error = 0;
  if (!mysql_drive(
          m, deadline, [&] { return mysql_real_query_start(&error, m, sql.data(), sql.size()); },
          [&](int ready) { return mysql_real_query_cont(&error, m, ready); }))
    return fail("database_query_timeout", "The query exceeded the time limit.").error();
  if (error) return mysql_failure(connection);
  MYSQL_RES* result = nullptr;
  if (!mysql_drive(
          m, deadline, [&] { return mysql_store_result_start(&result, m); },
          [&](int ready) { return mysql_store_result_cont(&result, m, ready); }))
    return fail("database_query_timeout", "The query exceeded the time limit.").error();
  // The result is fetched although nobody wants it, since the protocol allows no new command while
  // one is pending. It is null for statements that return no rows.
  if (result) mysql_free_result(result);
  return std::nullopt;
}

// What the blocking thread reports. `steps` tells how the statement ended; `clean` is separate
// because a successful read can still leave a connection that must not be kept.
struct MysqlRun {
  Steps steps;
  bool clean = false;  // reset and fit to be kept
};

// Runs entirely on a blocking thread, so it may wait on the socket and drain the Query directly.
// Each return through `failed` leaves `clean` false, which keeps the connection out of the slot.
MysqlRun mysql_steps(MysqlConnection& connection, const std::string& sql, const QueryPtr& query, bool user_query,
                     Clock::time_point deadline) {
  MYSQL* m = connection.mysql;
  const auto failed = [](RpcError error) { return MysqlRun{std::unexpected(std::move(error))}; };
  if (user_query) {
    // The same server-side limit as PostgreSQL sessions carry, set again
    // after every reset.
    if (!connection.limited) {
      // Both forms mean two minutes: MariaDB counts in seconds, MySQL in milliseconds.
      if (auto error = mysql_command(
              connection,
              connection.mariadb ? "SET SESSION max_statement_time=120" : "SET SESSION max_execution_time=120000",
              deadline))
        return failed(std::move(*error));
      connection.limited = true;
    }
    if (auto error = mysql_command(connection, "START TRANSACTION READ ONLY", deadline))
      return failed(std::move(*error));
  }
  int error = 0;
  if (!mysql_drive(
          m, deadline, [&] { return mysql_real_query_start(&error, m, sql.data(), sql.size()); },
          [&](int ready) { return mysql_real_query_cont(&error, m, ready); }))
    return failed(RpcError("database_query_timeout", "The query exceeded the time limit."));
  if (error) return failed(mysql_failure(connection));
  bool stopped = false;
  // mysql_use_result leaves the rows on the wire, to be fetched one at a time. A null result is
  // normal for a statement without columns, and a failure when the field count says that there
  // should be some.
  if (MYSQL_RES* result = mysql_use_result(m); !result) {
    if (mysql_field_count(m) != 0) return failed(mysql_failure(connection));
    if (auto taken = query->columns({}); !taken) return failed(std::move(taken.error()));
  } else {
    // Freed here after its last row; a run that stops earlier leaves it to
    // the connection, which shuts its socket first so the rest is never read.
    connection.result = result;
    const unsigned count = mysql_num_fields(result);
    const MYSQL_FIELD* fields = mysql_fetch_fields(result);
    std::vector<std::string> names;
    for (unsigned i = 0; i < count; ++i)
      names.push_back(text::utf8::lossy(std::string_view(fields[i].name, fields[i].name_length)));
    if (auto taken = query->columns(std::move(names)); !taken) return failed(std::move(taken.error()));
    const bool full = query->full();
    for (;;) {
      MYSQL_ROW row = nullptr;
      if (!mysql_drive(
              m, deadline, [&] { return mysql_fetch_row_start(&row, result); },
              [&](int ready) { return mysql_fetch_row_cont(&row, result, ready); }))
        return failed(RpcError("database_query_timeout", "The query exceeded the time limit."));
      // A null row stands for both the end and a failure; the error number tells them apart.
      if (!row) {
        if (mysql_errno(m)) return failed(mysql_failure(connection));
        break;
      }
      // The lengths belong to the row just fetched and must be read anew each time. They are
      // needed because a value may contain zero bytes.
      const unsigned long* lengths = mysql_fetch_lengths(result);
      Cells cells;
      cells.reserve(count);
      for (unsigned i = 0; i < count; ++i) {
        std::optional<std::string_view> value;
        if (row[i]) value.emplace(row[i], lengths[i]);
        // Character set 63 is MySQL's binary one, which separates byte columns from text columns
        // of the same type.
        cells.push_back(mysql_value(value, fields[i].type, fields[i].charsetnr == 63, full));
      }
      if (!query->row(std::move(cells))) {
        stopped = true;
        break;
      }
      if (query->wants_drain()) query->drain();
    }
    // All rows are read by now, so freeing does not have to wait for the server. The pointer is
    // cleared first so that the connection no longer refers to a freed result.
    if (!stopped) {
      connection.result = nullptr;
      mysql_free_result(result);
    }
  }
  MysqlRun run{stopped};
  // A metadata read opens no transaction, so its connection is clean as it is. After a user query
  // a reset drops the transaction and the session settings, the time limit among them, hence
  // `limited` goes back to false. A reset that fails or runs out of time does not spoil the
  // result; the connection is just not kept.
  if (!stopped && !query->token().is_cancelled()) {
    run.clean = !user_query;
    if (user_query) {
      int reset = 0;
      run.clean = mysql_drive(
                      m, deadline, [&] { return mysql_reset_connection_start(&reset, m); },
                      [&](int ready) { return mysql_reset_connection_cont(&reset, m, ready); }) &&
                  reset == 0;
      connection.limited = false;
    }
  }
  return run;
}

// KILL QUERY from a second connection within 2 seconds; whether it worked.
asio::awaitable<bool> mysql_kill(const DatabaseRoute& route, unsigned long thread) {
  // The inner deadline is needed beside with_timeout: giving up the wait does not end a blocking
  // thread, so mysql_command has to stop by itself. It returns an error or nothing, hence the
  // negation.
  auto kill = [&route, thread]() -> asio::awaitable<bool> {
    auto opened = co_await mysql_connect(route);
    if (!opened) co_return false;
    auto job = blocking::database([connection = std::shared_ptr<MysqlConnection>(std::move(*opened)), thread] {
      return !mysql_command(*connection, "KILL QUERY " + std::to_string(thread), Clock::now() + kCancelLimit);
    });
    auto done = co_await std::move(job);
    co_return done&&* done;
  };
  auto outcome = co_await kernel::with_timeout(kCancelLimit, kill());
  co_return outcome&&* outcome;
}

// `connection` is empty when the blocking job gave no result, and then `run.steps` holds an error.
// `confirmed` turns false when a kill was tried and did not work.
struct MysqlEnd {
  MysqlRun run;
  std::unique_ptr<Connection> connection;
  int stopped_by = 0;  // 0 the statement's end, 1 cancellation, 2 the deadline
  bool confirmed = true;
};

// Runs the statement on a thread while a second coroutine watches for cancellation and the
// deadline. Both use this frame's variables by reference, so it returns after both have ended:
// when the statement ends first, `finished` wakes the watcher; otherwise the watcher's kill or
// shutdown makes the thread return.
asio::awaitable<MysqlEnd> mysql_run(const DatabaseRoute& route, std::unique_ptr<Connection> connection, std::string sql,
                                    QueryPtr query, bool user_query, Clock::time_point deadline) {
  auto* my = static_cast<MysqlConnection*>(connection.get());
  // Read before the connection moves to the thread, since from then on the handle must not be used
  // from here.
  const unsigned long thread = mysql_thread_id(my->mysql);
  const int fd = mysql_get_socket(my->mysql);
  const kernel::CancellationToken finished;
  MysqlEnd end;
  auto work = [&]() -> asio::awaitable<void> {
    // The thread owns the connection until it is done with it; a run whose
    // caller went away drops it there.
    auto job = kernel::spawn_blocking(
        [connection = std::move(connection), sql = std::move(sql), query, user_query, deadline]() mutable {
          auto run = mysql_steps(static_cast<MysqlConnection&>(*connection), sql, query, user_query, deadline);
          return std::pair{std::move(run), std::move(connection)};
        });
    auto done = co_await std::move(job);
    // Comes before the check of the job's outcome, so that the watcher wakes up even when the job
    // failed.
    finished.cancel();
    if (!done) {
      end.run.steps = std::unexpected(RpcError("database_network", "The MySQL or MariaDB connection was interrupted."));
      co_return;
    }
    end.run = std::move(done->first);
    end.connection = std::move(done->second);
  };
  auto watch = [&]() -> asio::awaitable<void> {
    const auto& token = query->token();
    auto woke = co_await (finished.cancelled() || token.cancelled() || kernel::sleep(deadline - Clock::now()));
    if (woke.index() == 0) co_return;
    // The index follows the order of the operands above: 1 for the token, 2 for the sleep,
    // matching the values of `stopped_by`.
    end.stopped_by = static_cast<int>(woke.index());
    end.confirmed = co_await mysql_kill(route, thread);
    // Shutting the socket wakes a thread blocked in a read, but leaves the descriptor open for the
    // connection to close. It is skipped if the statement ended while the kill was under way.
    if (!end.confirmed && !finished.is_cancelled()) ::shutdown(fd, SHUT_RDWR);
  };
  co_await (work() && watch());
  co_return std::move(end);
}

// ---- SQLite ----

RpcError sqlite_failure(sqlite3* db) {
  return RpcError("database_query", first_characters(db ? sqlite3_errmsg(db) : "out of memory", 1024));
}

// Goes by the type of the stored value, not the column's declared type, since SQLite lets each row
// differ. `full` asks for unshortened, exact values: text that is not valid UTF-8 is then rendered
// as binary, where otherwise its bad bytes are replaced.
std::optional<std::string> sqlite_value(sqlite3_stmt* statement, int i, bool full) {
  switch (sqlite3_column_type(statement, i)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(statement, i));
    case SQLITE_FLOAT:
      return shortest_decimal(sqlite3_column_double(statement, i));
    case SQLITE_TEXT: {
      // The text must be fetched before its size: the fetch may convert the value, and
      // sqlite3_column_bytes then gives the length of the converted form.
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      const std::string_view text(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
      if (!full) return text::utf8::lossy(text);
      return text::utf8::valid(text) ? std::string(text) : binary(text, true);
    }
    default: {
      // SQLite returns a null pointer for a blob of length zero, so the empty literal stands in
      // for it.
      const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, i));
      return binary(std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, i))),
                    full);
    }
  }
}

// Context for the progress handler. It borrows the Query and lives on sqlite_read's stack, so it
// must outlast each step of the statement.
struct Watch {
  const Query* query;
  std::chrono::steady_clock::time_point deadline;
};

// Asks SQLite to stop once the query is cancelled or its time is up.
int sqlite_progress(void* context) {
  const auto* watch = static_cast<const Watch*>(context);
  // A nonzero return makes the running step fail as interrupted; sqlite_read then works out which
  // of the two causes it was.
  return watch->query->token().is_cancelled() || std::chrono::steady_clock::now() >= watch->deadline ? 1 : 0;
}

// Reads one statement synchronously, on the blocking pool. Cancellation is a plain success here,
// both before the start and midway, as is a Query that wants no more rows.
std::expected<void, RpcError> sqlite_read(const std::string& file, const std::string& sql, const QueryPtr& query,
                                          std::chrono::steady_clock::duration limit) {
  if (query->token().is_cancelled()) return {};
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail("database_file", "The SQLite file is missing or inaccessible.");
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // Takes ownership before the outcome is checked, because a failed open may still hand back a
  // handle that has to be closed. Being declared before the statement, it is destroyed after it.
  const std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close_v2);
  if (opened != SQLITE_OK) return fail("database_file", "Could not open the SQLite database file.");
  // The file's schema is not trusted: its views and triggers may use
  // innocuous functions only.
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_failure(db));
  // Waits up to two seconds for a lock held by another user of the file before reporting it as
  // busy.
  sqlite3_busy_timeout(db, 2000);
  Watch watch{query.get(), std::chrono::steady_clock::now() + limit};
  // Called about every 1000 virtual machine instructions, so a long sort or scan that yields no
  // row for a while can still be stopped.
  sqlite3_progress_handler(db, 1000, sqlite_progress, &watch);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite_failure(db));
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  // Preparing an empty text or a mere comment succeeds but gives no statement.
  if (!raw) return std::unexpected(RpcError("database_query", "The SQL text holds no statement."));
  if (!sqlite3_stmt_readonly(raw)) return fail("database_read_only", "The SQLite file is opened read-only.");
  const int count = sqlite3_column_count(raw);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(raw, i);
    names.emplace_back(name ? name : "");
  }
  if (auto taken = query->columns(std::move(names)); !taken) return std::unexpected(std::move(taken.error()));
  // No values are bound here, and SQLite would silently treat the missing ones as NULL. `SELECT *
  // FROM t WHERE id = ?` is therefore refused with "0 supplied, 1 needed".
  if (const int parameters = sqlite3_bind_parameter_count(raw); parameters > 0)
    return std::unexpected(RpcError(
        "database_query", "wrong number of SQL parameters: 0 supplied, " + std::to_string(parameters) + " needed"));
  const bool full = query->full();
  for (;;) {
    const int step = sqlite3_step(raw);
    if (step == SQLITE_DONE) return {};
    if (step != SQLITE_ROW) {
      // An interrupted step looks the same for cancellation and for the deadline, so the order
      // decides: cancellation ends quietly, a failure before the deadline keeps SQLite's message,
      // and the rest counts as a timeout.
      if (query->token().is_cancelled()) return {};
      if (std::chrono::steady_clock::now() < watch.deadline) return std::unexpected(sqlite_failure(db));
      return fail("database_query_timeout", "The query exceeded the time limit.");
    }
    Cells cells;
    cells.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) cells.push_back(sqlite_value(raw, i, full));
    if (!query->row(std::move(cells))) return {};
    if (query->wants_drain()) query->drain();
  }
}

// ---- The run ----

asio::awaitable<std::expected<std::unique_ptr<Connection>, RpcError>> obtain(const DatabaseRoute& route,
                                                                             std::unique_ptr<Connection> kept) {
  if (route.profile.engine == DatabaseEngine::postgresql) {
    // The cast gives null for an empty slot as well as for another kind of connection; both lead
    // to a new connection. A stale one is closed before its replacement is opened.
    if (auto* pg = dynamic_cast<PgConnection*>(kept.get()); pg && pg_idle(pg->conn)) co_return std::move(kept);
    kept.reset();
    auto opened = co_await postgres_connect(route);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    co_return std::unique_ptr<Connection>(std::move(*opened));
  }
  if (auto* my = dynamic_cast<MysqlConnection*>(kept.get()); my && !my->disconnected) co_return std::move(kept);
  kept.reset();
  auto opened = co_await mysql_connect(route);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::unique_ptr<Connection>(std::move(*opened));
}

// Runs one statement on its slot's connection. Cancellation gives success in most places, with an
// error when MySQL did not confirm it. The connection goes back to the slot solely after a
// complete, clean and uncancelled run; the other ways out drop it.
asio::awaitable<std::expected<void, RpcError>> server_read(const DatabaseRoute& route, std::string sql, QueryPtr query,
                                                           bool user_query, std::chrono::steady_clock::duration limit) {
  const auto& token = query->token();
  if (token.is_cancelled()) co_return std::expected<void, RpcError>{};
  Slot& slot = user_query ? route.slots->query : route.slots->metadata;
  // A run queued behind a long query can be cancelled while it waits for the slot.
  auto locking = co_await (slot.mutex.lock() || token.cancelled());
  if (locking.index() != 0) co_return std::expected<void, RpcError>{};
  const kernel::MutexGuard guard = std::move(std::get<0>(locking));
  std::unique_ptr<Connection> connection = std::move(slot.kept);

  auto opening = kernel::with_timeout(kConnectLimit, obtain(route, std::move(connection)));
  auto connecting = co_await (std::move(opening) || token.cancelled());
  if (connecting.index() != 0) co_return std::expected<void, RpcError>{};
  auto& obtained = std::get<0>(connecting);
  // Two layers: an empty outer value means that the connect limit passed, an error inside means
  // that connecting itself failed.
  if (!obtained) co_return fail("database_connect_timeout", "The database connection timed out.");
  if (!*obtained) co_return std::unexpected(std::move(obtained->error()));
  connection = std::move(**obtained);
  // The clock starts here, so waiting for the slot and connecting do not use up the query's time.
  const auto deadline = std::chrono::steady_clock::now() + limit;

  if (route.profile.engine == DatabaseEngine::mysql) {
    auto ending = mysql_run(route, std::move(connection), std::move(sql), query, user_query, deadline);
    MysqlEnd end = co_await std::move(ending);
    if (!end.connection) co_return std::unexpected(std::move(end.run.steps.error()));
    // The watcher and the thread share one deadline and either may notice it first, so both signs
    // are checked.
    const bool late = end.stopped_by == 2 || (!end.run.steps && end.run.steps.error().code == "database_query_timeout");
    if (end.stopped_by == 0 && !late) {
      if (!end.run.steps) co_return std::unexpected(std::move(end.run.steps.error()));
      if (!*end.run.steps) {
        if (end.run.clean && !token.is_cancelled()) slot.kept = std::move(end.connection);
        co_return std::expected<void, RpcError>{};
      }
      // Cut short by the result: the rest is killed on the server.
      end.confirmed = co_await mysql_kill(route, mysql_thread_id(static_cast<MysqlConnection&>(*end.connection).mysql));
    } else if (end.stopped_by == 0 && late) {
      (void)co_await mysql_kill(route, mysql_thread_id(static_cast<MysqlConnection&>(*end.connection).mysql));
    }
    end.connection.reset();
    if (late) co_return fail("database_query_timeout", "The query exceeded the time limit.");
    if (!end.confirmed && token.is_cancelled())
      co_return fail("database_cancel_unconfirmed",
                     "The connection was closed. The server did not confirm cancellation.");
    co_return std::expected<void, RpcError>{};
  }

  auto* pg = static_cast<PgConnection*>(connection.get());
  // The index of the winner follows the operands: 0 the statement, 1 cancellation, 2 the deadline.
  auto ran = co_await (pg_steps(pg->conn, sql, query, user_query) || token.cancelled() ||
                       kernel::sleep(deadline - std::chrono::steady_clock::now()));
  const bool timed_out = ran.index() == 2;
  if (ran.index() == 0) {
    auto& outcome = std::get<0>(ran);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));  // the connection goes with it
    if (!*outcome) {
      bool keep = true;
      if (user_query) {
        // Cleaning uses what is left of the limit: with 30 seconds allowed and 28 spent, it gets
        // 2. If it fails or no time is left, the read still succeeds and the connection is
        // dropped.
        const auto left = deadline - std::chrono::steady_clock::now();
        keep = false;
        if (left > left.zero()) {
          auto cleaning = kernel::with_timeout(left, pg_clean(pg->conn));
          auto cleaned = co_await std::move(cleaning);
          keep = cleaned && *cleaned;
        }
      }
      if (keep && !token.is_cancelled()) slot.kept = std::move(connection);
      co_return std::expected<void, RpcError>{};
    }
  }
  // Stopped early, cancelled or past the deadline: the statement is
  // cancelled on the server and the connection dropped.
  co_await pg_cancel(route, pg->conn);
  // Closed only after pg_cancel, which needs the connection's cancel data or its backend process
  // number.
  connection.reset();
  if (timed_out) co_return fail("database_query_timeout", "The query exceeded the time limit.");
  co_return std::expected<void, RpcError>{};
}

}  // namespace

asio::awaitable<std::expected<void, RpcError>> read(const DatabaseRoute& route, std::string sql,
                                                    std::shared_ptr<Query> query, bool user_query,
                                                    std::chrono::steady_clock::duration limit) {
  if (route.profile.engine == DatabaseEngine::sqlite) {
    const std::string file = route.sqlite_file.value_or(route.profile.file);
    // The job gets copies of the path, the limit and the Query pointer, so it relies on neither
    // the route nor this coroutine while it runs.
    auto job = blocking::run([file, sql = std::move(sql), query, limit] {
      auto read = sqlite_read(file, sql, query, limit);
      return read ? std::optional<RpcError>() : std::optional<RpcError>(std::move(read.error()));
    });
    auto done = co_await std::move(job);
    // An empty `done` means that the job itself gave no result; a filled one holds the read's
    // error, or nothing on success.
    if (!done) co_return fail("database_file", "The SQLite worker stopped.");
    if (*done) co_return std::unexpected(std::move(**done));
    co_return std::expected<void, RpcError>{};
  }
  co_return co_await server_read(route, std::move(sql), std::move(query), user_query, limit);
}

}  // namespace tarno::core::database
