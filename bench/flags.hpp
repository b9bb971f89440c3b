#pragma once
// Defaults that give way to the command line. A count set in code beats
// Google Benchmark's flags, so the benchmarks set theirs through
// `->Apply(iterations<N>)` and `->Apply(repetitions<N>)`, which step aside
// when the run names --benchmark_min_time or --benchmark_repetitions; and
// a reporter of our own takes its colours from --benchmark_color, as the
// library's own reporter does. Registration runs before main, so the flags
// are read from the process's own command line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarno::bench {

inline const std::vector<std::string>& command_line() {
  static const std::vector<std::string> args = [] {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (std::size_t start = 0; start < all.size();) {
      const std::size_t end = all.find('\0', start);
      out.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }();
  return args;
}

// The value of --name=value (the last one given), or of a bare --name as
// "true"; none when the flag is absent.
inline std::optional<std::string> flag_value(std::string_view name) {
  std::optional<std::string> value;
  const std::string bare = "--" + std::string(name);
  for (const std::string& arg : command_line()) {
    if (arg == bare)
      value = "true";
    else if (arg.starts_with(bare + "="))
      value = arg.substr(bare.size() + 1);
  }
  return value;
}

template <benchmark::IterationCount N>
void iterations(benchmark::internal::Benchmark* b) {
  if (!flag_value("benchmark_min_time")) b->Iterations(N);
}

template <int N>
void repetitions(benchmark::internal::Benchmark* b) {
  if (!flag_value("benchmark_repetitions")) b->Repetitions(N);
}

inline bool flag_true(std::string_view value) {
  return value == "true" || value == "yes" || value == "1" || value == "on";
}

// The console reporter's options as the library would choose them.
inline benchmark::ConsoleReporter::OutputOptions output_options() {
  int options = benchmark::ConsoleReporter::OO_None;
  const auto color = flag_value("benchmark_color").value_or("auto");
  const char* term = std::getenv("TERM");
  const bool terminal = ::isatty(STDOUT_FILENO) != 0 && term != nullptr && std::string_view(term) != "dumb";
  if (color == "auto" ? terminal : flag_true(color)) options |= benchmark::ConsoleReporter::OO_Color;
  if (flag_true(flag_value("benchmark_counters_tabular").value_or("false")))
    options |= benchmark::ConsoleReporter::OO_Tabular;
  return static_cast<benchmark::ConsoleReporter::OutputOptions>(options);
}

}  // namespace tarno::bench
