// The log's checkpoints under a steady stream of small commits: the log
// stays bounded while a reader keeps taking short snapshots, it starts over
// instead of only growing to its limit, and no commit ever syncs the
// database file, which only a checkpoint does. The log's file is written
// ahead to its limit without a committed row being lost.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../src/storage/checkpoint.hpp"
#include "../src/storage/sqlite.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using tarno::core::storage::Checkpointer;
using tarno::core::storage::sqlite::Connection;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A frame of the log: its header and a page of the default size.
constexpr std::uintmax_t kFrame = 4096 + 24;

// The default VFS with every file's syncs seen: which thread synced the
// database file, and a delay on each sync of it, as a disk busy with other
// writers gives.
struct SyncWatch {
  static SyncWatch& get() {
    static SyncWatch watch;
    return watch;
  }
  std::atomic<std::thread::id> writer{};
  std::atomic<int> writer_database_syncs{0};
  std::atomic<int> database_syncs{0};
  std::atomic<int> delay_us{0};
  // A delay on each sync of the database file or the log by what was
  // written to it since its last sync, as a disk's syncs cost.
  std::atomic<int> delay_ns_per_kib{0};
  std::atomic<long> unsynced_database{0};
  std::atomic<long> unsynced_log{0};
  // While `recording`, each sync of the database file or the log with what
  // it had to flush, and each write of a log header (at offset 0: the log
  // written from its start again), in their order.
  struct Event {
    enum Kind { database_sync, log_sync, log_header, log_ahead } kind;
    long bytes;
  };
  std::atomic<bool> recording{false};
  std::mutex events_mutex;
  std::vector<Event> events;
  void record(Event::Kind kind, long bytes) {
    if (!recording.load()) return;
    std::lock_guard lock(events_mutex);
    events.push_back({kind, bytes});
  }
  // The store's commits, and how many there were when the log was first
  // written ahead (a write of a whole chunk of zeros), or -1.
  std::atomic<long> commits{0};
  std::atomic<long> commits_before_ahead{-1};
  // Frames in the log since its header was last written, and the times it
  // was written.
  std::atomic<long> log_frames{0};
  std::atomic<long> log_headers{0};
  // While `gating`, a sync of the database file by any thread but the
  // writer lasts until the writer begins its next commit, or until the
  // commit under way waits at the log's limit: a disk whose syncs take as
  // long as the writer lets them, so that one a commit below the limit
  // waited for would never end. `stalled` counts those that did not end
  // until a deadline no commit takes.
  std::atomic<bool> gating{false};
  std::atomic<const Checkpointer*> checkpointer{nullptr};
  std::atomic<long> commits_begun{0};
  std::atomic<std::uint64_t> limit_waits_before{0};  // as the commit under way began
  std::atomic<int> stalled{0};
  // Called once, if set, when a checkpoint of the checkpointer's own thread
  // takes the lock under which it copies the log back while the commit under
  // way waits at the log's limit; `reader` is the thread of a test's reader.
  std::atomic<bool> armed{false};
  std::function<void()> at_limit_copy;
  std::atomic<std::thread::id> reader{};
  void begin_commit() {
    if (const auto* watched = checkpointer.load()) limit_waits_before = watched->limit_waits();
    ++commits_begun;
  }
  void gate_sync() {
    const long begun = commits_begun;
    const auto deadline = std::chrono::steady_clock::now() + tarno::testing::scaled(std::chrono::seconds(10));
    const auto* watched = checkpointer.load();
    while (gating && watched != nullptr && commits_begun == begun && watched->limit_waits() <= limit_waits_before) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ++stalled;
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
};

struct WatchedFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool database;
  bool log;
};

// What was written to the file since its last sync, by any connection.
std::atomic<long>* unsynced_of(sqlite3_file* file) {
  auto* watched = reinterpret_cast<WatchedFile*>(file);
  auto& watch = SyncWatch::get();
  return watched->database ? &watch.unsynced_database : watched->log ? &watch.unsynced_log : nullptr;
}

