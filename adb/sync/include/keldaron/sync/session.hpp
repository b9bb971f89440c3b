#pragma once
// SyncSession: the client end of one device file-sync service, one ADB
// stream on "sync:". The protocol has no request numbers: one request is
// written, its replies are read to their end, then the next request goes.
// The session gives the operations their vocabulary (4-byte ids, 32- and
// 64-bit little-endian integers, length-prefixed requests, FAIL payloads,
// the closing QUIT) and interprets no reply itself.
//
// Reads are buffered: a received chunk is kept whole and what a read does
// not take serves the next; a read that a chunk covers exactly takes that
// chunk without a copy. On a stream that reads into memory, a read into the
// caller's memory, and any read of kDirectRead bytes or more, takes what is
// buffered and the rest straight from the stream. Writes are cut at the
// stream's maximum payload, read afresh at every write. The cancellable
// forms look at the cancellation before every stream operation and race the
// operations of one read against it; after any failure the session is only
// good for finish().
#include "keldaron/client/client.hpp"
#include "keldaron/sync/error.hpp"
#include "keldaron/sync/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace keldaron::sync::session {

using Id = std::array<std::uint8_t, 4>;

constexpr Id id(const char (&text)[5]) {
  return {static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]), static_cast<std::uint8_t>(text[2]),
          static_cast<std::uint8_t>(text[3])};
}

inline constexpr std::size_t kMaxRemotePath = 1024;
// From this size on, a read of a stream that reads into memory goes
// straight into its own buffer.
inline constexpr std::size_t kDirectRead = 16384;
inline constexpr std::size_t kMaxFailMessage = 65536;

// What the session needs of a stream; AdbStream is the one real kind, tests
// and fuzz targets script their own.
class SyncStreamIo {
 public:
  virtual ~SyncStreamIo() = default;
  // The next chunk; none at the end of the stream.
  virtual boost::asio::awaitable<std::expected<std::optional<::keldaron::protocol::Bytes>, client::AdbStreamError>>
  read() = 0;
  virtual boost::asio::awaitable<std::expected<void, client::AdbStreamError>> write(
      ::keldaron::protocol::Bytes payload) = 0;
  virtual boost::asio::awaitable<std::expected<void, client::AdbStreamError>> close() = 0;
  virtual std::size_t max_payload() const = 0;
  // Whether read_into may be used: a stream whose bytes bear no chunk
  // boundaries can fill a large read in the caller's memory.
  virtual bool reads_into() const { return false; }
  // Up to out.size() bytes (at least one, waiting for it); 0 at the end of
  // the stream. Only when reads_into().
  virtual boost::asio::awaitable<std::expected<std::size_t, client::AdbStreamError>> read_into(
      std::span<std::uint8_t> out);
};

std::unique_ptr<SyncStreamIo> adb_stream_io(client::AdbStream stream);

class SyncSession {
 public:
  explicit SyncSession(std::unique_ptr<SyncStreamIo> stream);
  SyncSession(SyncSession&&) noexcept = default;
  SyncSession& operator=(SyncSession&&) noexcept = default;
  SyncSession(const SyncSession&) = delete;

  // A session on a new "sync:" stream of the device; nothing is written.
  static boost::asio::awaitable<std::expected<SyncSession, SyncError>> open(const client::AdbClient& client);

  // Ends the session with the operation's outcome: QUIT after a success
  // only, the stream closed in every case. The operation's own failure
  // wins, then a failed QUIT, then a failed close.
  template <class T>
  static boost::asio::awaitable<std::expected<T, SyncError>> finish(SyncSession session,
                                                                    std::expected<T, SyncError> outcome) {
    auto ended = co_await session.end(outcome.has_value());
    if (!outcome) co_return outcome;
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_return outcome;
  }

  using Result = std::expected<void, SyncError>;
  template <class T>
  using Of = boost::asio::awaitable<std::expected<T, SyncError>>;

  boost::asio::awaitable<Result> write_all(std::span<const std::uint8_t> bytes);
  boost::asio::awaitable<Result> write_all_cancellable(std::span<const std::uint8_t> bytes,
                                                       const model::TransferCancellation& cancellation);
  boost::asio::awaitable<Result> write_id_value(Id id, std::uint32_t value);
  boost::asio::awaitable<Result> write_id_value_cancellable(Id id, std::uint32_t value,
                                                            const model::TransferCancellation& cancellation);
  boost::asio::awaitable<Result> write_length_prefixed(Id id, std::span<const std::uint8_t> payload);
  boost::asio::awaitable<Result> write_length_prefixed_cancellable(Id id, std::span<const std::uint8_t> payload,
                                                                   const model::TransferCancellation& cancellation);
  boost::asio::awaitable<Result> write_data(std::span<const std::uint8_t> data,
                                            const model::TransferCancellation& cancellation);
  boost::asio::awaitable<Result> write_recv_v2(std::string_view path, std::uint32_t flags,
                                               const model::TransferCancellation& cancellation);
  boost::asio::awaitable<Result> write_send_v2(std::string_view path, std::uint32_t mode, std::uint32_t flags,
                                               const model::TransferCancellation& cancellation);

