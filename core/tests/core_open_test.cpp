// Core::open: the data directory, the admin token file, the settings record
// and the limits sized from it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/settings.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tarno::core::service::Core;

// Reads raw bytes, so a trailing line break or invalid UTF-8 reaches the comparisons unchanged. A
// file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Drops earlier content. The stream is closed on return, so a core opened next sees all the bytes.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
// result can be compared with 0600 exactly.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A token is two UUID texts of 36 characters with nothing between them. Formatting the parsed
// value again and comparing it refuses a half that parses but is spelled differently. Index 14 is
// the version digit: in "3f1c2b9a-6d4e-4f1a-..." it is the 4 after the second hyphen, which marks
// a random UUID.
bool token_form(const std::string& token) {
  if (token.size() != 72) return false;
  for (std::string half : {token.substr(0, 36), token.substr(36)}) {
    auto uuid = tarno::platform::parse_uuid(half);
    if (!uuid || tarno::platform::format_uuid(*uuid) != half || half[14] != '4') return false;
  }
  return true;
}

// SQLite's own file system with one fault: once the notification database
// has opened, every read transaction of a read-only connection to
// tarno.sqlite fails, as reads do on a disk that went away. Core::open reads
// the settings once before that database opens and once after it.
class FailingStoreReads {
 public:
  // Copies the default file system and changes only its name, file size and open call, so the
  // remaining entries still run the base's code. Registering it as the default sends connections
  // that name no file system through it.
  FailingStoreReads() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "failing-store-reads";
    // SQLite allocates this many bytes per open file: the wrapper's header, then the base's own
    // file object right behind it.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.xOpen = &open;
    // These are static and outlive an instance, so each new one starts disarmed with no failures
    // counted.
    armed_ = false;
    failures_ = 0;
    sqlite3_vfs_register(&vfs_, 1);
  }
  // The base becomes the default again before this one is removed. Connections opened through it
  // must be closed by then, since vfs_ goes away with the object.
  ~FailingStoreReads() {
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&vfs_);
  }
  // SQLite keeps the address of vfs_, so the object has to stay where it was built.
  FailingStoreReads(const FailingStoreReads&) = delete;
  FailingStoreReads& operator=(const FailingStoreReads&) = delete;

  static int failures() { return failures_; }

 private:
  // SQLite only knows the sqlite3_file pointer, which is cast back to File; that works because
  // file is the first member.
  struct File {
    sqlite3_file file;
    bool store_reader;
    // One File past this is the first byte after the header, where the base's object lives.
    sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner(); }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* f = reinterpret_cast<File*>(file);
    // With no method table set, SQLite does not call close on this file if the base's open fails
    // below.
    f->file.pMethods = nullptr;
    const int rc = base_->xOpen(base_, name, f->inner(), flags, out_flags);
    if (rc != SQLITE_OK) return rc;
    // SQLite passes a null name for temporary files, and a string_view must not be built from
    // null.
    const std::string_view path = name != nullptr ? name : "";
    const bool main = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    if (main && path.ends_with("/notifications.sqlite")) armed_ = true;
    // Marks only read-only connections to the store, so its writing connection keeps working after
    // the fault is armed.
    f->store_reader = main && (flags & SQLITE_OPEN_READONLY) != 0 && path.ends_with("/tarno.sqlite");
    f->file.pMethods = &kMethods;
    return SQLITE_OK;
  }

  // In WAL mode a read transaction takes a shared lock on the shared-memory index before it reads
  // pages, so refusing that lock fails the read at its start. Unlocks and exclusive locks carry
  // other flags and pass through, as does everything before the fault is armed.
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    if (armed_ && reinterpret_cast<File*>(f)->store_reader && flags == (SQLITE_SHM_LOCK | SQLITE_SHM_SHARED)) {
      ++failures_;
      return SQLITE_IOERR_SHMLOCK;
    }
    return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
  }

  // Version 3 tells SQLite that the shared-memory and fetch entries exist, so the base's table
  // must have them too. SQLite hands over the outer file, and each entry switches to the inner one
  // before forwarding; only shm_lock may answer by itself.
  static constexpr sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 at) { return inner(f)->pMethods->xRead(inner(f), b, n, at); },
      [](sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
        return inner(f)->pMethods->xWrite(inner(f), b, n, at);
      },
      [](sqlite3_file* f, sqlite3_int64 size) { return inner(f)->pMethods->xTruncate(inner(f), size); },
      [](sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); },
      [](sqlite3_file* f, int level) { return inner(f)->pMethods->xLock(inner(f), level); },
      [](sqlite3_file* f, int level) { return inner(f)->pMethods->xUnlock(inner(f), level); },
      [](sqlite3_file* f, int* out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); },
      [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); },
      [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); },
      [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return inner(f)->pMethods->xShmMap(inner(f), page, size, extend, out);
      },
      &shm_lock,
      [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); },
      [](sqlite3_file* f, int remove) { return inner(f)->pMethods->xShmUnmap(inner(f), remove); },
      [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
        return inner(f)->pMethods->xFetch(inner(f), at, n, out);
      },
      [](sqlite3_file* f, sqlite3_int64 at, void* p) { return inner(f)->pMethods->xUnfetch(inner(f), at, p); },
  };

  // SQLite calls the file system from any thread.
  static inline sqlite3_vfs* base_ = nullptr;
  // SQLite's callbacks are plain functions with no instance to reach, hence the static state and
  // one instance at a time.
  static inline std::atomic<bool> armed_ = false;
  static inline std::atomic<int> failures_ = 0;
  sqlite3_vfs vfs_{};
};