void delay_by_unsynced(sqlite3_file* file) {
  auto* unsynced = unsynced_of(file);
  if (unsynced == nullptr) return;
  const long bytes = unsynced->exchange(0);
  auto& watch = SyncWatch::get();
  watch.record(
      reinterpret_cast<WatchedFile*>(file)->database ? SyncWatch::Event::database_sync : SyncWatch::Event::log_sync,
      bytes);
  if (const int per_kib = SyncWatch::get().delay_ns_per_kib.load(); per_kib > 0 && bytes > 0)
    std::this_thread::sleep_for(std::chrono::nanoseconds(bytes / 1024 * per_kib));
}

sqlite3_vfs* real_vfs = nullptr;

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<WatchedFile*>(file)->real; }

int watched_sync(sqlite3_file* file, int flags) {
  auto& watch = SyncWatch::get();
  delay_by_unsynced(file);
  if (reinterpret_cast<WatchedFile*>(file)->database) {
    ++watch.database_syncs;
    if (std::this_thread::get_id() == watch.writer.load()) ++watch.writer_database_syncs;
    if (const int us = watch.delay_us.load(); us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    if (watch.gating && std::this_thread::get_id() != watch.writer.load()) watch.gate_sync();
    const int rc = real_of(file)->pMethods->xSync(real_of(file), flags);
    return rc;
  }
  return real_of(file)->pMethods->xSync(real_of(file), flags);
}

const sqlite3_io_methods* watched_methods(const sqlite3_io_methods* real) {
  static sqlite3_io_methods methods = [real] {
    sqlite3_io_methods m{};
    m.iVersion = real->iVersion;
    m.xClose = [](sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); };
    m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
      return real_of(f)->pMethods->xRead(real_of(f), p, n, o);
    };
    m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
      if (auto* unsynced = unsynced_of(f)) *unsynced += n;
      if (reinterpret_cast<WatchedFile*>(f)->log) {
        auto& watch = SyncWatch::get();
        if (o == 0) {
          // With the frames the log had reached.
          watch.record(SyncWatch::Event::log_header, watch.log_frames.exchange(0));
          ++watch.log_headers;
        }
        // A frame's header, written before its page.
        if (n == Checkpointer::kFrameHeader && o >= Checkpointer::kLogHeader &&
            (o - Checkpointer::kLogHeader) % static_cast<sqlite3_int64>(kFrame) == 0) {
          const long frame = static_cast<long>((o - Checkpointer::kLogHeader) / static_cast<sqlite3_int64>(kFrame)) + 1;
          for (long seen = watch.log_frames; seen < frame && !watch.log_frames.compare_exchange_weak(seen, frame);) {
          }
        }
        if (n == Checkpointer::kAllocationWrite) {
          watch.record(SyncWatch::Event::log_ahead, n);
          long none = -1;
          watch.commits_before_ahead.compare_exchange_strong(none, watch.commits);
        }
      }
      return real_of(f)->pMethods->xWrite(real_of(f), p, n, o);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real_of(f)->pMethods->xTruncate(real_of(f), n); };
    m.xSync = &watched_sync;
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real_of(f)->pMethods->xFileSize(real_of(f), n); };
    m.xLock = [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* r) {
      return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* a) {
      return real_of(f)->pMethods->xFileControl(real_of(f), op, a);
    };
    m.xSectorSize = [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); };
    m.xShmMap = [](sqlite3_file* f, int i, int n, int e, void volatile** p) {
      return real_of(f)->pMethods->xShmMap(real_of(f), i, n, e, p);
    };
    m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
      const int rc = real_of(f)->pMethods->xShmLock(real_of(f), o, n, fl);
      // The log's first reader lock, taken alone and exclusive: a checkpoint
      // copies the log back under it, and a reader that begins meanwhile
      // reads the log rather than the database file.
      constexpr int kFirstReaderLock = 3;
      auto& watch = SyncWatch::get();
      if (rc == SQLITE_OK && o == kFirstReaderLock && n == 1 && fl == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE) &&
          watch.armed && std::this_thread::get_id() != watch.writer.load() &&
          std::this_thread::get_id() != watch.reader.load()) {
        const auto* watched = watch.checkpointer.load();
        if (watched != nullptr && watched->limit_waits() > watch.limit_waits_before && watch.armed.exchange(false))
          watch.at_limit_copy();
      }
      return rc;
    };
    m.xShmBarrier = [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int d) { return real_of(f)->pMethods->xShmUnmap(real_of(f), d); };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
      return real_of(f)->pMethods->xFetch(real_of(f), o, n, p);
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return real_of(f)->pMethods->xUnfetch(real_of(f), o, p);
    };
    return m;
  }();
  return &methods;
}