  Of<::keldaron::protocol::Bytes> read_exact(std::string_view context, std::size_t count);
  Of<::keldaron::protocol::Bytes> read_exact_cancellable(std::string_view context, std::size_t count,
                                                         const model::TransferCancellation& cancellation);
  // read_exact_cancellable into the caller's memory: exactly `out.size()`
  // bytes, so that a large read needs no buffer of its own.
  boost::asio::awaitable<Result> read_into_cancellable(std::string_view context, std::span<std::uint8_t> out,
                                                       const model::TransferCancellation& cancellation);
  Of<::keldaron::protocol::Bytes> read_bytes(std::string_view context, std::size_t count) {
    return read_exact(context, count);
  }
  Of<::keldaron::protocol::Bytes> read_bytes_cancellable(std::string_view context, std::size_t count,
                                                         const model::TransferCancellation& cancellation) {
    return read_exact_cancellable(context, count, cancellation);
  }
  boost::asio::awaitable<Result> skip(std::string_view context, std::size_t count);
  Of<Id> read_id();
  Of<Id> read_id_cancellable(const model::TransferCancellation& cancellation);
  Of<std::uint32_t> read_u32(std::string_view context);
  Of<std::uint32_t> read_u32_cancellable(std::string_view context, const model::TransferCancellation& cancellation);
  Of<std::uint64_t> read_u64(std::string_view context);
  // After the id FAIL: its value is the device's error; its failure is what
  // went wrong reading the payload. Either way the operation ends failed.
  Of<SyncError> read_remote_error();
  Of<SyncError> read_remote_error_cancellable(const model::TransferCancellation& cancellation);

  // Bytes received and not yet consumed.
  std::size_t buffered() const { return buffered_; }

 private:
  boost::asio::awaitable<Result> end(bool success);
  boost::asio::awaitable<Result> fill(std::string_view context, std::size_t count,
                                      const model::TransferCancellation* cancellation);
  boost::asio::awaitable<Result> read_chunks(std::string_view context, std::size_t count,
                                             const model::TransferCancellation* looked_at);
  boost::asio::awaitable<Result> read_rest_into(std::string_view context, std::span<std::uint8_t> out,
                                                const model::TransferCancellation* looked_at);
  boost::asio::awaitable<Result> read_direct(std::string_view context, std::span<std::uint8_t> out,
                                             const model::TransferCancellation* cancellation);
  ::keldaron::protocol::Bytes take(std::size_t count);
  void take_into(std::span<std::uint8_t> out);
  Of<::keldaron::protocol::Bytes> read_inner(std::string_view context, std::size_t count,
                                             const model::TransferCancellation* cancellation);
  boost::asio::awaitable<Result> write_inner(std::span<const std::uint8_t> bytes,
                                             const model::TransferCancellation* cancellation);
  Of<SyncError> remote_error_inner(const model::TransferCancellation* cancellation);

  std::unique_ptr<SyncStreamIo> stream_;
  // Chunks as received; `head_` bytes of the first are consumed.
  std::deque<::keldaron::protocol::Bytes> chunks_;
  std::size_t head_ = 0;
  std::size_t buffered_ = 0;
};

// Non-empty, no NUL byte (looked at first), at most 1024 bytes.
std::expected<void, SyncProtocolError> validate_remote_path(std::string_view path);
// id · payload length (u32) · payload.
std::expected<std::vector<std::uint8_t>, SyncError> length_prefixed(Id id, std::span<const std::uint8_t> payload);
// The id in the low 32 bits, the value in the high 32: written little-endian
// it is the 8-byte request.
std::uint64_t id_value(Id id, std::uint32_t value);
// The device's error for a FAIL message (invalid UTF-8 replaced).
SyncError remote_error(std::span<const std::uint8_t> message);
std::uint32_t four_bytes(std::span<const std::uint8_t> bytes);
std::uint64_t eight_bytes(std::span<const std::uint8_t> bytes);
// The bytes as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);
// Where the first invalid UTF-8 sequence starts; none when all is valid.
std::optional<std::size_t> utf8_error(std::span<const std::uint8_t> bytes);
std::span<const std::uint8_t> as_bytes(std::string_view text);

}  // namespace keldaron::sync::session

namespace keldaron::sync {
using session::SyncSession;
}  // namespace keldaron::sync
