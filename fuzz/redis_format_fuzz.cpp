// Values shown by redis.format and checked before a JSON string save are
// the user's bytes. No input may crash the reader or the tree builder, and
// what they make must hold together: a value with a tree is valid JSON, its
// indented text is valid JSON again, the tree stays within its node budget
// and depth, and the display text stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "tarno/core/redis/format.hpp"
#include "tarno/core/redis/values.hpp"

namespace redis = tarno::core::redis;

namespace {

std::size_t nodes(const nlohmann::json& node, std::size_t depth) {
  if (depth > redis::format::kMaxDepth) std::abort();
  std::size_t count = 1;
  if (node.contains("children"))
    for (const auto& child : node["children"]) count += nodes(child, depth + 1);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const bool valid = static_cast<bool>(redis::format::validate_json(bytes));

  const std::string shown = redis::display_bytes(bytes);
  if (shown.size() > 256 * 10) std::abort();

  auto formatted = redis::format_value({{"value", redis::bytes_info(bytes)["bytes"]}});
  if (!formatted) std::abort();
  const auto& out = *formatted;
  if (out["json"].is_null() != out["tree"].is_null()) std::abort();
  if (!out["json"].is_null()) {
    if (!valid) std::abort();
    if (!redis::format::validate_json(out["json"].get<std::string>())) std::abort();
    if (nodes(out["tree"], 0) > redis::format::kMaxNodes) std::abort();
  }

  auto window = redis::commands::raw_value_range(bytes, {{"offset", size / 3}, {"limit", size / 2}});
  if (!window || (*window)["bytes"].get<std::size_t>() > redis::commands::kWindowBytes) std::abort();
  return 0;
}
