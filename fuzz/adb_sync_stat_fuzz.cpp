// Stat replies of both versions from arbitrary device bytes, cut anywhere:
// a record or an error, never a crash; a record's name and path are the
// request's.
#include "adb_sync_stream.hpp"

#include "keldaron/sync/protocol.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keldaron::sync;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> reply(data + 1, size - 1);
  auto session = fuzzing::session_over(reply, control);
  const bool v2 = control & 8, lstat = control & 16;
  auto result = fuzzing::runtime().run_until([&]() -> boost::asio::awaitable<std::expected<RemoteFile, SyncError>> {
    if (v2) co_return co_await protocol::stat_v2_inner(session, "/sdcard/x", lstat);
    co_return co_await protocol::stat_v1_inner(session, "/sdcard/x");
  }());
  if (result) {
    if (result->path != "/sdcard/x" || result->name != "x") std::abort();
    if (result->details.has_value() != v2) std::abort();
    if (result->kind != model::kind_of_mode(result->mode)) std::abort();
  } else if (result.error().message().empty()) {
    std::abort();
  }
  return 0;
}
