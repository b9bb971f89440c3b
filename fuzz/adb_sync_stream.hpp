#pragma once
// What the sync fuzz targets share: a sync stream that hands out the input
// in pieces and drops what the client writes, and two ways to run an
// exchange to its end: on one runtime for all runs, or on a context of the
// fuzzing thread.
#include "keldaron/sync/session.hpp"

#include "tarno/kernel/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace fuzzing {

// The 256 one-byte chunks, made once: the stream shares them, where a copy
// per byte cost two allocations, and an input of a few thousand bytes in
// single-byte pieces spent most of its time on them.
inline const std::vector<keldaron::protocol::Bytes>& single_bytes() {
  static const auto all = [] {
    std::vector<keldaron::protocol::Bytes> out;
    for (int b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      out.push_back(keldaron::protocol::Bytes::copy(std::span(&byte, 1)));
    }
    return out;
  }();
  return all;
}

class InputStream final : public keldaron::sync::session::SyncStreamIo {
 public:
  // `at_end`, when given, runs once, as the input is found used up.
  InputStream(std::span<const std::uint8_t> input, std::size_t piece, std::function<void()> at_end = {})
      : input_(input), piece_(piece ? piece : 1), at_end_(std::move(at_end)) {}
  boost::asio::awaitable<std::expected<std::optional<keldaron::protocol::Bytes>, keldaron::client::AdbStreamError>>
  read() override {
    if (input_.empty()) {
      if (auto at_end = std::exchange(at_end_, {})) at_end();
      co_return std::optional<keldaron::protocol::Bytes>{};
    }
    const auto n = std::min(piece_, input_.size());
    auto chunk = n == 1 ? single_bytes()[input_[0]] : keldaron::protocol::Bytes::copy(input_.first(n));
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
  std::function<void()> at_end_;
};

// A session over the input after its first byte, which picks the piece size.
inline keldaron::sync::SyncSession session_over(std::span<const std::uint8_t> input, std::uint8_t control,
                                                std::function<void()> at_end = {}) {
  static constexpr std::size_t kPieces[] = {1, 3, 7, 64, 4096, 65536, 1 << 20, 5};
  return keldaron::sync::SyncSession(std::make_unique<InputStream>(input, kPieces[control & 7], std::move(at_end)));
}

inline tarno::kernel::Runtime& runtime() {
  static tarno::kernel::Runtime r{tarno::kernel::Runtime::Options{.workers = 1}};
  return r;
}

template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// Runs `task` on a context of the calling thread until nothing of it is
// left, and returns its value; blocking jobs run on the context's own
// threads, which stay for the next input. On the runtime, each input waited
// for two hand-offs between threads, and memory that went from one thread to
// another made an input's allocations outnumber its frees, which cost a leak
// check after the input, until libFuzzer gave up leak checks altogether.
template <class T>
T run(boost::asio::awaitable<T> task) {
  static boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, store(std::move(task), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
  if (!out) std::abort();
  return std::move(*out);
}

}  // namespace fuzzing
