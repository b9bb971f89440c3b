/*
 * Carries adb sync messages over a stream that may deliver its bytes in chunks of any size. Reads
 * queue whole chunks: chunks_ holds them, head_ counts the used bytes of the front one and
 * buffered_ the unread bytes in all, so these three change together. Callers get exact byte counts
 * however the chunks were cut, and reads that go straight into memory first drain the queue.
 * Writes are built in memory and sent in pieces within the stream's payload limit. Plain and
 * cancellable forms share inner coroutines, where a null cancellation pointer means plain.
 */
#include "keldaron/sync/session.hpp"

#include "race.hpp"

#include <algorithm>
#include <cstring>

namespace keldaron::sync::session {

namespace asio = boost::asio;
using model::TransferCancellation;

namespace {

// Owns the client stream and forwards each call to it, so that SyncSession knows only the
// SyncStreamIo interface and a scripted stream can take its place.
class AdbStreamIo final : public SyncStreamIo {
 public:
  explicit AdbStreamIo(client::AdbStream stream) : stream_(std::move(stream)) {}
  asio::awaitable<std::expected<std::optional<::keldaron::protocol::Bytes>, client::AdbStreamError>> read() override {
    return stream_.read();
  }
  asio::awaitable<std::expected<void, client::AdbStreamError>> write(::keldaron::protocol::Bytes payload) override {
    return stream_.write(std::move(payload));
  }
  asio::awaitable<std::expected<void, client::AdbStreamError>> close() override { return stream_.close(); }
  std::size_t max_payload() const override { return stream_.max_payload(); }
  bool reads_into() const override { return stream_.reads_into(); }
  asio::awaitable<std::expected<std::size_t, client::AdbStreamError>> read_into(std::span<std::uint8_t> out) override {
    return stream_.read_into(out);
  }

