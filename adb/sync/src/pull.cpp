#include "keldaron/sync/pull.hpp"

#include "keldaron/sync/compression.hpp"
#include "keldaron/sync/protocol.hpp"
#include "race.hpp"

#include "tarno/kernel/runtime.hpp"
#include "tarno/platform/files.hpp"

#include "tarno/kernel/awaitable_operators.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

namespace keldaron::sync::protocol {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using keldaron::protocol::Bytes;
using model::TransferCancellation;
using model::TransferOptions;
using session::id;
using Result = std::expected<void, SyncError>;

std::atomic<std::uint64_t>& temp_file_sequence() {
  static std::atomic<std::uint64_t> sequence{0};
  return sequence;
}

namespace {

std::string decimal(unsigned __int128 v) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

unsigned __int128 now_nanoseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

SyncError background_failed() { return LocalIoError::custom(std::errc::io_error, "background task failed"); }

// Runs a blocking job that gives an expected of SyncError; a failed job is
// "background task failed".
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  auto job = tarno::kernel::spawn_blocking(std::move(fn));
  auto r = co_await std::move(job);
  if (!r) co_return std::unexpected(background_failed());
  co_return std::move(*r);
}

// Removes a path, ignoring failures.
asio::awaitable<void> remove_quietly(fs::path path) {
  auto job = tarno::kernel::spawn_blocking([path = std::move(path)] { ::unlink(path.c_str()); });
  (void)co_await std::move(job);
}

// What arrives is gathered into batch buffers, which a writer job on the
// blocking pool writes while the next batch is received: one blocking hop per
// DATA packet cost more than its write, a fresh buffer per packet a page
// fault per page, and a stream that waits for each write is idle for that
// long. The few buffers go back and forth between the two.
constexpr std::size_t kWriteBatch = 1u << 20;
constexpr std::size_t kBatchBuffers = 3;
// A pull of unknown or small size starts with batches of this much, each one
// handed over doubling the next up to kWriteBatch: a small file had a whole
// batch allocated for it, which the allocator maps and unmaps each time.
constexpr std::size_t kFirstBatch = 64u << 10;

std::size_t first_batch(std::optional<std::uint64_t> expected_size) {
  return expected_size && *expected_size > kFirstBatch ? kWriteBatch : kFirstBatch;
}

// A batch buffer's bytes are left as the allocator gives them: every byte
// the writer takes was received or decoded into it first. Zero-filled, each
// pull touched every page of its megabyte, where a small file fills one.
class BatchBuffer {
 public:
  explicit BatchBuffer(std::size_t size) : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
  std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
};

using Buffer = std::shared_ptr<BatchBuffer>;

// `size` bytes of `buffer`, for the file at `offset`.
struct Batch {
  Buffer buffer;
  std::size_t size = 0;
  std::uint64_t offset = 0;
};

// The batch being filled and the buffers that go round between it and the
// writer, with the steps that never wait; who fills it decides how to wait
// (the exchange on its coroutine, a decoder on its pool thread).
struct Batches {
  tarno::kernel::Sender<Batch> to_writer;
  tarno::kernel::Receiver<Buffer> returned;
  std::size_t buffers = 0;
  // What has gone to the writer.
  std::uint64_t on_disk = 0;
  Buffer batch;
  std::size_t pending_bytes = 0;
  // The size a batch buffer has now; a smaller one is replaced as it is used.
  std::size_t batch_size = kWriteBatch;

