// Every catalog row's validator on the same agent arguments: each either
// hands the arguments back unchanged or refuses them as invalid_input with
// a text, whatever they hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarno/json/parse.hpp"
#include "tarno/mcp/catalog/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = tarno::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed || !parsed->is_object()) return 0;
  for (const auto& action : tarno::mcp::catalog::actions()) {
    auto validated = action.validate(*parsed);
    if (validated) {
      if (*validated != *parsed) std::abort();
    } else if (validated.error().code != "invalid_input" || validated.error().message.empty() ||
               !validated.error().data.is_null()) {
      std::abort();
    }
  }
  return 0;
}
