// A program with one data race and nothing else, that make tsan runs as
// each user its tests run programs as: the run shows that a report of
// every one of them reaches the report directory, so that a run which
// hears nothing has heard from all of its processes.
//
// The two writes are ordered by relaxed atomics, which give the runtime no
// happens-before, and the other thread lives until the second write is
// done: a plain race of two threads was missed about once in 200 runs.
#include <atomic>
#include <thread>

namespace {
int shared = 0;
std::atomic<bool> written{false};
std::atomic<bool> answered{false};
}  // namespace

int main() {
  std::thread other([] {
    ++shared;
    written.store(true, std::memory_order_relaxed);
    while (!answered.load(std::memory_order_relaxed)) std::this_thread::yield();
  });
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  ++shared;
  answered.store(true, std::memory_order_relaxed);
  other.join();
  return 0;
}