class CoreOpen : public ::testing::Test {
 protected:
  // Records the error and returns null on failure, so callers assert the pointer before using it.
  std::shared_ptr<Core> open() {
    auto opened = Core::open(data, runtime.executor());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().report());
    return opened ? *opened : nullptr;
  }

  tarno::testing::TempDir dir;
  // Neither level exists at the start, so the open has to create the parent as well.
  fs::path data = dir / "nested" / "data";
  tarno::kernel::Runtime runtime{{.workers = 2}};
};

TEST_F(CoreOpen, CreatesTheDirectoryTokenAndDefaultSettings) {
  auto core = open();
  ASSERT_TRUE(core);
  EXPECT_EQ(mode_of(data), 0700u);
  const fs::path token_file = data / "admin.token";
  EXPECT_EQ(mode_of(token_file), 0600u);
  const std::string token = read_file(token_file);
  EXPECT_TRUE(token_form(token)) << token;
  EXPECT_TRUE(core->admin_token_matches(token));
  for (const auto& entry : fs::directory_iterator(data))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();

  auto stored = core->store().get<nlohmann::json>("settings", "global");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, tarno::protocol::default_settings());
  // Three is also what a settings record without a concurrency entry yields in the transfer test
  // below.
  EXPECT_EQ(core->transfer_permits->available(), 3u);
  EXPECT_EQ(core->transfer_queue->available(), 128u);
  EXPECT_EQ(core->session_permits->available(), 128u);
  EXPECT_EQ(core->database_permits->available(), 16u);
  EXPECT_EQ(core->events().revision(), 0u);

  // The token belongs to the directory and survives a reopen, while the instance id is new for
  // each open.
  const std::string first_instance = core->instance_id();
  core.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(token_file), token);
  EXPECT_TRUE(again->admin_token_matches(token));
  EXPECT_NE(again->instance_id(), first_instance);
  EXPECT_TRUE(tarno::platform::parse_uuid(again->instance_id()));
}

// Each content misses the token form in its own way: lengths 0, 6 and 73, then 72 characters that
// are not UUIDs.
TEST_F(CoreOpen, AMalformedOrEmptyTokenFileIsReplaced) {
  fs::create_directories(data);
  for (std::string content : {std::string(), std::string("secret"),
                              // a well-formed token followed by a line break, as an editor leaves it
                              std::string("3f1c2b9a-6d4e-4f1a-9b2c-7e8d9f0a1b2c5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d\n"),
                              std::string(72, 'A')}) {
    // From the second round on this overwrites the token the previous core left; that core was
    // released at the end of its round.
    write_file(data / "admin.token", content);
    auto core = open();
    ASSERT_TRUE(core);
    const std::string token = read_file(data / "admin.token");
    EXPECT_TRUE(token_form(token)) << token;
    EXPECT_NE(token, content);
    EXPECT_FALSE(core->admin_token_matches(content));
    // Matters most in the first round: an empty file must not let an empty token in.
    EXPECT_FALSE(core->admin_token_matches(""));
    EXPECT_EQ(mode_of(data / "admin.token"), 0600u);
  }
}

