/*
 * Keeps the most recent timings of each name in a fixed window and reports their percentiles as
 * JSON. Recording under a known name takes no lock; the mutex serves only to add a name. A new
 * window gets its name and hash before published_ is raised with release order, and readers load
 * that count with acquire order, so they see finished entries. Windows are not removed or renamed,
 * which keeps the pointers from find valid.
 */
#include "tarno/core/metrics/metrics.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarno::core::metrics {

namespace {

bool valid_name(std::string_view name) {
  if (name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '.' || c == '_'; });
}

// Takes the nearest rank, rounded up, and turns microseconds into milliseconds. For ten samples
// p50 gives rank 5, index 4, and p95 gives rank 10, the largest. The vector must be sorted and not
// empty.
double percentile_ms(const std::vector<std::uint64_t>& sorted, std::size_t p) {
  const std::size_t n = sorted.size();
  const std::size_t rank = (n * p + 99) / 100;
  const std::size_t index = rank == 0 ? 0 : rank - 1;
  return static_cast<double>(sorted[index]) / 1000.0;
}

}  // namespace

std::uint64_t micros(std::chrono::steady_clock::duration elapsed) {
  // A steady-clock duration is signed 64-bit nanoseconds, so its
  // microseconds always fit.
  if (elapsed.count() <= 0) return 0;
  // The cast drops the fraction: 1999 ns counts as 1 microsecond.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

Metrics::Window* Metrics::find(std::string_view name, std::size_t hash, std::size_t published) {
  for (std::size_t i = 0; i < published; ++i) {
    Window& window = windows_[i];
    // Comparing hashes first avoids most string comparisons; the name then settles collisions.
    if (window.hash == hash && window.name == name) return &window;
  }
  return nullptr;
}

void Metrics::record(std::string_view name, std::uint64_t micros) {
  // Unacceptable names share one window, so together they use up a single place of the table.
  if (!valid_name(name)) name = "invalid";
  const std::size_t hash = std::hash<std::string_view>{}(name);
  Window* window = find(name, hash, published_.load(std::memory_order_acquire));
  if (window == nullptr) {
    std::lock_guard lock(adding_);
    const std::size_t published = published_.load(std::memory_order_relaxed);
    // Another thread may have added the name between the first search and the lock; without this
    // second look it could get two windows.
    window = find(name, hash, published);
    if (window == nullptr) {
      // With the table full, samples of new names are dropped, while known names go on recording.
      if (published >= kMaxNames) return;
      window = &windows_[published];
      window->name = std::string(name);
      window->hash = hash;
      published_.store(published + 1, std::memory_order_release);
    }
  }
  // Each writer draws its own number, and the remainder makes the window a ring: sample kWindow
  // lands in slot 0 again, over the oldest.
  const std::uint64_t slot = window->recorded.fetch_add(1, std::memory_order_relaxed);
  window->samples[slot % kWindow].store(micros, std::memory_order_relaxed);
}

json::Value Metrics::snapshot() const {
  json::Value rpc = json::Value::object();
  const std::size_t published = published_.load(std::memory_order_acquire);
  std::vector<std::uint64_t> sorted;
  for (std::size_t i = 0; i < published; ++i) {
    const Window& window = windows_[i];
    // A sample whose slot was taken a moment ago may not be stored yet and
    // reads as the slot's old value; a snapshot is a glance, not a ledger.
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(window.recorded.load(std::memory_order_relaxed), kWindow));
    sorted.resize(size);
    for (std::size_t k = 0; k < size; ++k) sorted[k] = window.samples[k].load(std::memory_order_relaxed);
    std::sort(sorted.begin(), sorted.end());
    // A window can be published before its first sample is counted; skipping it keeps
    // percentile_ms from indexing an empty vector.
    if (sorted.empty()) continue;
    rpc[window.name] = {{"samples", sorted.size()},
                        {"p50_ms", percentile_ms(sorted, 50)},
                        {"p95_ms", percentile_ms(sorted, 95)},
                        {"p99_ms", percentile_ms(sorted, 99)}};
  }
  json::Value out{{"window_per_method", kWindow},
                  {"rpc", std::move(rpc)},
                  {"ipc_request_bytes", ipc_request_bytes.load(std::memory_order_relaxed)},
                  {"ipc_response_bytes", ipc_response_bytes.load(std::memory_order_relaxed)}};
  // This member appears only when the count is not zero, so readers must treat its absence as
  // none.
  if (const auto unrecorded = unrecorded_refusals.load(std::memory_order_relaxed); unrecorded != 0)
    out["unrecorded_refusals"] = unrecorded;
  return out;
}

}  // namespace tarno::core::metrics
