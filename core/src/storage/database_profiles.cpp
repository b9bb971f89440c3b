// The store's share of SQL connection profiles: removing one together with
// its saved queries.
#include <vector>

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

}  // namespace tarno::core::storage