int watched_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* watched = reinterpret_cast<WatchedFile*>(file);
  watched->base.pMethods = nullptr;
  watched->real = reinterpret_cast<sqlite3_file*>(watched + 1);
  watched->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  watched->log = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = real_vfs->xOpen(real_vfs, name, watched->real, flags, out_flags);
  if (watched->real->pMethods != nullptr) watched->base.pMethods = watched_methods(watched->real->pMethods);
  return rc;
}

// Made the default once, before any connection of the test opens.
void install_watch() {
  static std::once_flag once;
  std::call_once(once, [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs = *real_vfs;
    vfs.zName = "tarno-sync-watch";
    vfs.szOsFile = static_cast<int>(sizeof(WatchedFile)) + real_vfs->szOsFile;
    vfs.xOpen = &watched_open;
    sqlite3_vfs_register(&vfs, 1);
  });
}

std::uintmax_t size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// A database of one table `log` in WAL, its writer's mutex and the
// checkpointer on the writer, as the store keeps them.
struct LogStore {
  std::optional<Connection> writer;
  std::mutex writer_mutex;
  std::unique_ptr<Checkpointer> checkpointer;

  // Empty once the database is made and the checkpointer attached.
  std::string open(const std::filesystem::path& path, const char* synchronous = "PRAGMA synchronous=NORMAL;") {
    auto opened = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 3000);
    if (!opened) return opened.error().message();
    writer = std::move(*opened);
    const std::string schema = std::string("PRAGMA journal_mode=WAL; ") + synchronous +
                               "CREATE TABLE log(id INTEGER PRIMARY KEY, text TEXT NOT NULL)";
    if (auto made = writer->exec(schema.c_str()); !made) return made.error().message();
    auto attached = Checkpointer::attach(*writer, writer_mutex, path, 3000);
    if (!attached) return attached.error().message();
    checkpointer = std::move(*attached);
    return {};
  }

  // One row in a commit of its own, under the writer's mutex as the
  // store's writes are.
  bool insert(const std::string& text) {
    std::lock_guard lock(writer_mutex);
    auto statement = writer->cached("INSERT INTO log(text) VALUES (?1)");
    const bool done = statement && statement->bind_text(1, text) && statement->run();
    ++SyncWatch::get().commits;
    return done;
  }

  // Row `id`, inserted or rewritten, in a commit of its own: the same few
  // pages again and again, as a log of a bounded kind rewrites them.
  bool put(std::int64_t id, const std::string& text) {
    std::lock_guard lock(writer_mutex);
    auto statement = writer->cached("INSERT OR REPLACE INTO log(id, text) VALUES (?1, ?2)");
    const bool done = statement && statement->bind_int64(1, id) && statement->bind_text(2, text) && statement->run();
    ++SyncWatch::get().commits;
    return done;
  }
};

struct Stream {
  const char* name;
  // Added to every sync of the database file.
  std::chrono::microseconds sync_delay;
};

class CheckpointStream : public ::testing::TestWithParam<Stream> {};

