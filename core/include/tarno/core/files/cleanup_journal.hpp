#pragma once
// The staging-cleanup journal: every operation that creates staging names
// ("<final>.tarno-<uuid>") on a target owns one small record under
// <data dir>/transfer-cleanup/, listing what a crash could leave behind.
// A path is recorded before it is created and taken out once it was
// published or removed; finish() deletes what remains and then the record.
//
//   active/      records of operations of this process
//   pending/     records of an earlier process, or whose cleanup failed
//   quarantine/  records that could not be read; never touched again
//
// The record is compact JSON: {"target":"…","paths":[["<path>",<is dir>],…]}.
// Each path recorded is written through to disk on the blocking pool before
// track() returns; so is a forget() that leaves paths recorded. The first
// record is written in place (flush, directory flush): cut short by a
// crash, it names only what was not yet created. Every later one replaces
// it whole (temporary, flush, rename, flush). The last path is forgotten in
// memory only: the file then names only paths that are gone, which a
// recovery passes over.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/protocol/error.hpp"

namespace tarno::core::files {
class FileAccess;
}

namespace tarno::core::transfer_cleanup {

template <class T>
using Result = std::expected<T, protocol::Error>;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// How long one record's cleanup may take during a recovery.
inline constexpr std::chrono::seconds kRecordCleanupLimit{2};

struct Record {
  std::string target;
  std::vector<std::pair<std::string, bool>> paths;  // (path, is a staging directory)
  friend bool operator==(const Record&, const Record&) = default;
};

std::string write_record(const Record& record);
// Members in any order, others ignored; a missing or repeated member, a
// wrong type or trailing text is an error.
Result<Record> read_record(std::string_view text);

// Whether the text after the last ".tarno-" of `path` is a UUID; the error
// names the path when it is not.
Result<void> check_staging_name(std::string_view path);

// Replaces the record file whole, durably. Blocking.
Result<void> save(const std::filesystem::path& record_path, const Record& record);

class Journal {
 public:
  // Makes active/ (0700); writes nothing yet. Blocking.
  static Result<std::shared_ptr<Journal>> create(const std::filesystem::path& data_dir, std::string_view id,
                                                 std::string target);

  Journal(std::filesystem::path record_path, std::string target);

  const std::filesystem::path& record_path() const { return record_path_; }
  Record record();

  // Whether `path` lies inside a recorded staging directory; whether it is
  // recorded itself. Neither touches the disk.
  bool covers(const std::string& path);
  bool records(const std::string& path);

  // The blocking forms of track and forget. Forgetting the last path
  // recorded leaves the file as it is (finish() removes it).
  Result<void> track_now(const std::string& path, bool is_directory);
  Result<void> forget_now(const std::string& path);
  // Takes `path` out in memory when that is all forget_now would do (it is
  // not recorded, or it is the only path): true then; false when the file
  // must be rewritten. Never touches the disk.
  bool forget_last(const std::string& path);

  // Deletes the staging paths still recorded, then the record; when the
  // cleanup fails the record moves to pending/ and the error is returned.
  Task<void> finish(files::FileAccess access);

 private:
  bool written();

  const std::filesystem::path record_path_;
  std::mutex mutex_;
  Record record_;
  bool written_ = false;  // a save of the record file was begun
};

// Record `path` in `journal` before creating it; no journal: nothing to do.
Task<void> track(std::shared_ptr<Journal> journal, std::string path, bool is_directory);
// Take `path` out once it no longer exists under its staging name.
Task<void> forget(std::shared_ptr<Journal> journal, std::string path);

// Deletes the recorded staging paths, last recorded first; directories
// depth first, links removed and never followed.
Task<void> cleanup(files::FileAccess access, Record record);

// At start-up, before any journal exists: makes the directories, moves the
// records left in active/ to pending/, and removes the temporaries an
// interrupted record write left there. Blocking.
Result<void> prepare(const std::filesystem::path& data_dir);

// Cleans the pending records of `target`: each within 2 seconds; an
// unreadable record goes to quarantine/.
Task<void> recover(std::filesystem::path data_dir, std::string target, files::FileAccess access);

}  // namespace tarno::core::transfer_cleanup
