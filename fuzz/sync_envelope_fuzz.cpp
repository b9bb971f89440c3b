// Envelope texts come from the sync service: opening arbitrary nonce and
// ciphertext texts under a fixed key refuses them without reading past
// either, and never yields a plaintext for an envelope nobody sealed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/cloud/envelope.hpp"
#include "tarno/text/utf8.hpp"

namespace cloud = tarno::core::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  const cloud::Envelope envelope{std::string(input.substr(0, split)), split == std::string_view::npos
                                                                          ? std::string()
                                                                          : std::string(input.substr(split + 1))};
  cloud::Key key;
  key.bytes.fill(7);
  const std::uint8_t aad[16] = {1, 2, 3};
  auto opened = envelope.open_with_aad(key, aad);
  // A forgery would need the tag of an unknown key.
  if (opened) std::abort();
  // And the JSON form of the same texts reads back, when they are UTF-8
  // (JSON text cannot carry anything else).
  const std::string written = tarno::json::write(envelope);
  auto back = tarno::json::read_text<cloud::Envelope>(written);
  const bool utf8 = tarno::text::utf8::valid(envelope.nonce) && tarno::text::utf8::valid(envelope.ciphertext);
  if (utf8 && (!back || *back != envelope)) std::abort();
  return 0;
}
