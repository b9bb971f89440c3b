// The facade's backends, its queries, canonical paths and mutations.
#include "tarno/core/files/access.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend.hpp"
#include "keldaron/sync/model.hpp"
#include "tarno/core/files/android.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::files {

namespace asio = boost::asio;
using detail::expand;
using detail::localized;
using detail::os_error;
using detail::seconds32;
using detail::sftp_error;
using protocol::Error;

// Relies on a default-constructed backend_ meaning local; remote() and android() start from the
// same state and replace it.
FileAccess FileAccess::local() { return FileAccess(); }

FileAccess FileAccess::remote(std::shared_ptr<sftp::RemoteFiles> files) {
  FileAccess access;
  access.backend_ = std::move(files);
  return access;
}

FileAccess FileAccess::android(std::shared_ptr<AndroidFiles> files) {
  FileAccess access;
  access.backend_ = std::move(files);
  return access;
}

// Returns a reference, so the case of another backend needs a static empty pointer to refer to.
// Callers use that emptiness as the test for the SFTP backend.
const std::shared_ptr<sftp::RemoteFiles>& FileAccess::remote_files() const {
  static const std::shared_ptr<sftp::RemoteFiles> none;
  if (const auto* remote = std::get_if<1>(&backend_)) return *remote;
  return none;
}

const std::shared_ptr<AndroidFiles>& FileAccess::android_files() const {
  static const std::shared_ptr<AndroidFiles> none;
  if (const auto* device = std::get_if<2>(&backend_)) return *device;
  return none;
}

namespace {

// Regular files are the ones with both flags false. Fed from lstat, a symlink counts as
// link_or_special, even when it points to a directory.
TransferMetadata metadata_of(const struct stat& st) {
  TransferMetadata m;
  m.is_dir = S_ISDIR(st.st_mode);
  m.link_or_special = !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.mtime = seconds32(st.st_mtim.tv_sec);
  return m;
}

TransferMetadata metadata_of(const sftp::Attributes& attrs) {
  TransferMetadata m;
  m.is_dir = attrs.is_dir();
  m.link_or_special = !attrs.is_dir() && !attrs.is_regular();
  // A server may leave the size out of its reply; it then reads as 0, while a missing mtime stays
  // missing.
  m.size = attrs.size.value_or(0);
  m.mtime = attrs.mtime;
  return m;
}

// A time that does not fit 32 bits is dropped rather than wrapped: 4294967295 is kept, 4294967296
// gives none.
std::optional<std::uint32_t> mtime32(const keldaron::sync::RemoteFile& file) {
  const auto seconds = android::modified(file);
  if (!seconds || *seconds > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*seconds);
}

TransferMetadata metadata_of(const keldaron::sync::RemoteFile& file) {
  using keldaron::sync::RemoteFileKind;
  TransferMetadata m;
  m.is_dir = file.kind == RemoteFileKind::Directory;
  m.link_or_special = file.kind != RemoteFileKind::Directory && file.kind != RemoteFileKind::File;
  m.size = file.size;
  m.mtime = mtime32(file);
  return m;
}

}  // namespace

// Looks at the name itself, not at a link's target, so a dangling symlink exists. rename() depends
// on this to see every name that is taken.
Task<bool> FileAccess::exists(std::string path) const {
  if (is_local()) {
    // The system call runs as a blocking job, away from the coroutine. The capture expands the
    // path before the job starts, so the job owns its own string and refers to nothing in this
    // frame.
    auto job = blocking::run([path = expand(path)]() -> Result<bool> {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0) return true;
      // Only ENOENT means absent. Any other failure, such as EACCES on a parent directory, is
      // returned as an error, so an unreadable place is not mistaken for a free name.
      if (errno == ENOENT) return false;
      return os_error();
    });
    co_return co_await std::move(job);
  }
  if (const auto& files = remote_files()) {
    auto asking = files->sftp()->exists(std::move(path));
    auto answer = co_await std::move(asking);
    if (!answer) co_return sftp_error(answer.error());
    co_return *answer;
  }
  // Only the device backend is left at this point, so its pointer is used without a test; the
  // other methods end the same way.
  const auto& device = android_files();
  auto asking = device->exists(std::move(path));
  co_return co_await std::move(asking);
}