// One thread commits small rows one after another, at NORMAL as the audit
// records are, while another reads in short snapshots. With syncs as the
// disk gives them or slowed down, the log keeps under its limit and a
// frame or two, it starts over again and again, and every sync of the
// database file is the checkpoint thread's.
TEST_P(CheckpointStream, TheLogStaysBoundedAndTheWriterNeverSyncs) {
  install_watch();
  auto& watch = SyncWatch::get();
  tarno::testing::TempDir dir;
  const auto path = dir / "stream.sqlite";

  LogStore store;
  ASSERT_EQ(store.open(path), "");
  auto& checkpointer = store.checkpointer;

  watch.writer_database_syncs = 0;
  watch.database_syncs = 0;
  watch.delay_us = static_cast<int>(GetParam().sync_delay.count());

  std::atomic<bool> done{false};
  std::atomic<long> snapshots{0};
  std::thread reader_thread([&] {
    auto reader = Connection::open(path, SQLITE_OPEN_READONLY, 3000);
    ASSERT_TRUE(reader);
    while (!done) {
      ASSERT_TRUE(reader->exec("BEGIN"));
      ASSERT_TRUE(reader->query_int64("SELECT count(*) FROM (SELECT id FROM log ORDER BY id DESC LIMIT 10)"));
      std::this_thread::sleep_for(50us);
      ASSERT_TRUE(reader->exec("COMMIT"));
      ++snapshots;
      std::this_thread::sleep_for(100us);
    }
  });

  watch.writer = std::this_thread::get_id();
  const std::string text(800, 'x');
  // On the slowed disk each of the checkpoint thread's syncs lasts until
  // the writer begins its next commit, unless the commit under way waits at
  // the log's limit: a commit below it that waited for one would stall it.
  watch.stalled = 0;
  watch.checkpointer = checkpointer.get();
  watch.gating = GetParam().sync_delay.count() > 0;
  const auto deadline = Clock::now() + 60s;
  // The most frames one commit added to the log: a row's page, and the
  // pages of the tree above it when it splits.
  long most_added = 0;
  // The most times a reader held back the pass in one cycle: each one lets
  // the log go on by as much again before a commit waits at the limit.
  // Counted between the restarts seen after each commit; the holds seen
  // with a restart count in the cycles on both sides of it.
  std::uint64_t most_holds = 0;
  std::uint64_t cycle = checkpointer->restarts(), cycle_from = checkpointer->held_back(), last_holds = cycle_from;
  const auto count_holds = [&] {
    const auto restarts = checkpointer->restarts(), holds = checkpointer->held_back();
    most_holds = std::max(most_holds, holds - cycle_from);
    if (restarts != cycle) {
      cycle = restarts;
      cycle_from = last_holds;
    }
    last_holds = holds;
  };
  // Enough commits for the log to reach its limit several times over.
  for (int i = 0; i < 12 * Checkpointer::kWriterPages && Clock::now() < deadline; ++i) {
    const long headers = watch.log_headers, frames = watch.log_frames;
    watch.begin_commit();
    ASSERT_TRUE(store.insert(text));
    most_added = std::max(most_added, watch.log_frames - (watch.log_headers == headers ? frames : 0));
    count_holds();
  }
  watch.gating = false;
  watch.checkpointer = nullptr;
  watch.writer = std::thread::id();
  done = true;
  reader_thread.join();
  watch.delay_us = 0;

  EXPECT_GT(snapshots.load(), 0);
  // The log passes its limit only by the commit that reached it, which
  // found it below. A reader's snapshot that a busy machine keeps open past
  // the pass's polls holds the pass back, and the commits go on by up to a
  // cycle's start and one more commit for each such hold in the cycle.
  ASSERT_GT(most_added, 0);
  count_holds();
  const long past_limit = Checkpointer::kWriterPages - 1 + most_added;
  const long per_hold = Checkpointer::kPages - 1 + most_added;
  EXPECT_LE(checkpointer->longest_log(), past_limit + static_cast<long>(most_holds) * per_hold)
      << "one commit added " << most_added << " frames at most; held back " << most_holds
      << " times at most in a cycle, " << checkpointer->held_back() << " in all";
  EXPECT_GE(checkpointer->restarts(), 3u) << "the log never started over";
  EXPECT_GT(watch.database_syncs.load(), 0);
  EXPECT_EQ(watch.writer_database_syncs.load(), 0) << "a commit ran a checkpoint";
  EXPECT_EQ(watch.stalled.load(), 0) << "a commit below the log's limit waited for a sync of the database file";
  checkpointer.reset();
}

