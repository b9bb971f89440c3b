#pragma once
// In-process duration samples under short dotted names (one per RPC method,
// "service.shutdown", "ssh.channel_open", ...), the control socket's two
// byte counters and its count of refusals left unrecorded, reported as one
// small JSON object. Nothing is persisted.
//
// At most 64 names are kept, each with its latest 256 samples; once 64
// names exist, samples of any other name are dropped. A name of more than
// 64 bytes or with any byte other than a-z, "." and "_" is recorded as
// "invalid". Thread-safe.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "tarno/json/value.hpp"

namespace tarno::core::metrics {

inline constexpr std::size_t kMaxNames = 64;
inline constexpr std::size_t kWindow = 256;

// Whole microseconds of a monotonic-clock duration; negative gives 0.
std::uint64_t micros(std::chrono::steady_clock::duration elapsed);

class Metrics {
 public:
  void record(std::string_view name, std::uint64_t micros);

  // {"ipc_request_bytes", "ipc_response_bytes", "rpc": {name: {"p50_ms",
  // "p95_ms", "p99_ms", "samples"}}, "window_per_method": 256}, and
  // "unrecorded_refusals" once there has been one.
  json::Value snapshot() const;

  alignas(64) std::atomic<std::uint64_t> ipc_request_bytes{0};
  std::atomic<std::uint64_t> ipc_response_bytes{0};
  // Refused requests answered without being recorded, their queue full.
  std::atomic<std::uint64_t> unrecorded_refusals{0};

 private:
  // The latest samples of one name, in a fixed ring so that recording never
  // allocates. Recording takes no lock: requests on every worker record into
  // the same few names, and a shared lock put them to sleep on each other.
  // Every record reads the names and hashes of the windows before its own;
  // the count it bumps sits on a line of its own, so that those reads do not
  // wait on the other workers' writes.
  struct Window {
    std::string name;  // written once, before the window is published
    std::size_t hash = 0;
    alignas(64) std::atomic<std::uint64_t> recorded{0};
    std::array<std::atomic<std::uint64_t>, kWindow> samples{};
  };
  Window* find(std::string_view name, std::size_t hash, std::size_t published);

  alignas(64) std::array<Window, kMaxNames> windows_;
  std::atomic<std::size_t> published_{0};
  std::mutex adding_;  // held only to publish a new name
};

}  // namespace tarno::core::metrics
