#pragma once
// How much of a benchmark's time the threads on an Android link's way were
// on a processor: the adb server's busiest thread and all of its threads
// together, and the fake device's link thread (in this process, named so by
// the device). A link bound by one of them at its limit is not ours; one
// where none of them is busy is paced by its flow of packets and their
// acknowledgements.
#include <benchmark/benchmark.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "tarno/testing/proc.hpp"

namespace tarno::bench {

struct LinkBusy {
  double server = 0;
  double server_all = 0;
  double link = 0;
};

// By the name each run was watched under.
inline std::map<std::string, LinkBusy>& link_busy() {
  static std::map<std::string, LinkBusy> figures;
  return figures;
}

class LinkBusyWatch {
 public:
  LinkBusyWatch(std::string name, pid_t server)
      : name_(std::move(name)),
        pid_(server),
        threads_(testing::each_thread_cpu_seconds(server)),
        all_(testing::cpu_seconds(server)),
        link_(device_link_seconds()),
        began_(std::chrono::steady_clock::now()) {}

  // Keeps the figures since the watch began, and gives them as the run's counters.
  void finish(benchmark::State& state) {
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    double busiest = 0;
    for (const auto& [tid, seconds] : testing::each_thread_cpu_seconds(pid_)) {
      const auto before = threads_.find(tid);
      busiest = std::max(busiest, seconds - (before == threads_.end() ? 0.0 : before->second));
    }
    LinkBusy& b = link_busy()[name_];
    b.server = busiest / took;
    b.server_all = (testing::cpu_seconds(pid_) - all_) / took;
    b.link = (device_link_seconds() - link_) / took;
    state.counters["adb_server_busiest"] = b.server;
    state.counters["adb_server_all"] = b.server_all;
    state.counters["device_link"] = b.link;
  }

 private:
  static double device_link_seconds() { return testing::threads_cpu_seconds(::getpid(), "fake-adb-link"); }

  std::string name_;
  pid_t pid_;
  std::map<pid_t, double> threads_;
  double all_, link_;
  std::chrono::steady_clock::time_point began_;
};

inline void print_link_busy() {
  if (link_busy().empty()) return;
  std::printf(
      "\nshare of each run's time on a processor: the adb server's busiest thread / all of its threads / the "
      "fake device's link thread:");
  for (const auto& [name, b] : link_busy())
    std::printf(" %s %.0f%% / %.0f%% / %.0f%%;", name.c_str(), 100 * b.server, 100 * b.server_all, 100 * b.link);
  std::printf("\n");
}

}  // namespace tarno::bench
