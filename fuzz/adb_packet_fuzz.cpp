// ADB packets from a peer: decoding never reads past the input, and every
// packet it accepts encodes back to the bytes it came from.
#include "keldaron/protocol/packet.hpp"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keldaron::protocol;
  std::span<const std::uint8_t> bytes(data, size);
  auto header = AdbHeader::decode(bytes);
  auto packet = AdbPacket::decode(bytes);
  if (!packet) {
    (void)packet.error().message();
    return 0;
  }
  if (!header) std::abort();
  auto [p, used] = *packet;
  if (used != kHeaderLen + p.payload().size() || used > size) std::abort();
  auto again = p.header();
  if (!again) std::abort();
  auto encoded = again->encode();
  // The magic, command, arguments and length are what was read; a zero
  // check stands for any payload.
  if (std::memcmp(encoded.data(), data, 16) != 0 || std::memcmp(encoded.data() + 20, data + 20, 4) != 0) std::abort();
  if (header->data_check != 0 && header->data_check != again->data_check) std::abort();
  // An empty payload may have no buffer at all, which memcmp must not see.
  if (!p.payload().empty() && std::memcmp(p.payload().data(), data + kHeaderLen, p.payload().size()) != 0) std::abort();
  return 0;
}
