#pragma once
// AndroidFiles: the files of one connected Android device, behind the same
// operations as the other backends of FileAccess. Content and metadata
// travel over the device's file-sync service (stat, listing, pull, push);
// changes of names and attributes are shell commands run by the device
// command runner, with every path checked by validate_path and placed in
// the command as one single-quoted shell word after "--".
//
// Files fetched from the device are pulled whole into a local copy first,
// and files bound for it are staged whole locally before the push: the
// copies live in "android-in-XXXXXX" and "android-out-XXXXXX" directories
// of the data directory, each holding one file named "file", and each is
// removed when the value that owns it is dropped. A start-up pass removes
// those a crash left behind (remove_leftover_directories).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/files/access.hpp"
#include "tarno/kernel/unique_fd.hpp"

namespace keldaron::client::client {
class AdbClient;
}
namespace keldaron::sync::model {
struct RemoteFile;
}

namespace tarno::core::files::android {

using Client = std::shared_ptr<const keldaron::client::client::AdbClient>;

inline constexpr std::size_t kMaxPath = 1024;
inline constexpr std::string_view kInPrefix = "android-in-";
inline constexpr std::string_view kOutPrefix = "android-out-";
inline constexpr std::string_view kHome = "/sdcard";

// 1 to 1,024 bytes, beginning with "/", no character below U+0020 and none
// from U+007F to U+009F; else "Invalid Android file path.".
Result<void> validate_path(std::string_view path);
// One shell word that the device shell reads back as exactly `path`:
// always single-quoted, so that no character (braces included) is special.
std::string quote(std::string_view path);
// Whole seconds since the epoch; none without a time or before the epoch.
std::optional<std::uint64_t> modified(const keldaron::sync::model::RemoteFile& file);

// A local temporary directory, removed with its contents when dropped.
class TempDir {
 public:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file() const { return path_ / "file"; }

 private:
  std::filesystem::path path_;
};

// A downloaded copy, open for reading; dropping it closes the file, then
// removes its directory.
struct Download {
  std::unique_ptr<TempDir> dir;
  kernel::UniqueFd file;
  std::uint64_t size = 0;
};

// A new local file for data bound for the device.
struct Staged {
  std::unique_ptr<TempDir> dir;
  std::filesystem::path path;
  kernel::UniqueFd file;
};

// Blocking: removes every "android-in-" and "android-out-" directory of
// `data_dir`; the number removed.
std::size_t remove_leftover_directories(const std::filesystem::path& data_dir);

}  // namespace tarno::core::files::android

namespace tarno::core::files {

struct AndroidFiles {
  std::filesystem::path temp_dir;
  android::Client client;

  // One device shell command; its output text.
  Task<std::string> shell(std::string command) const;
  // Without following a final link; a missing path is false, one the
  // device cannot stat an error.
  Task<bool> exists(std::string path) const;
  // The path's record: `follow` follows a final link.
  Task<keldaron::sync::model::RemoteFile> stat(std::string path, bool follow) const;
  Task<void> remove(std::string path, bool directory) const;
  // Moves `source` onto `destination`; without `replace` an existing
  // destination is left alone and the move fails.
  Task<void> publish(std::string source, std::string destination, bool replace) const;
  Task<std::string> canonicalize(std::string path) const;
  Task<void> mkdir(std::string path) const;
  Task<void> chmod(std::string path, std::uint32_t mode) const;
  // A regular file pulled whole into a local copy, `limit` bytes at most
  // (the sync default when none).
  Task<android::Download> download(std::string path, std::optional<std::uint64_t> limit) const;
  // A regular file pulled into `file`, a new local file at `local` that the
  // caller publishes or removes: written and synced to disk, `limit` bytes
  // at most. The bytes pulled.
  Task<std::uint64_t> pull_into(std::string path, std::shared_ptr<kernel::UniqueFd> file, std::filesystem::path local,
                                std::optional<std::uint64_t> limit) const;
  // Blocking.
  Result<android::Staged> stage() const;
  Task<void> push_bytes(std::string path, std::string bytes) const;
  // The permission bits masked with 0777, 0644 when none.
  Task<void> upload(std::filesystem::path local, std::string path, std::optional<std::uint32_t> mode) const;
  // Unsorted; "." and ".." and unaddressable names left out.
  Task<std::vector<protocol::FileEntry>> list(std::string path) const;
};

// Byte streams over a download and over a staged file that is pushed to
// `path` when it is shut down.
std::unique_ptr<FileReader> android_reader(android::Download download);
std::unique_ptr<FileWriter> android_writer(std::shared_ptr<AndroidFiles> files, android::Staged staged,
                                           std::string path, std::optional<std::uint32_t> mode);

}  // namespace tarno::core::files
