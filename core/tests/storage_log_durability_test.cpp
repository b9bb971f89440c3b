// Durability of the store's commits as the disk sees it: a log append
// commits without syncing the write-ahead log, and every other write syncs
// its commit, whatever appends came before it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using tarno::core::storage::Store;
namespace fs = std::filesystem;

// The default VFS with the syncs of write-ahead log files counted.
std::atomic<int> wal_syncs{0};
// The VFS that was the default before the counting one took its place. Null means not installed
// yet, which install_counting_vfs uses as its flag.
sqlite3_vfs* base_vfs = nullptr;

// SQLite allocates one block of szOsFile bytes for each open file. This struct sits at its start
// and the base VFS's own file object right behind it. `head` has to stay the first member, because
// SQLite hands over a sqlite3_file pointer that is cast back to this type.
struct CountingFile {
  sqlite3_file head;  // methods: the counting table below
  bool wal;
  // One past this object is where the base file begins; that room exists only because
  // install_counting_vfs adds it to szOsFile.
  sqlite3_file* base() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

CountingFile* counted(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f); }
// The forwarders pass this on, so the base VFS only ever sees the file object it opened itself.
sqlite3_file* inner(sqlite3_file* f) { return counted(f)->base(); }

int file_close(sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); }
int file_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return inner(f)->pMethods->xRead(inner(f), b, n, o); }
int file_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return inner(f)->pMethods->xWrite(inner(f), b, n, o);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 n) { return inner(f)->pMethods->xTruncate(inner(f), n); }
// Counts the call before forwarding it, so a failed sync counts too. The real sync still happens,
// and syncs of the database file, as in a checkpoint, are left out.
int file_sync(sqlite3_file* f, int flags) {
  if (counted(f)->wal) wal_syncs.fetch_add(1);
  return inner(f)->pMethods->xSync(inner(f), flags);
}
int file_size(sqlite3_file* f, sqlite3_int64* n) { return inner(f)->pMethods->xFileSize(inner(f), n); }
int file_lock(sqlite3_file* f, int l) { return inner(f)->pMethods->xLock(inner(f), l); }
int file_unlock(sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); }
int file_reserved(sqlite3_file* f, int* r) { return inner(f)->pMethods->xCheckReservedLock(inner(f), r); }
int file_control(sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); }
int file_sector(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }
int file_device(sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); }
int file_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** p) {
  return inner(f)->pMethods->xShmMap(inner(f), page, size, extend, p);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); }
int file_shm_unmap(sqlite3_file* f, int remove) { return inner(f)->pMethods->xShmUnmap(inner(f), remove); }
int file_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return inner(f)->pMethods->xFetch(inner(f), o, n, p);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return inner(f)->pMethods->xUnfetch(inner(f), o, p); }

// The entries are positional and must keep the order of sqlite3_io_methods. Version 3 tells SQLite
// that the shared-memory calls, which WAL mode needs, and the fetch calls are there, so the base
// files must offer them as well.
const sqlite3_io_methods counting_methods = {
    3,           file_close,   file_read,     file_write,       file_truncate,  file_sync,
    file_size,   file_lock,    file_unlock,   file_reserved,    file_control,   file_sector,
    file_device, file_shm_map, file_shm_lock, file_shm_barrier, file_shm_unmap, file_fetch,
    file_unfetch};

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = counted(f);
  // SQLite closes a file whose pMethods is set even when the open failed. Null here keeps it from
  // calling into a base file that never opened.
  file->head.pMethods = nullptr;
  const int rc = base_vfs->xOpen(base_vfs, name, file->base(), flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  // SQLite states the kind of file in the open flags, so the name need not be parsed.
  file->wal = (flags & SQLITE_OPEN_WAL) != 0;
  file->head.pMethods = &counting_methods;
  return SQLITE_OK;
}

sqlite3_vfs counting_vfs;

void install_counting_vfs() {
  // SetUp runs this for every case. A second pass would find the counting VFS as the default and
  // make it its own base, and vfs_open would then call itself without end.
  if (base_vfs) return;
  base_vfs = sqlite3_vfs_find(nullptr);
  // The copy keeps the base's other calls, such as delete and access, so only opening differs.
  counting_vfs = *base_vfs;
  counting_vfs.zName = "tarno-test-counting";
  counting_vfs.pAppData = nullptr;
  counting_vfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + base_vfs->szOsFile;
  counting_vfs.xOpen = vfs_open;
  // The 1 makes this the default VFS, so Store::open uses it without being told.
  ASSERT_EQ(sqlite3_vfs_register(&counting_vfs, 1), SQLITE_OK);
}

enum class Step { append, put, remove, put_many };

struct Case {
  const char* name;
  std::vector<std::pair<Step, bool>> steps;  // the step, and whether its commit syncs the log
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class LogDurability : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // Must come before the open: files opened earlier would stay with the old VFS and go
    // uncounted.
    install_counting_vfs();
    auto opened = Store::open(dir / "tarno.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
  }

  void run(Step step, int n) {
    const std::string id = "r" + std::to_string(n);
    switch (step) {
      case Step::append: {
        const std::pair<std::string, std::string> records[] = {{id, R"({"n":1})"}};
        ASSERT_TRUE(store->append_log_texts("log", records, 100));
        break;
      }
      case Step::put:
        ASSERT_TRUE(store->put_text("things", id, R"({"n":1})"));
        break;
      case Step::remove:
        // The row has to exist before it can be removed. Its own commit syncs, so the counter is
        // cleared again to leave only the removal's syncs.
        ASSERT_TRUE(store->put_text("things", id, R"({"n":1})"));
        wal_syncs = 0;
        ASSERT_TRUE(store->remove("things", id));
        break;
      case Step::put_many: {
        const std::pair<std::string, std::string> items[] = {{id, R"({"n":1})"}, {id + "b", R"({"n":2})"}};
        ASSERT_TRUE(store->put_many_text("things", items));
        break;
      }
    }
  }

  tarno::testing::TempDir dir;
  std::optional<Store> store;
};

TEST_P(LogDurability, OnlyLogAppendsCommitWithoutSync) {
  int n = 0;
  for (const auto& [step, syncs] : GetParam().steps) {
    // Cleared before each step, so syncs from opening the store or from earlier steps do not
    // count.
    wal_syncs = 0;
    run(step, ++n);
    // Only some or none matters; how many syncs a commit takes is left open.
    EXPECT_EQ(wal_syncs.load() > 0, syncs) << "step " << n;
  }
  // Reads between the writes change nothing of this.
  EXPECT_TRUE(store->count("log"));
}

// Each case gets a fresh store. In WriteAfterAppend the put must sync although the append before
// it did not, and the append after it must again skip the sync, so neither kind of write changes
// the setting for the next. The case names become test names and so hold letters only.
INSTANTIATE_TEST_SUITE_P(
    Sequences, LogDurability,
    ::testing::Values(Case{"AppendsInARow", {{Step::append, false}, {Step::append, false}, {Step::append, false}}},
                      Case{"WriteAfterAppend",
                           {{Step::append, false}, {Step::put, true}, {Step::append, false}, {Step::remove, true}}},
                      Case{"WritesInARowAfterAppend",
                           {{Step::put, true}, {Step::append, false}, {Step::put_many, true}, {Step::put, true}}},
                      Case{"AppendAfterWrites",
                           {{Step::put, true}, {Step::put, true}, {Step::append, false}, {Step::put, true}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
