#pragma once
// The six sync categories as the sync engine uses them: which ones a
// workspace offers, the user's selection, the per-category preferences a
// replica keeps, and the status rows of a Mac that is not enrolled.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/cloud/crypto.hpp"
#include "tarno/protocol/sync.hpp"

namespace tarno::core::cloud::categories {

using protocol::sync::Category;
using protocol::sync::category_list;

struct CategoryProgress {
  std::uint64_t pending = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t blocked = 0;
};

using Progress = std::map<Category, CategoryProgress>;

// Written flattened into the replica's object; `vault_locked` is never
// written and is false after every read.
struct Preferences {
  std::map<Category, bool> overrides;
  std::map<Category, std::uint64_t> last_category_sync;
  std::map<protocol::sync::Uuid, Category> quarantined_categories;
  bool vault_catch_up = false;
  bool vault_locked = false;

  friend constexpr auto json_record(json::tag<Preferences>) {
    return json::record<Preferences>(
               "Preferences", json::field("overrides", &Preferences::overrides).or_default(),
               json::field("last_category_sync", &Preferences::last_category_sync).or_default(),
               json::field("quarantined_categories", &Preferences::quarantined_categories).or_default(),
               json::field("vault_catch_up", &Preferences::vault_catch_up).or_default(false))
        .ignore_unknown()
        .without_array_form()
        .check_members_on_text();
  }
};

bool is_directory(Category c);
bool is_extended(Category c);

// hosts, groups, credentials, then host_fingerprints with known_hosts and
// the extended ones with extended_sync.
std::vector<Category> available_categories(const protocol::sync::Snapshot& snapshot);
// `enabled_categories` of a request's parameters; none when absent.
Result<std::optional<std::set<Category>>> selected_categories(const json::Value& params);
Result<void> validate_selection(const protocol::sync::Snapshot& snapshot,
                                const std::optional<std::set<Category>>& selection);
// Six rows, all off, in the given state.
json::Value not_enrolled_categories(std::string_view state);
std::uint64_t blocked_count(const Progress& progress);

}  // namespace tarno::core::cloud::categories
