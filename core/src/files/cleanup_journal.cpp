// The staging-cleanup journal: records written through before each staging
// name exists, their cleanup, the move of a dead process's records to
// pending/ at start-up, and the recovery of a target's pending records.
#include "tarno/core/files/cleanup_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/core/files/access.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/core/storage/paths.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/files.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::transfer_cleanup {

namespace fs = std::filesystem;
using protocol::Error;

namespace {

constexpr std::string_view kMarker = ".tarno-";

std::unexpected<Error> fs_error(std::error_code code) { return std::unexpected(Error::system(code)); }

// Creates `dir` with its ancestors and sets it to 0700 even when it existed.
// A directory already 0700 is left alone: every start makes active/, and a
// change of mode would be one more metadata write for the next sync.
Result<void> private_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fs_error(ec);
  const auto status = fs::symlink_status(dir, ec);
  if (ec) return fs_error(ec);
  if (fs::is_directory(status) && (status.permissions() & fs::perms::mask) == fs::perms::owner_all) return {};
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fs_error(ec);
  return {};
}

fs::path cleanup_root(const fs::path& data_dir) { return data_dir / "transfer-cleanup"; }

// The syncs of the directories that records are created or renamed in. One
// sync covers every such change in its directory before it began, so that
// saves that overlap (the copies running side by side) share one instead of
// each waiting for its own. A failed sync is no one else's answer: who waited
// on it tries again itself.
class DirectorySyncs {
 public:
  std::expected<void, std::error_code> sync_after_entry(const fs::path& entry) {
    std::unique_lock lock(mutex_);
    State& state = dirs_[entry.parent_path()];
    const std::uint64_t ticket = ++state.requested;
    for (;;) {
      if (state.synced >= ticket) return {};
      if (state.running) {
        done_.wait(lock);
        continue;
      }
      state.running = true;
      const std::uint64_t covers = state.requested;
      lock.unlock();
      auto synced = platform::sync_parent(entry);
      lock.lock();
      state.running = false;
      if (synced) state.synced = std::max(state.synced, covers);
      done_.notify_all();
      if (!synced) return synced;
    }
  }

 private:
  struct State {
    std::uint64_t requested = 0;
    std::uint64_t synced = 0;
    bool running = false;
  };
  std::mutex mutex_;
  std::condition_variable done_;
  std::map<fs::path, State> dirs_;  // a few: one per data directory
};

DirectorySyncs& directory_syncs() {
  static DirectorySyncs syncs;
  return syncs;
}

}  // namespace

std::string write_record(const Record& record) {
  std::string out = "{\"target\":" + json::Value(record.target).dump() + ",\"paths\":[";
  for (std::size_t i = 0; i < record.paths.size(); ++i) {
    if (i) out += ',';
    out += '[' + json::Value(record.paths[i].first).dump() + ',' + (record.paths[i].second ? "true" : "false") + ']';
  }
  return out + "]}";
}

Result<Record> read_record(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(Error(parsed.error().message));
  if (!parsed->is_object()) return std::unexpected(Error("invalid type: expected a journal record object"));
  Record record;
  const auto target = parsed->find("target");
  if (target == parsed->end()) return std::unexpected(Error("missing field `target`"));
  if (!target->is_string()) return std::unexpected(Error("invalid type: expected a string for `target`"));
  record.target = target->get<std::string>();
  const auto paths = parsed->find("paths");
  if (paths == parsed->end()) return std::unexpected(Error("missing field `paths`"));
  if (!paths->is_array()) return std::unexpected(Error("invalid type: expected a sequence for `paths`"));
  for (const auto& entry : *paths) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_boolean())
      return std::unexpected(Error("invalid type: expected a [path, is_dir] pair"));
    record.paths.emplace_back(entry[0].get<std::string>(), entry[1].get<bool>());
  }
  return record;
}

Result<void> check_staging_name(std::string_view path) {
  const auto at = path.rfind(kMarker);
  const std::string_view tail = at == std::string_view::npos ? std::string_view() : path.substr(at + kMarker.size());
  if (!platform::parse_uuid(tail))
    return std::unexpected(Error("invalid UUID after \".tarno-\" in staging path " + std::string(path)));
  return {};
}

// A temporary beside the record, flushed, renamed over it, and the
// directory flushed (a flush shared with the saves beside it): the record
// is whole, old or new, after a crash.
Result<void> save(const fs::path& record_path, const Record& record) {
  return files::write_checked(record_path, write_record(record), std::nullopt,
                              [](const fs::path& renamed) { return directory_syncs().sync_after_entry(renamed); });
}

