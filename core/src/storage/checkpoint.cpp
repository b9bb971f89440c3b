#include "checkpoint.hpp"

#include <algorithm>
#include <vector>

namespace tarno::core::storage {
namespace {

using Clock = std::chrono::steady_clock;

// Readers hold their snapshots for a statement or two: the restart polls
// them often and for a short while, where SQLite's own busy timeout would
// sleep a millisecond and more at each try while the writer waits.
constexpr int kReaderPolls = 100;
constexpr std::chrono::microseconds kReaderPoll{20};

int poll_readers(void*, int tries) {
  if (tries >= kReaderPolls) return 0;
  std::this_thread::sleep_for(kReaderPoll);
  return 1;
}

}  // namespace

std::expected<std::unique_ptr<Checkpointer>, Error> Checkpointer::attach(sqlite::Connection& writer,
                                                                         std::mutex& writer_mutex,
                                                                         const std::filesystem::path& path,
                                                                         int busy_timeout_ms) {
  auto opened = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE, busy_timeout_ms);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // A connection opens the file and its log at its first read; a checkpoint
  // asked before that finds no log and copies nothing.
  if (auto read = opened->exec("PRAGMA schema_version"); !read) return std::unexpected(std::move(read.error()));
  sqlite3_busy_handler(opened->handle(), &poll_readers, nullptr);
  auto page_size = opened->query_int64("PRAGMA page_size");
  if (!page_size) return std::unexpected(std::move(page_size.error()));
  std::unique_ptr<Checkpointer> checkpointer(new Checkpointer());
  checkpointer->connection_ = std::move(*opened);
  checkpointer->writer_mutex_ = &writer_mutex;
  checkpointer->log_target_ = kLogHeader + (kWriterPages + kPages / 4) * (kFrameHeader + *page_size);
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

std::uint64_t Checkpointer::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

std::uint64_t Checkpointer::limit_waits() const {
  std::lock_guard lock(mutex_);
  return limit_waits_;
}

std::uint64_t Checkpointer::held_back() const {
  std::lock_guard lock(mutex_);
  return held_back_;
}

void Checkpointer::reset() {
  asked_at_ = 0;
  copied_to_ = 0;
  held_back_at_ = 0;
  armed_.store(false, std::memory_order_relaxed);
}

// Called by SQLite after each commit of the writer, its locks released and
// the writer's mutex still held by the committing caller: nothing else
// writes while this runs.
int Checkpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  static_cast<Checkpointer*>(self)->committed(pages);
  return SQLITE_OK;
}

void Checkpointer::committed(int pages) {
  if (pages > longest_log_.load(std::memory_order_relaxed)) longest_log_.store(pages, std::memory_order_relaxed);
  if (!allocation_asked_ && pages >= kAllocationFrom) {
    allocation_asked_ = true;
    {
      std::lock_guard lock(mutex_);
      allocating_ = true;
    }
    wanted_.notify_one();
  }
  if (pages < kPages) {
    // The log started over: the next cycle begins from nothing.
    if (armed_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(mutex_);
      reset();
    }
    return;
  }
  std::unique_lock lock(mutex_);
  armed_.store(true, std::memory_order_relaxed);
  const bool at_limit = pages >= kWriterPages && (held_back_at_ == 0 || pages - held_back_at_ >= kPages);
  // The second pass syncs the frames that came since the last pass began,
  // so it comes after a quick one, which found about as many. A hold the
  // disk's syncs would outlast costs its whole bound and still leaves the
  // wait at the limit: after a slow second pass the cycle goes on to the
  // limit, until a fast one shows the disk can keep up again.
  const bool closing = pages >= kClosingPages && copied_to_ != 0 && pages > copied_to_ && last_pass_ <= kHoldOff / 2;
  if (at_limit || (closing && last_closing_ <= kHoldOff)) {
    hold_for_closing(lock, !at_limit);
    return;
  }
  // While commits keep coming a pass never finds the log empty: a pass
  // asked for by every commit would copy a few pages each time, with two
  // syncs. A pass that copied all it found is followed by the second pass;
  // one held back by a reader is asked again at the next commit, and one
  // still running again once as much has come. Every commit adds to the
  // log, so a size not above the last one means it started over. On the way
  // to the second pass the passes follow each other, so that it, or the
  // wait at the limit, copies and syncs only what came during the last one.
  if (pages <= asked_at_) asked_at_ = 0;
  if (asked_at_ != 0 && pages - asked_at_ < kPages && pages < kCatchUpPages) return;
  asked_at_ = pages;
  copied_to_ = 0;
  due_ = true;
  lock.unlock();
  wanted_.notify_one();
}

