// The checks of an import or an edit batch against the described table,
// the COPY data and edit statements built from them, and the SQLite write
// paths, which run on the blocking pool.
#include <sqlite3.h>

#include <chrono>
#include <set>

#include "tarno/core/database/rows.hpp"

namespace tarno::core::database {
namespace {

using protocol::RpcError;
using protocol::database::Cell;
using protocol::database::ColumnMap;
using protocol::database::DeleteChange;
using protocol::database::InsertChange;
using protocol::database::UpdateChange;

// Yields only the error half, so functions with different success types can all return it
// directly.
std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(code, std::string(message)));
}

constexpr std::string_view kImportValues =
    "The database could not insert all CSV rows. Check the values, permissions, and table constraints.";
constexpr std::string_view kEditFailed =
    "The database rejected the changes. Check values, constraints, or permissions.";

// Every failed check of an edit batch gives this one answer; it doesn't tell which change or which
// rule was at fault.
std::unexpected<RpcError> edit_invalid() {
  return fail("database_edit_invalid", "The record changes or primary key are invalid.");
}
std::unexpected<RpcError> disconnected() {
  return fail("database_disconnected", "The database workspace is disconnected.");
}
// The rollback the message speaks of is done by ~Db: the caller returns with the transaction still
// open, and the destructor undoes it.
std::unexpected<RpcError> conflict() {
  return fail("database_edit_conflict", "A record changed or no longer matches. The transaction was rolled back.");
}

// ---- SQLite write connection ----

struct WriteContext {
  const kernel::CancellationToken* token;
  std::chrono::steady_clock::time_point deadline;
};

// SQLite calls this on the thread running the statement. A non-zero result makes that statement
// fail with an interrupt error, which then takes the caller's ordinary failure path.
int progress(void* data) {
  const auto* context = static_cast<const WriteContext*>(data);
  return context->token->is_cancelled() || std::chrono::steady_clock::now() > context->deadline ? 1 : 0;
}

// Owns the connection and is the rollback path of both writers. Autocommit is off while a
// transaction is open, so a return between BEGIN and COMMIT is undone here; after a successful
// COMMIT it is on again and the handle is just closed. The progress handler keeps the address of
// `context`, so a Db must stay where it is once opened.
struct Db {
  sqlite3* db = nullptr;
  WriteContext context;
  ~Db() {
    if (db) {
      if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close_v2(db);
    }
  }
};

