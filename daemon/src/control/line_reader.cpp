#include "line_reader.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarno::daemon::control {

namespace asio = boost::asio;

std::optional<LineReader::Read> LineReader::take(LineBuffer& line, std::size_t limit) {
  const std::size_t room = limit - line.size();
  const std::size_t n = std::min(end_ - begin_, room);
  const char* start = buffer_.get() + begin_;
  const void* lf = std::memchr(start, '\n', n);
  const std::size_t upto = lf ? static_cast<const char*>(lf) - start + 1 : n;
  begin_ += upto;
  // A line that cannot be held is refused as one too long would be.
  if (!line.append(start, upto, limit)) return Read::too_long;
  if (line.size() >= limit) return Read::too_long;
  if (lf) return Read::line;
  return std::nullopt;
}

void LineReader::keep(const char* bytes, std::size_t n) {
  if (n > capacity_) {
    buffer_.reset(new char[n]);
    capacity_ = n;
  }
  std::memcpy(buffer_.get(), bytes, n);
  begin_ = 0;
  end_ = n;
}

LineReader::LineReader(UnixSocket& socket) : socket_(socket), buffer_(new char[kBufferSize]) {}

LineReader::~LineReader() { settle(); }

bool LineReader::settle() {
  if (owed_ == 0) return true;
  // The bytes of the line handed out last are still in the socket; they are
  // taken now, with whatever followed them. A socket closed with bytes
  // unread would reset its peer instead of ending its input.
  const ssize_t n = ::recv(socket_.native_handle(), buffer_.get(), kBufferSize, MSG_DONTWAIT);
  if (n < static_cast<ssize_t>(owed_)) return false;
  begin_ = owed_;
  end_ = static_cast<std::size_t>(n);
  owed_ = 0;
  return true;
}

bool LineReader::ready() const {
  if (input_ended_) return true;
  return begin_ < end_ && std::memchr(buffer_.get() + begin_, '\n', end_ - begin_) != nullptr;
}

asio::awaitable<std::expected<LineReader::Read, boost::system::error_code>> LineReader::next(LineBuffer& line,
                                                                                             std::size_t limit) {
  line.release();
  if (!settle()) co_return std::unexpected(boost::system::error_code(EIO, boost::system::system_category()));
  for (;;) {
    if (begin_ < end_) {
      if (auto read = take(line, limit)) co_return *read;
    }
    if (input_ended_) co_return line.empty() ? Read::end : Read::line;
    // What a long line's read brought beyond it has all been taken.
    if (capacity_ > kBufferSize) {
      buffer_.reset(new char[kBufferSize]);
      capacity_ = kBufferSize;
    }
    if (line.empty()) {
      // Taking a request from the socket wakes a client that already waits
      // for the reply, only for it to wait again: a whole line is looked at
      // in place and taken once its reply is out.
      auto [ec, n] = co_await socket_.async_receive(asio::buffer(buffer_.get(), kBufferSize), MSG_PEEK,
                                                    asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        input_ended_ = true;
        continue;
      }
      if (ec) co_return std::unexpected(ec);
      if (const void* lf = std::memchr(buffer_.get(), '\n', std::min(n, limit - 1))) {
        owed_ = static_cast<const char*>(lf) - buffer_.get() + 1;
        // Looked at where it was peeked: the buffer is not written again
        // before the next call, by which time the line has been released.
        line.borrow(buffer_.get(), owed_);
        begin_ = end_ = 0;
        co_return Read::line;
      }
    }
    if (line.mapped()) {
      // A long line: read in place and in big pieces, without the copy
      // through the small buffer.
      const auto room = line.spare(limit);
      if (room.empty()) co_return Read::too_long;
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(room.data(), std::min(room.size(), kLongRead)),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        input_ended_ = true;
        continue;
      }
      if (ec) co_return std::unexpected(ec);
      const void* lf = std::memchr(room.data(), '\n', n);
      const std::size_t upto = lf ? static_cast<const char*>(lf) - room.data() + 1 : n;
      line.grow(upto);
      keep(room.data() + upto, n - upto);
      if (line.size() >= limit) co_return Read::too_long;
      if (lf) co_return Read::line;
      continue;
    }
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(buffer_.get(), kBufferSize), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      input_ended_ = true;
      continue;
    }
    if (ec) co_return std::unexpected(ec);
    begin_ = 0;
    end_ = n;
  }
}

}  // namespace tarno::daemon::control
