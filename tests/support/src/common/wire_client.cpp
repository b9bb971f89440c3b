/*
 * Speaks the framed wire protocol over a Unix stream socket, with deadlines so that a silent peer
 * cannot hang a test. Outgoing messages are encoded to a payload, wrapped in a frame and pushed
 * out by one send loop; incoming bytes gather in a decoder until it yields a whole frame. The
 * hello comes first, since it also fixes the codec for later requests. Moving a client hands over
 * its descriptor and decoder and leaves the source unusable.
 */
#include "tarno/testing/wire_client.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

#include "tarno/platform/bytes.hpp"

namespace tarno::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it must run before another call can change it.
WireError io_error(const char* what) {
  return WireError{WireError::Kind::io, std::string(what) + ": " + std::strerror(errno)};
}

// Milliseconds left until `deadline`, never negative.
int left(Clock::time_point deadline) {
  // The cast rounds down: with 0.6 ms left the result is 0, and poll then only checks without
  // waiting.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(ms);
}

}  // namespace

std::expected<WireClient, WireError> WireClient::connect(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The path needs room for its terminating zero byte. On Linux sun_path has 108 bytes, so 107
  // characters are the longest path that fits.
  if (path.size() >= sizeof address.sun_path) {
    return std::unexpected(WireError{WireError::Kind::io, "socket path too long: " + path});
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io_error("socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The error is built before the close, which could overwrite errno.
    WireError error = io_error("connect");
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return WireClient(fd);
}

// The client takes over the descriptor and closes it when destroyed, so the caller must not close
// it as well.
WireClient WireClient::adopt(int fd) { return WireClient(fd); }

// The source keeps -1 and a null decoder: its destructor closes nothing, and read_frame reports it
// as moved from.
WireClient::WireClient(WireClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), codec_(other.codec_), decoder_(std::move(other.decoder_)) {}

WireClient& WireClient::operator=(WireClient&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, as overwriting it would leak it.
    close();
    fd_ = std::exchange(other.fd_, -1);
    codec_ = other.codec_;
    decoder_ = std::move(other.decoder_);
  }
  return *this;
}

WireClient::~WireClient() { close(); }

void WireClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, WireError> WireClient::send_raw(tarno::ByteView bytes) {
  // One deadline covers the whole buffer, however many partial sends it takes.
  const auto deadline = Clock::now() + kDefaultTimeout;
  while (!bytes.empty()) {
    // MSG_DONTWAIT leaves the waiting to poll, which knows the deadline. MSG_NOSIGNAL turns a
    // vanished peer into EPIPE instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // A short send is normal: if 100 of 300 bytes went out, the loop goes on with the remaining
      // 200.
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket buffer is full, so wait until the peer has read something or the time is up.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, left(deadline));
      if (ready == 0) return std::unexpected(WireError{WireError::Kind::timeout, "the peer does not read"});
      if (ready < 0 && errno != EINTR) return std::unexpected(io_error("poll"));
      continue;
    }
    // A peer that hung up is reported as closed rather than io, so that tests can tell the two
    // apart.
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      return std::unexpected(WireError{WireError::Kind::closed, std::strerror(errno)});
    }
    return std::unexpected(io_error("send"));
  }
  return {};
}

std::expected<void, WireError> WireClient::send_frame(const wire::Frame& frame) {
  tarno::Bytes bytes;
  // A frame that cannot be encoded fails here, before a byte of it is sent.
  if (auto r = wire::encode_frame(frame, bytes); !r) {
    return std::unexpected(WireError{WireError::Kind::bad_frame, r.error().message});
  }
  return send_raw(bytes);
}

std::expected<void, WireError> WireClient::send_hello(const std::string& credential, const HelloOptions& options) {
  wire::ClientHello hello;
  hello.hello.version = options.version;
  hello.hello.codec = options.codec;
  // A hash given by the test replaces the computed one, which allows a hello that does not match
  // this build's API.
  if (options.api_hash) {
    hello.hello.api_hash = *options.api_hash;
  } else {
    auto hash = wire::api_hash();
    if (!hash) return std::unexpected(WireError{WireError::Kind::io, hash.error().message});
    hello.hello.api_hash = *hash;
  }
  // XOR with 0xFF inverts all eight bits, for example 0x3C to 0xC3, so the chosen byte is certain
  // to differ.
  if (options.flip_hash_byte) hello.hello.api_hash.at(*options.flip_hash_byte) ^= 0xFF;
  hello.credential = credential;
  // send_open encodes its payload with this codec, so a hello has to be sent before the first
  // open.
  codec_ = options.codec;
  const tarno::Bytes payload = wire::encode_client_hello(hello);
  return send_frame({wire::FrameKind::hello, wire::Lane::interactive, 0, payload});
}

