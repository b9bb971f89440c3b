#pragma once
// Write-ahead log checkpoints away from the writer. SQLite checkpoints on the
// committing connection once the log passes 1,000 pages, and the sync that
// takes falls on whichever commit crossed the line; here the writer only
// notes the size and a thread of the store's own copies the log back.
//
// A log copied back while commits keep coming never empties, and SQLite
// starts it over only when a write transaction begins on a log copied back
// whole. So the thread copies the bulk in passes while the writer goes on;
// near the limit the next commit holds the writer (its caller's commit
// already done) while the thread copies the little that came since and
// starts the log over. That hold is short and bounded; the writer waits for
// the thread without a bound only at the log's limit, which a disk too slow
// for the short hold would otherwise let it pass.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "sqlite.hpp"

namespace tarno::core::storage {

using protocol::Error;

class Checkpointer {
 public:
  // The log's size that starts a cycle.
  static constexpr int kPages = 1000;
  // The log's limit, at which a commit waits for the log to start over.
  // Each start over costs the writer about three syncs however it is done
  // (the last pass's two while it holds, and the new log's header), so the
  // time commits wait goes with how often the log starts over: 32 MiB of
  // log halve it against 16 MiB.
  static constexpr int kWriterPages = 8 * kPages;
  // The log's size from which a commit holds the writer for the second
  // pass: close to the limit, so that the log starts over no more often
  // than the limit asks, with room for a short hold or two before it.
  static constexpr int kClosingPages = kWriterPages - kPages / 4;
  // The log's size from which the bulk passes follow each other: each one
  // syncs only the frames that came during the last, so that by the second
  // pass the log holds few frames not yet synced.
  static constexpr int kCatchUpPages = kClosingPages - kPages / 2;
  // The longest a commit below the limit holds the writer for the second
  // pass: about two syncs of a disk that is not overloaded.
  static constexpr std::chrono::milliseconds kHoldOff{4};
  // The log's header and each frame's, before its page.
  static constexpr std::int64_t kLogHeader = 32;
  static constexpr std::int64_t kFrameHeader = 24;
  // How much of the log is written ahead of the writer at a time, and how
  // long to wait for a gap between its commits when it is busy.
  static constexpr int kAllocationChunk = 1 << 20;
  // The log's size from which it is written ahead.
  static constexpr int kAllocationFrom = kPages / 4;
  static constexpr int kAllocationWrite = 64 << 10;
  static constexpr std::chrono::microseconds kAllocationRetry{200};

  // Opens its own connection to `path` and takes the log of `writer` over:
  // the writer no longer checkpoints by itself. Every use of `writer` holds
  // `writer_mutex`.
  static std::expected<std::unique_ptr<Checkpointer>, Error> attach(sqlite::Connection& writer,
                                                                    std::mutex& writer_mutex,
                                                                    const std::filesystem::path& path,
                                                                    int busy_timeout_ms);
  // Waits for a running checkpoint; the writer must outlive it.
  ~Checkpointer();

  // Times the thread started the log over, for tests.
  std::uint64_t restarts() const;
  // Times a commit waited for the log to start over at its limit, for tests.
  std::uint64_t limit_waits() const;
  // Times a reader held back the pass at the limit, so that the commits
  // went on past it, for tests.
  std::uint64_t held_back() const;
  // The most frames a commit has found in the log, for tests.
  int longest_log() const { return longest_log_.load(std::memory_order_relaxed); }

 private:
  // Where the second pass of a cycle stands. `asked`: a commit holds the
  // writer for it; `copying`: the thread copies the rest; `restarting`: the
  // log was copied whole while the writer held, and the thread waits for
  // the readers still on it to start it over.
  enum class Closing { none, asked, copying, restarting };
  enum class Allocation { more, later, done };

  Checkpointer() = default;
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void committed(int pages);
  // Holds the committing writer while the thread runs the second pass; a
  // wait without `bounded` lasts until the pass is over.
  void hold_for_closing(std::unique_lock<std::mutex>& lock, bool bounded);
  void run(std::stop_token stop);
  // Writes one more chunk of the log up to its limit.
  Allocation allocate_log();
  void close_log(std::unique_lock<std::mutex>& lock);
  // Syncs the database file, which only this thread's passes write.
  void sync_database();
  void reset();

  sqlite::Connection connection_;
  // Held by every user of the writer.
  std::mutex* writer_mutex_ = nullptr;
  // Set by the writer at the first commit past kAllocationFrom, under its
  // lock.
  bool allocation_asked_ = false;
  // The log is being written ahead.
  bool allocating_ = false;
  // The log's size once it holds the limit's frames and a margin.
  std::int64_t log_target_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable_any wanted_;
  std::condition_variable closed_;
  // Set while any of the cycle's state below differs from its start, so
  // that a commit on a fresh log takes the lock only once.
  std::atomic<bool> armed_ = false;
  bool due_ = false;
  bool stopping_ = false;
  // The log's size when the last bulk pass was asked for; 0 once a pass
  // left some of it behind, so that the next commit asks again.
  int asked_at_ = 0;
  // The log's size a bulk pass copied back whole, or 0: the next commit
  // past it asks for the second pass.
  int copied_to_ = 0;
  // The log's size at which the second pass at the limit found a reader in
  // its way: no commit waits at the limit again until as much again has
  // come.
  int held_back_at_ = 0;
  Closing closing_ = Closing::none;
  // The committing writer waits for the second pass without a bound.
  bool closing_unbounded_ = false;
  // How long the last second pass took, from its copy to its restart.
  std::chrono::steady_clock::duration last_closing_{};
  // How long the last bulk pass that copied the log whole took: about what
  // a second pass right after it takes, since it finds the frames that came
  // meanwhile.
  std::chrono::steady_clock::duration last_pass_ = std::chrono::steady_clock::duration::max();
  std::uint64_t closings_asked_ = 0;
  std::uint64_t closings_done_ = 0;
  std::uint64_t restarts_ = 0;
  std::uint64_t limit_waits_ = 0;
  std::uint64_t held_back_ = 0;
  // Written by the committing writer only.
  std::atomic<int> longest_log_ = 0;
  std::jthread thread_;
};

}  // namespace tarno::core::storage
