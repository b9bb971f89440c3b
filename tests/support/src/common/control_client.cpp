/*
 * Talks to a Unix stream socket as a client that owns one descriptor and one receive buffer.
 * Requests go out as one JSON text per line; read_line and read_frame take lines or
 * length-prefixed binary frames from the buffer and call fill while it lacks a whole one. Both
 * share that buffer, so bytes that arrive behind a line are kept for the next read, even if it
 * reads frames. The kind of a ControlError tells a closed peer, a timeout, bad data and other I/O
 * errors apart.
 */
#include "tarno/testing/control_client.hpp"

#include "tarno/testing/eventually.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tarno::testing {

namespace {

using Clock = std::chrono::steady_clock;

ControlError io_error(const char* what) {
  return {ControlError::Kind::io, std::string(what) + ": " + std::strerror(errno)};
}

}  // namespace

std::expected<ControlClient, ControlError> ControlClient::connect(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for a closing zero, so one as long as the array is refused. The zeroed
  // addr supplies that byte after the copy.
  if (socket.native().size() >= sizeof addr.sun_path)
    return std::unexpected(ControlError{ControlError::Kind::io, "path too long"});
  std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io_error("socket"));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Built before close, which may overwrite errno.
    auto error = io_error("connect");
    ::close(fd);
    return std::unexpected(error);
  }
  return ControlClient(fd);
}

// The client takes over fd and closes it in its destructor.
ControlClient ControlClient::adopt(int fd) { return ControlClient(fd); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
ControlClient::ControlClient(ControlClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

ControlClient& ControlClient::operator=(ControlClient&& other) noexcept {
  if (this != &other) {
    // The old descriptor would leak if it were overwritten first.
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

ControlClient::~ControlClient() { close(); }

void ControlClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// send may take part of the bytes, so the loop drops what went out and goes on. MSG_NOSIGNAL turns
// a SIGPIPE, which would end the test process, into EPIPE.
std::expected<void, ControlError> ControlClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET)
        return std::unexpected(ControlError{ControlError::Kind::closed, "peer closed"});
      return std::unexpected(io_error("send"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, ControlError> ControlClient::send(const nlohmann::json& request) {
  // dump without indentation escapes line breaks inside strings, so the newline added here is the
  // only one and ends the request.
  return send_raw(request.dump() + "\n");
}

std::expected<void, ControlError> ControlClient::send_request(const nlohmann::json& id, std::string_view method,
                                                              const nlohmann::json& params, const std::string* token) {
  nlohmann::json request = {{"id", id}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  if (token) request["token"] = *token;
  return send(request);
}

// Closes the sending half only; answers can still be read.
void ControlClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::expected<void, ControlError> ControlClient::fill(Clock::time_point deadline) {
  for (;;) {
    // Counted anew in each round, so interrupted waits do not stretch the deadline. Once less than
    // a whole millisecond is left the result is a timeout, even if bytes are waiting.
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected(ControlError{ControlError::Kind::timeout, "timed out"});
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("poll"));
    }
    if (ready == 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return std::unexpected(ControlError{ControlError::Kind::closed, "connection reset"});
      return std::unexpected(io_error("recv"));
    }
    if (n == 0) return std::unexpected(ControlError{ControlError::Kind::closed, "peer closed"});
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return {};
  }
}

// One deadline covers all the fills, so a peer that drips bytes cannot extend it. An unfinished
// line stays in the buffer after a timeout, and a later call can complete it.
std::expected<std::string, ControlError> ControlClient::read_line(Millis timeout) {
  const auto deadline = Clock::now() + scaled(timeout);
  for (;;) {
    if (auto lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      return line;
    }
    if (auto more = fill(deadline); !more) return std::unexpected(more.error());
  }
}

std::expected<nlohmann::json, ControlError> ControlClient::read_response(Millis timeout) {
  auto line = read_line(timeout);
  if (!line) return std::unexpected(line.error());
  auto value = nlohmann::json::parse(*line, nullptr, false);
  if (value.is_discarded()) return std::unexpected(ControlError{ControlError::Kind::bad_data, "not JSON: " + *line});
  return value;
}

std::expected<nlohmann::json, ControlError> ControlClient::call(std::string_view method, const nlohmann::json& params,
                                                                const std::string& token, Millis timeout) {
  // Shared by every client of the process, some on threads of their own.
  static std::atomic<std::uint64_t> next_id{1};
  // Relaxed order is enough, as the ids need only be distinct and no other data depends on them.
  const std::uint64_t id = next_id.fetch_add(1, std::memory_order_relaxed);
  if (auto sent = send_request(id, method, params, &token); !sent) return std::unexpected(sent.error());
  // Takes the next line as the answer without comparing ids, so no earlier answer may still be due
  // on this connection.
  return read_response(timeout);
}

std::expected<StreamFrame, ControlError> ControlClient::read_frame(Millis timeout) {
  const auto deadline = Clock::now() + scaled(timeout);
  for (;;) {
    if (buffer_.size() >= 4) {
      std::uint32_t length = 0;
      // The big-endian length counts what follows it: one kind byte, eight cursor bytes and the
      // payload. A length of 14 means 5 payload bytes, which start at offset 13, and 18 bytes in
      // all.
      for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
      // Below 9 there is no room for kind and cursor, and length - 9 further down would wrap
      // around.
      if (length < 9) return std::unexpected(ControlError{ControlError::Kind::bad_data, "frame length below 9"});
      if (buffer_.size() >= 4 + std::size_t{length}) {
        StreamFrame frame;
        frame.kind = static_cast<std::uint8_t>(buffer_[4]);
        for (int i = 0; i < 8; ++i) frame.cursor = (frame.cursor << 8) | static_cast<unsigned char>(buffer_[5 + i]);
        frame.payload = buffer_.substr(13, length - 9);
        buffer_.erase(0, 4 + std::size_t{length});
        return frame;
      }
    }
    if (auto more = fill(deadline); !more) return std::unexpected(more.error());
  }
}

// Throws away whatever arrives while it waits. A connection reset counts as closed; a timeout or
// another error gives false.
bool ControlClient::wait_closed(Millis timeout) {
  const auto deadline = Clock::now() + scaled(timeout);
  for (;;) {
    buffer_.clear();
    auto more = fill(deadline);
    if (!more) return more.error().kind == ControlError::Kind::closed;
  }
}

// Bytes left over from an earlier read count as noise, and a closed connection does not count as
// silence. Unlike the timeouts above, quiet is not scaled.
bool ControlClient::silent_for(Millis quiet) {
  if (!buffer_.empty()) return false;
  auto more = fill(Clock::now() + quiet);
  return !more && more.error().kind == ControlError::Kind::timeout;
}

}  // namespace tarno::testing
