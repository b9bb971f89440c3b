// The upload of a copy-return to an SSH host: the snapshot staged beside
// the destination, verified and published over it while the destination
// still holds the expected revision.
//
// The destination's content is read before the upload, so that a file
// changed since the copy was taken is a conflict before any byte is sent,
// and again right before the publish, where its comparison is the one that
// keeps a changed file from being replaced. The staged bytes are proved by
// their digest: the snapshot is hashed as it is read for sending, and the
// staging file read back must give the same digest, else the return fails.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "tarno/kernel/awaitable_operators.hpp"

#include "return_upload.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/core/files/transfer.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/core/sftp/session.hpp"
#include "tarno/core/files/cleanup_journal.hpp"
#include "tarno/protocol/localization.hpp"

namespace tarno::core::service::file_copies {

namespace asio = boost::asio;
using files::LiveInfo;
using files::Result;
using files::Task;
using protocol::Error;

namespace {

// A piece of the snapshot per hop to the blocking pool: hashing it there
// keeps the digest off the async workers.
constexpr std::size_t kPiece = 1u << 20;

std::unexpected<Error> localized(std::string_view key) {
  return std::unexpected(Error(protocol::localization::message(key)));
}

void set_phase(LiveInfo& info, std::string_view phase) {
  info.with([&](auto& i) { i.progress.phase = std::string(phase); });
}

// The snapshot being sent: its descriptor, the digest of what was read so
// far, and two buffers, one filled while the other is written. The blocking
// jobs share it, so that one still running when the upload is dropped never
// writes into freed memory.
struct Outgoing {
  int fd = -1;
  files::Sha256 digest;
  std::unique_ptr<char[]> buffers[2] = {std::make_unique_for_overwrite<char[]>(kPiece),
                                        std::make_unique_for_overwrite<char[]>(kPiece)};
  Outgoing() = default;
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  ~Outgoing() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills buffer `which` with the next piece of the snapshot and hashes it;
// its length, 0 at the end.
Result<std::size_t> next_piece(Outgoing& out, int which) {
  char* buffer = out.buffers[which].get();
  std::size_t n = 0;
  while (n < kPiece) {
    const ssize_t got = ::read(out.fd, buffer + n, kPiece - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(Error::system(std::error_code(errno, std::generic_category())));
    if (got == 0) break;
    n += static_cast<std::size_t>(got);
  }
  out.digest.update(std::string_view(buffer, n));
  return n;
}

Error mismatch() { return Error("The uploaded file does not match the local copy"); }

// Sends the snapshot into the new file `staging`; the digest of the bytes
// sent. The next piece is read while the current one is written.
Task<std::string> send_snapshot(const files::FileAccess& access, const std::string& local_path,
                                const std::string& staging, LiveInfo& info) {
  using namespace tarno::kernel::awaitable_operators;
  auto out = std::make_shared<Outgoing>();
  auto opening = blocking::run([local_path] { return files::open_transfer_file(local_path, false); });
  auto fd = co_await std::move(opening);
  if (!fd) co_return std::unexpected(std::move(fd.error()));
  out->fd = *fd;
  auto creating = access.create_new(staging);
  auto writer = co_await std::move(creating);
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  int current = 0;
  auto first = blocking::run([out] { return next_piece(*out, 0); });
  auto n = co_await std::move(first);
  if (!n) co_return std::unexpected(std::move(n.error()));
  while (*n > 0) {
    auto reading = blocking::run([out, next = 1 - current] { return next_piece(*out, next); });
    auto writing = (*writer)->write(std::string_view(out->buffers[current].get(), *n));
    auto [read, written] = co_await (std::move(reading) && std::move(writing));
    if (!written) co_return std::unexpected(std::move(written.error()));
    info.with([&, bytes = *n](auto& i) { i.bytes += bytes; });
    if (!read) co_return std::unexpected(std::move(read.error()));
    current = 1 - current;
    n = std::move(read);
  }
  auto finishing = (*writer)->shutdown();
  if (auto finished = co_await std::move(finishing); !finished) co_return std::unexpected(std::move(finished.error()));
  co_return out->digest.hex();
}

// The destination's revision compared with the expected one.
Task<void> check_original(const files::FileAccess& access, const std::string& path, const std::string& expected) {
  auto reading = access.binary_revision(path);
  auto revision = co_await std::move(reading);
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  if (*revision != expected) co_return localized("core.file.conflict.the.remote.file.changed.8552af6f");
  co_return Result<void>();
}

// The source looked at again once its last byte is read, as a copy's is:
// the digest proves what was sent, not that it was one version of the file.
Task<void> check_source(const std::string& local_path, const files::FileAttrs& first) {
  const files::FileAccess local_disk = files::FileAccess::local();
  auto stating = local_disk.attributes(local_path);
  auto second = co_await std::move(stating);
  if (!second) co_return std::unexpected(std::move(second.error()));
  co_return files::source_unchanged(local_path, first, *second);
}

// The staging file read back compared with the digest of what was sent.
Task<void> check_staged(const files::FileAccess& access, const std::string& staging, const std::string& sent) {
  auto reading = access.binary_revision(staging);
  auto revision = co_await std::move(reading);
  if (!revision) co_return std::unexpected(std::move(revision.error()));
  if (*revision != sent) co_return std::unexpected(mismatch());
  co_return Result<void>();
}

struct Staged {
  const files::FileAccess& access;
  const std::string& path;
  const std::string& local_path;
  const std::string& expected;
  const std::string& staging;
  const files::FileAttrs& original;
  const files::FileAttrs& local;  // read before the source is opened
  const kernel::CancellationToken& cancel;
  LiveInfo& info;
};

// Upload, the look at its source, its read-back, the attributes and the
// last check of the destination; the digest of the bytes sent, which is the
// revision of the new content.
Task<std::string> stage(const Staged& s) {
  set_phase(s.info, "copy");
  auto sending = send_snapshot(s.access, s.local_path, s.staging, s.info);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto looking = check_source(s.local_path, s.local);
  if (auto same = co_await std::move(looking); !same) co_return std::unexpected(std::move(same.error()));
  set_phase(s.info, "verify_staging");
  auto verifying = check_staged(s.access, s.staging, *sent);
  if (auto verified = co_await std::move(verifying); !verified) co_return std::unexpected(std::move(verified.error()));
  // The bits of the file it replaces and the times of the snapshot, in one
  // request.
  files::FileAttrs bits;
  bits.permissions = s.original.permissions;
  bits.atime = s.local.atime;
  bits.mtime = s.local.mtime;
  auto applying = files::apply_attributes(s.access, s.staging, bits);
  if (auto applied = co_await std::move(applying); !applied) co_return std::unexpected(std::move(applied.error()));
  set_phase(s.info, "verify_original");
  auto checking = check_original(s.access, s.path, s.expected);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::move(*sent);
}

// The staged part raced against the token, then the publish, which is never
// abandoned half way once it is sent.
Task<std::string> stage_and_publish(const Staged& s) {
  using namespace tarno::kernel::awaitable_operators;
  Result<std::string> staged;
  {
    auto racing = (s.cancel.cancelled() || stage(s));
    auto raced = co_await std::move(racing);
    // As the general replacement tells it: the copy's own refusal while
    // sending, the plain text at a check.
    if (raced.index() == 0) {
      if (s.info.with([](auto& i) { return i.progress.phase == "copy"; }))
        co_return localized("core.cancelled.cancelled.838c252b");
      co_return std::unexpected(Error("Cancelled"));
    }
    staged = std::move(std::get<1>(raced));
  }
  if (!staged) co_return staged;
  if (s.cancel.is_cancelled()) co_return std::unexpected(Error("Cancelled"));
  set_phase(s.info, "publish");
  auto publishing = files::transfer_publish(s.access, s.staging, s.path, true);
  if (auto published = co_await std::move(publishing); !published)
    co_return std::unexpected(std::move(published.error()));
  s.info.with([](auto& i) { i.progress.content_committed = true; });
  co_return staged;
}

}  // namespace

Task<std::string> upload_return(files::CopyScope scope, files::FileAccess access, std::string path,
                                std::string local_path, std::string expected, kernel::CancellationToken cancel,
                                std::shared_ptr<LiveInfo> info) {
  set_phase(*info, "verify_original");
  {
    using namespace tarno::kernel::awaitable_operators;
    auto racing = (cancel.cancelled() || check_original(access, path, expected));
    auto raced = co_await std::move(racing);
    if (raced.index() == 0) co_return std::unexpected(Error("Cancelled"));
    if (auto& checked = std::get<1>(raced); !checked) co_return std::unexpected(std::move(checked.error()));
  }
  auto target_stating = access.attributes(path);
  auto original = co_await std::move(target_stating);
  if (!original) co_return std::unexpected(std::move(original.error()));
  const files::FileAccess local_disk = files::FileAccess::local();
  auto local_stating = local_disk.attributes(local_path);
  auto local = co_await std::move(local_stating);
  if (!local) co_return std::unexpected(std::move(local.error()));
  info->with([&](auto& i) {
    i.total = local->size.value_or(0);
    i.progress.total_known = local->size.has_value();
    i.progress.files_total = 1;
  });
  const std::string staging = files::staging_name(path);
  auto tracking = transfer_cleanup::track(scope.journal, staging, false);
  if (auto tracked = co_await std::move(tracking); !tracked) co_return std::unexpected(std::move(tracked.error()));

  const Staged s{access, path, local_path, expected, staging, *original, *local, cancel, *info};
  auto running = stage_and_publish(s);
  auto outcome = co_await std::move(running);
  auto settling = files::settle_staging(access, scope.journal, staging, outcome.has_value(), *info);
  if (auto settled = co_await std::move(settling); !settled) co_return std::unexpected(std::move(settled.error()));
  co_return outcome;
}

}  // namespace tarno::core::service::file_copies