TEST_F(CoreOpen, AWellFormedTokenIsKeptAsWritten) {
  fs::create_directories(data);
  const std::string token = "3f1c2b9a-6d4e-4f1a-9b2c-7e8d9f0a1b2c5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
  write_file(data / "admin.token", token);
  auto core = open();
  ASSERT_TRUE(core);
  EXPECT_TRUE(core->admin_token_matches(token));
  EXPECT_EQ(read_file(data / "admin.token"), token);
}

// Unlike text of the wrong form, bytes that are not UTF-8 are not replaced: the open fails and
// leaves them in place. A directory at the token's path is treated the same way.
TEST_F(CoreOpen, AnUnreadableTokenFileFailsOpeningAndStays) {
  fs::create_directories(data);
  write_file(data / "admin.token", "\xff\xfe not text");
  auto opened = Core::open(data, runtime.executor());
  ASSERT_FALSE(opened);
  EXPECT_EQ(read_file(data / "admin.token"), "\xff\xfe not text");

  fs::remove(data / "admin.token");
  fs::create_directory(data / "admin.token");
  EXPECT_FALSE(Core::open(data, runtime.executor()));
  EXPECT_TRUE(fs::is_directory(data / "admin.token"));
}

TEST_F(CoreOpen, TransferConcurrencyComesFromTheStoredSettings) {
  struct Case {
    nlohmann::json settings;
    std::size_t permits;
  };
  // Whole numbers from zero up are held to the range 1 to 8: 0 gives 1, 5 stays, 20 gives 8. A
  // missing, negative, fractional or non-numeric value gives the default 3, so -1 does not become
  // 1.
  const Case cases[] = {
      {nlohmann::json::object(), 3}, {{{"concurrency", 0}}, 1},       {{{"concurrency", 5}}, 5},
      {{{"concurrency", 20}}, 8},    {{{"concurrency", -1}}, 3},      {{{"concurrency", 2.5}}, 3},
      {{{"concurrency", "4"}}, 3},   {{{"concurrency", nullptr}}, 3},
  };
  for (const auto& c : cases) {
    fs::remove_all(data);
    fs::create_directories(data);
    {
      // The inner block closes this store before the core opens the same file.
      auto store = tarno::core::storage::Store::open(data / "tarno.sqlite");
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->put("settings", "global", c.settings));
    }
    auto core = open();
    ASSERT_TRUE(core);
    EXPECT_EQ(core->transfer_permits->available(), c.permits) << c.settings.dump();
    // A stored record is read as it stands: nothing is filled in and written back.
    auto stored = core->store().get<nlohmann::json>("settings", "global");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, c.settings);
  }
}

// The settings are read again for the notifications once their database
// is open; a store that fails that read fails the open with its error.
TEST_F(CoreOpen, ASettingsReadThatFailsAfterTheNotificationsOpenFailsTheOpen) {
  // An open without faults creates the databases first, and its core is released at the end of the
  // statement.
  ASSERT_TRUE(open());
  std::string failure;
  {
    // Declared before opened, so it is destroyed after whatever that open returned.
    FailingStoreReads faults;
    auto opened = Core::open(data, runtime.executor());
    // Shows that the fault was really hit; without it a failed open could have another cause.
    EXPECT_GT(FailingStoreReads::failures(), 0);
    ASSERT_FALSE(opened) << "a store read failed and the open went on";
    failure = opened.error().message();
  }
  // This is SQLite's own text for its I/O error codes, so the cause reached the caller.
  EXPECT_NE(failure.find("disk I/O error"), std::string::npos) << failure;
  // Nothing of it stays: the next open reads the same store.
  EXPECT_TRUE(open());
}

}  // namespace
