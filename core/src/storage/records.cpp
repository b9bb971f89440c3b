// Reads and writes of the generic records in `metadata`.
#include <algorithm>
#include <limits>

#include "store_impl.hpp"
#include "tarno/core/storage/kinds.hpp"
#include "tarno/protocol/localization.hpp"

namespace tarno::core::storage {
namespace {

constexpr std::string_view kGet = "SELECT data FROM metadata WHERE kind=?1 AND id=?2";
constexpr std::string_view kList = "SELECT data FROM metadata WHERE kind=?1 ORDER BY id";
constexpr std::string_view kRecent = "SELECT data FROM metadata WHERE kind=?1 ORDER BY id DESC LIMIT ?2 OFFSET ?3";
constexpr std::string_view kUpsert =
    "INSERT INTO metadata(kind,id,data) VALUES(?1,?2,?3) ON CONFLICT(kind,id) DO UPDATE SET data=excluded.data";
constexpr std::string_view kInsert = "INSERT INTO metadata(kind,id,data) VALUES(?1,?2,?3)";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM metadata WHERE kind=?1";
constexpr std::string_view kDelete = "DELETE FROM metadata WHERE kind=?1 AND id=?2";

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

std::expected<void, Error> bind_texts(sqlite::Statement& stmt, std::string_view a, std::string_view b,
                                      std::string_view c) {
  if (auto r = stmt.bind_text(1, a); !r) return r;
  if (auto r = stmt.bind_text(2, b); !r) return r;
  return stmt.bind_text(3, c);
}

// Walks the rows of a statement whose column 0 is the record text.
std::expected<void, Error> walk(sqlite::Statement& stmt, bool (*sink)(void*, std::string_view, std::string&),
                                void* context) {
  std::string error;
  for (;;) {
    auto row = stmt.step();
    if (!row) return failed(row);
    if (!*row) return {};
    auto text = stmt.text(0);
    if (!text) return failed(text);
    if (!sink(context, *text, error)) return std::unexpected(Error(std::move(error)));
  }
}

std::expected<std::int64_t, Error> count_kind(sqlite::Connection& db, std::string_view kind) {
  auto stmt = db.cached(kCount);
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, kind); !b) return std::unexpected(std::move(b.error()));
  auto row = stmt->step();
  if (!row) return failed(row);
  if (!*row) return 0;
  return stmt->int64(0);
}

std::expected<void, Error> upsert(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                  std::string_view json) {
  auto stmt = db.cached(kUpsert);
  if (!stmt) return failed(stmt);
  if (auto b = bind_texts(*stmt, kind, id, json); !b) return b;
  return stmt->run();
}

}  // namespace

std::expected<Rows, Error> rows_of(sqlite::Connection& db, std::string_view kind) {
  auto stmt = db.cached("SELECT id,data FROM metadata WHERE kind=?1 ORDER BY id");
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, kind); !b) return failed(b);
  Rows rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return failed(row);
    if (!*row) return rows;
    auto id = stmt->text(0);
    if (!id) return failed(id);
    auto data = stmt->text(1);
    if (!data) return failed(data);
    rows.emplace_back(*id, *data);
  }
}

std::expected<void, Error> check_quota(sqlite::Connection& connection, std::string_view kind) {
  const auto limit = collection_limit(kind);
  if (!limit) return {};
  auto rows = count_kind(connection, kind);
  if (!rows) return failed(rows);
  if (static_cast<std::uint64_t>(*rows) > *limit) {
    return std::unexpected(Error(protocol::localization::message(
        "core.the.configuration.collection.exceeds.limit.items.0719c232", {std::to_string(*limit)})));
  }
  return {};
}

// ---- Reads ----

std::expected<bool, Error> Store::get_rows(std::string_view kind, std::string_view id, RowSink sink,
                                           void* context) const {
  auto db = impl_->read_db();
  auto stmt = db->cached(kGet);
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, kind); !b) return std::unexpected(std::move(b.error()));
  if (auto b = stmt->bind_text(2, id); !b) return std::unexpected(std::move(b.error()));
  auto row = stmt->step();
  if (!row) return failed(row);
  if (!*row) return false;
  auto text = stmt->text(0);
  if (!text) return failed(text);
  std::string error;
  if (!sink(context, *text, error)) return std::unexpected(Error(std::move(error)));
  return true;
}

std::expected<void, Error> Store::list_rows(std::string_view kind, RowSink sink, void* context) const {
  auto db = impl_->read_db();
  auto stmt = db->cached(kList);
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, kind); !b) return b;
  return walk(*stmt, sink, context);
}

std::expected<void, Error> Store::recent_rows(std::string_view kind, std::uint64_t limit, std::uint64_t offset,
                                              RowSink sink, void* context) const {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (limit > kMax || offset > kMax) return std::unexpected(Error(kOutOfRange));
  auto db = impl_->read_db();
  auto stmt = db->cached(kRecent);
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, kind); !b) return b;
  if (auto b = stmt->bind_int64(2, static_cast<std::int64_t>(limit)); !b) return b;
  if (auto b = stmt->bind_int64(3, static_cast<std::int64_t>(offset)); !b) return b;
  return walk(*stmt, sink, context);
}