std::expected<wire::HelloReply, WireError> WireClient::read_hello_reply(Millis timeout) {
  auto frame = read_frame(timeout);
  if (!frame) return std::unexpected(std::move(frame.error()));
  // The reply must mirror the frame that send_hello wrote: same kind, interactive lane and id 0.
  if (frame->kind != wire::FrameKind::hello || frame->lane != wire::Lane::interactive || frame->id != 0) {
    return std::unexpected(WireError{WireError::Kind::bad_frame, "the first frame is not a hello"});
  }
  auto reply = wire::decode_hello_reply(frame->payload);
  if (!reply) return std::unexpected(WireError{WireError::Kind::bad_frame, reply.error().message});
  return *reply;
}

// The timeout bounds the wait for the reply only; sending has its own deadline in send_raw.
std::expected<wire::HelloReply, WireError> WireClient::hello(const std::string& credential, const HelloOptions& options,
                                                             Millis timeout) {
  if (auto sent = send_hello(credential, options); !sent) return std::unexpected(std::move(sent.error()));
  return read_hello_reply(timeout);
}

std::expected<void, WireError> WireClient::send_open(std::uint32_t id, const api::TerminalOutput& output) {
  const tarno::Bytes payload = wire::request_payload(codec_, output);
  return send_frame({wire::FrameKind::open, wire::Lane::interactive, id, payload});
}

std::expected<void, WireError> WireClient::send_credit(std::uint32_t id, std::uint32_t credit) {
  const auto payload = wire::credit_payload(credit);
  return send_frame({wire::FrameKind::credit, wire::Lane::interactive, id, payload});
}

std::expected<void, WireError> WireClient::send_cancel(std::uint32_t id, wire::Lane lane) {
  return send_frame({wire::FrameKind::cancel, lane, id, {}});
}

std::expected<wire::OwnedFrame, WireError> WireClient::read_frame(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!decoder_) return std::unexpected(WireError{WireError::Kind::closed, "the client was moved from"});
    // The decoder is asked before the socket, because one recv may have delivered several frames.
    // Those are returned even when the timeout is 0 or the descriptor is already closed. An empty
    // result means that more bytes are needed.
    auto next = decoder_->next();
    if (!next) return std::unexpected(WireError{WireError::Kind::bad_frame, next.error().message});
    if (*next) return wire::OwnedFrame(**next);
    if (fd_ < 0) return std::unexpected(WireError{WireError::Kind::closed, "the client is closed"});
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, left(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("poll"));
    }
    if (ready == 0) return std::unexpected(WireError{WireError::Kind::timeout, "no frame in time"});
    // recv writes straight into the decoder's buffer, and commit then tells it how many of those
    // bytes are real.
    auto room = decoder_->prepare(wire::kMaxFrame);
    const ssize_t n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      decoder_->commit(static_cast<std::size_t>(n));
      continue;
    }
    // Leftover bytes in the decoder mean that the stream ended partway through a frame; the
    // message says so, but the kind is closed in both cases.
    if (n == 0 || errno == ECONNRESET) {
      const std::string what = decoder_->buffered() == 0 ? "the peer closed the connection"
                                                         : "the peer closed the connection inside a frame";
      return std::unexpected(WireError{WireError::Kind::closed, what});
    }
    // The readiness was spurious or a signal came in between, so poll again with whatever time
    // remains.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return std::unexpected(io_error("recv"));
  }
}

// Reads and drops frames until the connection ends. A timeout or an io error gives false.
bool WireClient::wait_closed(Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Passing on the remaining time keeps a peer that sends frame after frame from extending the
    // wait.
    auto frame = read_frame(Millis(left(deadline)));
    if (frame) continue;
    if (frame.error().kind == WireError::Kind::closed) return true;
    // Bytes that are not frames are dropped so that the end can be seen.
    if (frame.error().kind == WireError::Kind::bad_frame) {
      decoder_ = std::make_unique<wire::FrameDecoder>();
      continue;
    }
    return false;
  }
}

}  // namespace tarno::testing
