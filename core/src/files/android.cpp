// The Android backend: device paths checked and quoted, metadata and
// listings over the sync service, names and attributes changed by shell
// commands, and the local copies of pulls and pushes.
#include "tarno/core/files/android.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "backend.hpp"
#include "keldaron/client/client.hpp"
#include "keldaron/package/parse.hpp"
#include "keldaron/sync/protocol.hpp"
#include "keldaron/sync/pull.hpp"
#include "keldaron/sync/push.hpp"
#include "tarno/core/android/runner.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::files {

namespace sync = keldaron::sync;
using detail::os_error;
using protocol::Error;

namespace android {

namespace {

std::unexpected<Error> invalid_path() { return std::unexpected(Error("Invalid Android file path.")); }

// The sync error travels attached to the message, so a caller can still examine the cause.
std::unexpected<Error> sync_failure(const sync::SyncError& error) {
  return std::unexpected(Error(error.message()).attach(error));
}

// Whether a failed stat says the path is not there: the device's ENOENT in
// a version-2 reply.
bool missing(const sync::SyncError& error) {
  const auto* protocol = error.protocol();
  // Errors of other kinds, such as a broken connection, say nothing about the path and must not
  // count as missing.
  if (!protocol) return false;
  if (const auto* code = protocol->get<sync::SyncProtocolError::RemoteCode>()) return code->code == ENOENT;
  return false;
}

// The all-zero record a version-1 STAT gives for a missing path and for one
// it cannot stat alike.
bool all_zero(const sync::SyncError& error) {
  const auto* protocol = error.protocol();
  if (!protocol) return false;
  const auto* remote = protocol->get<sync::SyncProtocolError::Remote>();
  // The match is on the exact message text. Should the sync library word it differently, exists()
  // would return an error where it now searches the parent directories.
  return remote && remote->message == "STAT returned an all-zero failure response";
}

// The directory that holds `path` ("/" for a top-level name), or none for
// "/" itself.
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone: "/sdcard/a/" gives "/sdcard", and "/sdcard" gives "/". A
  // name without any slash has no parent here.
  const auto slash = path.rfind('/');
  if (path == "/" || slash == std::string_view::npos) return std::nullopt;
  return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

bool lists(const std::vector<sync::RemoteFile>& entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(), [name](const auto& entry) { return entry.name == name; });
}

// Blocking: a new "<prefix>XXXXXX" directory of `parent`.
Result<std::unique_ptr<TempDir>> make_temp_dir(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / std::string(prefix)).string();
  pattern += "XXXXXX";
  // mkdtemp overwrites the X's in place, so `pattern` holds the real name afterwards. The
  // directory is open to the current user only.
  if (!::mkdtemp(pattern.data())) return os_error();
  return std::make_unique<TempDir>(std::filesystem::path(pattern));
}

// Errors are swallowed because the TempDir destructor calls this and must not throw.
void remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

// The gate for device paths: absolute, at most kMaxPath bytes, valid UTF-8 and free of control
// characters. It does not resolve "..", and it does not ask the device whether the path exists.
Result<void> validate_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPath || path.front() != '/') return invalid_path();
  for (std::size_t i = 0; i < path.size();) {
    const auto step = text::utf8::decode(path, i);
    // Refuses C0 controls, DEL and C1 controls: a newline (0x0A), 0x7F and 0x85 fail, a space
    // (0x20) passes. With newlines excluded, canonicalize() can strip them from the end of command
    // output without harming a name.
    if (step.code == text::utf8::kInvalid || step.code < 0x20 || (step.code >= 0x7F && step.code <= 0x9F))
      return invalid_path();
    i += step.length;
  }
  return {};
}

// The commands below pass their paths through here and place them after `--`.
std::string quote(std::string_view path) { return keldaron::package::shell_quote(path); }

std::optional<std::uint64_t> modified(const sync::RemoteFile& file) { return sync::model::modified(file); }

// The directory and the pulled or staged file in it live exactly as long as this object, so
// whoever uses the file must hold on to it.
TempDir::~TempDir() { remove_tree(path_); }

// Matches by name prefix alone and cannot tell a leftover from a directory in use, so it must run
// while no transfer has one in data_dir. Returns how many were removed completely.
std::size_t remove_leftover_directories(const std::filesystem::path& data_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir, ec), end;
  // Paths are collected first and deleted afterwards, because it is unspecified whether a running
  // directory iterator notices changes. If reading the directory fails midway, those already found
  // are still removed.
  std::vector<std::filesystem::path> found;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kInPrefix) && !name.starts_with(kOutPrefix)) continue;
    std::error_code kind;
    // is_directory follows links, so the second test is what leaves a symlink with a matching name
    // alone.
    if (it->is_directory(kind) && !it->is_symlink(kind)) found.push_back(it->path());
  }
  for (const auto& path : found) {
    std::error_code failed;
    std::filesystem::remove_all(path, failed);
    if (!failed) ++removed;
  }
  return removed;
}

}  // namespace android

