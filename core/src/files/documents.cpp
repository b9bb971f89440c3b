// Text documents with revisions, their saves, and binary revisions.
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "backend.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/files/access.hpp"
#include "tarno/core/files/android.hpp"
#include "keldaron/sync/error.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::files {

namespace asio = boost::asio;
using detail::localized;
using detail::sftp_error;
using protocol::Error;

namespace {

// The non-local branch of binary_revision_limited reuses one buffer of this size for each read, so
// hashing a long remote or device file takes no more memory than a short one.
constexpr std::size_t kRevisionChunk = 65'536;

// Shared by the remote, device and local read paths, so a file over kTextLimit fails with the same
// error wherever it lives.
std::unexpected<Error> text_limit() {
  return std::unexpected(
      Error(protocol::RpcError::localized("text_limit", "core.text.editing.is.limited.to.1.007d0bd2")));
}

// Reads a whole remote file into memory, using stat as a cheap early refusal and the read loop as
// the real limit, because the file can grow after the stat.
Task<std::string> remote_text_bytes(std::shared_ptr<sftp::RemoteFiles> files, std::string path) {
  auto stating = files->sftp()->stat(path);
  auto attrs = co_await std::move(stating);
  if (!attrs) co_return sftp_error(attrs.error());
  // A server that reports no size is treated like one that reports too large a size: the file is
  // refused before it is opened.
  if (!attrs->size || *attrs->size > kTextLimit) co_return text_limit();
  auto opening = files->sftp()->open(path, sftp::kRead);
  auto handle = co_await std::move(opening);
  if (!handle) co_return sftp_error(handle.error());
  sftp::SftpHandle open(files->sftp(), std::move(*handle));
  std::string out;
  while (out.size() <= kTextLimit) {
    // Asking for up to one byte past the limit tells a file that just fits from one that is too
    // long. With exactly kTextLimit bytes in hand, want is 1: an end of file means the text fits,
    // and one more byte means it does not. The loop condition keeps the difference at 1 or more,
    // so it can't wrap.
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(files->block(), kTextLimit + 1 - out.size()));
    auto reading = files->sftp()->read(open.handle(), out.size(), want);
    auto data = co_await std::move(reading);
    if (!data) co_return sftp_error(data.error());
    // An empty optional marks the end of the file. A short read needs no special care, since the
    // next offset is simply the number of bytes gathered so far.
    if (!*data) break;
    out += **data;
  }
  // The result of the close is ignored because the content is already in memory.
  auto closing = open.close();
  co_await std::move(closing);
  if (out.size() > kTextLimit) co_return text_limit();
  co_return out;
}

// The suffix goes on the full path, so the staged file sits in the destination's own directory and
// publishing is a rename within it: "/srv/a.txt" becomes "/srv/a.txt.tarno-" plus a UUID. The
// random part keeps two saves of the same file from sharing a staging name.
std::string staging_name(const std::string& path) { return path + ".tarno-" + platform::uuid_v4_string(); }

// Fails with `key` unless the remote file's revision is still `revision`.
Task<void> remote_unchanged(std::shared_ptr<sftp::RemoteFiles> files, std::string path, std::string revision,
                            std::string_view key) {
  // The whole file is read and hashed again. If it has vanished or grown past the limit, the
  // caller gets that read error and not the conflict message of `key`.
  auto reading = remote_text_bytes(std::move(files), std::move(path));
  auto current = co_await std::move(reading);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (content_revision(*current) != revision) co_return localized(key);
  co_return Result<void>();
}

