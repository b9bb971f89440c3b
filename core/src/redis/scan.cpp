/*
 * Collects the keys a scan has found and renders them as a JSON tree for display. Insertion feeds
 * both a lookup by key and a list in order of discovery; the result is built either from a slice
 * of that list or from the whole lookup. Keys are then grouped by the text before their first
 * colon.
 */
#include "tarno/core/redis/scan.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tarno/core/redis/format.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::core::redis::commands {

using nlohmann::json;

// Insert a key once: a repeat replaces its metadata but adds a second entry to order, while result
// counts pages by keys.size().
void Scan::insert(const std::string& key, KeyMetadata metadata) {
  order.push_back(key);
  keys.insert_or_assign(key, std::move(metadata));
}

// Base64 carries the exact key bytes, which need not be valid text. As name is the key or a tail
// of it, equal sizes mean the same text and display is reused.
json scan_item(const std::string& key, std::string_view name, const KeyMetadata& metadata) {
  const std::string display = display_bytes(key);
  return json{
      {"id", text::base64::encode(key)},
      {"name", name.size() == key.size() ? display : display_bytes(name)},
      {"key", {{"bytes", text::base64::encode(key)}, {"display", display}}},
      {"kind", metadata.kind},
      {"ttl_ms", metadata.ttl_ms ? json(*metadata.ttl_ms) : json(nullptr)},
  };
}

json Scan::result(bool incremental, std::size_t start, std::size_t page_size) const {
  const std::size_t found = keys.size();
  const std::size_t end = std::min(found, start + page_size);
  std::vector<std::pair<const std::string*, const KeyMetadata*>> chosen;
  if (incremental) {
    std::vector<const std::string*> slice;
    // Sorting stays within the page, so later finds never shift pages already given out.
    for (std::size_t i = start; i < end && i < order.size(); ++i) slice.push_back(&order[i]);
    // std::string compares as unsigned bytes (char_traits<char>::compare).
    std::sort(slice.begin(), slice.end(), [](const auto* a, const auto* b) { return *a < *b; });
    for (const auto* key : slice) chosen.emplace_back(key, &keys.at(*key));
  } else {
    for (const auto& [key, metadata] : keys) chosen.emplace_back(&key, &metadata);
  }

  const bool grouping = !flat && mode != "exact";
  std::map<std::string, json> groups;
  json loose = json::array();
  for (const auto& [key, metadata] : chosen) {
    const auto colon = grouping ? key->find(':') : std::string::npos;
    // "user:1:a" goes to group "user" as "1:a", while ":a" and "a:" stay loose because one side
    // would be empty.
    if (colon != std::string::npos && colon != 0 && colon + 1 != key->size()) {
      const std::string prefix = key->substr(0, colon);
      auto [it, fresh] = groups.try_emplace(prefix);
      if (fresh)
        it->second = json{{"id", "group:" + text::base64::encode(prefix)},
                          {"name", display_bytes(prefix)},
                          {"children", json::array()}};
      it->second["children"].push_back(scan_item(*key, std::string_view(*key).substr(colon + 1), *metadata));
    } else {
      loose.push_back(scan_item(*key, *key, *metadata));
    }
  }
  json tree = json::array();
  for (auto& [prefix, group] : groups) tree.push_back(std::move(group));
  for (auto& item : loose) tree.push_back(std::move(item));

  const std::size_t loaded = incremental ? end : found;
  json page = {
      {"tree", std::move(tree)},
      {"loaded", loaded},
      {"has_more", loaded < found || (!limited && (cursor.has_value() || !pending.empty()))},
      {"limited", limited},
  };
  if (incremental) {
    page["scan_id"] = id;
    page["start"] = start;
  }
  return page;
}

}  // namespace tarno::core::redis::commands
