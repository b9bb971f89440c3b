#pragma once
// The usual console table, then a closing text about two of the benchmarks
// run: `finish` gets the mean real time per iteration of ours and theirs,
// in seconds, when both ran without error.
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "flags.hpp"

namespace tarno::bench {

class TimeRatioReporter : public benchmark::ConsoleReporter {
 public:
  using Finish = std::function<void(std::ostream& out, double ours, double theirs)>;
  TimeRatioReporter(std::string ours, std::string theirs, Finish finish)
      : benchmark::ConsoleReporter(output_options()) {
    also(std::move(ours), std::move(theirs), std::move(finish));
  }
  // Another pair with its own closing text, written after the ones before.
  void also(std::string ours, std::string theirs, Finish finish) {
    pairs_.push_back({std::move(ours), std::move(theirs), std::move(finish)});
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred)
        times_[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Pair& pair : pairs_) {
      const auto ours = times_.find(pair.ours), theirs = times_.find(pair.theirs);
      if (ours != times_.end() && theirs != times_.end()) pair.finish(GetOutputStream(), ours->second, theirs->second);
    }
  }

 private:
  struct Pair {
    std::string ours, theirs;
    Finish finish;
  };
  std::vector<Pair> pairs_;
  std::map<std::string, double> times_;
};

// Runs the benchmarks given on the command line with the reporter.
inline int run_benchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tarno::bench
