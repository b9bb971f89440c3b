// Resource URIs come from agents: no text may make the classifier
// misbehave, and an item it accepts names an id of 1 to 256 bytes of UTF-8
// whose canonical encoding is exactly what the URI held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/mcp/resources.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarno::mcp::ResourceUri;
  const std::string_view uri(reinterpret_cast<const char*>(data), size);
  const ResourceUri classified = tarno::mcp::classify_resource_uri(uri);
  if ((classified.form == ResourceUri::Form::root) != (uri == tarno::mcp::kInventoryRoot)) std::abort();
  if (classified.form != ResourceUri::Form::item) return 0;
  if (classified.id.empty() || classified.id.size() > tarno::mcp::kMaxId || !tarno::text::utf8::valid(classified.id))
    std::abort();
  const std::string rebuilt =
      "tarno://inventory/" + classified.kind + "/" + tarno::text::base64url::encode(classified.id);
  if (rebuilt != uri) std::abort();
  return 0;
}
