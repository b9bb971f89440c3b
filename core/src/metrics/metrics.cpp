#include "tarno/core/metrics/metrics.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarno::core::metrics {

namespace {

bool valid_name(std::string_view name) {
  if (name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '.' || c == '_'; });
}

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
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

void Metrics::record(std::string_view name, std::uint64_t micros) {
  if (!valid_name(name)) name = "invalid";
  std::lock_guard lock(mutex_);
  auto it = windows_.find(name);
  if (it == windows_.end()) {
    if (windows_.size() >= kMaxNames) return;
    it = windows_.emplace(std::string(name), Window{}).first;
  }
  auto& window = it->second;
  window.samples[window.next] = micros;
  window.next = (window.next + 1) % kWindow;
  window.size = std::min(window.size + 1, kWindow);
}

json::Value Metrics::snapshot() const {
  json::Value rpc = json::Value::object();
  {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> sorted;
    for (const auto& [name, window] : windows_) {
      sorted.assign(window.samples.begin(), window.samples.begin() + static_cast<std::ptrdiff_t>(window.size));
      std::sort(sorted.begin(), sorted.end());
      rpc[name] = {{"samples", sorted.size()},
                   {"p50_ms", percentile_ms(sorted, 50)},
                   {"p95_ms", percentile_ms(sorted, 95)},
                   {"p99_ms", percentile_ms(sorted, 99)}};
    }
  }
  return {{"window_per_method", kWindow},
          {"rpc", std::move(rpc)},
          {"ipc_request_bytes", ipc_request_bytes.load(std::memory_order_relaxed)},
          {"ipc_response_bytes", ipc_response_bytes.load(std::memory_order_relaxed)}};
}

}  // namespace tarno::core::metrics