namespace {

// The first save of a journal, when no record file exists yet: written in
// place, flushed, then the directory flushed. A crash before both flushes
// are done can leave the file short, but it then names only what track()
// had not yet let anyone create, and the recovery quarantines it without
// touching a path. No older record is at stake, so nothing is lost; every
// later save replaces the file whole. On a journaling file system the
// file's flush commits its new name with it, which the temporary and the
// rename would have put into a second commit.
Result<void> save_first(const fs::path& record_path, const Record& record) {
  const int fd = ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    // Left by an earlier save of this journal that failed: replaced whole.
    if (errno == EEXIST) return save(record_path, record);
    return fs_error({errno, std::generic_category()});
  }
  const std::string text = write_record(record);
  std::string_view rest = text;
  std::error_code failed;
  while (!rest.empty() && !failed) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n >= 0)
      rest.remove_prefix(static_cast<std::size_t>(n));
    else if (errno != EINTR)
      failed = {errno, std::generic_category()};
  }
  if (!failed)
    if (auto synced = platform::fsync_file(fd); !synced) failed = synced.error();
  ::close(fd);
  if (!failed)
    if (auto synced = directory_syncs().sync_after_entry(record_path); !synced) failed = synced.error();
  if (failed) {
    // Nothing was created under the path being recorded: a short file
    // would only be quarantined later.
    ::unlink(record_path.c_str());
    return fs_error(failed);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<Journal>> Journal::create(const fs::path& data_dir, std::string_view id, std::string target) {
  const fs::path active = cleanup_root(data_dir) / "active";
  if (auto made = private_directory(active); !made) return std::unexpected(std::move(made.error()));
  return std::make_shared<Journal>(active / (std::string(id) + ".json"), std::move(target));
}

Journal::Journal(fs::path record_path, std::string target) : record_path_(std::move(record_path)) {
  record_.target = std::move(target);
}

Record Journal::record() {
  std::lock_guard lock(mutex_);
  return record_;
}

Result<void> Journal::track_now(const std::string& path, bool is_directory) {
  if (auto checked = check_staging_name(path); !checked) return checked;
  std::lock_guard lock(mutex_);
  for (const auto& [recorded, is_dir] : record_.paths)
    if (is_dir && path.size() > recorded.size() && path.starts_with(recorded) && path[recorded.size()] == '/')
      return {};
  record_.paths.emplace_back(path, is_directory);
  // Set before the write: a failed one may still have left the file.
  const bool first = !std::exchange(written_, true);
  return first ? save_first(record_path_, record_) : save(record_path_, record_);
}

// The file is left as it is when no path remains: it names only paths that
// are gone under their staging names, which a recovery after a crash passes
// over before it deletes the record, and finish() removes it anyway. A
// record that still names live paths is rewritten, so that it does not
// keep growing with the ones already published.
Result<void> Journal::forget_now(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto removed = std::erase_if(record_.paths, [&](const auto& entry) { return entry.first == path; });
  if (removed == 0 || record_.paths.empty()) return {};
  return save(record_path_, record_);
}

bool Journal::forget_last(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto entry =
      std::ranges::find(record_.paths, path, [](const auto& e) -> const std::string& { return e.first; });
  if (entry == record_.paths.end()) return true;
  const bool only = std::ranges::all_of(record_.paths, [&](const auto& e) { return e.first == path; });
  if (!only) return false;
  record_.paths.clear();
  return true;
}

bool Journal::written() {
  std::lock_guard lock(mutex_);
  return written_;
}

bool Journal::covers(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (const auto& [recorded, is_dir] : record_.paths)
    if (is_dir && path.size() > recorded.size() && path.starts_with(recorded) && path[recorded.size()] == '/')
      return true;
  return false;
}

bool Journal::records(const std::string& path) {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(record_.paths, [&](const auto& entry) { return entry.first == path; });
}

Task<void> track(std::shared_ptr<Journal> journal, std::string path, bool is_directory) {
  if (!journal) co_return Result<void>();
  // A name inside a recorded staging directory changes nothing on disk.
  if (check_staging_name(path) && journal->covers(path)) co_return Result<void>();
  auto job =
      blocking::run([journal, path = std::move(path), is_directory] { return journal->track_now(path, is_directory); });
  co_return co_await std::move(job);
}

Task<void> forget(std::shared_ptr<Journal> journal, std::string path) {
  // The last path goes without a trip to the disk (see forget_now).
  if (!journal || journal->forget_last(path)) co_return Result<void>();
  auto job = blocking::run([journal, path = std::move(path)] { return journal->forget_now(path); });
  co_return co_await std::move(job);
}

Task<void> cleanup(files::FileAccess access, Record record) {
  struct Work {
    std::string path;
    bool is_dir;
    bool listed;
  };
  for (auto entry = record.paths.rbegin(); entry != record.paths.rend(); ++entry) {
    if (auto checked = check_staging_name(entry->first); !checked) co_return checked;
    auto asking = access.exists(entry->first);
    auto present = co_await std::move(asking);
    if (!present) co_return std::unexpected(std::move(present.error()));
    if (!*present) continue;
    std::vector<Work> stack{{entry->first, entry->second, false}};
    while (!stack.empty()) {
      Work top = std::move(stack.back());
      stack.pop_back();
      if (top.is_dir && !top.listed) {
        auto kinding = access.kind(top.path);
        auto kind = co_await std::move(kinding);
        if (!kind) co_return std::unexpected(std::move(kind.error()));
        if (kind->link_or_special) {
          auto removing = access.remove(top.path, false);
          if (auto removed = co_await std::move(removing); !removed) co_return removed;
          continue;
        }
        if (!kind->is_dir) {
          // A staging directory that became a file is removed as one.
          auto removing = access.remove(top.path, false);
          if (auto removed = co_await std::move(removing); !removed) co_return removed;
          continue;
        }
        stack.push_back({top.path, true, true});
        auto listing = access.list(top.path);
        auto entries = co_await std::move(listing);
        if (!entries) co_return std::unexpected(std::move(entries.error()));
        for (auto& child : *entries) stack.push_back({child.path, child.is_dir && !child.is_symlink, false});
        continue;
      }
      auto removing = access.remove(top.path, top.is_dir);
      if (auto removed = co_await std::move(removing); !removed) co_return removed;
    }
  }
  co_return Result<void>();
}

Task<void> Journal::finish(files::FileAccess access) {
  Record copy = record();
  auto cleaning = cleanup(access, std::move(copy));
  auto cleaned = co_await std::move(cleaning);
  // Nothing was ever written: there is no file to remove.
  if (cleaned && !written()) co_return cleaned;
  auto job = blocking::run([path = record_path_, ok = cleaned.has_value()]() -> Result<void> {
    std::error_code ec;
    if (ok) {
      // Not synced: a removal lost to a crash leaves a record whose paths
      // are all gone, which the recovery deletes.
      if (!fs::remove(path, ec) && ec) return fs_error(ec);
      return {};
    }
    const bool present = fs::exists(path, ec);
    const fs::path pending = path.parent_path().parent_path() / "pending";
    if (auto made = storage::private_dir(pending); !made) return fs_error(made.error());
    if (present) {
      fs::rename(path, pending / path.filename(), ec);
      if (ec) return fs_error(ec);
    }
    return {};
  });
  auto moved = co_await std::move(job);
  if (!moved) co_return moved;
  co_return cleaned;
}

Result<void> prepare(const fs::path& data_dir) {
  const fs::path root = cleanup_root(data_dir);
  for (const fs::path& dir : {root, root / "active", root / "pending"})
    if (auto made = private_directory(dir); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(root / "active", ec);
  if (ec) return fs_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fs_error(ec);
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (path.extension() == ".json") {
      fs::rename(path, root / "pending" / path.filename(), ec);
      if (ec) return fs_error(ec);
    } else if (name.starts_with(kMarker) && platform::parse_uuid(std::string_view(name).substr(kMarker.size()))) {
      // The temporary of a record write that a crash interrupted.
      fs::remove(path, ec);
      if (ec) return fs_error(ec);
    }
  }
  if (ec) return fs_error(ec);
  return {};
}

namespace {

struct PendingRecord {
  fs::path path;
  std::optional<Record> record;  // none: unreadable, already quarantined
};

}  // namespace

Task<void> recover(fs::path data_dir, std::string target, files::FileAccess access) {
  const fs::path root = cleanup_root(data_dir);
  auto listing = blocking::run([root]() -> Result<std::vector<PendingRecord>> {
    if (auto made = storage::private_dir(root / "quarantine"); !made) return fs_error(made.error());
    std::error_code ec;
    fs::directory_iterator it(root / "pending", ec);
    if (ec) return fs_error(ec);
    std::vector<PendingRecord> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().extension() != ".json") continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto record = in.bad() ? Result<Record>(std::unexpected(Error("unreadable record"))) : read_record(text);
      if (!record) {
        std::error_code ignored;
        fs::rename(it->path(), root / "quarantine" / it->path().filename(), ignored);
        continue;
      }
      out.push_back({it->path(), std::move(*record)});
    }
    return out;
  });
  auto pending = co_await std::move(listing);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  for (auto& entry : *pending) {
    if (entry.record->target != target) continue;
    auto cleaning = kernel::with_timeout(kRecordCleanupLimit, cleanup(access, std::move(*entry.record)));
    auto cleaned = co_await std::move(cleaning);
    if (!cleaned || !*cleaned) continue;
    auto removing = blocking::run([path = entry.path] {
      std::error_code ignored;
      fs::remove(path, ignored);
    });
    co_await std::move(removing);
  }
  co_return Result<void>();
}

}  // namespace tarno::core::transfer_cleanup
