#pragma once
// Reads request lines through a small buffer of its own, so that lines a
// client writes ahead are handed out one by one without further reads.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "line_buffer.hpp"
#include "tarno/daemon/unix_socket.hpp"

namespace tarno::daemon::control {

class LineReader {
 public:
  // Holds a whole line of the common requests, typed input in pieces of up
  // to 16 KiB among them (their base64 and JSON included), so that such a
  // line is looked at in place: one that does not fit is taken from the
  // socket before its reply, which wakes its client's read for nothing.
  static constexpr std::size_t kBufferSize = 32'768;
  // A line that has outgrown the inline part of its buffer is read straight
  // into it, this much at a time at most.
  static constexpr std::size_t kLongRead = 1 << 20;

  enum class Read {
    line,      // a line, with its line feed unless the input ended first
    end,       // the input ended before any byte of a new line
    too_long,  // `limit` bytes came, the line feed among them or not
  };

  explicit LineReader(UnixSocket& socket);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Empties `line`, then fills it until a line feed, the end of the input
  // or `limit` bytes, whichever comes first.
  boost::asio::awaitable<std::expected<Read, boost::system::error_code>> next(LineBuffer& line, std::size_t limit);

  // Whether next() can complete from what the buffer holds, without a read.
  // The socket itself is not looked at: a read that finds nothing costs a
  // system call, and the read of next() tries the socket before it waits.
  bool ready() const;

  // Takes from the socket what the last line left there (a line is read in
  // place and taken with the next call); false when the socket failed.
  bool settle();

 private:
  // Takes what the buffer holds into `line`; what ended the line, if it ended.
  std::optional<Read> take(LineBuffer& line, std::size_t limit);
  // Keeps what a read into the line brought after its line feed.
  void keep(const char* bytes, std::size_t n);

  UnixSocket& socket_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = kBufferSize;  // more only while it holds such a rest
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t owed_ = 0;  // bytes of the last line still in the socket
  bool input_ended_ = false;
};

}  // namespace tarno::daemon::control
