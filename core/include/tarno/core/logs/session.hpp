#pragma once
// One live log session: a bounded buffer of shared, immutable entries fed
// by the session's reader task, with the counters clients resume and
// long-poll by. Every operation takes the buffer lock for its whole
// (short, non-awaiting) duration and wakes the waiters of `changed` after
// a change.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarno/core/logs/format.hpp"
#include "tarno/json/value.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/notify.hpp"

namespace re2 {
class RE2;
}

namespace tarno::core::logs {

inline constexpr std::size_t kMaxEntries = 4000;
inline constexpr std::uint64_t kMaxBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxLargeEntries = 2'000'000;
inline constexpr std::uint64_t kMaxLargeBytes = 256ull * 1024 * 1024;
inline constexpr std::size_t kMaxSessions = 12;

struct Entry {
  std::uint64_t id = 0;
  std::uint64_t time_ms = 0;
  const char* kind = "line";
  std::string text;
  bool truncated = false;
  // The line as formatted under a catalog revision.
  mutable std::mutex formatted_mutex;
  mutable std::optional<std::pair<std::uint64_t, std::shared_ptr<const format::Formatted>>> formatted;
};

using SharedEntry = std::shared_ptr<const Entry>;

struct Buffer {
  std::deque<SharedEntry> entries;
  const char* state = "connecting";
  const char* fault = nullptr;
  std::uint64_t bytes = 0;
  std::uint64_t latest = 0;
  std::uint64_t generation = 1;
  bool large = false;
  bool dropped = false;

  SharedEntry push(const char* kind, std::string text, bool truncated);
  // The texts of the newest `n` line entries, newest first.
  std::vector<std::string> samples(std::size_t n) const;
  std::uint64_t first() const { return entries.empty() ? latest + 1 : entries.front()->id; }
};

// The grant an agent's session was opened under.
struct LogScope {
  std::string grant_id;
  std::string target;
  std::string path;
  std::optional<std::string> authorized_path;
  friend bool operator==(const LogScope&, const LogScope&) = default;
};

class Session {
 public:
  Session(std::string id, std::string source_id, std::optional<std::string> owner, std::optional<LogScope> scope,
          bool large, kernel::CancellationToken cancel);
  ~Session();

  const std::string id;
  const std::string source_id;
  const std::optional<std::string> owner;
  const std::optional<LogScope> scope;
  const bool large;
  const kernel::CancellationToken cancel;
  // Wakes the reader task early; kept for its next wait when it is busy.
  kernel::Notify wake;
  // Woken by every change of the buffer.
  kernel::Notify changed;

  // The last search and its compiled literal, case-insensitive matcher.
  std::mutex search_mutex;
  std::optional<std::pair<std::string, std::shared_ptr<const re2::RE2>>> search;

  mutable std::mutex buffer_mutex;
  Buffer buffer;

  void lines(std::deque<std::pair<std::string, bool>> batch, std::uint64_t skipped, bool gap);
  void event(const char* kind);
  // The previous state name.
  const char* state(const char* name, const char* fault);
  void clear();
  json::Value status() const;
  json::Value summary() const;
};

using SharedSession = std::shared_ptr<Session>;

}  // namespace tarno::core::logs