using android::validate_path;

Task<std::string> AndroidFiles::shell(std::string command) const {
  auto running = core::android::run(client, std::move(command));
  auto output = co_await std::move(running);
  if (!output) co_return std::unexpected(Error(std::move(output.error())));
  co_return std::move(*output);
}

Task<sync::RemoteFile> AndroidFiles::stat(std::string path, bool follow) const {
  if (auto valid = validate_path(path); !valid) co_return std::unexpected(std::move(valid.error()));
  // The flag is the reverse of `follow`: true asks about the link itself.
  auto stating = sync::protocol::stat_negotiated(*client, std::move(path), !follow);
  auto record = co_await std::move(stating);
  if (!record) co_return android::sync_failure(record.error());
  co_return std::move(*record);
}

// Answers for the name itself, so a dangling symlink exists. The stat reply settles most cases;
// only an all-zero reply leads to the search through parent directories.
Task<bool> AndroidFiles::exists(std::string path) const {
  if (auto valid = validate_path(path); !valid) co_return std::unexpected(std::move(valid.error()));
  auto stating = sync::protocol::stat_negotiated(*client, path, true);
  auto record = co_await std::move(stating);
  // A real file has type bits in its mode, so a record with mode 0 counts as absent.
  if (record) co_return record->mode != 0;
  if (android::missing(record.error())) co_return false;
  if (!android::all_zero(record.error())) co_return android::sync_failure(record.error());
  // All zeros say "missing" and "cannot stat" alike. The nearest directory
  // the device can read tells them apart (its "." shows that it read it):
  // the name listed there, or missing from it, decides. A directory on the
  // way that is there but cannot be read leaves the path one that cannot be
  // stated.
  const sync::SyncError cannot_stat = record.error();
  // `current` climbs while `path` stays. Say "/a/b/c" gives zeros, and so does "/a/b", which
  // cannot be listed. Then "/a" is listed: without "b" in it the answer is false; with "b"
  // present, "/a/b" is there but unreadable, and the first error is returned.
  std::string current = path;
  for (;;) {
    const auto parent = android::parent_of(current);
    // Even "/" could not be read, so nothing is proved either way.
    if (!parent) co_return android::sync_failure(cannot_stat);
    auto listing = sync::protocol::list_directory(*client, *parent);
    auto entries = co_await std::move(listing);
    if (entries && android::lists(*entries, ".")) {
      if (!android::lists(*entries, sync::protocol::remote_name(current))) co_return false;
      // Only a listing of the direct parent proves that the path exists. Finding an ancestor's
      // name higher up proves just that the way there is blocked.
      if (current == path) co_return true;
      co_return android::sync_failure(cannot_stat);
    }
    // The parent could not be listed, so a stat decides what to do: a definite error is returned,
    // a record means the directory is there but unreadable, and zeros again mean going one level
    // up.
    auto asking = sync::protocol::stat_negotiated(*client, *parent, true);
    auto above = co_await std::move(asking);
    if (!above && !android::all_zero(above.error())) co_return android::sync_failure(above.error());
    if (above) co_return android::sync_failure(cannot_stat);
    // Each pass shortens the path, so the loop ends at "/" at the latest.
    current = *parent;
  }
}

Task<void> AndroidFiles::remove(std::string path, bool directory) const {
  if (auto valid = validate_path(path); !valid) co_return std::unexpected(std::move(valid.error()));
  // rmdir refuses a directory with entries, and `rm` has no -r, so a wrong `directory` flag cannot
  // delete a tree. With -f a missing file is no error.
  std::string command = directory ? "rmdir -- " : "rm -f -- ";
  command += android::quote(path);
  auto running = shell(std::move(command));
  if (auto done = co_await std::move(running); !done) co_return std::unexpected(std::move(done.error()));
  co_return Result<void>();
}

