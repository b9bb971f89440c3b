// 1,000,000 generated lines in the `simple` format (about 100 MB) formatted
// through the built-in `simple` rule, beside what a user would script for
// the same job: `perl -lne` with the same expanded expression, printing the
// three captures joined by two spaces. Both read the same file and write
// their output to /dev/null in the same run; MB/s of input and the ratio
// are printed at the end (the aim is at least 0.8 of perl's rate).
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarno/core/logs/format.hpp"
#include "time_ratio_reporter.hpp"
#include "flags.hpp"

namespace {

namespace format = tarno::core::logs::format;

constexpr int kLines = 1'000'000;

std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarno-logs-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// Lines as services write them: ISO timestamps, a level, bare or in
// brackets, and a message of varied length.
const std::filesystem::path& input() {
  static const std::filesystem::path path = [] {
    const auto file = bench_dir() / "simple.log";
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (!out) std::abort();
    std::mt19937 random(7);
    const char* levels[] = {"INFO", "DEBUG", "WARN", "ERROR", "[INFO]", "[WARN]", "TRACE", "error"};
    const char* words[] = {"request",    "served",   "user", "cache",    "miss", "for",  "key",   "timeout", "retrying",
                           "connection", "accepted", "from", "10.0.0.7", "took", "12ms", "queue", "depth"};
    std::string line;
    for (int i = 0; i < kLines; ++i) {
      char stamp[64];
      std::snprintf(stamp, sizeof stamp, "2024-05-%02dT%02d:%02d:%02d.%03dZ", 1 + i % 28, (i / 3600) % 24,
                    (i / 60) % 60, i % 60, i % 1000);
      line = stamp;
      line += ' ';
      line += levels[random() % 8];
      line += ' ';
      while (line.size() < 100) {
        line += words[random() % 17];
        line += ' ';
      }
      line += "id=" + std::to_string(i);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), out);
    }
    std::fclose(out);
    return file;
  }();
  return path;
}

double input_megabytes() { return static_cast<double>(std::filesystem::file_size(input())) / 1e6; }

void BM_simple_rule(benchmark::State& state) {
  const format::Rule& rule = *format::builtin_rule::RULES().find("simple")->second;
  const auto& path = input();
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    std::FILE* in = std::fopen(path.c_str(), "r");
    std::FILE* out = std::fopen("/dev/null", "w");
    std::string carry;
    std::size_t matched = 0;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
      std::string_view chunk(buffer.data(), n);
      std::size_t at = 0;
      for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n', at)) {
        std::string_view line = chunk.substr(at, end - at);
        if (!carry.empty()) {
          carry.append(line);
          line = carry;
        }
        const auto formatted = rule.format(line);
        matched += formatted.matched;
        std::fwrite(formatted.text.data(), 1, formatted.text.size(), out);
        std::fputc('\n', out);
        carry.clear();
        at = end + 1;
      }
      carry.append(chunk.substr(at));
    }
    std::fclose(in);
    std::fclose(out);
    if (matched != static_cast<std::size_t>(kLines)) state.SkipWithError("lines left unmatched");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

// The same expanded expression for perl: the synthetic group names of the
// three aliases are tarno_g0 (timestamp), tarno_g1 (level), tarno_g2
// (message), numbered as the expander meets them.
void BM_perl(benchmark::State& state) {
  const format::Rule& rule = *format::builtin_rule::RULES().find("simple")->second;
  const auto script = bench_dir() / "simple.pl";
  {
    std::FILE* out = std::fopen(script.c_str(), "w");
    const std::string text =
        "print \"$+{tarno_g0}  $+{tarno_g1}  $+{tarno_g2}\" if /" + rule.pattern().expression() + "/o;\n";
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  // -ln: as perl -lne, with the code read from the file.
  const std::string command = "perl -ln " + script.string() + " " + input().string() + " > /dev/null";
  // Once, untimed: perl's first line must be ours.
  {
    const auto first = bench_dir() / "first.txt";
    const std::string check =
        "perl -ln " + script.string() + " " + input().string() + " | head -n 1 > " + first.string();
    (void)std::system(check.c_str());
    std::FILE* in = std::fopen(input().c_str(), "r");
    char line[512] = {};
    if (!std::fgets(line, sizeof line, in)) std::abort();
    std::fclose(in);
    std::string raw(line);
    raw.pop_back();
    std::FILE* got = std::fopen(first.c_str(), "r");
    char theirs[512] = {};
    if (!got || !std::fgets(theirs, sizeof theirs, got)) {
      state.SkipWithError("perl printed nothing");
      return;
    }
    std::fclose(got);
    if (rule.format(raw).text + "\n" != theirs) {
      state.SkipWithError("perl's output differs from the rule's");
      return;
    }
  }
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("perl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(input())));
}

BENCHMARK(BM_simple_rule)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);
BENCHMARK(BM_perl)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tarno::bench::iterations<3>);

}  // namespace

int main(int argc, char** argv) {
  (void)input();
  tarno::bench::TimeRatioReporter reporter(
      "BM_simple_rule", "BM_perl", [](std::ostream& out, double ours, double theirs) {
        const double mb = input_megabytes();
        out << std::fixed << std::setprecision(1) << "simple rule: " << mb / ours << " MB/s, perl -lne: " << mb / theirs
            << " MB/s, ratio " << std::setprecision(2) << theirs / ours << "x\n";
      });
  const int status = tarno::bench::run_benchmarks(argc, argv, reporter);
  std::filesystem::remove_all(bench_dir());
  return status;
}
