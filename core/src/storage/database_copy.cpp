// Copies of the store written whole before they take their name, and the
// removal of the temporaries a crash left.
#include "database_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <string>
#include <system_error>
#include <vector>

#include "sqlite.hpp"
#include "tarno/core/storage/copies.hpp"
#include "tarno/core/storage/local_data.hpp"
#include "tarno/core/storage/paths.hpp"
#include "tarno/platform/files.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::storage {
namespace {

namespace fs = std::filesystem;
using protocol::Error;

constexpr std::string_view kMarker = ".tarno-";
constexpr std::size_t kUuidText = 36;
constexpr std::array<std::string_view, 3> kSideFiles{"-journal", "-wal", "-shm"};
constexpr std::string_view kRestorePrefix = "before-restore-";
constexpr std::string_view kSqlite = ".sqlite";

// The temporary and the journal SQLite keeps beside it while it writes.
void remove_temporary(const fs::path& temporary) {
  std::error_code ignored;
  fs::remove(temporary, ignored);
  for (auto side : kSideFiles) fs::remove(fs::path(temporary.string() + std::string(side)), ignored);
}

bool restore_copy(std::string_view name) {
  if (!name.starts_with(kRestorePrefix) || !name.ends_with(kSqlite)) return false;
  const auto uuid = name.substr(kRestorePrefix.size(), name.size() - kRestorePrefix.size() - kSqlite.size());
  return platform::parse_uuid(uuid).has_value();
}

enum class CopyPlace { data_directory, backups };

// The temporary of a copy, or a side file of one.
bool copy_temporary(CopyPlace place, std::string_view name) {
  for (auto side : kSideFiles) {
    if (name.ends_with(side)) {
      name.remove_suffix(side.size());
      break;
    }
  }
  if (name.size() < kMarker.size() + kUuidText) return false;
  const auto uuid = name.substr(name.size() - kUuidText);
  const auto copy = name.substr(0, name.size() - kUuidText - kMarker.size());
  if (!name.substr(copy.size()).starts_with(kMarker) || !platform::parse_uuid(uuid)) return false;
  return place == CopyPlace::backups ? restore_copy(copy) : local_data::schema_backup(copy);
}

// One rule for the start and the clear: a regular file of such a name. A
// link or a directory that happens to be named so is not ours to remove.
bool leftover_file(CopyPlace place, const fs::path& path) {
  if (!copy_temporary(place, path.filename().native())) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::size_t remove_in(const fs::path& directory, CopyPlace place) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(directory, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (leftover_file(place, it->path())) found.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& path : found) {
    std::error_code failed;
    if (fs::remove(path, failed)) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t remove_copy_leftovers(const fs::path& data_dir) {
  return remove_in(data_dir, CopyPlace::data_directory) + remove_in(data_dir / "backups", CopyPlace::backups);
}

bool copy_leftover(const fs::path& entry) { return leftover_file(CopyPlace::data_directory, entry); }

std::expected<void, Error> copy_database(sqlite::Connection& db, const fs::path& path) {
  const fs::path temporary =
      path.parent_path() / (path.filename().string() + std::string(kMarker) + platform::uuid_v4_string());
  // Bound without a copy: it lives as long as the statement.
  const std::string target = temporary.string();
  auto stmt = db.prepare("VACUUM INTO ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind_text(1, target); !bound) return std::unexpected(std::move(bound.error()));
  // Made private and empty first: the copy keeps the mode it finds.
  auto file = private_file(temporary, O_WRONLY);
  if (!file) return std::unexpected(Error::system(file.error()));
  if (auto copied = stmt->run(); !copied) {
    remove_temporary(temporary);
    return std::unexpected(std::move(copied.error()));
  }
  if (auto synced = platform::fsync_file(file->get()); !synced) {
    remove_temporary(temporary);
    return std::unexpected(Error::system(synced.error()));
  }
  // The directory is synced after the rename, which makes the new name
  // durable; the bytes under it already are.
  if (auto renamed = platform::rename_new(temporary, path); !renamed) {
    std::error_code ignored;
    // Renamed, but the directory could not be synced: the copy is whole, yet
    // the caller learns it failed, so it does not stay.
    if (renamed.error() != std::errc::file_exists && !fs::exists(temporary, ignored)) fs::remove(path, ignored);
    remove_temporary(temporary);
    return std::unexpected(Error::system(renamed.error()));
  }
  return {};
}

}  // namespace tarno::core::storage