 private:
  client::AdbStream stream_;
};

// Appends the least significant byte first whatever the host's byte order: 300 becomes 2C 01 00
// 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The fallback for a stream that does not override it. The session asks reads_into() before it
// reads this way, so a stream that answers true there must override this too, or those reads end
// in this error.
asio::awaitable<std::expected<std::size_t, client::AdbStreamError>> SyncStreamIo::read_into(std::span<std::uint8_t>) {
  co_return std::unexpected(client::AdbStreamError::session_closed("the stream reads whole chunks only"));
}

std::unique_ptr<SyncStreamIo> adb_stream_io(client::AdbStream stream) {
  return std::make_unique<AdbStreamIo>(std::move(stream));
}

SyncSession::SyncSession(std::unique_ptr<SyncStreamIo> stream) : stream_(std::move(stream)) {}

asio::awaitable<std::expected<SyncSession, SyncError>> SyncSession::open(const client::AdbClient& client) {
  auto stream = co_await client.open_service("sync:");
  if (!stream) co_return std::unexpected(SyncError(std::move(stream.error())));
  co_return SyncSession(adb_stream_io(std::move(*stream)));
}

// QUIT goes out only after success, since a failed exchange may have stopped in the middle of a
// message. The close is tried even if QUIT failed, and the QUIT error is then the one returned.
asio::awaitable<SyncSession::Result> SyncSession::end(bool success) {
  // Starts out as success, so with `success` false only a close error can be reported.
  Result quit;
  if (success) quit = co_await write_id_value(id("QUIT"), 0);
  auto closed = co_await stream_->close();
  // Left-over bytes are dropped and all three fields reset: a buffered_ above zero with an empty
  // queue would let later reads take from a chunk that is not there.
  chunks_.clear();
  head_ = 0;
  buffered_ = 0;
  if (!quit) co_return quit;
  if (!closed) co_return std::unexpected(SyncError(std::move(closed.error())));
  co_return Result{};
}

// Reads until `count` bytes are buffered. The cancellable form races the
// whole fill once, not each of its reads: a race costs more than a read of a
// chunk that is already there. The cancellation is still looked at before
// every read, and a won cancellation abandons the read under way; chunks
// appended before it stay.
asio::awaitable<SyncSession::Result> SyncSession::fill(std::string_view context, std::size_t count,
                                                       const TransferCancellation* cancellation) {
  if (cancellation) {
    auto raced = co_await detail::race(read_chunks(context, count, cancellation), *cancellation);
    // Two results are nested here: the outer one belongs to the race, the inner one is what
    // read_chunks returned.
    if (!raced) co_return std::unexpected(std::move(raced.error()));
    co_return std::move(*raced);
  }
  co_return co_await read_chunks(context, count, nullptr);
}

asio::awaitable<SyncSession::Result> SyncSession::read_chunks(std::string_view context, std::size_t count,
                                                              const TransferCancellation* looked_at) {
  // The last chunk is queued whole, so more than `count` bytes may end up buffered. With nothing
  // held, a count of 4 and a chunk of 10 leave buffered_ at 10, and the other six bytes serve
  // later reads without touching the stream.
  while (buffered_ < count) {
    if (looked_at && looked_at->is_canceled()) co_return std::unexpected(SyncError::canceled());
    auto chunk = co_await stream_->read();
    if (!chunk) co_return std::unexpected(SyncError(std::move(chunk.error())));
    // An empty optional is the end of the stream. Ending before `count` bytes is an error here,
    // and `context` tells which field was cut short.
    if (!*chunk) co_return std::unexpected(protocol_error(SyncProtocolError::UnexpectedEof{context}));
    // A chunk without bytes is not the end of the stream, so reading goes on.
    if ((*chunk)->empty()) continue;
    // The size is added before the chunk is moved away, as a moved-from chunk need not keep it.
    buffered_ += (*chunk)->size();
    chunks_.push_back(std::move(**chunk));
  }
  co_return Result{};
}

// Moves the first `out.size()` buffered bytes into `out`.
void SyncSession::take_into(std::span<std::uint8_t> out) {
  // Needs at least `out.size()` bytes buffered, or the loop would reach for the front of an empty
  // queue. With chunks of 3 and 5 bytes, head_ at 1 and 4 bytes wanted, it copies 2 from the
  // first, drops it, copies 2 from the second, and leaves head_ at 2 and buffered_ at 3.
  std::size_t done = 0;
  while (done < out.size()) {
    const auto& front = chunks_.front();
    const auto n = std::min(out.size() - done, front.size() - head_);
    std::memcpy(out.data() + done, front.data() + head_, n);
    done += n;
    head_ += n;
    // A chunk goes as soon as its last byte is used. That keeps head_ inside the front chunk
    // between calls, and a head_ of 0 means that the front chunk is untouched, which take() relies
    // on.
    if (head_ == front.size()) {
      chunks_.pop_front();
      head_ = 0;
    }
  }
  buffered_ -= out.size();
}

// The first `count` buffered bytes: the first chunk itself when it is
// exactly those, else one copy.
::keldaron::protocol::Bytes SyncSession::take(std::size_t count) {
  // Needs `count` above zero and that many bytes buffered, since front() is undefined on an empty
  // queue. A partly used chunk cannot be handed over even if its rest has the right size, because
  // the result would start with old bytes.
  if (head_ == 0 && chunks_.front().size() == count) {
    auto out = std::move(chunks_.front());
    chunks_.pop_front();
    buffered_ -= count;
    return out;
  }
  std::vector<std::uint8_t> out(count);
  take_into(out);
  return ::keldaron::protocol::Bytes(std::move(out));
}

// What the buffer lacks of `out`, read into it from the stream; the
// cancellation is looked at before each read.
asio::awaitable<SyncSession::Result> SyncSession::read_rest_into(std::string_view context, std::span<std::uint8_t> out,
                                                                 const TransferCancellation* looked_at) {
  // `out` shrinks by what each read delivered, so short reads are fine, and an empty rest returns
  // without touching the stream. These bytes bypass the queue, so buffered_ stays as it is.
  while (!out.empty()) {
    if (looked_at && looked_at->is_canceled()) co_return std::unexpected(SyncError::canceled());
    auto n = co_await stream_->read_into(out);
    if (!n) co_return std::unexpected(SyncError(std::move(n.error())));
    // `out` is not empty here, so zero bytes can only mean that the stream has ended.
    if (*n == 0) co_return std::unexpected(protocol_error(SyncProtocolError::UnexpectedEof{context}));
    out = out.subspan(*n);
  }
  co_return Result{};
}

// `out` filled from what is buffered, then straight from the stream; one
// race for all its reads, as in fill().
asio::awaitable<SyncSession::Result> SyncSession::read_direct(std::string_view context, std::span<std::uint8_t> out,
                                                              const TransferCancellation* cancellation) {
  // Callers make sure that buffered_ is below `out.size()`; more would put first(held) out of
  // range. The value is copied because take_into() lowers buffered_, while the next lines need the
  // old one. With 6 bytes held and 100 wanted, 6 come from the queue and 94 from the stream.
  const auto held = buffered_;
  if (held > 0) take_into(out.first(held));
  const auto rest = out.subspan(held);
  if (!cancellation) co_return co_await read_rest_into(context, rest, nullptr);
  // Unlike fill(), a cancellation here loses bytes: those already moved into `out` are gone from
  // the queue, so the same field cannot be read again.
  auto raced = co_await detail::race(read_rest_into(context, rest, cancellation), *cancellation);
  if (!raced) co_return std::unexpected(std::move(raced.error()));
  co_return std::move(*raced);
}

SyncSession::Of<::keldaron::protocol::Bytes> SyncSession::read_inner(std::string_view context, std::size_t count,
                                                                     const TransferCancellation* cancellation) {
  // Zero bytes need no stream access, and take() must not be reached with an empty queue. A FAIL
  // message of length 0 comes through here.
  if (count == 0) co_return ::keldaron::protocol::Bytes{};
  // A large read of a stream that reads into memory goes into a buffer of
  // its own: no chunks to gather and join. Small ones still take a chunk,
  // which serves the reads after them too.
  if (buffered_ < count && count >= kDirectRead && stream_->reads_into()) {
    // The buffer lives in this coroutine's frame, so the span handed down stays valid while the
    // read is suspended.
    std::vector<std::uint8_t> out(count);
    auto read = co_await read_direct(context, out, cancellation);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return ::keldaron::protocol::Bytes(std::move(out));
  }
  // When enough is buffered already, nothing is awaited and the cancellation is not looked at.
  if (buffered_ < count) {
    auto filled = co_await fill(context, count, cancellation);
    if (!filled) co_return std::unexpected(std::move(filled.error()));
  }
  co_return take(count);
}

asio::awaitable<SyncSession::Result> SyncSession::read_into_cancellable(std::string_view context,
                                                                        std::span<std::uint8_t> out,
                                                                        const TransferCancellation& cancellation) {
  if (out.empty()) co_return Result{};
  // There is no kDirectRead threshold as in read_inner(): the memory is already the caller's, so a
  // direct read costs no extra buffer whatever its size. The caller must keep `out` alive until
  // the coroutine ends.
  if (buffered_ < out.size() && stream_->reads_into()) co_return co_await read_direct(context, out, &cancellation);
  if (buffered_ < out.size()) {
    auto filled = co_await fill(context, out.size(), &cancellation);
    if (!filled) co_return filled;
  }
  take_into(out);
  co_return Result{};
}

SyncSession::Of<::keldaron::protocol::Bytes> SyncSession::read_exact(std::string_view context, std::size_t count) {
  return read_inner(context, count, nullptr);
}

// Only the address of the cancellation is passed on, so the object must outlive the returned
// awaitable and not just this call.
SyncSession::Of<::keldaron::protocol::Bytes> SyncSession::read_exact_cancellable(
    std::string_view context, std::size_t count, const TransferCancellation& cancellation) {
  return read_inner(context, count, &cancellation);
}

// The skipped bytes are gathered like any other read and then dropped, so a large `count` takes
// that much memory for a moment.
asio::awaitable<SyncSession::Result> SyncSession::skip(std::string_view context, std::size_t count) {
  auto bytes = co_await read_exact(context, count);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return Result{};
}

SyncSession::Of<Id> SyncSession::read_id() {
  auto bytes = co_await read_exact("response identifier", 4);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  Id out;
  // Copied in wire order, without the number conversion that read_u32() does.
  std::memcpy(out.data(), bytes->data(), 4);
  co_return out;
}

SyncSession::Of<Id> SyncSession::read_id_cancellable(const TransferCancellation& cancellation) {
  auto bytes = co_await read_exact_cancellable("response identifier", 4, cancellation);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  Id out;
  std::memcpy(out.data(), bytes->data(), 4);
  co_return out;
}

SyncSession::Of<std::uint32_t> SyncSession::read_u32(std::string_view context) {
  auto bytes = co_await read_exact(context, 4);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return four_bytes(bytes->span());
}

SyncSession::Of<std::uint32_t> SyncSession::read_u32_cancellable(std::string_view context,
                                                                 const TransferCancellation& cancellation) {
  auto bytes = co_await read_exact_cancellable(context, 4, cancellation);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return four_bytes(bytes->span());
}

SyncSession::Of<std::uint64_t> SyncSession::read_u64(std::string_view context) {
  auto bytes = co_await read_exact(context, 8);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return eight_bytes(bytes->span());
}

// To be called once the FAIL identifier has been consumed; reads the length and then the text. The
// device's error is the value of the result, while its error side means that the message itself
// could not be read.
SyncSession::Of<SyncError> SyncSession::remote_error_inner(const TransferCancellation* cancellation) {
  auto length = co_await read_inner("FAIL message length", 4, cancellation);
  if (!length) co_return std::unexpected(std::move(length.error()));
  const auto n = four_bytes(length->span());
  // Checked before the text is read, so a bogus length cannot ask for a buffer of up to 4 GiB. The
  // text then stays unread, and the stream no longer stands at the start of a message.
  if (n > kMaxFailMessage)
    co_return std::unexpected(protocol_error(SyncProtocolError::FieldTooLarge{"FAIL message", kMaxFailMessage, n}));
  auto message = co_await read_inner("FAIL message", n, cancellation);
  if (!message) co_return std::unexpected(std::move(message.error()));
  co_return remote_error(message->span());
}

SyncSession::Of<SyncError> SyncSession::read_remote_error() { return remote_error_inner(nullptr); }

SyncSession::Of<SyncError> SyncSession::read_remote_error_cancellable(const TransferCancellation& cancellation) {
  return remote_error_inner(&cancellation);
}

// Sends the bytes in order, one awaited piece after the other. A limit of 4 cuts 10 bytes into
// pieces of 4, 4 and 2; empty input writes nothing.
asio::awaitable<SyncSession::Result> SyncSession::write_inner(std::span<const std::uint8_t> bytes,
                                                              const TransferCancellation* cancellation) {
  const auto limit = stream_->max_payload();
  // With a limit of 0 each piece would be empty and the loop below would never advance.
  if (limit == 0) co_return std::unexpected(protocol_error(SyncProtocolError::InvalidPayloadLimit{}));
  while (!bytes.empty()) {
    const auto n = std::min(limit, bytes.size());
    ::keldaron::protocol::Bytes piece(
        std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)));
    bytes = bytes.subspan(n);
    std::expected<void, client::AdbStreamError> written;
    if (cancellation) {
      // The race is run for each piece. Pieces sent before a cancellation stay sent, so the device
      // may be left with half a message.
      auto raced = co_await detail::race(stream_->write(std::move(piece)), *cancellation);
      if (!raced) co_return std::unexpected(std::move(raced.error()));
      written = std::move(*raced);
    } else {
      written = co_await stream_->write(std::move(piece));
    }
    if (!written) co_return std::unexpected(SyncError(std::move(written.error())));
  }
  co_return Result{};
}

