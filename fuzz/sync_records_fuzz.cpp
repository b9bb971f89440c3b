// The answers of the sync service (Snapshot, Committed, Conflict, Vault)
// are read from the bytes of an HTTP body: whatever reads must write back
// to a text that reads again to the same record. The first byte picks the
// record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/protocol/sync.hpp"

namespace records = tarno::protocol::sync;
namespace json = tarno::json;

template <class T>
void round_trip(std::string_view body) {
  auto first = records::read_body<T>(body);
  if (!first) return;
  const std::string written = json::write(*first);
  auto second = records::read_body<T>(written);
  if (!second || json::write(*second) != written) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      round_trip<records::Snapshot>(body);
      break;
    case 1:
      round_trip<records::Committed>(body);
      break;
    case 2:
      round_trip<records::Conflict>(body);
      break;
    default:
      round_trip<records::Vault>(body);
      break;
  }
  return 0;
}
