// Each decompressor fed device bytes in arbitrary pieces: it ends with
// success or a failure text, and never hands out more than 65,536 bytes at
// once or an empty piece.
#include "keldaron/sync/compression.hpp"

#include <algorithm>
#include <cstdlib>

namespace {

class Pieces final : public keldaron::sync::protocol::ByteSource {
 public:
  Pieces(std::span<const std::uint8_t> input, std::size_t piece) : input_(input), piece_(piece) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    const auto n = std::min({out.size(), input_.size(), piece_});
    std::copy_n(input_.data(), n, out.data());
    input_ = input_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keldaron::sync;
  if (size == 0) return 0;
  static const SyncCompression kCodecs[] = {SyncCompression::Brotli, SyncCompression::Lz4, SyncCompression::Zstd,
                                            SyncCompression::Zstd};
  static constexpr std::size_t kPieces[] = {1, 2, 13, 4096, 65536, 7, 1 << 20, 3};
  Pieces source(std::span<const std::uint8_t>(data + 1, size - 1), kPieces[data[0] & 7]);
  std::size_t total = 0;
  auto r = protocol::run_decoder(kCodecs[(data[0] >> 3) & 3], source, [&](std::span<const std::uint8_t> piece) {
    if (piece.empty() || piece.size() > protocol::kDecodedChunk) std::abort();
    total += piece.size();
    // Bounded output for a bounded run: a bomb stops here.
    return total < (64u << 20);
  });
  if (!r && r.error().empty()) std::abort();
  return 0;
}