// Holds only a view of the bytes; the caller keeps them alive until the awaitable has finished.
asio::awaitable<SyncSession::Result> SyncSession::write_all(std::span<const std::uint8_t> bytes) {
  return write_inner(bytes, nullptr);
}

asio::awaitable<SyncSession::Result> SyncSession::write_all_cancellable(std::span<const std::uint8_t> bytes,
                                                                        const TransferCancellation& cancellation) {
  return write_inner(bytes, &cancellation);
}

asio::awaitable<SyncSession::Result> SyncSession::write_id_value(Id id, std::uint32_t value) {
  std::vector<std::uint8_t> request(id.begin(), id.end());
  put_u32(request, value);
  // This has to stay a coroutine: `request` lives in its frame and write_all() only views it. A
  // plain function returning that awaitable would leave the view dangling.
  co_return co_await write_all(request);
}

asio::awaitable<SyncSession::Result> SyncSession::write_id_value_cancellable(Id id, std::uint32_t value,
                                                                             const TransferCancellation& cancellation) {
  std::vector<std::uint8_t> request(id.begin(), id.end());
  put_u32(request, value);
  co_return co_await write_all_cancellable(request, cancellation);
}

asio::awaitable<SyncSession::Result> SyncSession::write_length_prefixed(Id id, std::span<const std::uint8_t> payload) {
  // An oversized payload is refused here, before a byte is written, so the stream stays usable
  // after this error.
  auto request = length_prefixed(id, payload);
  if (!request) co_return std::unexpected(std::move(request.error()));
  co_return co_await write_all(*request);
}