// A reader that keeps one snapshot open pins the log: the log passes its
// limit, and the waits there are the short ones of a pass that gives up on
// the reader, not the busy timeout. Once the reader is gone, the log starts
// over again.
TEST(Checkpoint, AReaderThatPinsTheLogDelaysNoCommitForLong) {
  install_watch();
  tarno::testing::TempDir dir;
  const auto path = dir / "pinned.sqlite";
  LogStore store;
  ASSERT_EQ(store.open(path), "");
  auto& checkpointer = store.checkpointer;
  const std::string text(800, 'x');
  auto commit = [&] { ASSERT_TRUE(store.insert(text)); };
  for (int i = 0; i < 100; ++i) commit();

  auto reader = Connection::open(path, SQLITE_OPEN_READONLY, 3000);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->exec("BEGIN"));
  ASSERT_TRUE(reader->query_int64("SELECT count(*) FROM log"));
  Clock::duration longest{};
  for (int i = 0; i < 2 * Checkpointer::kWriterPages + 3 * Checkpointer::kPages; ++i) {
    const auto began = Clock::now();
    commit();
    longest = std::max(longest, Clock::now() - began);
  }
  EXPECT_LT(longest, 2s) << "a commit waited out the reader";
  EXPECT_GT(checkpointer->longest_log(), Checkpointer::kWriterPages);
  const auto before = checkpointer->restarts();
  ASSERT_TRUE(reader->exec("COMMIT"));

  for (int i = 0; i < 4 * Checkpointer::kWriterPages && checkpointer->restarts() == before; ++i) commit();
  EXPECT_GT(checkpointer->restarts(), before) << "the log never started over after the reader left";
}

