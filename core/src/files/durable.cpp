/*
 * Replaces or creates local files so that the destination name changes only once the complete new
 * content has been flushed, and reads and hashes local text under the size limit. Both writers
 * take the same path: a temporary beside the destination is created, filled, synced and renamed
 * into place, and it removes itself if the save stops before the rename. One writer refuses an
 * existing destination; the other replaces it and can compare its content hash both before and
 * after the temporary is written. Revisions are SHA-256 hashes of raw bytes, so they can be
 * compared across calls.
 */
#include "tarno/core/files/durable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "tarno/platform/files.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/localization.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::files {
namespace {

namespace fs = std::filesystem;
using protocol::Error;

// Call this straight after the failed system call, before anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }
std::unexpected<Error> system_failure(std::error_code code) { return std::unexpected(Error::system(code)); }
std::unexpected<Error> localized(std::string_view key) {
  return std::unexpected(Error(protocol::localization::message(key)));
}

// A value of -1 means nothing is owned. Keep one owner for each descriptor and pass the plain
// number on, as a copy of this struct would close it a second time.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A write may accept fewer bytes than it was given: if 4 of 10 are taken, the loop goes on
    // with the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The parent the temporary goes into; none for "/" or a bare name.
std::optional<fs::path> parent_of(const fs::path& path) {
  // "/a/b.txt" gives "/a", while "b.txt" has no parent and "/a/" has no file name, so both of
  // those give none.
  if (!path.has_filename() || !path.has_parent_path()) return std::nullopt;
  return path.parent_path();
}

// The temporary must share the destination's directory because rename does not work across file
// systems.
fs::path temporary_in(const fs::path& parent) { return parent / (".tarno-" + platform::uuid_v4_string()); }

// A created temporary that is removed unless it was renamed into place.
struct Temporary {
  fs::path path;
  Fd file;
  bool placed = false;
  ~Temporary() {
    if (file.fd >= 0) {
      ::close(file.fd);
      // The member `file` is destroyed after this body and would close the same number again if it
      // were not reset.
      file.fd = -1;
    }
    if (!placed) ::unlink(path.c_str());
  }
};

std::expected<void, Error> create(Temporary& temp, const fs::path& parent) {
  temp.path = temporary_in(parent);
  // O_EXCL makes the open fail if the name is already taken, so the removal in ~Temporary can only
  // concern a file created here.
  temp.file.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (temp.file.fd < 0) {
    temp.placed = true;  // nothing was created
    return system_failure(last_error());
  }
  return {};
}

std::expected<void, Error> fill(Temporary& temp, std::string_view bytes) {
  if (auto written = write_all(temp.file.fd, bytes); !written) return system_failure(written.error());
  // The flush comes before the rename; otherwise a crash could leave the final name pointing at
  // content that never reached the disk.
  if (auto synced = platform::fsync_file(temp.file.fd); !synced) return system_failure(synced.error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> rename_new(const fs::path& from, const fs::path& to) {
  return platform::rename_new(from, to);
}

std::expected<void, std::error_code> sync_parent(const fs::path& path) { return platform::sync_parent(path); }

// Creates a file that must not exist yet. The existence test is part of the final rename, so a
// file that appears while the temporary is being filled is still reported as a conflict.
std::expected<void, Error> write_new(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  const auto parent = parent_of(path);
  if (!parent) return localized("core.invalid.path.4db45e95");
  Temporary temp;
  if (auto made = create(temp, *parent); !made) return made;
  // The mode given at creation is narrowed by the umask; a mode asked for
  // is set exactly.
  if (mode && ::fchmod(temp.file.fd, *mode) != 0) return system_failure(last_error());
  if (auto filled = fill(temp, bytes); !filled) return filled;
  if (auto moved = platform::rename_new(temp.path, path); !moved) {
    if (moved.error() == std::errc::file_exists)
      return localized("core.file.conflict.the.destination.file.already.5fc5b821");
    // The rename may have happened before the parent flush failed.
    struct stat st {};
    // If the temporary name is gone, the file has already moved, so there is nothing to unlink.
    // The error is still returned, which means a failed call can leave the new file in place.
    if (::lstat(temp.path.c_str(), &st) != 0) temp.placed = true;
    return system_failure(moved.error());
  }
  temp.placed = true;
  return {};
}

std::expected<void, Error> write_checked(const fs::path& path, std::string_view bytes,
                                         const std::optional<std::string>& expected) {
  return write_checked(path, bytes, expected, platform::sync_parent);
}

// Without `expected` the file is overwritten, or created if absent. With it, a missing file is an
// error, since its revision can't be read.
std::expected<void, Error> write_checked(const fs::path& path, std::string_view bytes,
                                         const std::optional<std::string>& expected, const ParentFlush& flush) {
  if (expected) {
    auto current = revision(path);
    if (!current) return std::unexpected(std::move(current.error()));
    if (*current != *expected) return localized("core.file.conflict.the.file.was.modified.d5c3ad1a");
  }
  const auto parent = parent_of(path);
  if (!parent) return localized("core.invalid.path.4db45e95");
  Temporary temp;
  if (auto made = create(temp, *parent); !made) return made;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // The mask drops the file type and keeps the permission and special bits: 0100644 becomes
    // 0644. A file that doesn't exist yet keeps the umask-based mode from create.
    if (::fchmod(temp.file.fd, st.st_mode & 07777) != 0) return system_failure(last_error());
  } else if (errno != ENOENT) {
    return system_failure(last_error());
  }
  if (auto filled = fill(temp, bytes); !filled) return filled;
  // Compares again after the slow write and flush. The different message tells a change made
  // during the save from one made before it.
  if (expected) {
    auto current = revision(path);
    if (!current) return std::unexpected(std::move(current.error()));
    if (*current != *expected) return localized("core.file.conflict.the.file.changed.while.3a96e7bc");
  }
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return system_failure(last_error());
  // Set before the parent flush, because the rename has already happened. If the flush fails, the
  // caller gets an error although the new content is under the final name.
  temp.placed = true;
  if (auto synced = flush(path); !synced) return system_failure(synced.error());
  return {};
}

std::expected<std::string, Error> read_local_text(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked on
  // the open descriptor, so the file tested is the file read.
  Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return system_failure(last_error());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return system_failure(last_error());
  if (!S_ISREG(st.st_mode)) return localized("core.only.regular.text.files.are.supported.515c18cf");
  std::string content;
  // The reported size is only a hint for the allocation. It is capped so that a huge file can't
  // reserve its full length before the loop refuses it.
  content.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), kTextLimit + 1));
  std::array<char, 65536> buffer{};
  while (content.size() <= kTextLimit) {
    const std::size_t want = std::min(buffer.size(), kTextLimit + 1 - content.size());
    const ssize_t n = ::read(file.fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(last_error());
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (content.size() > kTextLimit)
    return std::unexpected(
        Error(protocol::RpcError::localized("text_limit", "core.text.editing.is.limited.to.1.007d0bd2")));
  return content;
}

std::string content_revision(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

// Subject to the limits of read_local_text: a file that is too large or not regular gives an error
// and no revision.
std::expected<std::string, Error> revision(const fs::path& path) {
  auto bytes = read_local_text(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return content_revision(*bytes);
}

// ---- Sha256 ----

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;
// A moved-from object has no state left, so it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()); }

// Finishes the digest, so call it once, after the last update. The 32 bytes become 64 lowercase
// characters, high half first: 0xAF gives "af".
std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->ctx, digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

}  // namespace tarno::core::files