asio::awaitable<SyncSession::Result> SyncSession::write_length_prefixed_cancellable(
    Id id, std::span<const std::uint8_t> payload, const TransferCancellation& cancellation) {
  auto request = length_prefixed(id, payload);
  if (!request) co_return std::unexpected(std::move(request.error()));
  co_return co_await write_all_cancellable(*request, cancellation);
}

// Sends all of `data` as one DATA message. Nothing here cuts it up, so the caller keeps each chunk
// within the 64 KiB that the sync protocol allows.
asio::awaitable<SyncSession::Result> SyncSession::write_data(std::span<const std::uint8_t> data,
                                                             const TransferCancellation& cancellation) {
  return write_length_prefixed_cancellable(id("DATA"), data, cancellation);
}

asio::awaitable<SyncSession::Result> SyncSession::write_recv_v2(std::string_view path, std::uint32_t flags,
                                                                const TransferCancellation& cancellation) {
  // The request has two parts in one buffer: the length-prefixed path, then the identifier again
  // with the flags. For the path "/a" that is 4 + 4 + 2 + 4 + 4 = 18 bytes.
  auto request = length_prefixed(id("RCV2"), as_bytes(path));
  if (!request) co_return std::unexpected(std::move(request.error()));
  const auto again = id("RCV2");
  request->insert(request->end(), again.begin(), again.end());
  put_u32(*request, flags);
  co_return co_await write_all_cancellable(*request, cancellation);
}