// Finalizing a null statement does nothing, so a failed prepare needs no case of its own. Declare
// it after the Db it belongs to, so that it goes first.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// Read-write without create, trusted schema off, foreign keys on, 2 s busy
// timeout, interrupted on cancellation or after 120 s.
std::expected<void, RpcError> open_for_writing(Db& out, const std::string& file, const kernel::CancellationToken& token,
                                               std::string_view failed_code, std::string_view failed_message) {
  // Without the create flag a missing file is an error and not a new empty database. A failed open
  // can still leave a handle in `out.db`, which ~Db closes. NOMUTEX is allowed because one thread
  // at a time uses the connection.
  if (sqlite3_open_v2(file.c_str(), &out.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return fail("database_import_file", "Could not open the SQLite file for writing.");
  int off = 0;
  if (sqlite3_db_config(out.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &off) != SQLITE_OK ||
      sqlite3_exec(out.db, "PRAGMA foreign_keys = true", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_busy_timeout(out.db, 2000) != SQLITE_OK)
    return fail(failed_code, failed_message);
  // The context points to the caller's token, which must outlive the connection. The deadline
  // covers the whole write, not each statement.
  out.context = {&token, std::chrono::steady_clock::now() + std::chrono::seconds(120)};
  // The handler is asked about every 1000 virtual machine instructions, so one long statement can
  // be stopped midway.
  sqlite3_progress_handler(out.db, 1000, progress, &out.context);
  return {};
}

// True just for a plain table of the main schema. Views, virtual tables and unknown names give
// false, while a failed query gives SQLite's error code, so callers can tell unsupported from
// broken.
std::expected<bool, int> ordinary_table(sqlite3* db, const std::string& table) {
  Stmt check;
  if (sqlite3_prepare_v2(db,
                         "SELECT EXISTS (SELECT 1 FROM pragma_table_list(?1) WHERE schema = 'main' AND type = 'table')",
                         -1, &check.s, nullptr) != SQLITE_OK)
    return std::unexpected(sqlite3_errcode(db));
  sqlite3_bind_text(check.s, 1, table.data(), static_cast<int>(table.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(check.s) != SQLITE_ROW) return std::unexpected(sqlite3_errcode(db));
  return sqlite3_column_int(check.s, 0) != 0;
}

// Not named bind: std::bind would win by argument-dependent lookup.
void bind_cell(sqlite3_stmt* s, int i, const Cell& cell) {
  // An empty optional becomes NULL, an empty string stays a text of length zero. Values are bound
  // as text and the column's affinity converts them: the text 12 is stored as an integer in an
  // INTEGER column. SQLITE_TRANSIENT makes SQLite copy the bytes, so the cell may go away
  // afterwards.
  if (cell)
    sqlite3_bind_text(s, i, cell->data(), static_cast<int>(cell->size()), SQLITE_TRANSIENT);
  else
    sqlite3_bind_null(s, i);
}

// An extended code keeps its primary code in the low byte: 1032 & 0xff is 8, SQLITE_READONLY, so
// the variants of a read-only failure are matched too.
std::unexpected<RpcError> sqlite_import_error(int code) {
  if ((code & 0xff) == SQLITE_READONLY) return fail("database_import_permission", "The SQLite file cannot be written.");
  return fail("database_import_values", kImportValues);
}

// ---- edits ----

// Adds a map's names and values to the batch total; each name must be a
// column and each value at most 32 KiB without a NUL byte.
bool map_fits(const ColumnMap& map, const std::map<std::string, bool>& columns, std::size_t& total) {
  // `total` runs on from call to call, which makes the 1,048,576 bytes a limit on the batch and
  // not on one map. A null value adds just its name.
  for (const auto& [name, value] : map) {
    total += name.size() + (value ? value->size() : 0);
    if (total > 1'048'576 || !columns.contains(name)) return false;
    if (value && (value->size() > 32'768 || value->find('\0') != std::string::npos)) return false;
  }
  return true;
}

// The sizes agree and each name is a primary column, so distinct names must cover the whole key.
// With a primary key of (a, b), a key of {a} fails on size and {a, c} fails on c. A null value is
// refused because it can't identify one record.
bool whole_key(const ColumnMap& key, const std::map<std::string, bool>& columns, std::size_t primaries) {
  if (primaries == 0 || key.size() != primaries) return false;
  for (const auto& [name, value] : key) {
    auto it = columns.find(name);
    if (it == columns.end() || !it->second || !value) return false;
  }
  return true;
}

// Compares names pairwise in iteration order and ignores the values. The size test must come
// first, since std::equal reads as many elements of `b` as `a` has.
bool same_names(const ColumnMap& a, const ColumnMap& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.first == y.first; });
}

}  // namespace

namespace row_import {

// Needs no connection, so a bad import is refused before anything is opened. The writers rely on
// what it guarantees: at least one column, at least one row, and rows as wide as the header.
std::expected<void, RpcError> validate(const DatabaseObject& object, const DatabaseRowsImport& import) {
  const auto headers = [] {
    return fail("database_import_headers", "CSV headers must match unique columns in the selected table.");
  };
  if (import.columns.empty() || import.columns.size() > 256) return headers();
  std::set<std::string> seen;
  for (const auto& name : import.columns) {
    const bool known = std::any_of(object.columns.begin(), object.columns.end(),
                                   [&](const auto& column) { return column.name == name; });
    // insert() reports false for a name already seen, so the headers id, name, id fail at the
    // third.
    if (!known || !seen.insert(name).second) return headers();
  }
  const auto invalid = [] { return fail("database_import_invalid", "Invalid CSV rows or import size."); };
  if (import.rows.empty() || import.rows.size() > 5000) return invalid();
  std::size_t total = 0;
  for (const auto& row : import.rows) {
    // Later code counts its placeholders from the first row or from the header and binds all rows
    // to them, so the widths must agree.
    if (row.size() != import.columns.size()) return invalid();
    for (const auto& cell : row) {
      if (!cell) continue;
      total += cell->size();
      // Counts bytes over all the rows, not characters; exactly 1,048,576 still passes.
      if (total > 1'048'576 || cell->find('\0') != std::string::npos) return invalid();
    }
  }
  return {};
}

// A null cell is written as nothing and an empty string as two quotes, which is how CSV input to
// COPY tells NULL from empty text. The row a"b, null, empty string becomes "a""b",,"" and a line
// feed.
std::string quoted_csv(const std::vector<std::vector<Cell>>& rows) {
  // Sized once: every byte, two quotes and a separator per cell, and a
  // little room for doubled quotes.
  std::size_t size = 0;
  // A null cell counts 1 and a three-byte cell 3 + 2 + 1 = 6.
  for (const auto& row : rows)
    for (const auto& cell : row) size += (cell ? cell->size() + 2 : 0) + 1;
  std::string out;
  out.reserve(size + size / 8);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      if (!row[i]) continue;
      out += '"';
      // A run at a time up to each quote, which is written twice.
      std::string_view rest = *row[i];
      // For a"b the quote is found at 1: a" is appended, then a second quote, and b is left for
      // the append after the loop.
      for (auto quote = rest.find('"'); quote != std::string_view::npos; quote = rest.find('"')) {
        out.append(rest.data(), quote + 1);
        out += '"';
        rest.remove_prefix(quote + 1);
      }
      out.append(rest);
      out += '"';
    }
    out += '\n';
  }
  return out;
}

// `target` and `columns` are pasted into the SQL, so they must arrive already quoted as
// identifiers; the values are bound. All rows share one transaction, and a return before COMMIT
// succeeds leaves none of them.
std::expected<std::uint64_t, RpcError> sqlite_import(const std::string& file, const std::string& target,
                                                     const std::string& columns, const DatabaseRowsImport& import,
                                                     const kernel::CancellationToken& token) {
  Db db;
  if (auto opened = open_for_writing(db, file, token, "database_import_values", kImportValues); !opened)
    return std::unexpected(std::move(opened.error()));
  // IMMEDIATE takes the write lock now, so waiting for another writer happens here, and the table
  // checked next can't change before the inserts.
  if (sqlite3_exec(db.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return sqlite_import_error(sqlite3_extended_errcode(db.db));
  auto ordinary = ordinary_table(db.db, import.table);
  if (!ordinary) return sqlite_import_error(ordinary.error());
  if (!*ordinary) return fail("database_import_unsupported", "This table does not support CSV import.");
  // OR ABORT overrides a conflict action declared in the table, so a clashing row fails the import
  // and is not skipped or put in place of another.
  std::string sql = "INSERT OR ABORT INTO " + target + " (" + columns + ") VALUES (";
  for (std::size_t i = 0; i < import.rows.front().size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  Stmt insert;
  if (sqlite3_prepare_v2(db.db, sql.c_str(), -1, &insert.s, nullptr) != SQLITE_OK)
    return sqlite_import_error(sqlite3_extended_errcode(db.db));
  for (const auto& row : import.rows) {
    if (token.is_cancelled()) return disconnected();
    // A statement that has been stepped must be reset before it can be bound again. Old bindings
    // survive the reset, but the loop sets all of them anew, nulls included.
    sqlite3_reset(insert.s);
    for (std::size_t i = 0; i < row.size(); ++i) bind_cell(insert.s, static_cast<int>(i + 1), row[i]);
    if (sqlite3_step(insert.s) != SQLITE_DONE) return sqlite_import_error(sqlite3_extended_errcode(db.db));
    // A step can finish without inserting, for instance when a trigger skips the row; that fails
    // the import as well, so the count returned below is exact.
    if (sqlite3_changes(db.db) != 1) return fail("database_import_values", kImportValues);
  }
  if (token.is_cancelled()) return disconnected();
  if (sqlite3_exec(db.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    const int code = sqlite3_extended_errcode(db.db);
    // The code is read first because the handle is gone after this. Nulling it keeps ~Db away from
    // it, and close_v2 permits `insert` to be finalized later.
    sqlite3_close_v2(std::exchange(db.db, nullptr));
    return sqlite_import_error(code);
  }
  return import.rows.size();
}

}  // namespace row_import

namespace row_mutations {

std::expected<void, RpcError> validate(const DatabaseObject& object, const std::vector<DatabaseRecordChange>& changes) {
  if (changes.empty() || changes.size() > 500) return edit_invalid();
  // Maps each column name to whether it belongs to the primary key.
  std::map<std::string, bool> columns;
  std::size_t primaries = 0;
  for (const auto& column : object.columns) {
    columns[column.name] = column.primary;
    primaries += column.primary ? 1 : 0;
  }
  std::size_t total = 0;
  for (const auto& change : changes) {
    bool ok = true;
    if (const auto* insert = std::get_if<InsertChange>(&change)) {
      ok = map_fits(insert->values, columns, total);
    } else if (const auto* update = std::get_if<UpdateChange>(&change)) {
      // The checks run left to right and stop at the first failure. `previous` and `values` must
      // name the same columns, so each value written has an old value to compare with, and all
      // three maps count towards the size limit.
      ok = whole_key(update->key, columns, primaries) && !update->values.empty() &&
           same_names(update->previous, update->values) && map_fits(update->key, columns, total) &&
           map_fits(update->previous, columns, total) && map_fits(update->values, columns, total);
    } else {
      const auto& remove = std::get<DeleteChange>(change);
      ok = whole_key(remove.key, columns, primaries) && map_fits(remove.key, columns, total);
    }
    if (!ok) return edit_invalid();
  }
  return {};
}

// The result is spliced into SQL as it stands; on PostgreSQL it also serves as the text looked up
// by to_regclass.
std::string table_name(DatabaseEngine engine, std::string_view schema, std::string_view name) {
  return desktop_database::identifier(engine, schema) + "." + desktop_database::identifier(engine, name);
}

// Turns one change into SQL plus its parameters; values go into the parameters, not the text. For
// key id=7, previous name=a and new name=b the text sets name first and then tests id and name, so
// the parameters are b, 7, a.
std::expected<Statement, RpcError> statement(DatabaseEngine engine, const std::string& target,
                                             const std::map<std::string, std::string>& types,
                                             const DatabaseRecordChange& change) {
  const bool sqlite = engine == DatabaseEngine::sqlite;
  Statement out;
  bool missing_type = false;
  // Adds the cell and returns its mark, so it must be called in the order the marks appear in the
  // text; "?" is matched by position alone.
  const auto placeholder = [&](const std::string& column, const Cell& cell) {
    out.parameters.push_back(cell);
    if (engine != DatabaseEngine::postgresql) return std::string("?");
    auto type = types.find(column);
    if (type == types.end()) {
      // The lambda returns text and can't report an error, so the gap is noted here and answered
      // at the end.
      missing_type = true;
      return std::string();
    }
    // The size after the push is the one-based number: a third cell for an integer column gives
    // CAST($3::text AS integer). The server does the conversion, so cells can travel as text.
    return "CAST($" + std::to_string(out.parameters.size()) + "::text AS " + type->second + ")";
  };
  // `first` is shared by reference, so that calls for the key and the old values join into one AND
  // list. The operators below treat NULL as equal to NULL; a plain = would not match a record
  // whose old value is null.
  const auto conditions = [&](const ColumnMap& map, std::string& sql, bool& first) {
    for (const auto& [column, cell] : map) {
      sql += first ? "" : " AND ";
      first = false;
      const std::string c = desktop_database::identifier(engine, column);
      const std::string p = placeholder(column, cell);
      switch (engine) {
        case DatabaseEngine::postgresql:
          // The parameter is cast to the column's type and back to text, so both sides have the
          // server's spelling: 007 for an integer column compares as 7.
          sql += "CAST(" + c + " AS TEXT) IS NOT DISTINCT FROM CAST(" + p + " AS TEXT)";
          break;
        case DatabaseEngine::mysql:
          // Comparing bytes keeps a case-insensitive collation from taking A and a for the same
          // old value.
          sql += "CAST(CAST(" + c + " AS CHAR) AS BINARY) <=> CAST(" + p + " AS BINARY)";
          break;
        case DatabaseEngine::sqlite:
          // The cell is bound as text, so the column is cast too: a stored integer 7 then matches
          // the text 7.
          sql += "CAST(" + c + " AS TEXT) IS " + p;
          break;
      }
    }
  };
  if (const auto* insert = std::get_if<InsertChange>(&change)) {
    // An insert without values is valid and makes a row of defaults, which MySQL spells
    // differently from the other two.
    if (insert->values.empty()) {
      out.query_text =
          "INSERT INTO " + target +
          (engine == DatabaseEngine::mysql ? std::string(" () VALUES ()") : std::string(" DEFAULT VALUES"));
    } else {
      std::string names, values;
      for (const auto& [column, cell] : insert->values) {
        names += (names.empty() ? "" : ", ") + desktop_database::identifier(engine, column);
        values += (values.empty() ? "" : ", ") + placeholder(column, cell);
      }
      out.query_text = std::string(sqlite ? "INSERT OR ABORT" : "INSERT") + " INTO " + target + " (" + names +
                       ") VALUES (" + values + ")";
    }
  } else if (const auto* update = std::get_if<UpdateChange>(&change)) {
    std::string sql = std::string(sqlite ? "UPDATE OR ABORT" : "UPDATE") + " " + target + " SET ";
    bool first = true;
    for (const auto& [column, cell] : update->values) {
      sql += first ? "" : ", ";
      first = false;
      sql += desktop_database::identifier(engine, column) + " = " + placeholder(column, cell);
    }
    sql += " WHERE ";
    // The SET list has used `first`, so it starts over for the conditions.
    first = true;
    conditions(update->key, sql, first);
    // If someone else has changed one of these columns, no row matches, and the caller sees a
    // count other than 1 and reports a conflict.
    conditions(update->previous, sql, first);
    out.query_text = std::move(sql);
  } else {
    std::string sql = "DELETE FROM " + target + " WHERE ";
    bool first = true;
    // validate() demands a whole, non-empty key, so WHERE has at least one condition. A delete
    // compares the key alone, not the other columns.
    conditions(std::get<DeleteChange>(change).key, sql, first);
    out.query_text = std::move(sql);
  }
  // Only PostgreSQL can get here: a column absent from the type map is treated as a table that has
  // changed.
  if (missing_type) return conflict();
  return out;
}

// Applies the changes in order in one transaction, so a later change sees the earlier ones and the
// first failure undoes them all.
std::expected<std::uint64_t, RpcError> sqlite_mutate(const std::string& file, const DatabaseObject& object,
                                                     const std::vector<DatabaseRecordChange>& changes,
                                                     const kernel::CancellationToken& token) {
  const auto failed = [] { return fail("database_edit_failed", kEditFailed); };
  Db db;
  if (auto opened = open_for_writing(db, file, token, "database_edit_failed", kEditFailed); !opened)
    return std::unexpected(std::move(opened.error()));
  if (sqlite3_exec(db.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  auto ordinary = ordinary_table(db.db, object.name);
  if (!ordinary) return failed();
  if (!*ordinary) return fail("database_edit_unsupported", "This table does not support batch editing.");
  const std::string target = table_name(DatabaseEngine::sqlite, object.schema, object.name);
  for (const auto& change : changes) {
    if (token.is_cancelled()) return disconnected();
    auto built = statement(DatabaseEngine::sqlite, target, {}, change);
    if (!built) return std::unexpected(std::move(built.error()));
    Stmt s;
    if (sqlite3_prepare_v2(db.db, built->query_text.c_str(), -1, &s.s, nullptr) != SQLITE_OK) return failed();
    // An unbound parameter would count as NULL, so text and cells that don't agree in number stop
    // the batch.
    if (sqlite3_bind_parameter_count(s.s) != static_cast<int>(built->parameters.size())) return failed();
    for (std::size_t i = 0; i < built->parameters.size(); ++i)
      bind_cell(s.s, static_cast<int>(i + 1), built->parameters[i]);
    if (sqlite3_step(s.s) != SQLITE_DONE) return failed();
    // 0 means the record is gone or differs from what the user saw; more than 1 means the key did
    // not pick out a single record.
    if (sqlite3_changes(db.db) != 1) return conflict();
  }
  if (token.is_cancelled()) return disconnected();
  if (sqlite3_exec(db.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // Closing ends the transaction that COMMIT left open; ~Db then finds null and does nothing.
    sqlite3_close_v2(std::exchange(db.db, nullptr));
    return failed();
  }
  return changes.size();
}

}  // namespace row_mutations
}  // namespace tarno::core::database