// The steps of an SFTP save once the staging name is chosen: the staged
// bytes, the destination's permission bits, the last check and the
// publish.
Task<void> stage_and_publish(std::shared_ptr<sftp::RemoteFiles> files, std::string path, std::string staged,
                             std::string bytes, std::optional<std::string> revision, bool create_only) {
  const std::shared_ptr<sftp::Session> session = files->sftp();
  // The operation is a member coroutine: its object must outlive it.
  const FileAccess remote = FileAccess::remote(files);
  // Every early return from here on leaves the staged file in place; store_remote removes it.
  auto opening = remote.create_new(staged);
  auto writer = co_await std::move(opening);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  auto writing = (*writer)->write(bytes);
  if (auto done = co_await std::move(writing); !done) co_return done;
  // Finishing the writer is awaited and checked before the destination is touched, so an error
  // that only shows up at the end of the upload still stops the save.
  auto ending = (*writer)->shutdown();
  if (auto done = co_await std::move(ending); !done) co_return done;
  // The answer has three outcomes: an existing file lends its permissions, a missing one leaves
  // the staged file as it was created, and any other error ends the save.
  auto stating = session->stat(path);
  auto attrs = co_await std::move(stating);
  if (attrs) {
    // The new file takes the permission bits of the one it replaces.
    sftp::Attributes keep;
    keep.permissions = attrs->permissions;
    auto setting = session->setstat(staged, keep);
    if (auto set = co_await std::move(setting); !set) co_return sftp_error(set.error());
  } else if (!attrs.error().is_status(sftp::kNoSuchFile)) {
    co_return sftp_error(attrs.error());
  }
  // Repeats the comparison store_remote made before the upload, because the transfer can last long
  // enough for another writer to save. A mismatch here leaves the destination as that writer left
  // it.
  if (revision) {
    auto checking = remote_unchanged(files, path, *revision, "core.file.conflict.the.remote.file.changed.129af7d1");
    if (auto same = co_await std::move(checking); !same) co_return same;
  }
  // Create-only saves publish with the session's plain rename and all others with commit, so a
  // change to one way of publishing does not reach the other.
  if (create_only) {
    auto renaming = session->rename(staged, path);
    if (auto done = co_await std::move(renaming); !done) co_return sftp_error(done.error());
    co_return Result<void>();
  }
  auto committing = files->commit(staged, path);
  if (auto done = co_await std::move(committing); !done) co_return sftp_error(done.error());
  co_return Result<void>();
}

// The SFTP store of a save. `revision` is none for a create-only save.
Task<void> store_remote(std::shared_ptr<sftp::RemoteFiles> files, std::string path, std::string bytes,
                        std::optional<std::string> revision, bool create_only) {
  // Checking before the upload means a stale revision costs one read and no transfer, and there is
  // no staged file to clean up yet.
  if (revision) {
    auto checking = remote_unchanged(files, path, *revision, "core.file.conflict.the.remote.file.changed.8552af6f");
    if (auto same = co_await std::move(checking); !same) co_return same;
  }
  // The name is chosen here and passed down as a copy, so it is still at hand for the removal
  // after stage_and_publish has ended.
  const std::string staged = staging_name(path);
  auto running = stage_and_publish(files, path, staged, std::move(bytes), std::move(revision), create_only);
  auto stored = co_await std::move(running);
  // Runs after any failure, even when the staged file was never created. The result of the removal
  // is dropped so that the caller sees the error that caused it.
  if (!stored) {
    auto removing = files->sftp()->remove(staged);
    co_await std::move(removing);
  }
  co_return stored;
}