// A reader that begins while the pass at the limit copies the log reads
// the log, and while it stays there the log cannot start over, though all
// of it was copied: it holds the pass back as a snapshot older than the
// copy does, and the commits go on past the limit. Once it leaves, the log
// starts over again.
TEST(Checkpoint, AReaderOnTheLogCopiedAtTheLimitHoldsThePassBack) {
  install_watch();
  auto& watch = SyncWatch::get();
  tarno::testing::TempDir dir;
  const auto path = dir / "held.sqlite";
  LogStore store;
  ASSERT_EQ(store.open(path), "");
  auto& checkpointer = store.checkpointer;

  enum class Reader { idle, asked, reading, released };
  std::mutex mutex;
  std::condition_variable changed;
  Reader state = Reader::idle;
  const auto set = [&](Reader to) {
    {
      std::lock_guard lock(mutex);
      state = to;
    }
    changed.notify_all();
  };
  const auto wait_for = [&](Reader awaited) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, tarno::testing::scaled(std::chrono::seconds(20)), [&] {
      return state == awaited || state == Reader::released;
    }) && state == awaited;
  };
  std::atomic<bool> read{false};
  std::thread reader_thread([&] {
    auto reader = Connection::open(path, SQLITE_OPEN_READONLY, 3000);
    if (!reader || !wait_for(Reader::asked)) return;
    read = reader->exec("BEGIN") && reader->query_int64("SELECT count(*) FROM log").has_value();
    set(Reader::reading);
    wait_for(Reader::released);
    (void)reader->exec("COMMIT");
  });
  watch.reader = reader_thread.get_id();
  watch.writer = std::this_thread::get_id();
  watch.checkpointer = checkpointer.get();
  // The reader keeps its snapshot until the commit that waited at the limit
  // is done, far longer than the pass polls the readers for.
  watch.at_limit_copy = [&] {
    set(Reader::asked);
    wait_for(Reader::reading);
  };
  watch.armed = true;
  // Syncs of the database file too slow for a second pass below the limit:
  // the cycle goes on to it.
  watch.delay_us = static_cast<int>(std::chrono::microseconds(2 * Checkpointer::kHoldOff).count());

  const std::string text(800, 'x');
  long most_added = 0;
  const auto commit = [&] {
    const long headers = watch.log_headers, frames = watch.log_frames;
    watch.begin_commit();
    const bool done = store.insert(text);
    most_added = std::max(most_added, watch.log_frames - (watch.log_headers == headers ? frames : 0));
    return done;
  };
  bool committed = true;
  for (int i = 0; i < 4 * Checkpointer::kWriterPages && committed && checkpointer->limit_waits() == 0; ++i)
    committed = commit();
  watch.delay_us = 0;
  const bool held = !watch.armed.exchange(false);
  const auto held_back = checkpointer->held_back();
  set(Reader::released);
  reader_thread.join();
  watch.at_limit_copy = nullptr;
  watch.checkpointer = nullptr;
  watch.reader = std::thread::id();
  ASSERT_TRUE(committed);
  ASSERT_TRUE(held) << "no pass at the limit copied the log";
  ASSERT_TRUE(read);
  EXPECT_EQ(held_back, 1u) << "the reader on the log kept it from starting over unseen";

  const auto restarts = checkpointer->restarts();
  for (int i = 0; i < 4 * Checkpointer::kWriterPages && committed && checkpointer->restarts() == restarts; ++i)
    committed = commit();
  watch.writer = std::thread::id();
  ASSERT_TRUE(committed);
  EXPECT_GT(checkpointer->restarts(), restarts) << "the log never started over after the reader left";
  // By a cycle's start past the log the reader held.
  EXPECT_LE(checkpointer->longest_log(),
            Checkpointer::kWriterPages - 1 + most_added + Checkpointer::kPages - 1 + most_added);
}