std::expected<std::optional<std::string>, Error> Store::get_text(std::string_view kind, std::string_view id) const {
  std::optional<std::string> out;
  auto found = get_rows(
      kind, id,
      [](void* context, std::string_view text, std::string&) {
        static_cast<std::optional<std::string>*>(context)->emplace(text);
        return true;
      },
      &out);
  if (!found) return failed(found);
  return out;
}

std::expected<std::uint64_t, Error> Store::count(std::string_view kind) const {
  auto db = impl_->read_db();
  auto rows = count_kind(*db, kind);
  if (!rows) return failed(rows);
  return static_cast<std::uint64_t>(*rows);
}

std::expected<std::uint64_t, Error> Store::dedupe_count() const {
  auto db = impl_->read_db();
  auto stmt = db->cached("SELECT COUNT(*) FROM metadata WHERE kind='dedupe' OR (kind>='dedupe:' AND kind<'dedupe;')");
  if (!stmt) return failed(stmt);
  auto row = stmt->step();
  if (!row) return failed(row);
  auto n = stmt->int64(0);
  if (!n) return failed(n);
  return static_cast<std::uint64_t>(*n);
}

// ---- Writes ----

std::expected<void, Error> Store::put_text(std::string_view kind, std::string_view id, std::string_view json) {
  auto db = impl_->write_db();
  auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
    if (auto r = upsert(*db, kind, id, json); !r) return r;
    return check_quota(*db, kind);
  });
  // Raised before the lock goes, so whoever sees the new revision finds the write.
  if (done) impl_->changed(kind);
  return done;
}

std::expected<void, Error> Store::put_many_text(std::string_view kind,
                                                std::span<const std::pair<std::string, std::string>> items) {
  auto db = impl_->write_db();
  auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
    for (const auto& [id, json] : items)
      if (auto r = upsert(*db, kind, id, json); !r) return r;
    return check_quota(*db, kind);
  });
  if (done) impl_->changed(kind);
  return done;
}

std::expected<bool, Error> Store::insert_bounded_text(std::string_view kind, std::string_view id,
                                                      std::string_view json, std::uint64_t max) {
  auto db = impl_->write_db();
  auto tx = sqlite::Transaction::begin(*db);
  if (!tx) return failed(tx);
  auto rows = count_kind(*db, kind);
  if (!rows) return failed(rows);
  if (static_cast<std::uint64_t>(*rows) >= max) {
    tx->rollback();
    return false;
  }
  auto stmt = db->cached(kInsert);
  if (!stmt) return failed(stmt);
  if (auto b = bind_texts(*stmt, kind, id, json); !b) return std::unexpected(std::move(b.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
  impl_->changed(kind);
  return true;
}

namespace {
// Deletes one row; an identity takes the sealed cloud copy of its secret
// along, which is worthless without it.
std::expected<void, Error> delete_row(sqlite::Connection& db, std::string_view kind, std::string_view id) {
  auto stmt = db.cached(kDelete);
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, kind); !b) return b;
  if (auto b = stmt->bind_text(2, id); !b) return b;
  if (auto r = stmt->run(); !r) return r;
  if (kind != "identities") return {};
  auto sealed = db.cached(kDelete);
  if (!sealed) return failed(sealed);
  if (auto b = sealed->bind_text(1, "sync_secrets"); !b) return b;
  if (auto b = sealed->bind_text(2, id); !b) return b;
  return sealed->run();
}
}  // namespace

std::expected<void, Error> Store::remove(std::string_view kind, std::string_view id) {
  auto db = impl_->write_db();
  auto done = in_transaction(*db, [&]() -> std::expected<void, Error> { return delete_row(*db, kind, id); });
  if (done) impl_->changed(kind);
  return done;
}

std::expected<void, Error> Store::apply(std::span<const Change> changes) {
  auto db = impl_->write_db();
  auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
    for (const auto& change : changes) {
      if (change.op == Change::Op::remove) {
        if (auto r = delete_row(*db, change.kind, change.id); !r) return r;
      } else if (auto r = upsert(*db, change.kind, change.id, change.json); !r) {
        return r;
      }
    }
    for (const auto& change : changes)
      if (change.op == Change::Op::put)
        if (auto r = check_quota(*db, change.kind); !r) return r;
    return {};
  });
  if (done)
    for (const auto& change : changes) impl_->changed(change.kind);
  return done;
}

std::expected<void, Error> Store::trim(std::string_view kind, std::uint64_t keep) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto db = impl_->write_db();
  auto stmt = db->cached(
      "DELETE FROM metadata WHERE kind=?1 AND id NOT IN "
      "(SELECT id FROM metadata WHERE kind=?1 ORDER BY id DESC LIMIT ?2)");
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, kind); !b) return b;
  if (auto b = stmt->bind_int64(2, static_cast<std::int64_t>(std::min(keep, kMax))); !b) return b;
  if (auto r = stmt->run(); !r) return r;
  impl_->changed(kind);
  return {};
}

std::expected<void, Error> Store::clear_kind(std::string_view kind) {
  auto db = impl_->write_db();
  auto stmt = db->cached("DELETE FROM metadata WHERE kind=?1");
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, kind); !b) return b;
  if (auto r = stmt->run(); !r) return r;
  impl_->changed(kind);
  return {};
}

}  // namespace tarno::core::storage
