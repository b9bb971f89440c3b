// Base64 encoding of one 64 KiB output piece (what an `exec.read` or
// `session.read` answer carries) beside OpenSSL's encoder of the same bytes.
#include <cstdint>
#include <iomanip>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "tarno/text/base64.hpp"
#include "time_ratio_reporter.hpp"

namespace {

// Builds the same input on each call, so both encoders get identical bytes. The cast keeps bits 11
// to 18 of the product, which spreads the values: i=0 gives 0 and i=1 gives 0xEF.
std::string piece() {
  std::string bytes(65536, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
  return bytes;
}

void BM_OurEncode(benchmark::State& state) {
  const std::string bytes = piece();
  for (auto _ : state) {
    std::string text = tarno::text::base64::encode(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  // The rate counts input bytes, not the longer encoded text.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// The reference gets the same work: an output string of its own per call.
void BM_OpenSslEncodeBlock(benchmark::State& state) {
  const std::string bytes = piece();
  for (auto _ : state) {
    // Padding rounds up to whole groups of three: 65536 bytes make 21846 groups, so 87384
    // characters. The extra byte holds the NUL that EVP_EncodeBlock writes after them.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL, so this trims it off.
    text.resize(static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

}  // namespace

BENCHMARK(BM_OurEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSslEncodeBlock)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  tarno::bench::TimeRatioReporter reporter(
      "BM_OurEncode", "BM_OpenSslEncodeBlock", [](std::ostream& out, double ours, double theirs) {
        // Times arrive in seconds: 20 us for a piece prints as 3277 MB/s. The last figure divides
        // their time by ours, so above 1 means ours is faster.
        out << std::fixed << std::setprecision(0) << "ours: " << 65536 / ours / 1e6 << " MB/s\n"
            << "OpenSSL EVP_EncodeBlock: " << 65536 / theirs / 1e6 << " MB/s\n"
            << std::setprecision(2) << "rate, ours / OpenSSL = " << theirs / ours << "\n";
      });
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