// With syncs that cost by what they flush, as a disk's do, the second pass
// comes right after passes that left it little of the log and of the
// database file to sync: what the last pass of each cycle flushes, at the
// disk's cost per byte, fits in its short hold. The commits keep pace with
// the passes rather than with the clock, so this holds however the threads
// are scheduled (on a busy machine a hold may still run out, and the cycle
// then goes on to the limit, where the same little is left).
TEST(Checkpoint, TheSecondPassFindsLittleToSync) {
  install_watch();
  auto& watch = SyncWatch::get();
  tarno::testing::TempDir dir;
  const auto path = dir / "closing.sqlite";
  LogStore store;
  ASSERT_EQ(store.open(path), "");
  auto& checkpointer = store.checkpointer;
  // 10 µs a page: the frames of a bulk pass's spacing, or all the pages a
  // cycle copied, would take the short hold many times over.
  constexpr int kDelayNsPerKib = 2'500;
  watch.delay_ns_per_kib = kDelayNsPerKib;
  {
    std::lock_guard lock(watch.events_mutex);
    watch.events.clear();
  }
  watch.recording = true;
  const std::string text(3000, 'x');
  const auto deadline = Clock::now() + tarno::testing::scaled(60s);
  // A stream of commits the passes keep up with, however the threads are
  // scheduled: near the limit, where the passes follow each other, the
  // writer runs at most kAhead commits ahead of the last pass to end (a
  // sync of the database file, which only the passes make), and waits
  // there; further down, a pause between commits.
  constexpr int kAhead = 64;
  bool followed = true;
  int ahead = 0, passes_seen = watch.database_syncs;
  const auto cycles_begun = [&] {
    std::lock_guard lock(watch.events_mutex);
    return std::count_if(watch.events.begin(), watch.events.end(),
                         [](const auto& e) { return e.kind == SyncWatch::Event::log_header; });
  };
  for (int i = 0; i < 8 * Checkpointer::kWriterPages && cycles_begun() < 8 && Clock::now() < deadline; ++i) {
    ASSERT_TRUE(store.put(i % 100, text));
    if (const int passes = watch.database_syncs; passes != passes_seen) {
      passes_seen = passes;
      ahead = 0;
    }
    if (watch.log_frames < Checkpointer::kCatchUpPages) {
      std::this_thread::sleep_for(50us);
    } else if (++ahead >= kAhead) {
      followed = tarno::testing::eventually(
          [&] { return watch.database_syncs != passes_seen || watch.log_frames < Checkpointer::kCatchUpPages; }, 10s);
      if (!followed) break;
    }
  }
  EXPECT_TRUE(followed) << "no pass followed a commit near the limit";
  watch.recording = false;
  watch.delay_ns_per_kib = 0;
  const auto restarts = checkpointer->restarts();
  const auto waits = checkpointer->limit_waits();
  checkpointer.reset();

  std::vector<SyncWatch::Event> events;
  {
    std::lock_guard lock(watch.events_mutex);
    events.swap(watch.events);
  }
  // A cycle is what lies between two writes of the log's header; the first
  // one recorded began before the recording, and those that wrote the log
  // ahead carry that chunk's syncs besides. A cycle whose log started over
  // before the passes began to follow each other (SQLite starts a log over
  // by itself once a pass copied all of it before the next commit) had no
  // second pass.
  int cycles = 0, early = 0, started_over = 0;
  long cycle_bytes = 0, last_log = 0, last_pass = -1, most = 0;
  bool began = false, written_ahead = false;
  for (const auto& e : events) {
    switch (e.kind) {
      case SyncWatch::Event::log_ahead:
        written_ahead = true;
        break;
      case SyncWatch::Event::log_sync:
        last_log = e.bytes;
        cycle_bytes += e.bytes;
        break;
      case SyncWatch::Event::database_sync:
        last_pass = last_log + e.bytes;
        cycle_bytes += e.bytes;
        break;
      case SyncWatch::Event::log_header:
        if (began) ++started_over;
        if (began && e.bytes < Checkpointer::kCatchUpPages) ++early;
        if (began && !written_ahead && last_pass >= 0 && e.bytes >= Checkpointer::kCatchUpPages) {
          ++cycles;
          most = std::max(most, last_pass);
          const auto cost = std::chrono::nanoseconds(last_pass / 1024 * kDelayNsPerKib);
          EXPECT_LE(cost, Checkpointer::kHoldOff)
              << "cycle " << cycles << ": its last pass flushed " << last_pass / 1024 << " KiB of "
              << cycle_bytes / 1024 << " KiB (" << waits << " of " << restarts << " cycles went on to the limit)";
        }
        began = true;
        written_ahead = false;
        cycle_bytes = 0;
        last_log = 0;
        last_pass = -1;
        break;
    }
  }
  EXPECT_GE(started_over, 6) << "the log seldom started over";
  EXPECT_GE(cycles, 1) << "no cycle came near the limit";
  std::printf(
      "%d cycles near the limit, %d started over earlier: the last pass flushed %ld KiB at most; %llu limit "
      "waits, %llu restarts by the passes\n",
      cycles, early, most / 1024, static_cast<unsigned long long>(waits), static_cast<unsigned long long>(restarts));
}

// The log's file is written ahead to the limit while commits go on, and
// the zeros past the log's end are no frame: a process that stops without
// closing the file, as a crash leaves it, loses no committed row, whether
// it stopped while the log was still being written ahead or after.
struct Crash {
  const char* name;
  // Rows committed before the process stops; enough for the larger count
  // to pass the log's limit and start it over.
  int rows;
  bool after_allocation;
};

