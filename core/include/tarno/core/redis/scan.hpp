#pragma once
// The key browser's accumulator: every key a scan found, in the order it
// was found and ordered by bytes, with its type and time to live, and the
// page the desktop shows of it (grouped one level deep at the first colon,
// whole or a slice of the load order at a time).
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarno::core::redis::commands {

struct KeyMetadata {
  std::string kind;
  std::optional<std::int64_t> ttl_ms;
};

struct Scan {
  std::string id;
  std::string mode;  // glob, exact or prefix
  std::string query;
  std::string kind;  // the type filter, or empty
  bool flat = false;
  std::optional<std::uint64_t> cursor = 0;  // none once the walk is complete
  std::uint64_t count = 1'000;              // the SCAN COUNT hint
  std::deque<std::string> pending;
  std::map<std::string, KeyMetadata> keys;
  std::vector<std::string> order;
  std::uint64_t total = 0;  // bytes of the loaded names
  bool limited = false;

  void insert(const std::string& key, KeyMetadata metadata);
  // The page: every loaded key, or with `incremental` the load-order slice
  // [start, start + page_size) sorted; start at most order.size().
  nlohmann::json result(bool incremental, std::size_t start, std::size_t page_size) const;
};

// The item of one key, shown under `name` (a suffix of the key).
nlohmann::json scan_item(const std::string& key, std::string_view name, const KeyMetadata& metadata);

}  // namespace tarno::core::redis::commands
