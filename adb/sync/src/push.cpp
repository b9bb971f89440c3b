#include "keldaron/sync/push.hpp"

#include "keldaron/sync/compression.hpp"
#include "race.hpp"

#include "tarno/kernel/awaitable_operators.hpp"

#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>

namespace keldaron::sync::protocol {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using model::TransferCancellation;
using session::id;
using Result = std::expected<void, SyncError>;

namespace {

class BytesSource final : public PushSource {
 public:
  explicit BytesSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<std::expected<std::size_t, SyncError>> read(std::span<std::uint8_t> out) override {
    const auto n = std::min(out.size(), bytes_.size() - position_);
    std::copy_n(bytes_.data() + position_, n, out.data());
    position_ += n;
    co_return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Reads on the blocking pool, a stretch of the file per job, handed out a
// chunk at a time: one hop per chunk cost more than the read. The
// descriptor is shared with a read that a cancellation abandoned.
class FileSource final : public PushSource {
 public:
  static constexpr std::size_t kReadAhead = 1u << 20;

  explicit FileSource(std::shared_ptr<tarno::kernel::UniqueFd> fd) : fd_(std::move(fd)) {}
  asio::awaitable<std::expected<std::size_t, SyncError>> read(std::span<std::uint8_t> out) override {
    if (position_ == held_) {
      // The buffer is used again unless an abandoned read still holds it.
      const auto size = std::max(kReadAhead, out.size());
      if (!buffer_ || buffer_.use_count() > 1 || buffer_->size() < size)
        buffer_ = std::make_shared<std::vector<std::uint8_t>>(size);
      auto job = tarno::kernel::spawn_blocking([fd = fd_, buffer = buffer_]() -> std::expected<std::size_t, SyncError> {
        std::size_t got = 0;
        while (got < buffer->size()) {
          const auto n = ::read(fd->get(), buffer->data() + got, buffer->size() - got);
          if (n == 0) break;
          if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
          }
          if (errno != EINTR) return std::unexpected(SyncError(LocalIoError::from_errno(errno)));
        }
        return got;
      });
      auto r = co_await std::move(job);
      if (!r) co_return std::unexpected(SyncError(LocalIoError::custom(std::errc::io_error, "background task failed")));
      if (!*r) co_return std::unexpected(std::move(r->error()));
      held_ = **r;
      position_ = 0;
    }
    const auto n = std::min(out.size(), held_ - position_);
    std::copy_n(buffer_->data() + position_, n, out.data());
    position_ += n;
    co_return n;
  }

 private:
  std::shared_ptr<tarno::kernel::UniqueFd> fd_;
  std::shared_ptr<std::vector<std::uint8_t>> buffer_;
  // What the buffer holds of the file, and how much of it went out.
  std::size_t held_ = 0;
  std::size_t position_ = 0;
};

asio::awaitable<Result> write_chunks(SyncSession& session, std::span<const std::uint8_t> bytes,
                                     const TransferCancellation& cancellation) {
  while (!bytes.empty()) {
    const auto n = std::min(kPushChunk, bytes.size());
    SYNC_TRY(written, session.write_data(bytes.first(n), cancellation));
    bytes = bytes.subspan(n);
  }
  co_return Result{};
}

// A compressed push compresses a stretch of the source on the blocking pool
// while the exchange sends what the stretch before it gave: on the io
// worker, each chunk's compression and its send took turns, and the
// compression alone is most of the push. The stretch goes to the encoder
// in the pieces it takes best: a chunk each (LZ4 frames keep their 64 KB
// blocks), or a share for each of zstd's threads.
constexpr std::size_t kCompressStretch = 64 * kPushChunk;

// zstd's threads for a push: half the machine's, at most 4.
unsigned compression_threads() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

// Up to a stretch of the source; empty at its end.
asio::awaitable<std::expected<std::vector<std::uint8_t>, SyncError>> read_stretch(
    PushSource& source, const TransferCancellation& cancellation) {
  std::vector<std::uint8_t> stretch(kCompressStretch);
  std::size_t filled = 0;
  while (filled < stretch.size()) {
    SYNC_TRY(count, detail::race(source.read(std::span(stretch).subspan(filled)), cancellation));
    if (!*count) co_return std::unexpected(std::move(count->error()));
    if (**count == 0) break;
    filled += **count;
  }
  stretch.resize(filled);
  co_return stretch;
}

// The stretch's compressed bytes, and the stream's end after an empty one.
asio::awaitable<std::expected<std::vector<std::uint8_t>, SyncError>> compress_stretch(
    std::shared_ptr<StreamingEncoder> encoder, std::vector<std::uint8_t> stretch) {
  auto job = tarno::kernel::spawn_blocking(
      [encoder = std::move(encoder),
       stretch = std::move(stretch)]() mutable -> std::expected<std::vector<std::uint8_t>, SyncError> {
        std::vector<std::uint8_t> out;
        const std::span<const std::uint8_t> all(stretch);
        const auto piece = encoder->input_size();
        for (std::size_t at = 0; at < all.size(); at += piece) {
          auto compressed = encoder->encode(all.subspan(at, std::min(piece, all.size() - at)));
          if (!compressed) return std::unexpected(std::move(compressed.error()));
          out.insert(out.end(), compressed->begin(), compressed->end());
        }
        if (all.empty()) {
          auto last = encoder->finish();
          if (!last) return std::unexpected(std::move(last.error()));
          out.insert(out.end(), last->begin(), last->end());
        }
        return out;
      });
  auto r = co_await std::move(job);
  if (!r) co_return std::unexpected(SyncError(LocalIoError::custom(std::errc::io_error, "background task failed")));
  co_return std::move(*r);
}

// The next stretch is read meanwhile too.
asio::awaitable<Result> write_compressed(SyncSession& session, PushSource& source, StreamingEncoder encoder,
                                         const TransferCancellation& cancellation) {
  using namespace tarno::kernel::awaitable_operators;
  // Shared with a job that a failed send leaves running.
  auto shared = std::make_shared<StreamingEncoder>(std::move(encoder));
  SYNC_TRY(first, read_stretch(source, cancellation));
  std::vector<std::uint8_t> stretch = std::move(*first);
  std::vector<std::uint8_t> compressed;
  for (bool end = false; !end;) {
    end = stretch.empty();
    auto sending = write_chunks(session, compressed, cancellation);
    auto compressing = compress_stretch(shared, std::move(stretch));
    std::expected<std::vector<std::uint8_t>, SyncError> next_stretch;
    std::expected<std::vector<std::uint8_t>, SyncError> next;
    Result sent;
    if (end) {
      std::tie(sent, next) = co_await (std::move(sending) && std::move(compressing));
    } else {
      auto reading = read_stretch(source, cancellation);
      std::tie(sent, next, next_stretch) =
          co_await (std::move(sending) && std::move(compressing) && std::move(reading));
    }
    if (!sent) co_return sent;
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!next_stretch) co_return std::unexpected(std::move(next_stretch.error()));
    compressed = std::move(*next);
    stretch = std::move(*next_stretch);
  }
  co_return co_await write_chunks(session, compressed, cancellation);
}

// Checks that need no device traffic; the version-1 text when it is used.
// The compression depends on the device's features only, so a codec it
// lacks is refused here too, before the device is asked anything.
Result check_request(const client::AdbClient& client, std::string_view remote_path, std::uint32_t mode,
                     model::SyncCompression compression) {
  if (auto valid = session::validate_remote_path(remote_path); !valid) return std::unexpected(SyncError(valid.error()));
  if (mode > 07777) return std::unexpected(protocol_error(SyncProtocolError::InvalidFileMode{mode}));
  if (auto chosen = select_compression(client, compression, client.supports_feature("sendrecv_v2")); !chosen)
    return std::unexpected(std::move(chosen.error()));
  if (!client.supports_feature("sendrecv_v2")) {
    const auto text = send_v1_text(remote_path, mode);
    if (text.size() > session::kMaxRemotePath)
      return std::unexpected(protocol_error(SyncProtocolError::PathTooLong{session::kMaxRemotePath, text.size()}));
  }
  return {};
}

asio::awaitable<Result> push_from(const client::AdbClient& client, PushSource& source, std::string_view remote_path,
                                  std::uint32_t modified, const model::TransferOptions& options) {
  auto opened = co_await SyncSession::open(client);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const bool version2 = client.supports_feature("sendrecv_v2");
  // A failed choice drops the session without QUIT.
  auto compression = select_compression(client, options.compression, version2);
  if (!compression) co_return std::unexpected(std::move(compression.error()));
  auto outcome = co_await upload_inner(*opened, source, remote_path, options.mode, modified, *compression, version2,
                                       options.cancellation);
  co_return co_await SyncSession::finish(std::move(*opened), std::move(outcome));
}

}  // namespace

std::string send_v1_text(std::string_view remote_path, std::uint32_t mode) {
  return std::string(remote_path) + "," + std::to_string(mode);
}

std::uint32_t done_time(std::int64_t seconds) {
  if (seconds <= 0) return 0;
  if (seconds > 0xFFFFFFFFll) return 0xFFFFFFFF;
  return static_cast<std::uint32_t>(seconds);
}

asio::awaitable<Result> upload_inner(SyncSession& session, PushSource& source, std::string_view remote_path,
                                     std::uint32_t mode, std::uint32_t modified, model::SyncCompression compression,
                                     bool version2, const TransferCancellation& cancellation) {
  if (version2) {
    SYNC_TRY(sent, session.write_send_v2(remote_path, mode, compression_flag(compression), cancellation));
  } else {
    const auto text = send_v1_text(remote_path, mode);
    SYNC_TRY(sent, session.write_length_prefixed_cancellable(id("SEND"), session::as_bytes(text), cancellation));
  }
  if (compression != model::SyncCompression::None) {
    auto created = StreamingEncoder::create(compression, compression_threads());
    if (!created) co_return std::unexpected(std::move(created.error()));
    SYNC_TRY(written, write_compressed(session, source, std::move(*created), cancellation));
  } else {
    std::vector<std::uint8_t> buffer(kPushChunk);
    for (;;) {
      SYNC_TRY(count, detail::race(source.read(buffer), cancellation));
      if (!*count) co_return std::unexpected(std::move(count->error()));
      const auto n = **count;
      if (n == 0) break;
      SYNC_TRY(written, session.write_data(std::span<const std::uint8_t>(buffer.data(), n), cancellation));
    }
  }
  SYNC_TRY(done, session.write_id_value_cancellable(id("DONE"), modified, cancellation));
  SYNC_TRY(verdict, session.read_id_cancellable(cancellation));
  if (*verdict == id("OKAY")) {
    SYNC_TRY(value, session.read_u32_cancellable("SEND completion value", cancellation));
    co_return Result{};
  }
  if (*verdict == id("FAIL")) {
    auto remote = co_await session.read_remote_error_cancellable(cancellation);
    co_return std::unexpected(remote ? std::move(*remote) : std::move(remote.error()));
  }
  co_return std::unexpected(
      protocol_error(SyncProtocolError::UnexpectedResponse{"OKAY or FAIL", session::lossy_utf8(*verdict)}));
}

asio::awaitable<Result> push_bytes_with_options(const client::AdbClient& client, std::string remote_path,
                                                std::vector<std::uint8_t> bytes, model::TransferOptions options) {
  if (auto checked = check_request(client, remote_path, options.mode, options.compression); !checked) co_return checked;
  BytesSource source(std::move(bytes));
  co_return co_await push_from(client, source, remote_path, 0, options);
}

asio::awaitable<Result> push_bytes(const client::AdbClient& client, std::string remote_path,
                                   std::vector<std::uint8_t> bytes) {
  return push_bytes_with_options(client, std::move(remote_path), std::move(bytes), {});
}

asio::awaitable<Result> push_file_with_options(const client::AdbClient& client, fs::path local_path,
                                               std::string remote_path, model::TransferOptions options) {
  if (auto checked = check_request(client, remote_path, options.mode, options.compression); !checked) co_return checked;
  struct Opened {
    std::shared_ptr<tarno::kernel::UniqueFd> fd;
    std::int64_t modified;
  };
  auto job = tarno::kernel::spawn_blocking([local_path]() -> std::expected<Opened, SyncError> {
    const int fd = ::open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(SyncError(LocalIoError::from_errno(errno)));
    auto owned = std::make_shared<tarno::kernel::UniqueFd>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(SyncError(LocalIoError::from_errno(errno)));
    return Opened{std::move(owned), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
  });
  auto opened = co_await std::move(job);
  if (!opened)
    co_return std::unexpected(SyncError(LocalIoError::custom(std::errc::io_error, "background task failed")));
  if (!*opened) co_return std::unexpected(std::move(opened->error()));
  FileSource source((*opened)->fd);
  co_return co_await push_from(client, source, remote_path, done_time((*opened)->modified), options);
}

}  // namespace keldaron::sync::protocol
