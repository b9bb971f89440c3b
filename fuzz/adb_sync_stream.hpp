#pragma once
// What the sync fuzz targets share: a sync stream that hands out the input
// in pieces and drops what the client writes, and one runtime for all runs.
#include "keldaron/sync/session.hpp"

#include "tarno/kernel/runtime.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace fuzzing {

class InputStream final : public keldaron::sync::session::SyncStreamIo {
 public:
  InputStream(std::span<const std::uint8_t> input, std::size_t piece) : input_(input), piece_(piece ? piece : 1) {}
  boost::asio::awaitable<std::expected<std::optional<keldaron::protocol::Bytes>, keldaron::client::AdbStreamError>>
  read() override {
    if (input_.empty()) co_return std::optional<keldaron::protocol::Bytes>{};
    const auto n = std::min(piece_, input_.size());
    auto chunk = keldaron::protocol::Bytes::copy(input_.first(n));
    input_ = input_.subspan(n);
    co_return std::optional<keldaron::protocol::Bytes>(std::move(chunk));
  }
  boost::asio::awaitable<std::expected<void, keldaron::client::AdbStreamError>> write(
      keldaron::protocol::Bytes) override {
    co_return std::expected<void, keldaron::client::AdbStreamError>{};
  }
  boost::asio::awaitable<std::expected<void, keldaron::client::AdbStreamError>> close() override {
    co_return std::expected<void, keldaron::client::AdbStreamError>{};
  }
  std::size_t max_payload() const override { return 4096; }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t piece_;
};

// A session over the input after its first byte, which picks the piece size.
inline keldaron::sync::SyncSession session_over(std::span<const std::uint8_t> input, std::uint8_t control) {
  static constexpr std::size_t kPieces[] = {1, 3, 7, 64, 4096, 65536, 1 << 20, 5};
  return keldaron::sync::SyncSession(std::make_unique<InputStream>(input, kPieces[control & 7]));
}

inline tarno::kernel::Runtime& runtime() {
  static tarno::kernel::Runtime r{tarno::kernel::Runtime::Options{.workers = 1}};
  return r;
}

}  // namespace fuzzing