void Checkpointer::hold_for_closing(std::unique_lock<std::mutex>& lock, bool bounded) {
  if (stopping_) return;
  const std::uint64_t ticket = ++closings_asked_;
  closing_ = Closing::asked;
  closing_unbounded_ = !bounded;
  copied_to_ = 0;
  wanted_.notify_one();
  const auto done = [&] { return closings_done_ >= ticket || stopping_; };
  if (!bounded) {
    ++limit_waits_;
    closed_.wait(lock, done);
    return;
  }
  if (closed_.wait_until(lock, Clock::now() + kHoldOff, done)) return;
  // Too slow this time: the writer goes on, and the thread's pass, if it
  // began, finishes as a bulk one. A restart under way only waits for
  // readers, and the writer would wait for it in SQLite anyway.
  if (closing_ == Closing::restarting) {
    closed_.wait(lock, done);
    return;
  }
  if (closing_ == Closing::asked) closings_done_ = ticket;
  closing_ = Closing::none;
}

void Checkpointer::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto asked = [this] { return due_ || closing_ == Closing::asked; };
  for (;;) {
    if (!wanted_.wait(lock, stop, [&] { return allocating_ || asked(); })) break;
    if (closing_ == Closing::asked) {
      close_log(lock);
      continue;
    }
    if (!due_) {
      lock.unlock();
      const Allocation step = allocate_log();
      lock.lock();
      if (step == Allocation::done) allocating_ = false;
      // The writer is busy: the next gap between its commits will do.
      if (step == Allocation::later && !wanted_.wait_for(lock, stop, kAllocationRetry, asked) && stop.stop_requested())
        break;
      continue;
    }
    due_ = false;
    lock.unlock();
    // PASSIVE, as the automatic one: it copies what no reader still needs
    // and never waits for the writer or the readers. A busy or failed one
    // is tried again after a later commit.
    int log = 0, copied = 0;
    const auto began = Clock::now();
    const int rc = sqlite3_wal_checkpoint_v2(connection_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    // SQLite syncs the database file only after a pass that no commit
    // followed, so under a stream of commits all a cycle copied would wait
    // for the second pass's sync while the writer holds; near it, this
    // syncs it here instead, with the writer going on.
    if (rc == SQLITE_OK && copied == log && log >= kCatchUpPages) sync_database();
    lock.lock();
    if (rc == SQLITE_OK && copied == log && log > 0) {
      // Unless the log started over meanwhile, when it is of no account.
      if (asked_at_ != 0) {
        copied_to_ = log;
        last_pass_ = Clock::now() - began;
        // The second pass the next commit asks for would wait for a bulk
        // pass asked for by the commits meanwhile.
        if (log >= kClosingPages && last_pass_ <= kHoldOff / 2) due_ = false;
      }
    } else {
      asked_at_ = 0;
    }
  }
  stopping_ = true;
  closed_.notify_all();
}

