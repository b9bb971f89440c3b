/*
 * Answers two questions about a record kind by searching fixed name lists: which size limit it
 * has, and whether it counts as configuration. The lists differ on purpose of use:
 * known_hosts_local, database_saved_queries and database_secret_cleanup have a limit but are not
 * configuration, while settings is configuration without a limit. A new kind has to be considered
 * for both.
 */
#include "tarno/core/storage/kinds.hpp"

#include <array>

namespace tarno::core::storage {

std::optional<std::size_t> collection_limit(std::string_view kind) {
  // The array sizes must match the names: a larger size would add empty entries, and an empty kind
  // would then match.
  static constexpr std::array<std::string_view, 3> kLarge{"hosts", "known_hosts", "known_hosts_local"};
  static constexpr std::array<std::string_view, 11> kSmall{"groups",
                                                           "grants",
                                                           "proxies",
                                                           "forwards",
                                                           "identities",
                                                           "redis_profiles",
                                                           "database_groups",
                                                           "serial_profiles",
                                                           "database_profiles",
                                                           "database_saved_queries",
                                                           "database_secret_cleanup"};
  for (auto k : kLarge)
    if (k == kind) return 10'000;
  for (auto k : kSmall)
    if (k == kind) return 256;
  // No value means that no limit is defined here, which is different from a limit of zero.
  return std::nullopt;
}

bool configuration_kind(std::string_view kind) {
  static constexpr std::array<std::string_view, 12> kKinds{
      "hosts",      "groups",      "grants",         "proxies",         "settings",        "forwards",
      "identities", "known_hosts", "redis_profiles", "database_groups", "serial_profiles", "database_profiles"};
  for (auto k : kKinds)
    if (k == kind) return true;
  return false;
}

}  // namespace tarno::core::storage
