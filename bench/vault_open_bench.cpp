// Opening a new vault's envelope (Argon2id over 64 MiB, 3 passes, 1 lane,
// then the AES-GCM envelope) beside Debian's argon2 tool deriving the same
// key from the same password and salt, in the same run. Each round runs
// both, one after the other; the medians of the rounds and their ratio are
// printed at the end. The tool's time includes starting its process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tarno/core/cloud/vault.hpp"
#include "flags.hpp"

namespace {

namespace cloud = tarno::core::cloud;
using Clock = std::chrono::steady_clock;

const std::string kPassword = "correct horse battery";
const std::string kSalt = "printable-salt16";

std::vector<double> ours_rounds, tool_rounds;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void BM_OpenVaultBesideArgon2Tool(benchmark::State& state) {
  cloud::Key key;
  key.bytes.fill(0x42);
  const auto generation = *cloud::Uuid::parse("6f9619ff-8b86-4d01-b42d-00c04fc964ff");
  cloud::VaultFormat format;
  auto envelope = cloud::seal_vault(kPassword, generation, key, format);
  if (!envelope) return state.SkipWithError(envelope.error().c_str());
  // The same salt for the tool, which takes it as text.
  std::copy(kSalt.begin(), kSalt.end(), envelope->format->salt.begin());
  {
    auto wrapping = cloud::derive_wrapping_key(kPassword, *envelope->format);
    auto resealed = cloud::Envelope::seal_with_aad(*wrapping, cloud::vault_aad(generation, *envelope->format),
                                                   cloud::encode_vault_key(key));
    envelope->nonce = resealed->nonce;
    envelope->ciphertext = resealed->ciphertext;
  }
  const std::string command =
      "printf '%s' '" + kPassword + "' | argon2 " + kSalt + " -id -m 16 -t 3 -p 1 -l 32 -r > /dev/null";
  if (std::system("command -v argon2 > /dev/null") != 0) return state.SkipWithError("the argon2 tool is not installed");
  bool ours_first = true;
  for (auto _ : state) {
    double ours = 0, tool = 0;
    auto run_ours = [&] {
      const auto start = Clock::now();
      auto opened = cloud::open_vault(*envelope, kPassword, generation);
      ours = seconds_since(start);
      return opened && *opened == key;
    };
    auto run_tool = [&] {
      const auto start = Clock::now();
      const bool ok = std::system(command.c_str()) == 0;
      tool = seconds_since(start);
      return ok;
    };
    // Alternating which one runs first keeps the order out of the figures.
    const bool ok = ours_first ? run_ours() && run_tool() : run_tool() && run_ours();
    ours_first = !ours_first;
    if (!ok) return state.SkipWithError("the vault did not open or argon2 failed");
    ours_rounds.push_back(ours);
    tool_rounds.push_back(tool);
    state.SetIterationTime(ours);
  }
}
BENCHMARK(BM_OpenVaultBesideArgon2Tool)
    ->UseManualTime()
    ->Apply(tarno::bench::iterations<10>)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!ours_rounds.empty()) {
    const double ours = median(ours_rounds), tool = median(tool_rounds);
    std::cout << "open_vault median " << ours * 1e3 << " ms, argon2 tool median " << tool * 1e3
              << " ms, ours / tool = " << ours / tool << " over " << ours_rounds.size() << " rounds\n";
  }
  return 0;
}