// Does not follow a final symlink on any backend: lstat locally, LSTAT over SFTP, and a stat with
// `follow` false on the device. attributes() is the one that follows.
Task<TransferMetadata> FileAccess::transfer_metadata(std::string path) const {
  if (is_local()) {
    auto job = blocking::run([path = expand(path)]() -> Result<TransferMetadata> {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return os_error();
      return metadata_of(st);
    });
    co_return co_await std::move(job);
  }
  if (const auto& files = remote_files()) {
    auto asking = files->sftp()->lstat(std::move(path));
    auto attrs = co_await std::move(asking);
    if (!attrs) co_return sftp_error(attrs.error());
    co_return metadata_of(*attrs);
  }
  auto stating = android_files()->stat(std::move(path), false);
  auto record = co_await std::move(stating);
  if (!record) co_return std::unexpected(std::move(record.error()));
  co_return metadata_of(*record);
}

// A narrower view of transfer_metadata, so links are reported as links here too, and its errors
// pass through unchanged.
Task<PathKind> FileAccess::kind(std::string path) const {
  auto asking = transfer_metadata(std::move(path));
  auto m = co_await std::move(asking);
  if (!m) co_return std::unexpected(std::move(m.error()));
  co_return PathKind{m->is_dir, m->link_or_special, m->size};
}

// Follows symlinks, so it describes the target and fails on a dangling link, for which
// transfer_metadata would succeed. How much is filled in differs: only the SFTP branch sets uid
// and gid.
Task<FileAttrs> FileAccess::attributes(std::string path) const {
  if (is_local()) {
    auto job = blocking::run([path = expand(path)]() -> Result<FileAttrs> {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return os_error();
      FileAttrs a;
      a.size = static_cast<std::uint64_t>(st.st_size);
      // Only the nine rwx bits are kept locally: a mode of 04755 comes out as 0755. The SFTP and
      // Android branches pass on the mode they were given.
      a.permissions = st.st_mode & 0777;
      a.atime = seconds32(st.st_atim.tv_sec);
      a.mtime = seconds32(st.st_mtim.tv_sec);
      return a;
    });
    co_return co_await std::move(job);
  }
  if (const auto& files = remote_files()) {
    auto asking = files->sftp()->stat(std::move(path));
    auto attrs = co_await std::move(asking);
    if (!attrs) co_return sftp_error(attrs.error());
    FileAttrs a;
    a.size = attrs->size;
    a.uid = attrs->uid;
    a.gid = attrs->gid;
    a.permissions = attrs->permissions;
    a.atime = attrs->atime;
    a.mtime = attrs->mtime;
    co_return a;
  }
  auto stating = android_files()->stat(std::move(path), true);
  auto record = co_await std::move(stating);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // The whole mode, type bits included, as the device reports it.
  FileAttrs a;
  a.size = record->size;
  a.permissions = record->mode;
  a.mtime = mtime32(*record);
  co_return a;
}

Task<std::string> FileAccess::canonicalize(std::string path) const {
  if (is_local()) {
    auto job = blocking::run([path = expand(path)]() -> Result<std::string> {
      // With a null buffer realpath allocates the result itself, so it is copied into `out` and
      // released before the UTF-8 check can return. The path must exist in full, or the call
      // fails.
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (!resolved) return os_error();
      std::string out(resolved);
      ::free(resolved);
      // Local names are plain bytes and need not be UTF-8; such a path is refused rather than
      // altered, since an altered one would name something else.
      if (!text::utf8::valid(out)) return localized("core.this.path.is.not.utf.8.7284222d");
      return out;
    });
    co_return co_await std::move(job);
  }
  if (const auto& files = remote_files()) {
    auto asking = files->sftp()->realpath(std::move(path));
    auto resolved = co_await std::move(asking);
    if (!resolved) co_return sftp_error(resolved.error());
    co_return std::move(*resolved);
  }
  auto resolving = android_files()->canonicalize(std::move(path));
  co_return co_await std::move(resolving);
}

