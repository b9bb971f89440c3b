// Frame encoding and decoding alone, beside memcpy of the same number of
// bytes: the cost the frame layer adds on the terminal hot path.
#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarno/platform/bytes.hpp"
#include "tarno/wire/frame.hpp"

namespace {

namespace wire = tarno::wire;

void FrameEncode(benchmark::State& state) {
  const tarno::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x61);
  tarno::Bytes out;
  out.reserve(wire::kMaxFrame);
  for (auto _ : state) {
    out.clear();
    auto r = wire::encode_frame({wire::FrameKind::data, wire::Lane::interactive, 7, payload}, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size() + wire::kHeaderSize));
}

// Each round feeds one whole frame and takes it out, as a socket read of
// one frame would.
void FrameDecode(benchmark::State& state) {
  const tarno::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x61);
  tarno::Bytes encoded;
  (void)wire::encode_frame({wire::FrameKind::data, wire::Lane::interactive, 7, payload}, encoded);
  wire::FrameDecoder decoder;
  for (auto _ : state) {
    decoder.feed(encoded);
    auto frame = decoder.next();
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encoded.size()));
}

// The payload copy of FrameEncode alone, between buffers made the same way:
// where the two addresses fall relative to each other changes what a copy
// costs on some processors, so the baseline must share the layout.
void Memcpy(benchmark::State& state) {
  const tarno::Bytes payload(static_cast<std::size_t>(state.range(0)), 0x61);
  tarno::Bytes out;
  out.reserve(wire::kMaxFrame);
  out.resize(payload.size() + wire::kHeaderSize);
  for (auto _ : state) {
    std::memcpy(out.data() + wire::kHeaderSize, payload.data(), payload.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size() + wire::kHeaderSize));
}

}  // namespace

BENCHMARK(FrameEncode)->Arg(0)->Arg(64)->Arg(4096)->Arg(32768)->Arg(65536);
BENCHMARK(FrameDecode)->Arg(0)->Arg(64)->Arg(4096)->Arg(32768)->Arg(65536);
BENCHMARK(Memcpy)->Arg(0)->Arg(64)->Arg(4096)->Arg(32768)->Arg(65536);

BENCHMARK_MAIN();
