// The store's share of SQL connection profiles: removing one together with
// its saved queries, and reading its password.
#include <vector>

#include "tarno/core/storage/secrets.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/database.hpp"

namespace tarno::core::storage {

std::expected<void, Error> Store::delete_database_profile(std::string_view id) {
  auto queries = list<protocol::database::SavedDatabaseQuery>("database_saved_queries");
  if (!queries) return std::unexpected(std::move(queries.error()));
  std::vector<Change> changes;
  for (const auto& query : *queries)
    if (query.profile_id == id) changes.push_back(Change::remove("database_saved_queries", query.id));
  changes.push_back(Change::remove("database_profiles", id));
  return apply(changes);
}

std::expected<std::optional<platform::SecretBuffer>, Error> Store::profile_secret(std::string_view account) const {
  // A secret that came from the cloud stays sealed in the store.
  auto cached = cached_profile_secret(account);
  if (!cached) return std::unexpected(std::move(cached.error()));
  if (*cached) return cached;
  auto secret = secret_get(account);
  if (!secret) {
    if (secret.error().kind == platform::SecretErrorKind::not_found) return std::nullopt;
    return std::unexpected(secret_error(secret.error()));
  }
  return std::move(*secret);
}

}  // namespace tarno::core::storage
