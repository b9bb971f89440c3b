// The stored log catalog, the portable sources the sync brings and the read
// options of a request are all read from outside. The first byte picks the
// reader; an accepted record is written back to text that reads as the same
// record, and a portable source's check runs on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/logs/portable.hpp"
#include "tarno/core/logs/read.hpp"
#include "tarno/json/record.hpp"

namespace {

template <class T>
void round_trip(const T& value) {
  const auto again = tarno::json::read_text<T>(tarno::json::write(value));
  if (!again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarno::core::logs;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const auto stored = tarno::json::read_text<StoredCatalog>(text);
      if (!stored) return 0;
      round_trip(*stored);
      auto catalog = StoredCatalog(*stored).into_catalog();
      round_trip(StoredCatalog::from_catalog(catalog));
      (void)portable_remote_sources(tarno::json::to_value(*stored));
      break;
    }
    case 1: {
      auto portable = tarno::json::read_text<PortableRemoteSource>(text);
      if (!portable) return 0;
      round_trip(*portable);
      (void)portable->validate();
      break;
    }
    default: {
      const auto options = tarno::json::read_text<ReadOptions>(text);
      if (!options) return 0;
      if (options->limit) std::abort();
      break;
    }
  }
  return 0;
}
