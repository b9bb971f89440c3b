// Directory listings of both versions from arbitrary device bytes: entries
// within the limits and joined to the directory, or an error.
#include "adb_sync_stream.hpp"

#include "keldaron/sync/protocol.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keldaron::sync;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  auto session = fuzzing::session_over(std::span<const std::uint8_t>(data + 1, size - 1), control);
  const bool v2 = control & 8;
  auto result =
      fuzzing::runtime().run_until([&]() -> boost::asio::awaitable<std::expected<std::vector<RemoteFile>, SyncError>> {
        if (v2) co_return co_await protocol::list_v2_inner(session, "/d/");
        co_return co_await protocol::list_v1_inner(session, "/d/");
      }());
  if (!result) return 0;
  if (result->size() > protocol::kMaxDirectoryEntries) std::abort();
  for (const auto& f : *result) {
    if (f.name.size() > protocol::kMaxEntryName) std::abort();
    if (f.path != "/d/" + f.name) std::abort();
    if (session::utf8_error(session::as_bytes(f.name))) std::abort();
  }
  return 0;
}
