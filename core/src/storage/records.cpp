// Reads and writes of the generic records in `metadata`.
#include <algorithm>
#include <limits>
#include <optional>

#include "store_impl.hpp"
#include "tarno/core/storage/kinds.hpp"
#include "tarno/protocol/localization.hpp"

namespace tarno::core::storage {
namespace {

constexpr std::string_view kList = "SELECT data FROM metadata WHERE kind=?1 ORDER BY id";
constexpr std::string_view kEntries = "SELECT id, data FROM metadata WHERE kind=?1 ORDER BY id";
constexpr std::string_view kRecent = "SELECT data FROM metadata WHERE kind=?1 ORDER BY id DESC LIMIT ?2 OFFSET ?3";

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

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

}  // namespace

std::expected<void, Error> check_quota(sqlite::Connection& connection, std::string_view kind) {
  const auto limit = collection_limit(kind);
  if (!limit) return {};
  auto rows = rows::count(connection, kind);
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
  auto text = rows::get(*db, kind, id);
  if (!text) return failed(text);
  if (!*text) return false;
  std::string error;
  if (!sink(context, **text, error)) return std::unexpected(Error(std::move(error)));
  return true;
}

std::expected<void, Error> Store::list_rows(std::string_view kind, RowSink sink, void* context) const {
  auto db = impl_->read_db();
  auto stmt = db->cached(kList);
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, kind); !b) return b;
  return walk(*stmt, sink, context);
}

std::expected<std::vector<std::pair<std::string, std::string>>, Error> Store::entries_text(
    std::string_view kind) const {
  auto db = impl_->read_db();
  auto stmt = db->cached(kEntries);
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, kind); !b) return std::unexpected(std::move(b.error()));
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return failed(row);
    if (!*row) return out;
    auto id = stmt->text(0);
    if (!id) return failed(id);
    auto text = stmt->text(1);
    if (!text) return failed(text);
    out.emplace_back(std::string(*id), std::string(*text));
  }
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
  auto rows = rows::count(*db, kind);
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
    if (auto r = rows::put(*db, kind, id, json); !r) return r;
    return check_quota(*db, kind);
  });
  // Raised before the lock goes, so whoever sees the new revision finds the write.
  if (done) impl_->changed(kind);
  return done;
}

std::expected<void, Error> Store::put_text_relaxed(std::string_view kind, std::string_view id, std::string_view json) {
  auto lease = impl_->log_write_db();
  if (!lease) return failed(lease);
  auto& db = *lease;
  auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
    if (auto r = rows::put(*db, kind, id, json); !r) return r;
    return check_quota(*db, kind);
  });
  if (done) impl_->changed(kind);
  return done;
}

std::expected<void, Error> Store::put_many_text(std::string_view kind,
                                                std::span<const std::pair<std::string, std::string>> items) {
  auto db = impl_->write_db();
  auto done = in_transaction(*db, [&]() -> std::expected<void, Error> {
    for (const auto& [id, json] : items)
      if (auto r = rows::put(*db, kind, id, json); !r) return r;
    return check_quota(*db, kind);
  });
  if (done) impl_->changed(kind);
  return done;
}

std::expected<bool, Error> Store::insert_bounded_text(std::string_view kind, std::string_view id, std::string_view json,
                                                      std::uint64_t max) {
  return insert_receipt_text(kind, id, json, max, {});
}

std::expected<bool, Error> Store::insert_receipt_text(std::string_view kind, std::string_view id, std::string_view json,
                                                      std::uint64_t max, std::string_view settled) {
  auto db = impl_->write_db();
  // Taken out until this insert leaves a new one: a failure leaves none.
  std::optional<Impl::LogTally> bound;
  if (auto it = impl_->receipt_bounds.find(kind); it != impl_->receipt_bounds.end()) {
    bound = it->second;
    impl_->receipt_bounds.erase(it);
  }
  // Immediate, so that no other connection commits between the version
  // read and this commit.
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return failed(tx);
  auto mark = db->write_mark();
  if (!mark) return failed(mark);
  // The most rows the kind can hold now; counted when that could reach the
  // maximum, so the answer is the exact count's.
  std::optional<std::uint64_t> most;
  if (bound && bound->mark.data_version == mark->data_version && mark->changes >= bound->mark.changes)
    most = static_cast<std::uint64_t>(bound->rows) + static_cast<std::uint64_t>(mark->changes - bound->mark.changes);
  if (!most || *most >= max) {
    auto rows = rows::count(*db, kind);
    if (!rows) return failed(rows);
    if (static_cast<std::uint64_t>(*rows) >= max && !settled.empty()) {
      const std::uint64_t over = static_cast<std::uint64_t>(*rows) - max + 1;
      if (auto r = rows::remove_oldest_settled(*db, kind, settled, over); !r) return failed(r);
      rows = rows::count(*db, kind);
      if (!rows) return failed(rows);
    }
    if (static_cast<std::uint64_t>(*rows) >= max) {
      tx->rollback();
      return false;
    }
    most = static_cast<std::uint64_t>(*rows);
  }
  if (auto r = rows::insert(*db, kind, id, json); !r) return failed(r);
  if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
  impl_->receipt_bounds.insert_or_assign(std::string(kind), Impl::LogTally{static_cast<std::int64_t>(*most + 1),
                                                                           {db->total_changes(), mark->data_version}});
  impl_->changed(kind);
  return true;
}

