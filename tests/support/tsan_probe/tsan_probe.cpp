// A program with one data race and nothing else, that make tsan runs as
// each user its tests run programs as: the run shows that a report of
// every one of them reaches the report directory, so that a run which
// hears nothing has heard from all of its processes.
#include <thread>

namespace {
int shared = 0;
}

int main() {
  std::thread other([] { ++shared; });
  ++shared;
  other.join();
  return 0;
}
