#pragma once
// The usual console table, then closing texts in the order they were added:
// a pair of benchmarks compared by their times (`also`), by all they
// measured (`also_figures`), as a bare ratio line (`ratio`), or a text of
// figures the benchmarks kept themselves (`at_end`). A pair's text is
// written only when both ran without error; a benchmark with repetitions
// stands by their median, one without by its run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <iomanip>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "flags.hpp"

namespace tarno::bench {

// What one benchmark measured: the mean real time per iteration, in
// seconds, and its counters as the table shows them (rates per second).
struct Figures {
  double seconds = 0;
  benchmark::UserCounters counters;
  // 0 when the benchmark set no such counter.
  double counter(const std::string& name) const {
    const auto it = counters.find(name);
    return it == counters.end() ? 0 : it->second.value;
  }
};

class TimeRatioReporter : public benchmark::ConsoleReporter {
 public:
  using Finish = std::function<void(std::ostream& out, double ours, double theirs)>;
  using FiguresFinish = std::function<void(std::ostream& out, const Figures& ours, const Figures& theirs)>;
  using Closing = std::function<void(std::ostream& out)>;

  TimeRatioReporter() : benchmark::ConsoleReporter(output_options()) {}
  TimeRatioReporter(std::string ours, std::string theirs, Finish finish) : TimeRatioReporter() {
    also(std::move(ours), std::move(theirs), std::move(finish));
  }
  // The closing texts look the figures up in this reporter.
  TimeRatioReporter(const TimeRatioReporter&) = delete;
  TimeRatioReporter& operator=(const TimeRatioReporter&) = delete;

  // `finish` gets the times per iteration of ours and theirs, in seconds.
  void also(std::string ours, std::string theirs, Finish finish) {
    also_figures(std::move(ours), std::move(theirs),
                 [finish = std::move(finish)](std::ostream& out, const Figures& a, const Figures& b) {
                   finish(out, a.seconds, b.seconds);
                 });
  }
  void also_figures(std::string ours, std::string theirs, FiguresFinish finish) {
    closings_.push_back(
        [this, ours = std::move(ours), theirs = std::move(theirs), finish = std::move(finish)](std::ostream& out) {
          const Figures *a = figures(ours), *b = figures(theirs);
          if (a && b) finish(out, *a, *b);
        });
  }
  // "ours / theirs = time ratio", the names padded to the longest of all
  // such lines.
  void ratio(std::string ours, std::string theirs) {
    ours_width_ = std::max(ours_width_, ours.size());
    theirs_width_ = std::max(theirs_width_, theirs.size());
    also(ours, theirs, [this, ours, theirs](std::ostream& out, double a, double b) {
      out << std::left << std::setw(static_cast<int>(ours_width_)) << ours << " / "
          << std::setw(static_cast<int>(theirs_width_)) << theirs << " = " << std::fixed << std::setprecision(2)
          << a / b << "\n";
    });
  }
  void at_end(Closing closing) { closings_.push_back(std::move(closing)); }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations <= 0) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) continue;
      (median ? medians_ : runs_)[run.run_name.function_name] = {
          run.real_accumulated_time / static_cast<double>(run.iterations), run.counters};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Closing& closing : closings_) closing(GetOutputStream());
  }

 private:
  const Figures* figures(const std::string& name) const {
    if (const auto it = medians_.find(name); it != medians_.end()) return &it->second;
    if (const auto it = runs_.find(name); it != runs_.end()) return &it->second;
    return nullptr;
  }

  std::vector<Closing> closings_;
  std::map<std::string, Figures> runs_, medians_;
  std::size_t ours_width_ = 0, theirs_width_ = 0;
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