void Checkpointer::sync_database() {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(connection_.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
      file != nullptr && file->pMethods != nullptr)
    (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

// A sync after a commit that made the log longer also commits the file's
// new blocks and size to the file system's journal, and costs about twice
// one that only overwrote blocks the log already had. SQLite never shortens
// the log, so once it has reached its limit every cycle overwrites; this
// writes the rest up to the limit ahead of the writer, a chunk at a time,
// so that the first cycle after the log was made does so too; a store
// that only ever writes a little is left with a small log. The chunks
// lie past the log's end, where SQLite finds no valid frame, and are
// written while neither this writer (its lock) nor any other (SQLite's
// write lock) can append there; their sync is left out of both locks.
Checkpointer::Allocation Checkpointer::allocate_log() {
  static const std::vector<char> zeros(kAllocationWrite, 0);
  std::unique_lock writer(*writer_mutex_, std::try_to_lock);
  if (!writer.owns_lock()) return Allocation::later;
  sqlite3* db = connection_.handle();
  // No waiting for another process's writer while this one is held.
  sqlite3_busy_handler(db, nullptr, nullptr);
  const int began = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_busy_handler(db, &poll_readers, nullptr);
  if (began != SQLITE_OK) return (began & 0xff) == SQLITE_BUSY ? Allocation::later : Allocation::done;
  sqlite3_file* log = nullptr;
  sqlite3_int64 size = 0;
  Allocation step = Allocation::done;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log != nullptr &&
      log->pMethods != nullptr && log->pMethods->xFileSize(log, &size) == SQLITE_OK && size < log_target_) {
    // The unix VFS writes at most 128 KiB in one call.
    const sqlite3_int64 end = std::min<sqlite3_int64>(size + kAllocationChunk, log_target_);
    step = Allocation::more;
    for (sqlite3_int64 at = size; at < end && step == Allocation::more; at += kAllocationWrite) {
      const auto length = static_cast<int>(std::min<sqlite3_int64>(kAllocationWrite, end - at));
      if (log->pMethods->xWrite(log, zeros.data(), length, at) != SQLITE_OK) step = Allocation::done;
    }
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  writer.unlock();
  if (step == Allocation::more) (void)log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  return step;
}

// The second pass, run while a commit holds the writer. Under a bounded
// hold, PASSIVE copies the rest as the first pass did, leaving the writer
// free to go on; a RESTART pass then has nothing left to copy and only
// waits for the readers that still see the log, so that the next commit
// writes it from the start. At the limit the writer waits whatever it
// takes, and a RESTART pass does it all: it also waits for the readers of
// the snapshots just before the hold, which a PASSIVE copy would stop at.
void Checkpointer::close_log(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t ticket = closings_asked_;
  const bool unbounded = closing_unbounded_;
  closing_ = unbounded ? Closing::restarting : Closing::copying;
  lock.unlock();
  const auto began = Clock::now();
  int log = 0, copied = 0;
  int rc = sqlite3_wal_checkpoint_v2(connection_.handle(), nullptr,
                                     unbounded ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  lock.lock();
  const bool whole = (rc == SQLITE_OK || rc == SQLITE_BUSY) && copied == log;
  bool restarted = unbounded && rc == SQLITE_OK;
  if (!unbounded && whole && closing_ == Closing::copying) {
    closing_ = Closing::restarting;
    lock.unlock();
    rc = sqlite3_wal_checkpoint_v2(connection_.handle(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    lock.lock();
    restarted = rc == SQLITE_OK;
  }
  last_closing_ = Clock::now() - began;
  if (restarted) {
    ++restarts_;
    reset();
  } else {
    // Copied whole, the log is as a bulk pass leaves it; held back by a
    // reader, it is asked for again at the next commit.
    asked_at_ = whole ? log : 0;
    copied_to_ = whole ? log : 0;
    if (whole) last_pass_ = last_closing_;
    // A reader's snapshot held the copy back; or, at the limit, a reader
    // that began on the log while it was copied still reads it, so that it
    // cannot start over: either way the commits go on past the limit.
    if ((!whole || unbounded) && log >= kWriterPages) {
      held_back_at_ = log;
      ++held_back_;
    }
  }
  // A commit at the limit may have asked again after this one's writer
  // gave up; that request stays for the next turn.
  if (closing_ != Closing::asked) closing_ = Closing::none;
  if (closings_done_ < ticket) closings_done_ = ticket;
  closed_.notify_all();
}

}  // namespace tarno::core::storage
