#pragma once
// The RESP2 codec of every Redis connection: a Wire owns one byte Transport
// (TCP, an SSH direct-tcpip channel, or TLS over either) behind two
// 8,192-byte buffers, writes commands as arrays of bulk strings and reads
// replies with Wire::frame, which charges every byte and every frame of a
// reply to the caller's ReplyBudget, so that no reply can make the daemon
// allocate more than the budget whatever the server announces.
//
// After any failed or abandoned read the position in the stream is unknown:
// the owner must drop the Wire. A Wire serves one task at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarno::core::redis::wire {

// The kinds the error classification switches on.
enum class IoKind : std::uint8_t {
  too_large,     // the reply budget, the depth or the line limit; wire::limit
  invalid_data,  // not RESP2
  eof,           // the transport ended inside a reply
  timed_out,     // the caller's deadline
  other,         // the transport failed
};

struct IoError {
  IoKind kind = IoKind::other;
  std::string message;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// Any bidirectional asynchronous byte stream. A read of 0 bytes is the end
// of the stream.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
  virtual boost::asio::awaitable<IoResult<void>> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

// One RESP2 reply. Simple and bulk strings are both `bytes`; an error keeps
// only the first word of the server's line.
struct Reply {
  enum class Kind : std::uint8_t { bytes, integer, array, nil, error };
  Kind kind = Kind::nil;
  std::string bytes;  // bytes; the error's word for error
  std::int64_t integer = 0;
  std::vector<Reply> array;

  static Reply of_bytes(std::string value);
  static Reply of_integer(std::int64_t value);
  static Reply of_array(std::vector<Reply> items);
  static Reply nil();
  static Reply error(std::string word);

  // The bytes when this is `bytes` holding valid UTF-8; else empty.
  std::string_view string() const;

  friend bool operator==(const Reply&, const Reply&) = default;
};

// What one reply (or one pipeline's replies together) may still cost.
struct ReplyBudget {
  std::size_t bytes = 524'288;
  std::size_t items = 8'192;
};

inline constexpr std::size_t kBufferBytes = 8'192;
inline constexpr std::size_t kMaxDepth = 24;
inline constexpr std::size_t kMaxLineBytes = 8'192;
inline constexpr std::size_t kMaxCommandBytes = 524'288;

using Command = std::vector<std::string>;

// The integer of a RESP line: optional sign, digits, within 64 bits.
IoResult<std::int64_t> number(std::string_view line);
// The too-large error.
IoError limit();

class Wire {
 public:
  explicit Wire(std::unique_ptr<Transport> transport);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Reads exactly one reply at `depth` (0 for a top-level reply).
  boost::asio::awaitable<IoResult<Reply>> frame(ReplyBudget& budget, std::size_t depth = 0);

  // Encodes the command into the write buffer; too large, writing nothing,
  // when its arguments exceed 524,288 bytes. Flushing is the caller's.
  IoResult<void> write_command(const Command& command);
  // Writes the buffer out, then wipes the bytes it held: they may carry a
  // password.
  boost::asio::awaitable<IoResult<void>> flush();

  // Writes, flushes and reads one reply under a fresh budget, within
  // `limit` (timed out past it, after which the wire is unusable).
  boost::asio::awaitable<IoResult<Reply>> command(const Command& command, std::chrono::steady_clock::duration limit);
  // All commands written and flushed once, then one reply each, all under
  // one shared budget and `limit`.
  boost::asio::awaitable<IoResult<std::vector<Reply>>> pipeline(const std::vector<Command>& commands,
                                                                std::chrono::steady_clock::duration limit);

  boost::asio::awaitable<void> shutdown();

  // The whole write buffer, used or not, for tests of the wipe.
  std::span<const std::uint8_t> write_buffer_for_testing() const { return write_buffer_; }

 private:
  boost::asio::awaitable<IoResult<void>> fill();
  boost::asio::awaitable<IoResult<std::string>> line(ReplyBudget& budget);
  // The line when the read buffer holds all of it; eof when it does not.
  IoResult<std::string> buffered_line(ReplyBudget& budget);
  boost::asio::awaitable<IoResult<void>> read_exact(std::uint8_t* into, std::size_t count);

  std::unique_ptr<Transport> transport_;
  std::vector<std::uint8_t> read_buffer_;
  std::size_t read_pos_ = 0;
  std::size_t read_fill_ = 0;
  std::vector<std::uint8_t> write_buffer_;
  std::size_t write_used_ = 0;
};

}  // namespace tarno::core::redis::wire
