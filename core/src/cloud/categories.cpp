// The category vocabulary of the sync engine.
#include "tarno/core/cloud/categories.hpp"

namespace tarno::core::cloud::categories {

bool is_directory(Category c) { return c == Category::hosts || c == Category::groups; }
bool is_extended(Category c) { return c == Category::databases || c == Category::remote_logs; }

// The first three are offered for any snapshot. With known_hosts set and extended_sync not, the
// result has four entries; with both, six.
std::vector<Category> available_categories(const protocol::sync::Snapshot& snapshot) {
  std::vector<Category> out{Category::hosts, Category::groups, Category::credentials};
  if (snapshot.known_hosts) out.push_back(Category::host_fingerprints);
  if (snapshot.extended_sync) {
    out.push_back(Category::databases);
    out.push_back(Category::remote_logs);
  }
  return out;
}

// No selection and a bad selection differ: params that are no object, or lack the key, give an
// empty optional, while a value that cannot be read as a set of categories is an error.
Result<std::optional<std::set<Category>>> selected_categories(const json::Value& params) {
  if (!params.is_object()) return std::optional<std::set<Category>>{};
  const auto it = params.find("enabled_categories");
  if (it == params.end()) return std::optional<std::set<Category>>{};
  auto set = json::read<std::set<Category>>(*it);
  if (!set) return std::unexpected(std::move(set.error()));
  return std::optional<std::set<Category>>(std::move(*set));
}

// No selection passes, and so does an empty set. Otherwise a single category that the snapshot
// does not offer refuses the whole selection.
Result<void> validate_selection(const protocol::sync::Snapshot& snapshot,
                                const std::optional<std::set<Category>>& selection) {
  if (!selection) return {};
  const auto offered = available_categories(snapshot);
  for (Category c : *selection) {
    if (std::find(offered.begin(), offered.end(), c) == offered.end())
      return std::unexpected(std::string("A selected sync category is unavailable"));
  }
  return {};
}

// There is no snapshot to consult here, so each known category gets a row that is disabled and
// unavailable, with zero counts and the same state.
json::Value not_enrolled_categories(std::string_view state) {
  json::Value rows = json::Value::array();
  for (Category c : protocol::sync::kCategories) {
    rows.push_back(json::Value{{"id", protocol::sync::name(c)},
                               {"enabled", false},
                               {"available", false},
                               {"state", state},
                               {"pending_count", 0},
                               {"conflict_count", 0},
                               {"blocked_count", 0}});
  }
  return rows;
}

// Adds up the blocked entries across the categories; empty progress gives 0.
std::uint64_t blocked_count(const Progress& progress) {
  std::uint64_t sum = 0;
  for (const auto& [c, p] : progress) sum += p.blocked;
  return sum;
}

}  // namespace tarno::core::cloud::categories
