// A pull's exchange from arbitrary device bytes, uncompressed or through
// each decoder: it writes at most the size limit and ends, whatever comes.
#include "adb_sync_stream.hpp"

#include "keldaron/sync/pull.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

// The first byte: the piece size (bits 0-2), the codec (3-4), version 2 (5);
// whoever started the pull cancels it once the device has sent everything
// (6); the size the device gave is the length of what it sends (7), which
// the local file is given room for before it is written.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keldaron::sync;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  static const SyncCompression kCodecs[] = {SyncCompression::None, SyncCompression::Brotli, SyncCompression::Lz4,
                                            SyncCompression::Zstd};
  const auto codec = kCodecs[(control >> 3) & 3];
  TransferOptions options;
  options.size_limit = 1 << 20;
  if (control & 128) options.expected_size = size - 1;
  std::function<void()> at_end;
  if (control & 64) at_end = [cancellation = options.cancellation] { cancellation.cancel(); };
  auto session = fuzzing::session_over(std::span<const std::uint8_t>(data + 1, size - 1), control, std::move(at_end));
  const int fd = ::memfd_create("pull", MFD_CLOEXEC);
  if (fd < 0) return 0;
  protocol::TemporaryFile file{std::make_shared<tarno::kernel::UniqueFd>(fd), "/dev/null"};
  auto result = fuzzing::run(protocol::download_inner(session, control & 32, "/r", file, codec, options));
  struct stat st {};
  ::fstat(fd, &st);
  if (static_cast<std::uint64_t>(st.st_size) > *options.size_limit) std::abort();
  if (result && *result != static_cast<std::uint64_t>(st.st_size)) std::abort();
  return 0;
}
