// The remote log reader over SFTP, and the SSH half of the source check.
// One cycle holds one file handle, only for the length of the cycle.
#include "logs/reader/reader.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/core/sftp/session.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::logs::reader {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Fetches log bytes over SFTP for the reader's cycles and takes a tail sample for the source
// check. Remote::read connects when it holds no files object, stats the path and returns an empty
// Cycle if nothing moved; otherwise it opens the file, tests the cursor's anchor and reads the
// range the cursor picks. Remote keeps the connection between cycles, and its `last` record lets
// the next cycle skip the open. After the open, Remote::read and check do their work in a local
// coroutine, so one place closes the handle whichever co_return ended that work.
constexpr std::uint32_t kNoSuchFile = 2;
constexpr std::uint32_t kPermissionDenied = 3;
constexpr std::uint32_t kFailure = 4;

// Closes within 750 ms at most; the outcome does not matter.
asio::awaitable<void> close_quietly(std::shared_ptr<sftp::Session> session, std::string handle) {
  auto closing = session->close(std::move(handle));
  auto limited = kernel::with_timeout(750ms, std::move(closing));
  (void)co_await std::move(limited);
}

// An open handle with the session it belongs to, for remote_read.
struct Opened {
  std::shared_ptr<sftp::Session> session;
  std::string handle;
  // Upper bound of one read request. Remote::read and check fill it from the files object, while
  // remote_read keeps this default.
  std::uint64_t block = sftp::kDefaultBlock;
};

// Gathers up to length bytes in requests of at most file.block, since one SFTP read may return
// less than was asked. With a block of 32768 and a length of 100000, full replies lead to three
// requests of 32768 and one of 1696. The file is held by reference, so the caller must keep it
// alive until the await ends.
asio::awaitable<std::expected<std::string, RpcError>> read_range(const Opened& file, std::uint64_t offset,
                                                                 std::uint64_t length) {
  std::string out;
  if (length == 0) co_return out;
  out.reserve(length);
  while (out.size() < length) {
    const std::uint64_t want = std::min<std::uint64_t>(length - out.size(), file.block);
    auto reading = file.session->read(file.handle, offset + out.size(), static_cast<std::uint32_t>(want));
    auto got = co_await std::move(reading);
    // A failed read drops the bytes gathered so far, and its status is not mapped through
    // sftp_error: a failure here is a transport error.
    if (!got) co_return std::unexpected(transport());
    // No data means the end of the file, for example after it shrank since the size was taken. The
    // result is then shorter than length, and that is not an error.
    if (!*got || (*got)->empty()) break;
    out.append(**got);
  }
  // A reply longer than the request must not push the result past the range, because callers count
  // positions from its size.
  if (out.size() > length) out.resize(length);
  co_return out;
}

}  // namespace

RpcError sftp_error(const sftp::Error& failure) {
  if (failure.is_status(kNoSuchFile)) return error("log_file_missing", "log.error.file_missing");
  if (failure.is_status(kPermissionDenied)) return error("log_file_denied", "log.error.file_denied");
  if (failure.is_status(kFailure)) return error("log_file_unavailable", "log.error.file_unavailable");
  return transport();
}

// The type is tested first, so a directory gives log_file_type even if it has a size. SFTP
// attributes may leave the size out; a regular file without one counts as a transport failure.
std::expected<std::uint64_t, RpcError> regular_size(const sftp::Attributes& attributes) {
  if (attributes.is_regular()) {
    if (attributes.size) return *attributes.size;
    return std::unexpected(transport());
  }
  return std::unexpected(error("log_file_type", "log.error.file_type"));
}

asio::awaitable<std::expected<std::string, RpcError>> remote_read(const sftp::SftpHandle& file, std::uint64_t offset,
                                                                  std::uint64_t length) {
  // This coroutine's frame owns the Opened that read_range refers to. The handle stays open
  // afterwards, as closing it is left to the caller.
  Opened opened{file.session(), file.handle()};
  auto reading = read_range(opened, offset, length);
  co_return co_await std::move(reading);
}

