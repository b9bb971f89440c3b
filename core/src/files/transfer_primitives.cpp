// The copy engine's failures and the backend steps beneath every copy:
// local files opened without following links, staging directories, the
// publish of a staged name and the attributes of a staged file.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "backend.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/files/android.hpp"
#include "tarno/core/files/transfer.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/platform/files.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::files {

using detail::expand;
using detail::localized;
using detail::os_error;
using detail::sftp_error;
using protocol::Error;
using protocol::localization::LocalizedMessage;

namespace {

// Escapes quotes and backslashes only; a newline or other control character goes through
// unchanged.
std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Closes a descriptor when the scope ends.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // A copy would close the same descriptor number twice, perhaps after it was reused for another
  // file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string TransferFailure::display() const { return std::string(code) + ": " + message + " (" + path + ")"; }

// The detail prints as None for a failure made by transfer_error and as Some(...) for one made by
// localized_transfer_error.
std::string TransferFailure::debug() const {
  std::string out = "TransferFailure { code: " + debug_text(code) + ", path: " + debug_text(path) +
                    ", message: " + debug_text(message) + ", detail: ";
  if (!detail) {
    out += "None";
  } else {
    out += "Some(LocalizedMessage { key: " + debug_text(detail->key) + ", args: [";
    for (std::size_t i = 0; i < detail->args.size(); ++i) out += (i ? ", " : "") + debug_text(detail->args[i]);
    out += "] })";
  }
  return out + " }";
}

const TransferFailure* transfer_failure(const Error& error) { return error.find<TransferFailure>(); }

namespace {
// The display text becomes the message of the Error, and the struct rides along as an attachment
// for transfer_failure to find. The text has to be built before the struct is moved.
Error carrying(TransferFailure failure) {
  Error error(failure.display());
  return std::move(error).attach(std::move(failure));
}
}  // namespace

Error transfer_error(std::string_view code, std::string path, const Error& error) {
  return carrying(TransferFailure{code, std::move(path), error.message(), std::nullopt});
}

Error localized_transfer_error(std::string_view code, std::string path, LocalizedMessage message) {
  // Taken before the message itself is moved into the failure's detail.
  std::string text = message.display();
  return carrying(TransferFailure{code, std::move(path), std::move(text), std::move(message)});
}

// Leaves exactly one slash between the parts when name has no leading slash: "a//" and "b" give
// "a/b". A base of "/" is stripped to nothing and gets its slash back, so "/" and "etc" give
// "/etc". If one part is empty, the other is returned untouched.
std::string join_transfer(std::string_view base, std::string_view name) {
  if (name.empty()) return std::string(base);
  if (base.empty()) return std::string(name);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += '/';
  out += name;
  return out;
}

// Compares text only; links and ".." are not resolved. A root counts as within itself.
bool path_within(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  // The byte after the root must be a slash, so "/a/bc" is not within "/a/b". The root "/" needs
  // its own case because its slash is already part of the matched prefix.
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

// The suffix goes on the end of the path, so for a path without a trailing slash the staged name
// lies in the same directory. The fresh UUID keeps two stagings of one path apart.
std::string staging_name(std::string_view path) { return std::string(path) + ".tarno-" + platform::uuid_v4_string(); }

// Makes a path absolute against the working directory without resolving links or dropping trailing
// slashes. An empty path becomes the working directory itself.
Result<std::string> transfer_path(std::string_view path) {
  std::string absolute;
  if (!path.empty() && path.front() == '/') {
    absolute = std::string(path);
  } else {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return os_error(ec);
    absolute = join_transfer(cwd.string(), path);
  }
  // Linux has no system links in front of /tmp or /var to rewrite, so the
  // path is used as it is.
  std::string_view rest = absolute;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Nothing but slashes means the root directory, which is refused as a transfer path.
  if (rest.empty()) return localized("core.invalid.path.4db45e95");
  std::string_view walk = absolute;
  while (!walk.empty()) {
    const auto slash = walk.find('/');
    const auto part = walk.substr(0, slash);
    // Only a whole component counts, so "a..b" passes while "a/../b" is refused.
    if (part == "..") return localized("core.invalid.path.transfer.path.contains.cae8c308");
    if (slash == std::string_view::npos) break;
    walk.remove_prefix(slash + 1);
  }
  return absolute;
}

// On success the caller owns the returned descriptor.
Result<int> open_transfer_file(std::string_view path, bool create) {
  auto prepared = transfer_path(path);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // O_EXCL makes creation fail if the name exists instead of opening what is there. O_NONBLOCK
  // keeps the open from hanging on a FIFO with no peer; regular_only takes the flag off again.
  const int flags = (create ? (O_WRONLY | O_CREAT | O_EXCL) : O_RDONLY) | O_NONBLOCK;
  auto fd = platform::open_no_symlinks(*prepared, flags, 0600);
  if (!fd) return os_error(fd.error());
  return detail::regular_only(*fd);
}

namespace detail {

// Takes over the descriptor: it is closed on failure and handed back on success, so callers must
// not close it after an error.
Result<int> regular_only(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return os_error(error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return localized("core.unsupported.file.only.regular.files.are.51a9e604");
  }
  const int current = ::fcntl(fd, F_GETFL);
  if (current >= 0) ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
  return fd;
}

}  // namespace detail

// Splits a path into an open descriptor for its parent directory and its last name, for use with
// the *at calls. "/srv/data/a.txt/" gives "/srv/data" and "a.txt". The caller owns the descriptor,
// and the last name itself need not exist.
Result<std::pair<int, std::string>> transfer_parent(std::string_view path) {
  auto prepared = transfer_path(path);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  std::string_view text = *prepared;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  std::string name(text.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return localized("core.invalid.name.d47a41c5");
  // The name is later passed as a C string, where an embedded NUL would silently cut it short.
  if (name.find('\0') != std::string::npos) return os_error(EINVAL);
  // For "/a" the only slash is at 0, and the text before it would be empty rather than "/".
  const std::string parent = slash == 0 ? std::string("/") : std::string(text.substr(0, slash));
  auto fd = platform::open_no_symlinks(parent, O_RDONLY | O_DIRECTORY);
  if (!fd) return os_error(fd.error());
  return std::pair{*fd, std::move(name)};
}

Task<void> transfer_mkdir(FileAccess access, std::string path) {
  if (!access.is_local()) {
    auto making = access.mkdir(std::move(path));
    co_return co_await std::move(making);
  }
  auto job = blocking::run([path = expand(path)]() -> Result<void> {
    auto parent = transfer_parent(path);
    if (!parent) return std::unexpected(std::move(parent.error()));
    Fd dir(parent->first);
    // Creates one level only: the parent must exist already, and a name that is taken fails with
    // EEXIST.
    if (::mkdirat(dir.fd, parent->second.c_str(), 0700) != 0) return os_error();
    return {};
  });
  co_return co_await std::move(job);
}

namespace {

// renameat2 with RENAME_NOREPLACE, or, on a file system that refuses the
// flag, a link and an unlink for a regular file; a directory then fails
// rather than being checked and renamed with a gap in between.
int rename_between(int from_dir, const std::string& from, int to_dir, const std::string& to, bool replace) {
  // renameat replaces an existing file in one step, so the destination name never goes missing in
  // between.
  if (replace) return ::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  // These two codes are taken to mean that the flag or the call is not supported. Other codes,
  // such as EEXIST for a taken name, are the real answer and must not reach the fallback.
  if (error != EINVAL && error != ENOSYS) return error;
  struct stat st {};
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return error;
  // linkat fails if the destination exists, which keeps the no-replace promise. Linking before
  // unlinking means the file has a name throughout.
  if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return errno;
  ::unlinkat(from_dir, from.c_str(), 0);
  return 0;
}

}  // namespace

// An error means the publish failed. A string in a successful result is a warning that the new
// name is in place but its directory could not be synced; only the local branch produces one.
Task<std::optional<std::string>> transfer_publish(FileAccess access, std::string staged, std::string final_path,
                                                  bool replace) {
  if (access.is_local()) {
    auto job = blocking::run([staged = expand(staged), final_path = expand(final_path),
                              replace]() -> Result<std::optional<std::string>> {
      auto from = transfer_parent(staged);
      if (!from) return std::unexpected(std::move(from.error()));
      Fd from_dir(from->first);
      auto to = transfer_parent(final_path);
      if (!to) return std::unexpected(std::move(to.error()));
      Fd to_dir(to->first);
      if (const int error = rename_between(from_dir.fd, from->second, to_dir.fd, to->second, replace); error != 0)
        return os_error(error);
      // The new name is an entry in the destination directory, so that directory is what gets
      // synced. The rename has already happened here, so reporting an error would wrongly suggest
      // that the destination is unchanged.
      if (auto synced = platform::fsync_file(to_dir.fd); !synced)
        return std::optional<std::string>("The destination was committed, but syncing its parent directory failed: " +
                                          synced.error().message());
      return std::optional<std::string>();
    });
    co_return co_await std::move(job);
  }
  if (const auto& files = access.remote_files()) {
    // Without replacement the staged name goes through a plain SFTP rename; commit is used only
    // where replacing is allowed.
    if (!replace) {
      auto renaming = files->sftp()->rename(std::move(staged), std::move(final_path));
      if (auto done = co_await std::move(renaming); !done) co_return sftp_error(done.error());
      co_return std::optional<std::string>();
    }
    auto committing = files->commit(std::move(staged), std::move(final_path));
    if (auto done = co_await std::move(committing); !done) co_return sftp_error(done.error());
    co_return std::optional<std::string>();
  }
  auto publishing = access.android_files()->publish(std::move(staged), std::move(final_path), replace);
  if (auto done = co_await std::move(publishing); !done) co_return std::unexpected(std::move(done.error()));
  co_return std::optional<std::string>();
}

// Sets only the attributes that are present; an absent one keeps its current value on the file.
Task<void> apply_attributes(FileAccess access, std::string path, FileAttrs attributes) {
  if (access.is_local()) {
    auto job = blocking::run([path = expand(path), attributes]() -> Result<void> {
      // A read-only descriptor is enough for futimens and fchmod with explicit values, which
      // depend on owning the file. Working through it keeps the changes on the very file that
      // passed the checks.
      auto opened = open_transfer_file(path, false);
      if (!opened) return std::unexpected(std::move(opened.error()));
      Fd file(*opened);
      if (attributes.atime || attributes.mtime) {
        struct timespec times[2];
        times[0].tv_sec = attributes.atime.value_or(0);
        // UTIME_OMIT makes the kernel ignore tv_sec and keep that time, so the 0 from value_or is
        // never stored.
        times[0].tv_nsec = attributes.atime ? 0 : UTIME_OMIT;
        times[1].tv_sec = attributes.mtime.value_or(0);
        times[1].tv_nsec = attributes.mtime ? 0 : UTIME_OMIT;
        if (::futimens(file.fd, times) != 0) return os_error();
      }
      // The mask drops the setuid, setgid and sticky bits: 04755 becomes 0755.
      if (attributes.permissions && ::fchmod(file.fd, static_cast<mode_t>(*attributes.permissions & 0777)) != 0)
        return os_error();
      // Comes last so that the sync covers the new times and mode too.
      if (auto synced = platform::fsync_file(file.fd); !synced) return os_error(synced.error());
      return {};
    });
    co_return co_await std::move(job);
  }
  if (const auto& files = access.remote_files()) {
    sftp::Attributes attrs;
    if (attributes.permissions) attrs.permissions = *attributes.permissions & 0777;
    if (attributes.atime || attributes.mtime) {
      // SFTP sets the two times together: a missing one keeps its value.
      std::optional<std::uint32_t> atime = attributes.atime, mtime = attributes.mtime;
      if (!atime || !mtime) {
        // The path is only moved away in setstat below, since it is still needed there.
        auto stating = files->sftp()->stat(path);
        auto current = co_await std::move(stating);
        if (!current) co_return sftp_error(current.error());
        if (!atime) atime = current->atime;
        if (!mtime) mtime = current->mtime;
      }
      // If the server did not report the missing time either, both are left out and only the
      // permissions are sent.
      if (atime && mtime) {
        attrs.atime = atime;
        attrs.mtime = mtime;
      }
    }
    auto setting = files->sftp()->setstat(std::move(path), std::move(attrs));
    if (auto done = co_await std::move(setting); !done) co_return sftp_error(done.error());
    co_return Result<void>();
  }
  // An Android push sets its own mode; nothing else can be set there.
  co_return Result<void>();
}

}  // namespace tarno::core::files
