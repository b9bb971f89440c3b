// Shell reports arrive inside terminal output that any program writes. No
// input may make the parser misbehave; its state stays within its limits,
// and cutting the same bytes into other chunks changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarno/core/stream/shell_events.hpp"
#include "tarno/platform/bytes.hpp"

namespace stream = tarno::core::stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const tarno::ByteView bytes(data + 1, size - 1);

  stream::ShellEvents whole("local"), chunked("local");
  whole.bind_history_token("t");
  chunked.bind_history_token("t");
  whole.feed(bytes);
  for (std::size_t at = 0; at < bytes.size(); at += step)
    chunked.feed(bytes.subspan(at, std::min(step, bytes.size() - at)));

  if (whole.pending_bytes() > stream::kShellPendingLimit + 1) std::abort();
  if (whole.history() && (whole.history()->path.empty() || whole.history()->path.front() != '/')) std::abort();
  // A runaway sequence resets the state at a point that depends on the
  // chunking, so only inputs without one must agree.
  if (bytes.size() < stream::kShellPendingLimit &&
      (whole.cwd() != chunked.cwd() || whole.idle() != chunked.idle() || whole.history() != chunked.history() ||
       whole.command_running() != chunked.command_running()))
    std::abort();
  (void)stream::decode_path({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  return 0;
}
