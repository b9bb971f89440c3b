// The generic row functions of cloud sync, and the replica row.
#include "rows.hpp"

#include "../../storage/store_impl.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::storage::cloud {

namespace {

// Kept prepared: a sync step runs them once per record it reads or writes,
// and the upsert compiles the host search triggers with it.
constexpr std::string_view kSet =
    "INSERT INTO metadata(kind,id,data) VALUES(?1,?2,?3)\n"
    "         ON CONFLICT(kind,id) DO UPDATE SET data=excluded.data";
constexpr std::string_view kRead = "SELECT data FROM metadata WHERE kind=?1 AND id=?2";
constexpr std::string_view kRemove = "DELETE FROM metadata WHERE kind=?1 AND id=?2";

// Binds the two parameters that the statements here share; a third, as in the upsert, is left to
// the caller. The kind and id are bound before each run because the prepared statement is reused.
std::expected<sqlite::Statement, Error> bound(sqlite::Connection& db, std::string_view sql, std::string_view kind,
                                              std::string_view id) {
  auto stmt = db.cached(sql);
  if (!stmt) return stmt;
  if (auto r = stmt->bind_text(1, kind); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->bind_text(2, id); !r) return std::unexpected(std::move(r.error()));
  return stmt;
}

}  // namespace

std::expected<void, Error> set_text(sqlite::Connection& db, std::string_view kind, std::string_view id,
                                    std::string_view json) {
  auto stmt = bound(db, kSet, kind, id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_text(3, json); !r) return r;
  return stmt->run();
}

std::expected<std::optional<std::string>, Error> read_text(sqlite::Connection& db, std::string_view kind,
                                                           std::string_view id) {
  auto stmt = bound(db, kRead, kind, id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // An absent row is an empty optional, so callers can tell it from a row with empty text.
  if (!*row) return std::optional<std::string>{};
  auto text = stmt->text(0);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::string(*text));
}

std::expected<void, Error> remove(sqlite::Connection& db, std::string_view kind, std::string_view id) {
  auto stmt = bound(db, kRemove, kind, id);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->run();
}

std::expected<std::optional<core::cloud::Replica>, Error> read_replica(const Store& store) {
  return store.read_replica();
}

namespace {

// The members of a damaged replica row that name its keychain items.
std::optional<core::cloud::Replica> replica_accounts(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  // Without a readable account there is nothing to go by and the result is empty.
  const auto account = value->find("account");
  if (account == value->end()) return std::nullopt;
  auto id = json::read<core::cloud::Uuid>(*account);
  if (!id) return std::nullopt;
  core::cloud::Replica out;
  out.account = *id;
  if (const auto oauth = value->find("oauth"); oauth != value->end()) {
    // An OAuth member that does not read is left out, and the account id is still returned.
    if (auto read = json::read<core::cloud::oauth::Account>(*oauth)) out.oauth = std::move(*read);
  }
  return out;
}

}  // namespace

// Opens its own read-only connection, so it needs no working store. A missing row gives an empty
// result, a readable one the whole replica, and a damaged one just the accounts that can be picked
// out of it. Only trouble with the database itself is an error.
std::expected<ClearableReplica, Error> clearable_replica(const std::filesystem::path& database) {
  auto connection = sqlite::Connection::open(database, SQLITE_OPEN_READONLY, 3000);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Whatever the row's storage class, so that only the database itself
  // can fail here.
  auto stmt =
      bound(*connection, "SELECT CAST(data AS BLOB) FROM metadata WHERE kind=?1 AND id=?2", kReplicaKind, kReplicaId);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return ClearableReplica{};
  std::string bytes;
  // The cast leaves NULL as NULL, so a row without data skips this, keeps empty bytes and is
  // handled as a damaged one below.
  if (stmt->type(0) == SQLITE_BLOB) {
    auto blob = stmt->blob(0);
    if (!blob) return std::unexpected(std::move(blob.error()));
    bytes = *blob;
  }
  if (auto replica = json::read_text<core::cloud::Replica>(bytes)) return ClearableReplica{std::move(*replica)};
  auto named = replica_accounts(bytes);
  // Set when a row exists but not even its account could be read, which sets this case apart from
  // no row at all.
  const bool unnamed = !named;
  return ClearableReplica{std::move(named), unnamed};
}

// Accepts a name only if it is the prefix, a UUID and the suffix, with nothing else in between.
bool damaged_copy(std::string_view name) {
  if (!name.starts_with(kDamagedCopyPrefix) || !name.ends_with(kDamagedCopySuffix)) return false;
  const auto id =
      name.substr(kDamagedCopyPrefix.size(), name.size() - kDamagedCopyPrefix.size() - kDamagedCopySuffix.size());
  const auto uuid = platform::parse_uuid(id);
  // Formatting the parsed id again admits one spelling only: text that parses but would be written
  // differently does not match.
  return uuid && platform::format_uuid(*uuid) == id;
}

std::expected<void, Error> write_replica(Store& store, const core::cloud::Replica& replica) {
  return store.write_replica(replica);
}

}  // namespace tarno::core::storage::cloud
