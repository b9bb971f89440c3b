// Output buffers beside memcpy of the same sizes. Terminal output end to
// end is terminal_stream_bench's.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tarno/core/stream/output_buffer.hpp"
#include "tarno/platform/bytes.hpp"

namespace stream = tarno::core::stream;

namespace {

constexpr std::size_t kRing = stream::kStandardOutputCapacity;

tarno::Bytes payload(std::size_t n) {
  tarno::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>('a' + i % 26);
  return out;
}

// Appends to a full ring, the steady state of a busy terminal.
void BM_OutputBufferPush(benchmark::State& state) {
  const auto chunk = payload(static_cast<std::size_t>(state.range(0)));
  auto budget = stream::OutputBudget::create();
  auto buffer = stream::OutputBuffer::with_budget(kRing, budget);
  buffer.push(payload(kRing));
  for (auto _ : state) buffer.push(chunk);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The same bytes copied into a ring-sized area at a moving offset.
void BM_MemcpyPush(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto chunk = payload(n);
  // Storage like the ring's own (a zero-filled vector measures much slower
  // here, for reasons of the allocator rather than of copying).
  const auto fill = payload(kRing);
  auto ring = std::make_unique_for_overwrite<std::uint8_t[]>(kRing);
  std::memcpy(ring.get(), fill.data(), kRing);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + n > kRing) at = 0;
    std::memcpy(ring.get() + at, chunk.data(), n);
    benchmark::ClobberMemory();
    at += n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A reader following the stream: reads of `n` bytes from a full ring.
void BM_OutputBufferRead(benchmark::State& state) {
  const std::uint64_t n = static_cast<std::uint64_t>(state.range(0));
  auto budget = stream::OutputBudget::create();
  auto buffer = stream::OutputBuffer::with_budget(kRing, budget);
  buffer.push(payload(3 * kRing / 2));
  const std::uint64_t start = buffer.total() - kRing;
  std::uint64_t cursor = start;
  for (auto _ : state) {
    auto r = buffer.read(cursor, n);
    benchmark::DoNotOptimize(r.bytes.data());
    cursor = r.next + n > buffer.total() ? start : r.next;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The copy a read makes, into a destination that is already there.
void BM_MemcpyRead(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto fill = payload(kRing);
  auto ring = std::make_unique_for_overwrite<std::uint8_t[]>(kRing);
  std::memcpy(ring.get(), fill.data(), kRing);
  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + n > kRing) at = 0;
    std::memcpy(out.get(), ring.get() + at, n);
    benchmark::ClobberMemory();
    at += n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_OutputBufferPush)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536);
BENCHMARK(BM_MemcpyPush)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536);
BENCHMARK(BM_OutputBufferRead)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536);
BENCHMARK(BM_MemcpyRead)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