asio::awaitable<std::expected<Cycle, RpcError>> Remote::read(Environment& environment, const Source& source,
                                                             std::optional<std::string> authorized_path,
                                                             const Cursor& cursor) {
  if (!files) {
    if (!environment.alive()) co_return std::unexpected(error("log_session_closed", "log.error.session_closed"));
    auto connecting = environment.files(source.target);
    auto got = co_await std::move(connecting);
    if (!got) co_return std::unexpected(std::move(got.error()));
    connection = std::move(got->connection);
    files = std::move(got->files);
    // Forget the last read along with the old connection, so the first cycle on a new one opens
    // the file instead of taking the shortcut below.
    last.reset();
  }
  const auto session = files->sftp();
  std::string path = authorized_path ? *authorized_path : source.path;
  if (authorized_path) {
    auto resolving = session->realpath(path);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(sftp_error(resolved.error()));
    // The server's resolved path must equal the authorized one byte for byte. A symbolic link in
    // any part of it makes the two differ and refuses the read.
    if (*resolved != path)
      co_return std::unexpected(RpcError("permission_denied", "The log file moved outside its authorized path."));
  }
  auto stating = session->stat(path);
  auto status = co_await std::move(stating);
  if (!status) co_return std::unexpected(sftp_error(status.error()));
  auto size = regular_size(*status);
  if (!size) co_return std::unexpected(std::move(size.error()));
  const auto now = std::chrono::steady_clock::now();
  // Skip the open when size and mtime are unchanged and the cursor is at the end. The two seconds
  // run from the last full read, not from the last skip. So a cycle 1.2 s after that read returns
  // here, while one at 2 s opens the file and can notice through the anchor a rewrite that kept
  // both size and mtime.
  if (last && last->size == *size && last->mtime == status->mtime && cursor.position == *size &&
      now - last->checked_at < 2s)
    co_return Cycle{};

  auto opening = session->open(path, sftp::kRead);
  auto handle = co_await std::move(opening);
  if (!handle) co_return std::unexpected(sftp_error(handle.error()));
  Opened file{session, *handle, files->block()};
  auto body = [&]() -> asio::awaitable<std::expected<Cycle, RpcError>> {
    // The path may have been replaced between stat and open, so from here on the size and mtime
    // are those of the opened file.
    auto fstating = session->fstat(file.handle);
    auto opened_status = co_await std::move(fstating);
    if (!opened_status) co_return std::unexpected(sftp_error(opened_status.error()));
    auto opened_size = regular_size(*opened_status);
    if (!opened_size) co_return std::unexpected(std::move(opened_size.error()));
    bool changed = false;
    // The anchor holds bytes the cursor expects to find at this position. If the file now has
    // others there, or fewer, its content was replaced, and the range is chosen with that in mind.
    if (auto at = cursor.anchor_position(*opened_size)) {
      auto anchoring = read_range(file, *at, cursor.anchor.size());
      auto before = co_await std::move(anchoring);
      if (!before) co_return std::unexpected(std::move(before.error()));
      changed = *before != cursor.anchor;
    }
    const Range r = cursor.range(*opened_size, false, changed);
    auto reading = read_range(file, r.start, r.end - r.start);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    // Set only after a complete read, so a failed cycle is not taken for an up-to-date one.
    last = Last{*opened_size, opened_status->mtime, std::chrono::steady_clock::now()};
    co_return Cycle{ReadSpan{std::move(*bytes), r.start, *opened_size, r.event}, false};
  };
  auto running = body();
  // Errors of the body arrive as a value in result, so the close below still runs before they are
  // returned.
  auto result = co_await std::move(running);
  auto closing = close_quietly(session, file.handle);
  co_await std::move(closing);
  co_return result;
}

// Works on files it asks for itself, apart from any running reader. `got` stays in scope to the
// end and keeps them while the handle is in use.
asio::awaitable<std::expected<Sample, RpcError>> check(Environment& environment, std::string host, std::string path) {
  auto connecting = environment.files(host);
  auto got = co_await std::move(connecting);
  if (!got) co_return std::unexpected(std::move(got.error()));
  const auto session = got->files->sftp();
  auto stating = session->stat(path);
  auto status = co_await std::move(stating);
  if (!status) co_return std::unexpected(sftp_error(status.error()));
  if (auto size = regular_size(*status); !size) co_return std::unexpected(std::move(size.error()));
  auto opening = session->open(path, sftp::kRead);
  auto handle = co_await std::move(opening);
  if (!handle) co_return std::unexpected(sftp_error(handle.error()));
  Opened file{session, *handle, got->files->block()};
  auto body = [&]() -> asio::awaitable<std::expected<Sample, RpcError>> {
    auto fstating = session->fstat(file.handle);
    auto opened_status = co_await std::move(fstating);
    if (!opened_status) co_return std::unexpected(sftp_error(opened_status.error()));
    auto size = regular_size(*opened_status);
    if (!size) co_return std::unexpected(std::move(size.error()));
    // Take the tail: a file of kSampleBytes + 10 bytes is read from offset 10, a smaller one whole
    // from 0. The comparison also keeps the unsigned subtraction from wrapping.
    const std::uint64_t start = *size > kSampleBytes ? *size - kSampleBytes : 0;
    auto reading = read_range(file, start, std::min(*size, kSampleBytes));
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return Sample{*size, std::move(*bytes)};
  };
  auto running = body();
  auto result = co_await std::move(running);
  auto closing = close_quietly(session, file.handle);
  co_await std::move(closing);
  co_return result;
}

}  // namespace tarno::core::logs::reader
