// The strict Base64 and base64url decoders take text from agents and
// peers: each accepts exactly the canonical text of some bytes, so whatever
// decodes encodes back to the same text, and what is encoded decodes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/text/base64.hpp"

namespace text = tarno::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto bytes = text::base64::decode(input); bytes && text::base64::encode(*bytes) != input) std::abort();
  if (auto bytes = text::base64url::decode(input); bytes && text::base64url::encode(*bytes) != input) std::abort();
  const tarno::ByteView raw(data, size);
  auto standard = text::base64::decode(text::base64::encode(raw));
  auto url = text::base64url::decode(text::base64url::encode(raw));
  if (!standard || !url || *standard != tarno::Bytes(data, data + size) || *url != tarno::Bytes(data, data + size))
    std::abort();
  return 0;
}