// The device file pulled under the text limit and read whole.
Task<std::string> android_text_bytes(std::shared_ptr<AndroidFiles> files, std::string path) {
  auto downloading = files->download(std::move(path), kTextLimit);
  auto copy = co_await std::move(downloading);
  if (!copy) {
    // The pull reports an oversized file with its own error type. It is turned into text_limit so
    // that device files fail like the others; other errors pass through unchanged.
    const auto* sync = copy.error().find<keldaron::sync::SyncError>();
    if (sync && sync->is<keldaron::sync::SyncError::DownloadTooLarge>()) co_return text_limit();
    co_return std::unexpected(std::move(copy.error()));
  }
  // Reading the pulled copy can block, so it runs on the blocking pool. The copy moves into the
  // job, which keeps its descriptor open until the loop is done.
  auto reading = blocking::run([copy = std::move(*copy)]() mutable -> Result<std::string> {
    std::string out;
    char buffer[65'536];
    for (;;) {
      const ssize_t n = ::read(copy.file.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return detail::os_error();
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      // Stops at the first chunk that crosses the limit, so `out` is at most one buffer too long.
      // The check after the await turns that into the error.
      if (out.size() > kTextLimit) break;
    }
    return out;
  });
  auto bytes = co_await std::move(reading);
  if (bytes && bytes->size() > kTextLimit) co_return text_limit();
  co_return bytes;
}

// The device store of a save: the bytes pushed to a staging name beside the
// file, the revision compared once more, then the move onto the name; the
// staging name is removed after any failure.
Task<void> store_android(std::shared_ptr<AndroidFiles> files, std::string path, std::string bytes,
                         std::optional<std::string> revision, bool create_only) {
  const std::string staged = staging_name(path);
  // The staging name is the one the push will use, so that is the name checked. Nothing has been
  // pushed yet, which is why this return can skip the removal below.
  if (auto valid = android::validate_path(staged); !valid) co_return std::unexpected(std::move(valid.error()));
  // From here on a failure is stored and not returned. Each later step runs only while `outcome`
  // is still a success, and every path reaches the removal at the end.
  Result<void> outcome;
  {
    auto pushing = files->push_bytes(staged, std::move(bytes));
    outcome = co_await std::move(pushing);
  }
  // The first comparison was made in write_text; this one catches a change made during the push.
  if (outcome && revision) {
    auto reading = android_text_bytes(files, path);
    auto current = co_await std::move(reading);
    if (!current)
      outcome = std::unexpected(std::move(current.error()));
    else if (content_revision(*current) != *revision)
      outcome = std::unexpected(Error("The Android file was modified."));
  }
  if (outcome) {
    // The last argument is the inverse of create_only: false for a create-only save, true for one
    // that may replace the file.
    auto publishing = files->publish(staged, path, !create_only);
    outcome = co_await std::move(publishing);
  }
  if (!outcome) {
    auto removing = files->remove(staged, false);
    co_await std::move(removing);
  }
  co_return outcome;
}

}  // namespace

// Chooses the backend by elimination: local first, then remote, and whatever is left is taken to
// be a device. A new backend needs its own test before the last two lines.
Task<std::string> FileAccess::read_text_bytes(std::string path) const {
  if (is_local()) {
    auto job = blocking::run([path = detail::expand(path)] { return read_local_text(path); });
    auto bytes = co_await std::move(job);
    if (bytes && bytes->size() > kTextLimit) co_return text_limit();
    co_return bytes;
  }
  if (const auto& files = remote_files()) {
    auto reading = remote_text_bytes(files, std::move(path));
    co_return co_await std::move(reading);
  }
  auto reading = android_text_bytes(android_files(), std::move(path));
  co_return co_await std::move(reading);
}

// The revision is the hash of the raw bytes, not of the decoded text, so a change of encoding
// alone also counts as a change. write_text compares against raw bytes too, and the two must stay
// in step.
Task<TextDocument> FileAccess::read_text_document(std::string path) const {
  auto reading = read_text_bytes(std::move(path));
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto decoded = text_content::decode(*bytes);
  if (!decoded) co_return std::unexpected(Error(std::move(decoded.error())));
  co_return TextDocument{std::move(decoded->text), content_revision(*bytes), decoded->encoding};
}

// Returns the revision of the bytes just stored, which the caller can pass back for its next save.
// With a revision, the file must still match it; with neither a revision nor create_only, the save
// overwrites without comparing and writes UTF-8.
Task<std::string> FileAccess::write_text(std::string path, std::string text, std::optional<std::string> revision,
                                         bool create_only) const {
  if (text.size() > kTextLimit) co_return localized("core.text.editing.is.limited.to.1.007d0bd2");
  // A create-only save never compares a revision, on any backend: there is
  // nothing yet to compare it with.
  if (create_only) {
    revision.reset();
    // An early answer that spares the encoding and the transfer. The file can still appear
    // afterwards, so create_only is also handed to the store step.
    auto asking = exists(path);
    auto found = co_await std::move(asking);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (*found) co_return localized("core.file.conflict.the.destination.file.already.5fc5b821");
  }
  // UTF-8 applies when there is no revision. Otherwise the current file is decoded just to learn
  // its encoding, and the new text is written back in that encoding.
  auto encoding = text_content::TextEncoding::Utf8;
  if (revision) {
    auto reading = read_text_bytes(path);
    auto current = co_await std::move(reading);
    if (!current) co_return std::unexpected(std::move(current.error()));
    if (content_revision(*current) != *revision)
      co_return localized("core.file.conflict.the.file.was.modified.d5c3ad1a");
    auto decoded = text_content::decode(*current);
    if (!decoded) co_return std::unexpected(Error(std::move(decoded.error())));
    encoding = decoded->encoding;
  }
  std::string bytes = text_content::encode(encoding, text);
  // Encoding can change the length, so the limit is applied again to the bytes to be stored.
  // Without this, a save could produce a file that read_text_bytes then refuses to open.
  if (bytes.size() > kTextLimit) co_return localized("core.text.editing.is.limited.to.1.007d0bd2");
  // Must be computed before the bytes are moved into one of the stores below.
  std::string written = content_revision(bytes);
  if (is_local()) {
    auto job = blocking::run([path = detail::expand(path), bytes = std::move(bytes), revision, create_only] {
      // write_new refuses an existing file, while write_checked replaces it and compares first if
      // a revision is given.
      return create_only ? write_new(path, bytes) : write_checked(path, bytes, revision);
    });
    if (auto stored = co_await std::move(job); !stored) co_return std::unexpected(std::move(stored.error()));
    co_return written;
  }
  if (const auto& files = remote_files()) {
    auto storing = store_remote(files, std::move(path), std::move(bytes), std::move(revision), create_only);
    if (auto stored = co_await std::move(storing); !stored) co_return std::unexpected(std::move(stored.error()));
    co_return written;
  }
  auto storing = store_android(android_files(), std::move(path), std::move(bytes), std::move(revision), create_only);
  if (auto stored = co_await std::move(storing); !stored) co_return std::unexpected(std::move(stored.error()));
  co_return written;
}

namespace {

// A local file is hashed on the blocking pool a stretch at a time, through
// one buffer: a hop per piece and a fresh buffer per read cost more than
// the hashing itself. Between stretches the request can still end.
constexpr std::size_t kLocalReadSize = 256u << 10;
// With full reads, a stretch of 16 MiB is 64 reads of 256 KiB in one job.
constexpr std::uint64_t kLocalStretch = 16u << 20;

// Owns the descriptor from construction on. It is held through a shared_ptr by both the coroutine
// and the running job, so if the request ends midway, the descriptor, digest and buffer last until
// that job returns.
struct LocalHashing {
  int fd = -1;
  Sha256 digest;
  std::uint64_t total = 0;
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kLocalReadSize);
  explicit LocalHashing(int f) : fd(f) {}
  ~LocalHashing() {
    if (fd >= 0) ::close(fd);
  }
};

// Hashes up to a stretch more of the file; true at its end.
Result<bool> hash_stretch(LocalHashing& state, std::optional<std::uint64_t> budget) {
  for (std::uint64_t done = 0; done < kLocalStretch;) {
    const ssize_t n = ::read(state.fd, state.buffer.get(), kLocalReadSize);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return detail::os_error();
    // Only a read of zero bytes reports the end. A 32 MiB file therefore gives false twice, and a
    // third call finds the end and returns true.
    if (n == 0) return true;
    const auto got = static_cast<std::uint64_t>(n);
    // The sum sticks at the maximum instead of wrapping, since a wrapped total would look small
    // and pass the budget check.
    state.total = state.total > UINT64_MAX - got ? UINT64_MAX : state.total + got;
    // Checked before hashing. With a budget of 100, a total of 100 passes and 101 fails.
    if (budget && state.total > *budget) return std::unexpected(Error("File exceeds preview byte budget"));
    state.digest.update(std::string_view(state.buffer.get(), got));
    done += got;
  }
  return false;
}

}  // namespace

