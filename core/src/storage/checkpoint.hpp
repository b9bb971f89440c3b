#pragma once
// Write-ahead log checkpoints away from the writer. SQLite checkpoints on the
// committing connection once the log passes 1,000 pages, and the sync that
// takes falls on whichever commit crossed the line; here the writer only
// notes the size and a thread of the store's own copies the log back.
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
  static constexpr int kPages = 1000;
  static constexpr int kWriterPages = 4 * kPages;

  // Opens its own connection to `path` and takes the log of `writer` over:
  // the writer no longer checkpoints by itself.
  static std::expected<std::unique_ptr<Checkpointer>, Error> attach(sqlite::Connection& writer,
                                                                    const std::filesystem::path& path,
                                                                    int busy_timeout_ms);
  // Waits for a running checkpoint; the writer must outlive it.
  ~Checkpointer();

 private:
  Checkpointer() = default;
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void run(std::stop_token stop);

  sqlite::Connection connection_;
  std::mutex mutex_;
  // Held by whoever copies the log back: one copy at a time, and a writer
  // past its limit waits for the thread's.
  std::mutex copying_;
  std::condition_variable_any wanted_;
  bool due_ = false;
  // The log's size when the last pass was asked for; 0 once a pass left
  // some of it behind, so that the next commit asks again.
  int asked_at_ = 0;
  std::jthread thread_;
};

}  // namespace tarno::core::storage
