/*
 * Recognises the files that belong to the local databases, collects the credential accounts their
 * records refer to, and deletes paths. The name checks look at the text alone and do not touch the
 * disk. Accounts are read from the metadata table, either over an open connection or by opening
 * the database read-only, and an account is reported only if it has one of the accepted forms.
 * Removal treats a path that is already gone as done, so it can be repeated after a partial
 * failure.
 */
#include "tarno/core/storage/local_data.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <system_error>

#include "sqlite.hpp"
#include "tarno/json/json.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::storage::local_data {
namespace {

constexpr std::string_view kBackupPrefix = "tarno.pre-schema-";
constexpr std::string_view kBackupSuffix = ".sqlite";

// Accepts decimal text that fits 32 bits, with one optional plus sign. from_chars takes no plus,
// so it is stripped first: "+7" passes, "++7" fails at the digit check, and "4294967296" fails as
// out of range.
bool u32_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The form is a known prefix, a colon and a UUID. The split is at the first colon, so a further
// colon ends up in the UUID part and is refused there.
bool credential_form(std::string_view account) {
  const auto colon = account.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view prefix = account.substr(0, colon);
  if (prefix != "proxy" && prefix != "redis" && prefix != "database") return false;
  return platform::parse_uuid(account.substr(colon + 1)).has_value();
}

}  // namespace

bool schema_backup(std::string_view name) {
  // 24 is the prefix's 17 characters plus the suffix's 7, so the length computed below cannot wrap
  // around.
  if (name.size() < 24 || !name.starts_with(kBackupPrefix) || !name.ends_with(kBackupSuffix)) return false;
  const std::string_view middle =
      name.substr(kBackupPrefix.size(), name.size() - kBackupPrefix.size() - kBackupSuffix.size());
  // Split at the first dash, because the UUID has dashes of its own: in "12-<uuid>" the number is
  // "12" and the rest must parse as the UUID.
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  if (!u32_text(middle.substr(0, dash))) return false;
  return platform::parse_uuid(middle.substr(dash + 1)).has_value();
}

// Matches the whole name: "tarno.sqlite-wal" is a sidecar, but "tarno.sqlite" itself and
// "old-tarno.sqlite-wal" are not.
bool database_sidecar(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kSuffixes{"-wal", "-shm", "-journal"};
  static constexpr std::array<std::string_view, 4> kDatabases{"tarno.sqlite", "notifications.sqlite",
                                                              "recordings.sqlite", "recordings-v2.sqlite"};
  for (auto suffix : kSuffixes) {
    if (!name.ends_with(suffix)) continue;
    const std::string_view base = name.substr(0, name.size() - suffix.size());
    for (auto database : kDatabases)
      if (base == database) return true;
  }
  return false;
}

std::expected<std::set<std::string>, protocol::Error> credential_accounts(sqlite3* connection) {
  sqlite3_stmt* raw = nullptr;
  static constexpr std::string_view kSql =
      "SELECT kind,id,data FROM metadata WHERE kind IN ('identities','credential_pending','proxies',"
      "'database_profiles','redis_profiles','proxy_secret_cleanup','database_secret_cleanup',"
      "'redis_secret_cleanup','sync_profile_secrets')";
  if (sqlite3_prepare_v2(connection, kSql.data(), static_cast<int>(kSql.size()), &raw, nullptr) != SQLITE_OK)
    return std::unexpected(protocol::Error(sqlite3_errmsg(connection)));
  // Finalises the statement on every return below. A failed prepare leaves `raw` null, so the
  // return above has nothing to free.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  // The views point into SQLite's memory and are valid only until the next step, so whatever is
  // kept must be copied into the set. A column that is not text ends the scan with an error.
  const auto column = [&](int i) -> std::expected<std::string_view, protocol::Error> {
    if (sqlite3_column_type(raw, i) != SQLITE_TEXT)
      return std::unexpected(protocol::Error("invalid column type at index " + std::to_string(i) + ", expected text"));
    return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(raw, i)),
                            static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
  };
  std::set<std::string> accounts;
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) return accounts;
    if (rc != SQLITE_ROW) return std::unexpected(protocol::Error(sqlite3_errmsg(connection)));
    auto kind = column(0);
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto id = column(1);
    if (!id) return std::unexpected(std::move(id.error()));
    auto data = column(2);
    if (!data) return std::unexpected(std::move(data.error()));
    // These kinds use a plain UUID as the row id, and that id is the account.
    if (*kind == "identities" || *kind == "credential_pending") {
      if (platform::parse_uuid(*id)) accounts.emplace(*id);
    } else if (*kind == "proxies" || *kind == "redis_profiles" || *kind == "database_profiles") {
      auto record = json::parse(*data);
      if (!record) return std::unexpected(protocol::Error(std::move(record.error().message)));
      // Text that is not JSON fails the call, while a record without a text credential_id simply
      // refers to no account.
      if (!record->is_object()) continue;
      auto credential = record->find("credential_id");
      if (credential == record->end() || !credential->is_string()) continue;
      const auto& account = credential->get_ref<const std::string&>();
      // The cleanup and sync kinds that remain carry the account in the row id itself, so their
      // data is not parsed.
      if (credential_form(account)) accounts.insert(account);
    } else if (credential_form(*id)) {
      accounts.emplace(*id);
    }
  }
}

// Read-only access does not create a missing database. The returned set owns its strings and
// outlives the connection.
std::expected<std::set<std::string>, protocol::Error> credential_accounts(const std::filesystem::path& database) {
  auto connection = sqlite::Connection::open(database, SQLITE_OPEN_READONLY, 3000);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return credential_accounts(connection->handle());
}

std::expected<void, protocol::Error> remove(const std::filesystem::path& path) {
  const auto failure = [&](std::error_code code) {
    return std::unexpected(protocol::Error::system(code).context("Cannot clear " + path.string()));
  };
  std::error_code error;
  // The status is that of the path itself: a link to a directory is removed as a link, and its
  // target is not entered.
  const auto status = std::filesystem::symlink_status(path, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return {};
    return failure(error);
  }
  // A missing path can show up as an error or only as this type; both count as success.
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (status.type() == std::filesystem::file_type::directory) {
    // remove_all removes links inside the tree as links.
    std::filesystem::remove_all(path, error);
  } else {
    std::filesystem::remove(path, error);
  }
  // The path may vanish between the status check and the removal, which is also the wanted
  // outcome.
  if (error && error != std::errc::no_such_file_or_directory) return failure(error);
  return {};
}

}  // namespace tarno::core::storage::local_data