  bool has_room(std::size_t size) const { return batch && batch->size() - pending_bytes >= size; }
  // The filled part of the batch, for the writer.
  Batch take() {
    Batch out{std::move(batch), pending_bytes, on_disk};
    on_disk += pending_bytes;
    pending_bytes = 0;
    batch_size = std::min(batch_size * 2, kWriteBatch);
    return out;
  }
  // A buffer the writer gave back, or a new one while there are fewer than
  // kBatchBuffers; none when one must be waited for.
  Buffer spare_without_waiting() {
    if (auto back = returned.try_recv()) return std::move(*back);
    if (buffers == kBatchBuffers) return nullptr;
    ++buffers;
    return std::make_shared<BatchBuffer>(batch_size);
  }
  // `buffer` as the batch, replaced by one of the batch size, or larger for
  // a payload larger than a batch, when it is smaller.
  void use(Buffer buffer, std::size_t size) {
    batch = std::move(buffer);
    if (const auto wanted = std::max(size, batch_size); batch->size() < wanted)
      batch = std::make_shared<BatchBuffer>(wanted);
  }
};

// The state of one download's exchange.
struct Download {
  const TransferOptions& options;
  Batches out;
  // Counted against the limit; `out.on_disk` of it has gone to the writer.
  std::uint64_t written = 0;
};

// A disk that holds writes in a volatile cache makes the fsync before
// publishing pay for every byte since its last flush: flushed only at the
// end, a large file waits there for all of it. A job of its own flushes the
// file each time this much more has been written, while the writes go on.
constexpr std::uint64_t kFlushStride = 16u << 20;

// The flusher job: told how far the writer has written, it starts the
// writeback of what is new and flushes once another stride has been
// written, until the writer drops its sender. Starting writeback waits
// whenever the disk's queue is full; on the writer's thread, that wait
// held up the writes, and with them the reading of the stream, so that
// the link and the disk took turns instead of working at once. Its failure
// is its own to tell: a write-back error is reported once per open file,
// so the fsync at the end would not see it again.
Result flush_as_written(int fd, tarno::kernel::Receiver<std::uint64_t> written, std::uint64_t first = 0) {
  std::uint64_t started = 0, flushed = 0;
  for (std::optional<std::uint64_t> upto = first; upto; upto = written.recv_blocking()) {
    if (*upto > started)
      tarno::platform::start_writeback(fd, static_cast<long long>(started), static_cast<long long>(*upto - started));
    started = std::max(started, *upto);
    if (started - flushed < kFlushStride) continue;
    while (::fdatasync(fd) != 0) {
      if (errno != EINTR) return std::unexpected(SyncError(LocalIoError::from_errno(errno)));
    }
    flushed = started;
  }
  return {};
}

// The flusher, for a file larger than a batch; one that fits in one has no
// writes to overlap, and its requests are dropped at once. A file of unknown
// size gets its job once it has outgrown a batch: until then the writer's
// reports are read here, and a small file costs no job of its own.
asio::awaitable<Result> flush_while_written(std::shared_ptr<tarno::kernel::UniqueFd> fd,
                                            tarno::kernel::Receiver<std::uint64_t> written,
                                            std::optional<std::uint64_t> expected_size) {
  if (expected_size && *expected_size <= kWriteBatch) co_return Result{};
  std::uint64_t first = 0;
  while (!expected_size && first <= kWriteBatch) {
    auto upto = co_await written.recv();
    if (!upto) co_return Result{};
    first = *upto;
  }
  auto job = blocking([fd = std::move(fd), written = std::move(written), first]() mutable -> Result {
    return flush_as_written(fd->get(), std::move(written), first);
  });
  co_return co_await std::move(job);
}

// Room for the file's expected size is allocated before it is written: a
// write into blocks the file already has is a copy, where one that extends
// it reserves blocks and waits for the write-back that allocates them. The
// size is a guess that the file may have outgrown or fallen short of, so
// the file is cut to what was written once the writes end; a file system
// that cannot allocate ahead is written as it is.
void make_room_for(int fd, std::optional<std::uint64_t> size) {
  if (size && *size > 0 && *size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    (void)::fallocate(fd, 0, 0, static_cast<off_t>(*size));
}

Result cut_to_written(int fd, std::optional<std::uint64_t> room, std::uint64_t written) {
  if (!room || *room <= written) return {};
  while (::ftruncate(fd, static_cast<off_t>(written)) != 0) {
    if (errno != EINTR) return std::unexpected(SyncError(LocalIoError::from_errno(errno)));
  }
  return {};
}

// The writer job: batches in order until the exchange drops its sender. A
// failed write ends it, which the exchange sees when its next batch finds
// the channel closed. The flusher is told how far the file has been
// written after each batch.
Result write_batches(int fd, std::optional<std::uint64_t> room, tarno::kernel::Receiver<Batch> batches,
                     tarno::kernel::Sender<Buffer> back, tarno::kernel::Sender<std::uint64_t> flusher) {
  make_room_for(fd, room);
  std::uint64_t written = 0;
  for (;;) {
    auto batch = batches.recv_blocking();
    if (!batch) return cut_to_written(fd, room, written);
    const auto* p = batch->buffer->data();
    std::size_t left = batch->size;
    while (left > 0) {
      const auto n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SyncError(LocalIoError::from_errno(errno)));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    written = batch->offset + batch->size;
    // The buffer goes back first: the exchange may be waiting for it.
    (void)back.try_send(std::move(batch->buffer));
    // Writeback starts as the data lands, so that the fsync before the file
    // is published has little left to do; a flusher still busy with an
    // earlier offset is told a later one with the next batch.
    (void)flusher.try_send(written);
  }
}

// The writer is gone: its own failure is the one told.
SyncError writer_gone() { return background_failed(); }

asio::awaitable<Result> hand_over(Download& d) {
  if (d.out.pending_bytes == 0) co_return Result{};
  auto sent = co_await detail::race(d.out.to_writer.send(d.out.take()), d.options.cancellation);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (!*sent) co_return std::unexpected(writer_gone());
  co_return Result{};
}

// Room for `size` more bytes in the batch: a full batch goes to the writer,
// and the next buffer is one the writer gave back, or a new one while there
// are fewer than kBatchBuffers.
asio::awaitable<Result> make_room(Download& d, std::size_t size) {
  if (d.out.has_room(size)) co_return Result{};
  if (d.out.batch) {
    auto handed = co_await hand_over(d);
    if (!handed) co_return handed;
  }
  Buffer next = d.out.spare_without_waiting();
  if (!next) {
    auto waited = co_await detail::race(d.out.returned.recv(), d.options.cancellation);
    if (!waited) co_return std::unexpected(std::move(waited.error()));
    if (!*waited) co_return std::unexpected(writer_gone());
    next = std::move(**waited);
  }
  d.out.use(std::move(next), size);
  co_return Result{};
}

// Completes the file's writes on disk before it is published, so that the
// published name never holds a file cut short by a crash.
asio::awaitable<Result> flush_download(const TemporaryFile& file, const TransferOptions& options) {
  auto job = tarno::kernel::spawn_blocking([fd = file.fd]() -> Result {
    if (auto synced = tarno::platform::fsync_file(fd->get()); !synced)
      return std::unexpected(SyncError(LocalIoError::from_code(synced.error())));
    return {};
  });
  auto raced = co_await detail::race(std::move(job), options.cancellation);
  if (!raced) co_return std::unexpected(std::move(raced.error()));
  if (!*raced) co_return std::unexpected(background_failed());
  co_return std::move(**raced);
}

// Against the limit first: the limit counts what would be written.
std::expected<std::uint64_t, SyncError> counted(std::optional<std::uint64_t> limit, std::uint64_t written,
                                                std::size_t size) {
  const auto total = written > std::numeric_limits<std::uint64_t>::max() - size
                         ? std::numeric_limits<std::uint64_t>::max()
                         : written + size;
  if (limit && *limit < total) return std::unexpected(SyncError(SyncError::DownloadTooLarge{*limit, total}));
  return total;
}

Result count_against_limit(Download& d, std::size_t size) {
  auto total = counted(d.options.size_limit, d.written, size);
  if (!total) return std::unexpected(std::move(total.error()));
  d.written = *total;
  return {};
}

// An uncompressed DATA payload, read from the session straight into the
// batch; it is counted once read, as a payload that arrives whole.
asio::awaitable<Result> receive_counted(Download& d, SyncSession& session, std::uint32_t length) {
  auto room = co_await make_room(d, length);
  if (!room) co_return room;
  auto received = co_await session.read_into_cancellable(
      "DATA payload", std::span<std::uint8_t>(d.out.batch->data() + d.out.pending_bytes, length),
      d.options.cancellation);
  if (!received) co_return received;
  if (auto counted = count_against_limit(d, length); !counted) co_return counted;
  d.out.pending_bytes += length;
  co_return Result{};
}

// A compressed pull's decoded bytes, gathered into the write batches on the
// decoder's thread: through the exchange, each decoded piece cost the io
// worker a hop and a copy, and while it wrote a decoded block it read no
// DATA, so a device that sends a block at once waited for the link. The
// same batches and limit as an uncompressed pull, with blocking waits.
class DecodedBatches final : public DecodedSink {
 public:
  DecodedBatches(std::optional<std::uint64_t> limit, Batches out) : limit_(limit), out_(std::move(out)) {}

  bool take(std::span<const std::uint8_t> piece) override {
    // Failed while offering space: the failure is told already.
    if (failure_) return false;
    auto total = counted(limit_, written_, piece.size());
    if (!total) return fail(std::move(total.error()));
    written_ = *total;
    if (piece.empty()) return true;
    if (!make_room(piece.size())) return false;
    // A piece decoded into the space offered is already where it goes.
    auto* at = out_.batch->data() + out_.pending_bytes;
    if (piece.data() != at) std::memcpy(at, piece.data(), piece.size());
    out_.pending_bytes += piece.size();
    return true;
  }

  // The rest of the batch, once it has room for a chunk: the decoder writes
  // there, and the write batches take its bytes with no copy between.
  std::span<std::uint8_t> space() override {
    if (failure_ || !make_room(kDecodedChunk)) return {};
    return {out_.batch->data() + out_.pending_bytes, out_.batch->size() - out_.pending_bytes};
  }

  // The last batch goes to the writer, and the writer is let go: it ends
  // once it has written what it has.
  bool finish() override {
    const bool handed = hand_over();
    release();
    return handed;
  }

  // Read once the decoder task has ended.
  const std::optional<SyncError>& failure() const { return failure_; }
  std::uint64_t written() const { return written_; }

 private:
  bool fail(SyncError error) {
    failure_ = std::move(error);
    release();
    return false;
  }
  void release() {
    auto writer = std::move(out_.to_writer);
    auto buffers = std::move(out_.returned);
  }

  bool hand_over() {
    if (out_.pending_bytes == 0) return true;
    if (!out_.to_writer.send_blocking(out_.take())) return fail(writer_gone());
    return true;
  }

  bool make_room(std::size_t size) {
    if (out_.has_room(size)) return true;
    if (out_.batch && !hand_over()) return false;
    Buffer next = out_.spare_without_waiting();
    if (!next) {
      auto waited = out_.returned.recv_blocking();
      if (!waited) return fail(writer_gone());
      next = std::move(*waited);
    }
    out_.use(std::move(next), size);
    return true;
  }

  std::optional<std::uint64_t> limit_;
  Batches out_;
  std::uint64_t written_ = 0;
  std::optional<SyncError> failure_;
};

// The decoder's task has ended, at the end of the data or `early` (it took
// no more input): the sink's failure comes first (the limit, the writer
// gone), then the decoder's own.
asio::awaitable<Result> decoder_ended(Download& d, Decoder& decoder, const DecodedBatches& sink, bool early) {
  auto outcome = co_await detail::race(decoder.task.recv(), d.options.cancellation);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (sink.failure()) co_return std::unexpected(*sink.failure());
  if (*outcome && !**outcome) co_return std::unexpected(compression_error("download", std::move((**outcome).error())));
  if (early) co_return std::unexpected(compression_error("download", "decoder stopped"));
  if (!*outcome) co_return std::unexpected(compression_error("download", "decoder task did not finish"));
  d.written = sink.written();
  co_return Result{};
}

}  // namespace

std::string temporary_name(std::string_view file_name, unsigned __int128 nanoseconds, std::uint64_t sequence) {
  std::string out = ".";
  out += file_name;
  out += ".keldaron-part-";
  out += decimal(nanoseconds);
  out += '-';
  out += std::to_string(sequence);
  return out;
}

std::expected<TemporaryFile, SyncError> create_temporary_file(const fs::path& destination,
                                                              std::optional<unsigned __int128> nanoseconds) {
  const auto name = destination.filename();
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(
        SyncError(LocalIoError::custom(std::errc::invalid_argument, "download destination must include a file name")));
  auto directory = destination.parent_path();
  if (directory.empty()) directory = ".";
  const auto n = nanoseconds ? *nanoseconds : now_nanoseconds();
  for (int attempt = 0; attempt < kTemporaryFileAttempts; ++attempt) {
    const auto s = temp_file_sequence().fetch_add(1);
    auto path = directory / temporary_name(name.native(), n, s);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return TemporaryFile{std::make_shared<tarno::kernel::UniqueFd>(fd), std::move(path)};
    if (errno != EEXIST) return std::unexpected(SyncError(LocalIoError::from_errno(errno)));
  }
  return std::unexpected(
      SyncError(LocalIoError::custom(std::errc::file_exists, "could not allocate a unique download temporary file")));
}

namespace {

// The replies of one RECV: DATA into the batches up to DONE, or through the
// decoder, which fills the batches itself. Returns the bytes received; the
// writer has them once `d` (and the decoder's sink) are gone.
asio::awaitable<std::expected<std::uint64_t, SyncError>> receive_data(SyncSession& session, Download d,
                                                                      model::SyncCompression compression) {
  const auto& cancellation = d.options.cancellation;
  std::shared_ptr<DecodedBatches> sink;
  if (compression != model::SyncCompression::None)
    sink = std::make_shared<DecodedBatches>(d.options.size_limit, std::move(d.out));
  auto decoder = co_await start_decoder(compression, sink);
  for (;;) {
    SYNC_TRY(reply, session.read_id_cancellable(cancellation));
    if (*reply == id("DATA")) {
      SYNC_TRY(length, session.read_u32_cancellable("DATA length", cancellation));
      if (*length > kMaxDataPayload)
        co_return std::unexpected(
            protocol_error(SyncProtocolError::FieldTooLarge{"DATA payload", kMaxDataPayload, *length}));
      if (!decoder) {
        SYNC_TRY(received, receive_counted(d, session, *length));
      } else {
        SYNC_TRY(payload, session.read_exact_cancellable("DATA payload", *length, cancellation));
        if (payload->empty()) continue;
        SYNC_TRY(sent, detail::race(decoder->input.send(std::move(*payload)), cancellation));
        // A decoder that took no more input has ended: its outcome says why.
        if (!*sent) {
          SYNC_TRY(ended, decoder_ended(d, *decoder, *sink, true));
        }
      }
    } else if (*reply == id("DONE")) {
      if (decoder) {
        // The decoder sees the end of its input once the sender is gone.
        { auto gone = std::move(decoder->input); }
        SYNC_TRY(ended, decoder_ended(d, *decoder, *sink, false));
        co_return d.written;
      }
      SYNC_TRY(landed, hand_over(d));
      co_return d.written;
    } else if (*reply == id("FAIL")) {
      auto remote = co_await session.read_remote_error_cancellable(cancellation);
      co_return std::unexpected(remote ? std::move(*remote) : std::move(remote.error()));
    } else {
      co_return std::unexpected(
          protocol_error(SyncProtocolError::UnexpectedResponse{"DATA, DONE, or FAIL", id_text(*reply)}));
    }
  }
}

}  // namespace

asio::awaitable<std::expected<std::uint64_t, SyncError>> download_inner(SyncSession& session, bool version2,
                                                                        std::string_view remote_path,
                                                                        const TemporaryFile& file,
                                                                        model::SyncCompression compression,
                                                                        const TransferOptions& options) {
  using namespace tarno::kernel::awaitable_operators;
  const auto& cancellation = options.cancellation;
  if (version2) {
    SYNC_TRY(sent, session.write_recv_v2(remote_path, compression_flag(compression), cancellation));
  } else {
    SYNC_TRY(sent, session.write_length_prefixed_cancellable(id("RECV"), session::as_bytes(remote_path), cancellation));
  }
  auto [to_writer, batches] = tarno::kernel::channel<Batch>(1);
  auto [back, returned] = tarno::kernel::channel<Buffer>(kBatchBuffers);
  auto [to_flusher, written] = tarno::kernel::channel<std::uint64_t>(1);
  // The channel ends are the job's own locals, so that they go when it
  // returns, on the pool thread: a failed writer is seen at once, and the
  // flusher ends with the writer.
  auto writer =
      tarno::kernel::spawn_blocking([fd = file.fd, room = options.expected_size, batches = std::move(batches),
                                     back = std::move(back), to_flusher = std::move(to_flusher)]() mutable -> Result {
        return write_batches(fd->get(), room, std::move(batches), std::move(back), std::move(to_flusher));
      });
  auto flusher = flush_while_written(file.fd, std::move(written), options.expected_size);
  Batches out{std::move(to_writer), std::move(returned)};
  out.batch_size = first_batch(options.expected_size);
  auto receiving = receive_data(session, Download{options, std::move(out)}, compression);
  auto [received, wrote, flushes] = co_await (std::move(receiving) && std::move(writer) && std::move(flusher));
  if (!wrote) co_return std::unexpected(background_failed());
  if (!*wrote) co_return std::unexpected(std::move(wrote->error()));
  if (!received) co_return std::unexpected(std::move(received.error()));
  if (!flushes) co_return std::unexpected(std::move(flushes.error()));
  SYNC_TRY(flushed, flush_download(file, options));
  co_return *received;
}

namespace {

asio::awaitable<std::expected<std::uint64_t, SyncError>> download_to_writer(const client::AdbClient& client,
                                                                            std::string_view remote_path,
                                                                            const TemporaryFile& file,
                                                                            model::SyncCompression compression,
                                                                            const TransferOptions& options) {
  auto opened = co_await SyncSession::open(client);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto exchanged =
      co_await download_inner(*opened, client.supports_feature("sendrecv_v2"), remote_path, file, compression, options);
  co_return co_await SyncSession::finish(std::move(*opened), std::move(exchanged));
}

// Publishes by hard link, which never replaces, then drops the temporary
// name and asks for the new name to be made durable.
Result persist_temporary_file(const fs::path& temporary, const fs::path& destination) {
  if (::link(temporary.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    if (error == EEXIST) return std::unexpected(SyncError(SyncError::DestinationExists{destination.string()}));
    return std::unexpected(SyncError(LocalIoError::from_errno(error)));
  }
  if (::unlink(temporary.c_str()) != 0) return std::unexpected(SyncError(LocalIoError::from_errno(errno)));
  // The file is complete under its name by now: a directory that cannot be
  // synced does not make the pull a failure.
  (void)tarno::platform::sync_parent(destination);
  return {};
}

}  // namespace

asio::awaitable<Result> pull_file_with_options(const client::AdbClient& client, std::string remote_path,
                                               fs::path destination, TransferOptions options) {
  if (auto valid = session::validate_remote_path(remote_path); !valid)
    co_return std::unexpected(SyncError(valid.error()));
  // The compression depends on the device's features only, so a codec it
  // lacks is refused before it is asked anything.
  if (auto early = select_compression(client, options.compression, client.supports_feature("sendrecv_v2")); !early)
    co_return std::unexpected(std::move(early.error()));
  if (options.cancellation.is_canceled()) co_return std::unexpected(SyncError::canceled());
  {
    // GCC 12 destroys a capturing lambda twice when it is a temporary of a
    // co_await expression: each job is made first.
    auto job = blocking([destination]() -> std::expected<bool, SyncError> {
      std::error_code ec;
      const bool there = fs::exists(destination, ec);
      if (ec) return std::unexpected(SyncError(LocalIoError::from_code(ec)));
      return there;
    });
    auto exists = co_await std::move(job);
    if (!exists) co_return std::unexpected(std::move(exists.error()));
    if (*exists) co_return std::unexpected(SyncError(SyncError::DestinationExists{destination.string()}));
  }
  auto remote = co_await stat_negotiated(client, remote_path, false);
  if (!remote) co_return std::unexpected(std::move(remote.error()));
  if (options.size_limit && remote->size > *options.size_limit)
    co_return std::unexpected(SyncError(SyncError::DownloadTooLarge{*options.size_limit, remote->size}));
  if (options.cancellation.is_canceled()) co_return std::unexpected(SyncError::canceled());
  if (!options.expected_size) options.expected_size = remote->size;

  auto create = blocking([destination] { return create_temporary_file(destination); });
  auto file = co_await std::move(create);
  if (!file) co_return std::unexpected(std::move(file.error()));
  const auto temporary = file->path;

  auto compression = select_compression(client, options.compression, client.supports_feature("sendrecv_v2"));
  if (!compression) {
    file->fd.reset();
    co_await remove_quietly(temporary);
    co_return std::unexpected(std::move(compression.error()));
  }
  auto downloaded = co_await download_to_writer(client, remote_path, *file, *compression, options);
  // A blocking write abandoned by a cancellation keeps its own reference:
  // the descriptor closes when the last one goes.
  file->fd.reset();
  if (!downloaded) {
    co_await remove_quietly(temporary);
    co_return std::unexpected(std::move(downloaded.error()));
  }
  if (options.cancellation.is_canceled()) {
    co_await remove_quietly(temporary);
    co_return std::unexpected(SyncError::canceled());
  }
  auto persist =
      blocking([temporary, destination]() -> Result { return persist_temporary_file(temporary, destination); });
  co_return co_await std::move(persist);
}

asio::awaitable<std::expected<std::uint64_t, SyncError>> pull_into_file(const client::AdbClient& client,
                                                                        std::string remote_path, TemporaryFile file,
                                                                        TransferOptions options) {
  if (auto valid = session::validate_remote_path(remote_path); !valid)
    co_return std::unexpected(SyncError(valid.error()));
  auto compression = select_compression(client, options.compression, client.supports_feature("sendrecv_v2"));
  if (!compression) co_return std::unexpected(std::move(compression.error()));
  if (options.cancellation.is_canceled()) co_return std::unexpected(SyncError::canceled());
  co_return co_await download_to_writer(client, remote_path, file, *compression, options);
}

}  // namespace keldaron::sync::protocol
