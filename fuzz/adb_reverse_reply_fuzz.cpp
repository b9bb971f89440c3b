// Reverse-forward replies: the OKAY or FAIL word and a length-prefixed port.
#include "keldaron/client/client.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keldaron::client;
  const std::span<const std::uint8_t> bytes(data, size);
  auto rest = reverse_okay(bytes);
  if (rest && rest->size() + 4 != size) std::abort();
  auto payload = reverse_length_prefixed(bytes);
  if (payload && payload->size() + 4 > size) std::abort();
  return 0;
}