Task<void> FileAccess::mkdir(std::string path) const {
  if (is_local()) {
    auto job = blocking::run([path = expand(path)]() -> Result<void> {
      // The process umask narrows 0777. Missing parents are not created, and an existing path is
      // an error.
      if (::mkdir(path.c_str(), 0777) != 0) return os_error();
      return {};
    });
    co_return co_await std::move(job);
  }
  if (const auto& files = remote_files()) {
    auto asking = files->sftp()->mkdir(std::move(path));
    if (auto done = co_await std::move(asking); !done) co_return sftp_error(done.error());
    co_return Result<void>();
  }
  auto making = android_files()->mkdir(std::move(path));
  co_return co_await std::move(making);
}

Task<void> FileAccess::chmod(std::string path, std::uint32_t mode) const {
  // Checked ahead of the backends, so all of them share one range: rwx bits plus set-id and
  // sticky. 07777 passes, 010000 does not.
  if (mode > 07777) co_return localized("core.invalid.permissions.42d1756e");
  if (is_local()) {
    auto job = blocking::run([path = expand(path), mode]() -> Result<void> {
      if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return os_error();
      return {};
    });
    co_return co_await std::move(job);
  }
  if (const auto& files = remote_files()) {
    // Only the permissions are filled in, so the request changes neither size, owner nor times.
    sftp::Attributes attrs;
    attrs.permissions = mode;
    auto asking = files->sftp()->setstat(std::move(path), std::move(attrs));
    if (auto done = co_await std::move(asking); !done) co_return sftp_error(done.error());
    co_return Result<void>();
  }
  auto changing = android_files()->chmod(std::move(path), mode);
  co_return co_await std::move(changing);
}

Task<void> FileAccess::rename(std::string from, std::string to) const {
  // `to` is copied because the move below still needs it. This check gives the clear message in
  // the usual case; the moves themselves guard against a name that appears later. When the check
  // fails, nothing is moved.
  auto asking = exists(to);
  auto found = co_await std::move(asking);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (*found) co_return localized("core.the.destination.already.exists.choose.another.f9c709fe");
  if (is_local()) {
    auto job = blocking::run([from = expand(from), to = expand(to)]() -> Result<void> {
      // A destination created since the check is still never replaced.
      if (auto moved = rename_new(from, to); !moved) return os_error(moved.error());
      return {};
    });
    co_return co_await std::move(job);
  }
  if (const auto& files = remote_files()) {
    // The plain version-3 RENAME, which fails when the new name exists.
    auto renaming = files->sftp()->rename(std::move(from), std::move(to));
    if (auto done = co_await std::move(renaming); !done) co_return sftp_error(done.error());
    co_return Result<void>();
  }
  // mv -n: a destination created since the check is left alone, and the
  // move reports it.
  auto moving = android_files()->publish(std::move(from), std::move(to), false);
  co_return co_await std::move(moving);
}

Task<void> FileAccess::remove(std::string path, bool is_dir) const {
  if (is_local()) {
    auto job = blocking::run([path = expand(path), is_dir]() -> Result<void> {
      // Nothing is removed recursively: rmdir takes only an empty directory, and unlink removes a
      // symlink rather than its target. The caller's `is_dir` must match what is there, or the
      // call fails.
      if ((is_dir ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) return os_error();
      return {};
    });
    co_return co_await std::move(job);
  }
  if (const auto& files = remote_files()) {
    // Only the chosen arm runs, so `path` is moved from once.
    auto removing = is_dir ? files->sftp()->rmdir(std::move(path)) : files->sftp()->remove(std::move(path));
    if (auto done = co_await std::move(removing); !done) co_return sftp_error(done.error());
    co_return Result<void>();
  }
  // A file that is already gone counts as removed here, because the device runs `rm -f`; the local
  // unlink reports ENOENT.
  auto removing = android_files()->remove(std::move(path), is_dir);
  co_return co_await std::move(removing);
}

}  // namespace tarno::core::files
