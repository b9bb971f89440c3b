#pragma once
// The control socket tarnod.sock: JSON lines from the desktop, one request
// at a time per connection, every reply in request order; `stream.attach`
// turns a connection into a one-way stream of a session's output.
//
// A request line is at most 8 MiB, line feed included, and must arrive
// within 120 seconds; a reply is written within 5 seconds. Every request
// must carry the admin token: any other token is refused (and the refusal
// recorded, unless too many wait to be) before the method is looked at. A
// request whose client goes away before its reply is cancelled. Over a limit, a connection or
// request is refused at once, never queued.
//
// Stream frames are those of wire/output_frame.hpp; a keep-alive is sent
// every 2 seconds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/daemon/denial_queue.hpp"
#include "tarno/daemon/peer_watch.hpp"
#include "tarno/daemon/unix_socket.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/protocol/request.hpp"
#include "tarno/wire/output_frame.hpp"

namespace tarno::core::terminal {
class Session;
}

namespace tarno::daemon::control {

inline constexpr std::size_t kMaxLine = 8'388'608;  // line feed included
inline constexpr std::chrono::seconds kLineTimeout{120};
inline constexpr std::chrono::seconds kReplyTimeout{5};
inline constexpr std::chrono::seconds kRefusalTimeout{1};
inline constexpr std::chrono::seconds kFrameTimeout{2};
inline constexpr std::chrono::seconds kKeepAlive{2};
inline constexpr std::size_t kFramePayload = 65'536;

// The admission limits of the control socket; `streams` is shared with the
// wire socket.
struct Limits {
  kernel::Semaphore connections{256};
  std::shared_ptr<kernel::Semaphore> streams = std::make_shared<kernel::Semaphore>(128);
  kernel::Semaphore requests{64};
  DenialQueue denials;
  PeerWatch peers;
};

// The reply line of a connection's request, sent from the blocking thread
// that made the answer, while the connection still waits for the hop back:
// the client has its answer a wake-up earlier. What the socket does not take
// at once the connection writes itself. One per connection, reused request
// after request; shut before the socket closes.
class EarlyReply {
 public:
  explicit EarlyReply(int fd) : fd_(fd) {}

  // By the connection, before each request: the number `send` must name.
  std::uint64_t begin();
  // From any thread: the line of `response`, written as far as the socket
  // takes it without waiting. Ignored for another request than the current
  // one, a second time, or once shut.
  void send(std::uint64_t request, const protocol::Response& response);
  // The same for Response::success_text(id, result_text), written straight
  // from the text.
  void send_text(std::uint64_t request, const json::Value& id, std::string_view result_text);
  // By the connection, once the request's answer is back: whether a line
  // was made; then line() holds it and sent() how much of it is out.
  bool made();
  std::string_view line() const { return line_; }
  std::size_t sent() const { return sent_; }
  // Gives back a buffer that held a huge line.
  void done();
  // Nothing is written once this returns.
  void shut();

 private:
  // With the lock held and the line made: writes what the socket takes.
  void put_out();

  std::mutex mutex_;
  int fd_;
  std::uint64_t request_ = 0;
  bool made_ = false;
  std::string line_;
  std::size_t sent_ = 0;
};

// What a control connection needs of the core.
class Service {
 public:
  virtual ~Service() = default;

  // Cancelled when the daemon stops.
  virtual kernel::CancellationToken stop_token() const = 0;
  virtual bool admin_token_matches(std::string_view token) const = 0;
  // Records a refused request; failures are the service's own business.
  virtual boost::asio::awaitable<void> record_desktop_denial(std::string token, std::string method) = 0;
  // A refused request answered without its record, the queue being full.
  virtual void count_unrecorded_refusal() = 0;
  virtual boost::asio::awaitable<protocol::Response> dispatch(protocol::Request request) = 0;
  // The same, where the answer may go out early through `early` (numbered
  // `number`); the connection then writes only what is left of that line.
  virtual boost::asio::awaitable<protocol::Response> dispatch(protocol::Request request,
                                                              std::shared_ptr<EarlyReply> early, std::uint64_t number) {
    (void)early;
    (void)number;
    return dispatch(std::move(request));
  }
  // The session whose output a stream.attach is to carry.
  virtual std::expected<std::shared_ptr<core::terminal::Session>, protocol::RpcError> authorize_stream(
      std::string_view token, std::string_view session_id) = 0;
  // After each reply line: the bytes of the request line it answered and of
  // the reply line, line feeds included.
  virtual void count_line(std::size_t request_bytes, std::size_t reply_bytes) = 0;
};

// The connection task: admission, then the request loop. A peer running as
// another user than `owner` is closed before any byte.
boost::asio::awaitable<void> connection(UnixSocket socket, uid_t owner, std::shared_ptr<Service> service,
                                        std::shared_ptr<Limits> limits);

// Writes one stream frame whole within 2 seconds; false when that failed.
// `buffer` is the stream's own, kept from one frame to the next.
boost::asio::awaitable<bool> frame(UnixSocket& socket, wire::OutputKind kind, std::uint64_t cursor, ByteView payload,
                                   Bytes& buffer);

}  // namespace tarno::daemon::control