asio::awaitable<SyncSession::Result> SyncSession::write_send_v2(std::string_view path, std::uint32_t mode,
                                                                std::uint32_t flags,
                                                                const TransferCancellation& cancellation) {
  // Built like write_recv_v2(), but the second part also carries the mode, which must come before
  // the flags. The path "/a" gives 22 bytes.
  auto request = length_prefixed(id("SND2"), as_bytes(path));
  if (!request) co_return std::unexpected(std::move(request.error()));
  const auto again = id("SND2");
  request->insert(request->end(), again.begin(), again.end());
  put_u32(*request, mode);
  put_u32(*request, flags);
  co_return co_await write_all_cancellable(*request, cancellation);
}

// The length is counted in bytes and kMaxRemotePath itself is still allowed. Emptiness and NUL are
// checked first, so a path that is too long and also holds a NUL is reported as invalid, not as
// too long.
std::expected<void, SyncProtocolError> validate_remote_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos)
    return std::unexpected(SyncProtocolError{SyncProtocolError::InvalidRemotePath{}});
  if (path.size() > kMaxRemotePath)
    return std::unexpected(SyncProtocolError{SyncProtocolError::PathTooLong{kMaxRemotePath, path.size()}});
  return {};
}

std::expected<std::vector<std::uint8_t>, SyncError> length_prefixed(Id id, std::span<const std::uint8_t> payload) {
  // The length field has 32 bits; without this check the cast below would silently drop the upper
  // bits of a larger size.
  if (payload.size() > 0xFFFFFFFFull)
    return std::unexpected(
        protocol_error(SyncProtocolError::FieldTooLarge{"request payload", 0xFFFFFFFF, payload.size()}));
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 8);
  out.insert(out.end(), id.begin(), id.end());
  put_u32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Gives the number that eight_bytes() returns for the identifier followed by the value in
