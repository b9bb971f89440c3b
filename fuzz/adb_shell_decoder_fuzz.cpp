// Shell v2 packets from a device, cut into chunks where the first byte says.
#include "keldaron/shell/codec.hpp"

#include <cstdlib>

// Pushes the input after its first byte into a decoder in chunks of 1 to 17 bytes and drains the
// complete packets after each chunk. A decoding error ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keldaron::shell::codec;
  if (size < 1) return 0;
  const std::size_t cut = data[0] % 17 + 1;
  ShellDecoder decoder;
  std::size_t consumed = 0;
  for (std::size_t at = 1; at < size; at += cut) {
    decoder.push(std::span(data + at, std::min(cut, size - at)));
    for (;;) {
      auto p = decoder.next_packet();
      if (!p) return 0;
      if (!*p) break;
      if ((*p)->data.size() > kMaxPacketData) std::abort();
      consumed += kHeaderSize + (*p)->data.size();
    }
  }
  // No byte is lost or counted twice: each is in a returned packet or still buffered.
  if (consumed + decoder.buffered() != size - 1) std::abort();
  (void)decoder.finish();
  return 0;
}
