#include "checkpoint.hpp"

namespace tarno::core::storage {

std::expected<std::unique_ptr<Checkpointer>, Error> Checkpointer::attach(sqlite::Connection& writer,
                                                                         const std::filesystem::path& path,
                                                                         int busy_timeout_ms) {
  auto opened = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE, busy_timeout_ms);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A connection opens the file and its log at its first read; a checkpoint
  // asked before that finds no log and copies nothing.
  if (auto read = opened->exec("PRAGMA schema_version"); !read) return std::unexpected(std::move(read.error()));
  std::unique_ptr<Checkpointer> checkpointer(new Checkpointer());
  checkpointer->connection_ = std::move(*opened);
  // The hook replaces the automatic checkpoint; it is installed before the
  // thread starts, so no commit goes unseen.
  sqlite3_wal_hook(writer.handle(), &Checkpointer::on_commit, checkpointer.get());
  checkpointer->thread_ = std::jthread([raw = checkpointer.get()](std::stop_token stop) { raw->run(stop); });
  return checkpointer;
}

Checkpointer::~Checkpointer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

int Checkpointer::on_commit(void* self, sqlite3* db, const char* name, int pages) {
  if (pages < kPages) return SQLITE_OK;
  auto* checkpointer = static_cast<Checkpointer*>(self);
  // A log copied back while commits keep coming never empties, and a writer
  // that never finds it empty never starts it over: past this size the
  // writer waits for the thread's pass and copies the rest itself, as
  // SQLite would have done all along.
  if (pages >= kWriterPages) {
    std::lock_guard copy(checkpointer->copying_);
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  {
    std::lock_guard lock(checkpointer->mutex_);
    // While commits keep coming a pass never finds the log empty, so the
    // log does not start over and stays past the size: a pass asked for by
    // every commit would copy a few pages each time, with two syncs that
    // the writer's own then waits behind. A pass that copied all it found
    // is asked again once as much has come again. Every commit adds to the
    // log, so a size not above the last one means it started over.
    if (pages <= checkpointer->asked_at_) checkpointer->asked_at_ = 0;
    if (checkpointer->asked_at_ != 0 && pages - checkpointer->asked_at_ < kPages) return SQLITE_OK;
    checkpointer->asked_at_ = pages;
    checkpointer->due_ = true;
  }
  checkpointer->wanted_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (!wanted_.wait(lock, stop, [this] { return due_; })) return;
      due_ = false;
    }
    // PASSIVE, as the automatic one: it copies what no reader still needs
    // and never waits for the writer or the readers. A busy or failed one
    // is tried again after a later commit.
    int log = 0, copied = 0;
    int rc = SQLITE_OK;
    {
      std::lock_guard copy(copying_);
      rc = sqlite3_wal_checkpoint_v2(connection_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    }
    if (rc != SQLITE_OK || copied < log) {
      std::lock_guard lock(mutex_);
      asked_at_ = 0;
    }
  }
}

}  // namespace tarno::core::storage
