// Every catalog row's validator on the same agent arguments: each either
// hands the arguments on or refuses them as invalid_input with a text,
// whatever they hold. A plain row hands them on unchanged; a row whose gate
// amends them may touch only the members that gate owns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/json/parse.hpp"
#include "tarno/mcp/catalog/catalog.hpp"

namespace {

using Members = std::vector<std::string_view>;

// The rows whose gates amend what they forward, and the members each sets.
const std::pair<std::string_view, Members> kAmending[] = {
    {"session.open", {"kind", "mode"}}, {"session.input", {"text", "data"}}, {"session.read", {"compact"}},
    {"session.screen", {"compact"}},    {"files.write", {"create_only"}},
};

const Members* amended_members(std::string_view action) {
  for (const auto& [name, members] : kAmending)
    if (name == action) return &members;
  return nullptr;
}

bool owned(const Members& members, std::string_view key) {
  return std::find(members.begin(), members.end(), key) != members.end();
}

// Outside the gate's own members, the output holds exactly the input.
bool only_owned_changed(const nlohmann::json& input, const nlohmann::json& output, const Members& members) {
  if (!output.is_object()) return false;
  for (const auto& [key, value] : input.items())
    if (!owned(members, key) && (!output.contains(key) || output.at(key) != value)) return false;
  for (const auto& [key, value] : output.items())
    if (!owned(members, key) && !input.contains(key)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = tarno::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed || !parsed->is_object()) return 0;
  for (const auto& action : tarno::mcp::catalog::actions()) {
    auto validated = action.validate(*parsed);
    if (validated) {
      const Members* members = amended_members(action.name);
      if (members ? !only_owned_changed(*parsed, *validated, *members) : *validated != *parsed) std::abort();
    } else if (validated.error().code != "invalid_input" || validated.error().message.empty() ||
               !validated.error().data.is_null()) {
      std::abort();
    }
  }
  return 0;
}
