#pragma once
// MonitorManager: the state behind monitor.sample, monitor.release and
// monitor.terminate. One shared Entry per monitored target (the key
// "local", or "ssh:" and the live connection's UUID), at most 32, each with
// its collector Worker, its last merged sample and its cached reply; and
// the viewers' subscriptions, at most 256.
//
// Locks: `entries` and `subscriptions` are plain mutexes held only for map
// work, never together and never across a wait. Each entry has an
// asynchronous lock that monitor.sample holds for its whole decision,
// collector exchange and merge; maintain() and release()'s final sweep only
// try it and pass over busy entries.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/monitor/sample.hpp"
#include "tarno/core/monitor/worker.hpp"
#include "tarno/json/value.hpp"
#include "tarno/kernel/mutex.hpp"

namespace tarno::core::service::monitoring {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::size_t kMaxEntries = 32;
inline constexpr std::size_t kMaxViewers = 256;
inline constexpr std::size_t kViewerBytes = 128;
inline constexpr std::chrono::seconds kSubscriptionIdle{30};
inline constexpr std::chrono::seconds kEntryViewerIdle{20};
inline constexpr std::size_t kCompactProcesses = 5;
inline constexpr std::chrono::seconds kBackoff{10};
inline constexpr std::chrono::seconds kSampleLimit{18};

struct Entry {
  explicit Entry(std::string snapshot_id) : snapshot_id(std::move(snapshot_id)) {}

  kernel::Mutex lock;
  // Everything below under `lock`.
  monitor::Sample last;
  monitor::Sample process_base;
  std::optional<monitor::worker::Worker> worker;
  std::string process_sort;
  std::optional<Instant> backoff_until;
  std::optional<Instant> sampled_at;
  std::optional<Instant> disks_sampled_at;
  std::optional<Instant> process_sampled_at;
  std::optional<Instant> hardware_sampled_at;
  std::optional<Instant> process_rates_at;
  json::Value reply;  // null until the first sample
  std::map<std::string, Instant, std::less<>> viewers;
  const std::string snapshot_id;
  std::uint64_t sequence = 0;
  bool windows = false;
  bool kind_known = false;
  bool activity_processes = false;
  bool activity_disk_io = false;

  // The cached reply as one viewer gets it: with the activity members when
  // `full`, the interval when given, and at most 5 processes otherwise.
  json::Value snapshot(bool full, std::optional<std::uint64_t> interval) const;
  // Drops viewers last seen 20 seconds or more before `now`.
  void expire_viewers(Instant now);
};

using EntryPtr = std::shared_ptr<Entry>;

struct Subscription {
  Instant last_seen;
  std::vector<std::string> keys;
};

class MonitorManager {
 public:
  std::mutex entries_mutex;
  std::map<std::string, EntryPtr, std::less<>> entries;
  std::mutex subscriptions_mutex;
  std::map<std::string, Subscription, std::less<>> subscriptions;

  // Forgets the viewer, closes the workers of the targets it leaves without
  // viewers, removes those entries when idle; the entries left.
  boost::asio::awaitable<std::size_t> release(std::string viewer, Instant now = Clock::now());
  // The 5-second sweep: old subscriptions go; idle entries without viewers
  // are removed and their workers closed, all in parallel, before it ends.
  boost::asio::awaitable<void> maintain(Instant now = Clock::now());
  // At shut-down: every entry out, each worker closed after at most one
  // second's wait for its entry.
  boost::asio::awaitable<void> close_all();

  std::size_t size();
};

// What one monitor.sample asks for.
struct Asked {
  bool activity = false;
  std::optional<std::uint64_t> interval;
  std::string sort = "cpu";
  bool processes = false;
  bool hardware = false;
  bool disk_io = false;
};

struct Due {
  bool base = false;
  bool disks = false;
  bool processes = false;
  bool hardware = false;
  bool disk_io = false;
  // A sample is taken for anything but the filesystem usage alone.
  bool any() const { return base || processes || hardware || disk_io; }
};

// Whether `since` is `threshold` or more ago: whole seconds compared, and,
// with a requested interval, a fraction of 0.85 s or more counting as a
// whole second.
bool elapsed_at_least(Instant since, Instant now, std::chrono::seconds threshold, bool rounding);

Due due(const Entry& entry, const Asked& asked, Instant now);

// "B" and the letters of what is due: D P H in that order, A for
// activity, I when disk I/O was asked for, N when the local CPU counters
// were read.
std::string request_line(const Due& due, const Asked& asked, bool local_cpu);

// Seconds with fraction between two instants; 0 when `since` is absent.
double seconds_since(const std::optional<Instant>& since, Instant now);

}  // namespace tarno::core::service::monitoring