// little-endian form: the identifier in the low half, the value in the high half.
std::uint64_t id_value(Id id, std::uint32_t value) {
  return static_cast<std::uint64_t>(four_bytes(id)) | (static_cast<std::uint64_t>(value) << 32);
}

SyncError remote_error(std::span<const std::uint8_t> message) {
  return protocol_error(SyncProtocolError::Remote{lossy_utf8(message)});
}

// Needs at least four bytes and does not check. Each byte is widened before its shift, because a
// plain byte would become a signed int and 0x80 or more shifted by 24 would reach the sign bit.
std::uint32_t four_bytes(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The low half comes first: 01 00 00 00 02 00 00 00 gives 2 * 2^32 + 1 = 8589934593. The high half
// is widened before the shift, as shifting a 32-bit value by 32 is undefined.
std::uint64_t eight_bytes(std::span<const std::uint8_t> b) {
  return static_cast<std::uint64_t>(four_bytes(b.first(4))) | static_cast<std::uint64_t>(four_bytes(b.subspan(4, 4)))
                                                                  << 32;
}

namespace {

// The length of the valid sequence at `i`, or of its maximal invalid prefix
// as a negative number (at least 1 byte).
long utf8_step(std::span<const std::uint8_t> s, std::size_t i) {
  const auto b = s[i];
  if (b < 0x80) return 1;
  std::size_t width;
  // These bounds apply to the second byte only; later ones may be anything from 80 to BF. Lead
  // bytes with a narrower second byte adjust them below.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    width = 3;
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
    // surrogate; neither is valid UTF-8.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    width = 4;
    // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would lie
    // beyond U+10FFFF.
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // Reached by stray continuation bytes, by C0 and C1, which could only start overlong forms,
    // and by F5 and above.
    return -1;
  }
  for (std::size_t k = 1; k < width; ++k) {
    // The input ends inside a sequence: E2 82 as the last two bytes gives -2.
    if (i + k >= s.size()) return -static_cast<long>(k);
    const auto c = s[i + k];
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    // The offending byte is not counted, so it is looked at again as a possible start. In E2 41
    // the E2 alone is invalid and the letter A survives.
    if (!ok) return -static_cast<long>(k);
  }
  return static_cast<long>(width);
}

}  // namespace

// Each invalid prefix becomes a single U+FFFD, however many bytes it has: 61 E2 82 62 turns into
// "a", one replacement character and "b". The step is never zero, so the loop ends. The result can
// be longer than the input, as a replacement takes three bytes.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto step = utf8_step(bytes, i);
    if (step > 0) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), static_cast<std::size_t>(step));
      i += static_cast<std::size_t>(step);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-step);
    }
  }
  return out;
}

// Returns the offset at which the first invalid sequence starts, not the byte that broke it: 61 E2
// 82 gives 1. Empty input is valid.
std::optional<std::size_t> utf8_error(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto step = utf8_step(bytes, i);
    if (step < 0) return i;
    i += static_cast<std::size_t>(step);
  }
  return std::nullopt;
}

// A view without a copy, so `text` must outlive the result.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace keldaron::sync::session
