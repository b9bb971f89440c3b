// The strict Base64 and base64url decoders take text from agents and
// peers: each accepts exactly the canonical text of some bytes, so whatever
// decodes encodes back to the same text, and what is encoded decodes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarno/text/base64.hpp"

namespace text = tarno::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto bytes = text::base64::decode(input);
  if (bytes && text::base64::encode(*bytes) != input) std::abort();
  // Decoding over the text's own buffer accepts and gives exactly the same.
  std::string in_place(input);
  const bool decoded_in_place = text::base64::decode_in_place(in_place);
  if (decoded_in_place != bytes.has_value() ||
      (bytes && in_place != std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
    std::abort();
  if (auto bytes = text::base64url::decode(input); bytes && text::base64url::encode(*bytes) != input) std::abort();
  const tarno::ByteView raw(data, size);
  auto standard = text::base64::decode(text::base64::encode(raw));
  auto url = text::base64url::decode(text::base64url::encode(raw));
  if (!standard || !url || *standard != tarno::Bytes(data, data + size) || *url != tarno::Bytes(data, data + size))
    std::abort();
  return 0;
}