class CheckpointCrash : public ::testing::TestWithParam<Crash> {};

TEST_P(CheckpointCrash, AProcessThatStopsLosesNoCommittedRow) {
  tarno::testing::TempDir dir;
  const auto path = dir / "crash.sqlite";
  const auto wal = dir / "crash.sqlite-wal";
  const std::uintmax_t limit = 32 + Checkpointer::kWriterPages * kFrame;
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Only exit codes leave the child: 1 for a failed step, 2 when the log
    // never reached its limit.
    LogStore store;
    if (!store.open(path).empty()) _exit(1);
    const std::string text(3000, 'x');
    for (int i = 0; i < GetParam().rows; ++i)
      if (!store.insert(text)) _exit(1);
    if (GetParam().after_allocation) {
      const auto deadline = Clock::now() + tarno::testing::scaled(20s);
      while (size_of(wal) < limit && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      if (size_of(wal) < limit) _exit(2);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(std::filesystem::exists(wal)) << "the log was closed, not left as a crash leaves it";
  if (GetParam().after_allocation) {
    EXPECT_GE(size_of(wal), limit);
  }

  auto reopened = Connection::open(path, SQLITE_OPEN_READWRITE, 3000);
  ASSERT_TRUE(reopened) << reopened.error().message();
  auto rows = reopened->query_int64("SELECT count(*) FROM log");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, GetParam().rows);
  auto last = reopened->query_int64("SELECT max(id) FROM log");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, GetParam().rows);
  auto check = reopened->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  ASSERT_TRUE(check->step());
  auto verdict = check->text(0);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(*verdict, "ok");
}

INSTANTIATE_TEST_SUITE_P(Moments, CheckpointCrash,
                         ::testing::Values(Crash{"while_written_ahead", 2 * Checkpointer::kAllocationFrom, false},
                                           Crash{"written_ahead", 2 * Checkpointer::kAllocationFrom, true},
                                           Crash{"started_over", 2 * Checkpointer::kWriterPages, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A store that writes a little keeps a small log; once its log grows, it is
// written ahead to the limit, by no more than a chunk past it, and never
// again: the commits after it overwrite the file.
TEST(Checkpoint, TheLogIsWrittenAheadOnceItGrows) {
  install_watch();
  auto& watch = SyncWatch::get();
  tarno::testing::TempDir dir;
  const auto path = dir / "ahead.sqlite";
  const auto wal = dir / "ahead.sqlite-wal";
  LogStore store;
  ASSERT_EQ(store.open(path, ""), "");
  watch.commits_before_ahead = -1;
  const long commits_at_open = watch.commits;
  const std::string text(3000, 'x');
  auto commit = [&](int rows) {
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(store.insert(text));
  };
  const std::uintmax_t limit = 32 + Checkpointer::kWriterPages * kFrame;
  // Where the writing ahead stops: the limit's frames and a margin.
  const std::uintmax_t target = 32 + (Checkpointer::kWriterPages + Checkpointer::kPages / 4) * kFrame;

  commit(20);
  EXPECT_LT(size_of(wal), 64 * kFrame) << "a log of a few commits was written ahead";

  commit(Checkpointer::kAllocationFrom);
  ASSERT_TRUE(tarno::testing::eventually([&] { return size_of(wal) >= target; }, 20s)) << size_of(wal);
  // Only a log that grew past a few commits' frames was written ahead.
  EXPECT_GT(watch.commits_before_ahead - commits_at_open, 20) << "a log of a few commits was written ahead";
  const auto reached = size_of(wal);
  EXPECT_GE(reached, limit);
  EXPECT_LE(reached, limit + Checkpointer::kPages * kFrame);
  commit(200);
  EXPECT_EQ(size_of(wal), reached);
}

INSTANTIATE_TEST_SUITE_P(Disks, CheckpointStream,
                         ::testing::Values(Stream{"as_it_is", 0us}, Stream{"slow_to_sync", 20ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
