// A pull's exchange from arbitrary device bytes, uncompressed or through
// each decoder: it writes at most the size limit and ends, whatever comes.
#include "adb_sync_stream.hpp"

#include "keldaron/sync/pull.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keldaron::sync;
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  static const SyncCompression kCodecs[] = {SyncCompression::None, SyncCompression::Brotli, SyncCompression::Lz4,
                                            SyncCompression::Zstd};
  const auto codec = kCodecs[(control >> 3) & 3];
  auto session = fuzzing::session_over(std::span<const std::uint8_t>(data + 1, size - 1), control);
  const int fd = ::memfd_create("pull", MFD_CLOEXEC);
  if (fd < 0) return 0;
  protocol::TemporaryFile file{std::make_shared<tarno::kernel::UniqueFd>(fd), "/dev/null"};
  TransferOptions options;
  options.size_limit = 1 << 20;
  auto result =
      fuzzing::runtime().run_until(protocol::download_inner(session, control & 32, "/r", file, codec, options));
  struct stat st {};
  ::fstat(fd, &st);
  if (static_cast<std::uint64_t>(st.st_size) > *options.size_limit) std::abort();
  if (result && *result != static_cast<std::uint64_t>(st.st_size)) std::abort();
  return 0;
}