// Gives the SHA-256 of the raw bytes in hex, the same form as content_revision, but streams the
// file, so kTextLimit does not apply. Without a budget there is no size limit.
Task<std::string> FileAccess::binary_revision_limited(std::string path, std::optional<std::uint64_t> budget) const {
  if (is_local()) {
    auto opening = blocking::run([path = detail::expand(path)] { return detail::open_local_regular(path); });
    auto fd = co_await std::move(opening);
    if (!fd) co_return std::unexpected(std::move(fd.error()));
    auto state = std::make_shared<LocalHashing>(*fd);
    // Each job is awaited before the next one starts, so the shared state is used by one thread at
    // a time and needs no lock.
    for (;;) {
      auto hashing = blocking::run([state, budget] { return hash_stretch(*state, budget); });
      auto ended = co_await std::move(hashing);
      if (!ended) co_return std::unexpected(std::move(ended.error()));
      if (*ended) break;
    }
    co_return state->digest.hex();
  }
  // On a device the budget is the pull's own limit.
  auto opening = open_read(std::move(path), is_android() ? budget : std::nullopt);
  auto reader = co_await std::move(opening);
  if (!reader) co_return std::unexpected(std::move(reader.error()));
  Sha256 digest;
  std::uint64_t total = 0;
  std::string buffer(kRevisionChunk, '\0');
  for (;;) {
    auto reading = (*reader)->read(std::span<char>(buffer.data(), buffer.size()));
    auto n = co_await std::move(reading);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    total = total > UINT64_MAX - *n ? UINT64_MAX : total + *n;
    // For a remote file this is the only place the budget is enforced, as open_read got none; for
    // a device file it backs up the limit of the pull.
    if (budget && total > *budget) co_return std::unexpected(Error("File exceeds preview byte budget"));
    digest.update(std::string_view(buffer.data(), *n));
  }
  auto closing = (*reader)->close();
  co_await std::move(closing);
  co_return digest.hex();
}

}  // namespace tarno::core::files