Task<void> AndroidFiles::publish(std::string source, std::string destination, bool replace) const {
  if (auto valid = validate_path(source); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = validate_path(destination); !valid) co_return std::unexpected(std::move(valid.error()));
  // -T: the destination is the new name itself, never a directory to move
  // into. -n leaves an existing destination alone without failing, so the
  // source still being there afterwards is how a refusal shows.
  std::string command = replace ? "mv -T -f -- " : "mv -T -n -- ";
  command += android::quote(source);
  command += ' ';
  command += android::quote(destination);
  auto running = shell(std::move(command));
  if (auto done = co_await std::move(running); !done) co_return std::unexpected(std::move(done.error()));
  // With -f a failing move is reported by the command itself; only -n can decline and still
  // succeed.
  if (replace) co_return Result<void>();
  // The test looks at the source name itself, so moving a symlink works as well. If this check
  // fails, its error does not tell whether the move took place.
  auto asking = exists(std::move(source));
  auto left = co_await std::move(asking);
  if (!left) co_return std::unexpected(std::move(left.error()));
  if (*left) co_return std::unexpected(Error("The destination already exists."));
  co_return Result<void>();
}

Task<std::string> AndroidFiles::canonicalize(std::string path) const {
  // "." is not absolute and would fail validation, so it is replaced by the starting directory
  // first.
  if (path == ".") path = std::string(android::kHome);
  if (auto valid = validate_path(path); !valid) co_return std::unexpected(std::move(valid.error()));
  std::string command = "realpath -- ";
  command += android::quote(path);
  auto running = shell(std::move(command));
  auto output = co_await std::move(running);
  if (!output) co_return std::unexpected(std::move(output.error()));
  while (!output->empty() && output->back() == '\n') output->pop_back();
  // The output becomes a path for later calls, so it must pass the same rules as one from a
  // caller. Empty output fails here as well.
  if (auto valid = validate_path(*output); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return std::move(*output);
}

Task<void> AndroidFiles::mkdir(std::string path) const {
  if (auto valid = validate_path(path); !valid) co_return std::unexpected(std::move(valid.error()));
  // There is no -p, so an existing path or a missing parent makes the command fail.
  std::string command = "mkdir -- ";
  command += android::quote(path);
  auto running = shell(std::move(command));
  if (auto done = co_await std::move(running); !done) co_return std::unexpected(std::move(done.error()));
  co_return Result<void>();
}

Task<void> AndroidFiles::chmod(std::string path, std::uint32_t mode) const {
  if (auto valid = validate_path(path); !valid) co_return std::unexpected(std::move(valid.error()));
  char octal[16];
  // chmod reads its argument as octal: 493 is sent as "755". The largest 32-bit value has 11 octal
  // digits, so the buffer is ample.
  std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
  std::string command = "chmod ";
  command += octal;
  command += " -- ";
  command += android::quote(path);
  auto running = shell(std::move(command));
  if (auto done = co_await std::move(running); !done) co_return std::unexpected(std::move(done.error()));
  co_return Result<void>();
}

// Copies a regular device file into a temporary directory of its own and returns it opened for
// reading. The stat does not follow links, so a symlink is refused even when its target is a
// regular file.
Task<android::Download> AndroidFiles::download(std::string path, std::optional<std::uint64_t> limit) const {
  auto stating = stat(path, false);
  auto record = co_await std::move(stating);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (record->kind != sync::RemoteFileKind::File)
    co_return std::unexpected(Error("Only regular Android files can be copied."));
  auto making = blocking::run([dir = temp_dir] { return android::make_temp_dir(dir, android::kInPrefix); });
  auto made = co_await std::move(making);
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::unique_ptr<android::TempDir> dir = std::move(*made);
  sync::TransferOptions options;
  if (limit) options.size_limit = *limit;
  auto pulling = sync::protocol::pull_file_with_options(*client, std::move(path), dir->file(), std::move(options));
  auto pulled = co_await std::move(pulling);
  if (!pulled) {
    // Deleting the directory is file system work, so ownership moves into a blocking job and ends
    // there. Left to this frame, the destructor would do it on the coroutine's thread.
    auto dropping = blocking::run([dir = std::move(dir)]() mutable -> Result<void> {
      dir.reset();
      return {};
    });
    co_await std::move(dropping);
    co_return android::sync_failure(pulled.error());
  }
  auto opening = blocking::run([dir = std::move(dir)]() mutable -> Result<android::Download> {
    // If the open fails, the lambda's `dir` is destroyed along with it and takes the pulled file
    // away. O_NOFOLLOW refuses a symlink under the file's name.
    const int fd = ::open(dir->file().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return os_error();
    // The descriptor gets its owner before anything else can fail, and the directory goes along so
    // the file outlives this call. Should fstat fail, the size stays 0 and the download still
    // succeeds.
    android::Download out{std::move(dir), kernel::UniqueFd(fd), 0};
    struct stat st {};
    if (::fstat(fd, &st) == 0) out.size = static_cast<std::uint64_t>(st.st_size);
    return out;
  });
  co_return co_await std::move(opening);
}

// Unlike download(), this writes to a file the caller has already opened, so no temporary
// directory is made and none is cleaned up here. Symlinks are refused in the same way.
Task<std::uint64_t> AndroidFiles::pull_into(std::string path, std::shared_ptr<kernel::UniqueFd> file,
                                            std::filesystem::path local, std::optional<std::uint64_t> limit) const {
  auto stating = stat(path, false);
  auto record = co_await std::move(stating);
  if (!record) co_return std::unexpected(std::move(record.error()));
  if (record->kind != sync::RemoteFileKind::File)
    co_return std::unexpected(Error("Only regular Android files can be copied."));
  sync::TransferOptions options;
  if (limit) options.size_limit = *limit;
  // The size from the stat goes along with the request, so it must come from the same path just
  // before the pull.
  options.expected_size = record->size;
  auto pulling = sync::protocol::pull_into_file(
      *client, std::move(path), sync::protocol::TemporaryFile{std::move(file), std::move(local)}, std::move(options));
  auto pulled = co_await std::move(pulling);
  if (!pulled) co_return android::sync_failure(pulled.error());
  co_return *pulled;
}

// Not a coroutine: it creates a directory and a file right on the calling thread, so it belongs in
// a blocking job.
Result<android::Staged> AndroidFiles::stage() const {
  auto made = android::make_temp_dir(temp_dir, android::kOutPrefix);
  if (!made) return std::unexpected(std::move(made.error()));
  // From here `staged` owns the directory, so a failing open below removes it again on return.
  android::Staged staged{std::move(*made), {}, {}};
  staged.path = staged.dir->file();
  // O_EXCL makes the open fail if the name is already there, so the file is new and empty.
  const int fd = ::open(staged.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return os_error();
  staged.file = kernel::UniqueFd(fd);
  return staged;
}

Task<void> AndroidFiles::push_bytes(std::string path, std::string bytes) const {
  if (auto valid = validate_path(path); !valid) co_return std::unexpected(std::move(valid.error()));
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  // No mode is passed here; upload() is the call that sets one.
  auto pushing = sync::protocol::push_bytes(*client, std::move(path), std::move(data));
  if (auto pushed = co_await std::move(pushing); !pushed) co_return android::sync_failure(pushed.error());
  co_return Result<void>();
}

// A mode of 04755 is sent as 0755; without a mode the sync library's default applies.
Task<void> AndroidFiles::upload(std::filesystem::path local, std::string path,
                                std::optional<std::uint32_t> mode) const {
  if (auto valid = validate_path(path); !valid) co_return std::unexpected(std::move(valid.error()));
  sync::TransferOptions options;
  // Set-id and sticky bits never reach the device.
  options.mode = mode ? (*mode & 0777) : sync::model::kDefaultMode;
  auto pushing = sync::protocol::push_file_with_options(*client, std::move(local), std::move(path), std::move(options));
  if (auto pushed = co_await std::move(pushing); !pushed) co_return android::sync_failure(pushed.error());
  co_return Result<void>();
}

Task<std::vector<protocol::FileEntry>> AndroidFiles::list(std::string path) const {
  if (auto valid = validate_path(path); !valid) co_return std::unexpected(std::move(valid.error()));
  auto listing = sync::protocol::list_directory(*client, std::move(path));
  auto records = co_await std::move(listing);
  if (!records) co_return android::sync_failure(records.error());
  // The device's "." and ".." count towards the limit.
  if (records->size() > kMaxListing)
    co_return std::unexpected(Error("The Android directory contains too many entries."));
  std::vector<protocol::FileEntry> entries;
  entries.reserve(records->size());
  for (auto& record : *records) {
    // These names cannot be an entry of this directory: the first two are the directory and its
    // parent, and a name with a slash would point elsewhere.
    if (record.name == "." || record.name == ".." || record.name.find('/') != std::string::npos) continue;
    // An entry whose path fails the check is left out without an error, since each later call on
    // it would be refused anyway.
    if (!validate_path(record.path)) continue;
    protocol::FileEntry e;
    e.modified = android::modified(record);
    e.is_dir = record.kind == sync::RemoteFileKind::Directory;
    e.is_symlink = record.kind == sync::RemoteFileKind::Symlink;
    e.size = record.size;
    e.permissions = record.mode;
    // The strings are moved out last, after the checks and modified() have read the record.
    e.name = std::move(record.name);
    e.path = std::move(record.path);
    entries.push_back(std::move(e));
  }
  co_return entries;
}

}  // namespace tarno::core::files