namespace {
// Deletes one row; an identity takes the sealed cloud copy of its secret
// along, which is worthless without it.
std::expected<void, Error> delete_row(sqlite::Connection& db, std::string_view kind, std::string_view id) {
  if (auto r = rows::remove(db, kind, id); !r) return r;
  if (kind != "identities") return {};
  return rows::remove(db, "sync_secrets", id);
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
      } else if (auto r = rows::put(*db, change.kind, change.id, change.json); !r) {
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

namespace {

// Deletes the `excess` records of the kind with the smallest ids (ids are
// unique within a kind): a walk of those entries of the (kind, id) key only.
std::expected<void, Error> remove_oldest(sqlite::Connection& db, std::string_view kind, std::int64_t excess) {
  auto stmt = db.cached(
      "DELETE FROM metadata WHERE kind=?1 AND id <= "
      "(SELECT id FROM metadata WHERE kind=?1 ORDER BY id LIMIT 1 OFFSET ?2)");
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, kind); !b) return b;
  if (auto b = stmt->bind_int64(2, excess - 1); !b) return b;
  return stmt->run();
}

// Keeps the `keep` greatest ids of a kind of `rows` rows (counted here when
// not known) and answers how many are left.
std::expected<std::int64_t, Error> trim_log(sqlite::Connection& db, std::string_view kind, std::uint64_t keep,
                                            std::optional<std::int64_t> rows) {
  if (keep == 0) {
    if (auto r = rows::remove_kind(db, kind); !r) return failed(r);
    return 0;
  }
  if (!rows) {
    auto counted = rows::count(db, kind);
    if (!counted) return failed(counted);
    rows = *counted;
  }
  const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(keep, std::numeric_limits<std::int64_t>::max()));
  if (*rows <= limit) return *rows;
  if (auto r = remove_oldest(db, kind, *rows - limit); !r) return failed(r);
  return limit;
}

}  // namespace

std::expected<void, Error> Store::trim(std::string_view kind, std::uint64_t keep) {
  auto db = impl_->write_db();
  if (auto r = trim_log(*db, kind, keep, std::nullopt); !r) return failed(r);
  impl_->changed(kind);
  return {};
}

std::expected<void, Error> Store::append_log_texts(std::string_view kind,
                                                   std::span<const std::pair<std::string, std::string>> records,
                                                   std::uint64_t keep) {
  // A log record may be lost to a power cut, never to a crash of the
  // daemon: under WAL the commit reaches the log file without waiting for
  // the disk, which the next checkpoint or ordinary commit syncs.
  auto lease = impl_->log_write_db();
  if (!lease) return failed(lease);
  auto& db = *lease;
  // A full kind would otherwise cost a walk of all its kept rows per append
  // to find the cut; with the count left by the previous append still valid
  // only the rows that go are visited.
  std::optional<Impl::LogTally> tally;
  if (auto it = impl_->log_tallies.find(kind); it != impl_->log_tallies.end()) {
    tally = it->second;
    impl_->log_tallies.erase(it);
  }
  std::expected<std::int64_t, Error> left;
  bool counted = true;
  std::int64_t version = 0;
  auto tx = sqlite::Transaction::begin_immediate(*db);
  if (!tx) return failed(tx);
  auto done = [&]() -> std::expected<void, Error> {
    // Read under the write lock, so no other commit can come between it and ours.
    auto mark = db->write_mark();
    if (!mark) return failed(mark);
    version = mark->data_version;
    std::optional<std::int64_t> rows;
    if (tally && tally->mark == *mark) rows = tally->rows;
    const bool bounded = keep < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    for (const auto& [id, json] : records) {
      // A full kind gives its oldest row to the record, as the insert and
      // the trim after it would leave it, but with one row rewritten in
      // place where they touch two rows' pages and the table's.
      if (rows && bounded && keep > 0 && static_cast<std::uint64_t>(*rows) >= keep) {
        if (auto r = rows::reuse_oldest(*db, kind, id, json); !r) return r;
        if (db->changes() > 0) continue;
      }
      if (auto r = rows::insert_if_absent(*db, kind, id, json); !r) return r;
      if (db->changes() > 0) {
        if (rows) ++*rows;
      } else if (auto r = rows::update(*db, kind, id, json); !r) {
        return r;
      }
    }
    // An append with no bound and no count to carry on needs none: the
    // next bounded one counts.
    if (!rows && !bounded) {
      counted = false;
      left = 0;
      return {};
    }
    // The records stay even when the trim fails; that error is still the answer.
    left = trim_log(*db, kind, keep, rows);
    return {};
  }();
  if (done) {
    if (auto committed = tx->commit(); !committed) done = std::unexpected(std::move(committed.error()));
  }
  if (done && left && counted)
    impl_->log_tallies.insert_or_assign(std::string(kind), Impl::LogTally{*left, {db->total_changes(), version}});
  if (done) impl_->changed(kind);
  if (!done) return done;
  if (!left) return failed(left);
  return {};
}

std::expected<void, Error> Store::clear_kind(std::string_view kind) {
  auto db = impl_->write_db();
  if (auto r = rows::remove_kind(*db, kind); !r) return r;
  impl_->changed(kind);
  return {};
}

}  // namespace tarno::core::storage
