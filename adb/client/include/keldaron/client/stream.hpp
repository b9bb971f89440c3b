#pragma once
// AdbStream: one logical stream to one service on a device, the byte pipe a
// shell, a sync session or a forwarded connection runs over. Copying the
// handle gives a second handle on the same stream.
//
// The direct form talks to the session router only: a read takes the next
// chunk (one WRTE payload) and acknowledges it, which is what lets the
// device send more; a write sends one payload of at most max_payload bytes
// as one WRTE; close asks the router to send CLSE. Releasing the last handle
// of a stream that was never closed tells the router to close it.
#include "keldaron/client/server.hpp"
#include "keldaron/client/session.hpp"

#include "tarno/kernel/mutex.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace keldaron::client::stream {

namespace detail {
struct AdbStreamInner;
struct ServerStream;
}  // namespace detail

class AdbStream {
 public:
  AdbStream(std::string service, std::size_t max_payload, bool delayed_ack,
            tarno::kernel::Sender<session::SessionCommand> commands,
            tarno::kernel::Sender<session::SessionControl> control, session::OpenedStream opened);
  // The server form: `socket` carries the service after the server's OKAY;
  // a bridge task copies between it and an in-memory pipe the stream uses,
  // and ends when `session_closed` reads true or the stream is closed or
  // released. Called from within the runtime.
  static AdbStream from_socket(std::string service, std::size_t max_payload, std::unique_ptr<server::SocketIo> socket,
                               tarno::kernel::WatchReceiver<bool> session_closed);

  // The next chunk; none at the end of the stream.
  boost::asio::awaitable<std::expected<std::optional<protocol::Bytes>, AdbStreamError>> read() const;
  // Whether read_into may be used: the server form, whose bytes bear no
  // packet boundaries, only.
  bool reads_into() const;
  // The server form: what is there of the stream, up to out.size() bytes,
  // straight into the caller's memory (waiting for at least one byte), so
  // that a bulk reader needs neither the 16 KiB chunks nor a copy out of
  // them; 0 at the end of the stream. Fails on the direct form.
  boost::asio::awaitable<std::expected<std::size_t, AdbStreamError>> read_into(std::span<std::uint8_t> out) const;
  boost::asio::awaitable<std::expected<void, AdbStreamError>> write(protocol::Bytes payload) const;
  boost::asio::awaitable<std::expected<void, AdbStreamError>> close() const;
  bool is_closed() const;
  std::size_t max_payload() const;
  std::uint32_t local_id() const;
  std::uint32_t remote_id() const;

 private:
  AdbStream() = default;
  std::shared_ptr<detail::AdbStreamInner> inner_;
  std::shared_ptr<detail::ServerStream> server_;
};

namespace detail {

struct AdbStreamInner {
  ~AdbStreamInner();

  std::string service;
  tarno::kernel::Sender<session::SessionCommand> commands;
  tarno::kernel::Sender<session::SessionControl> control;
  std::shared_ptr<session::OutboundFlow> flow;
  tarno::kernel::WatchReceiver<session::StreamStatus> status;
  std::size_t max_payload;
  tarno::kernel::Mutex inbound_lock;
  tarno::kernel::Receiver<protocol::Bytes> inbound;
  tarno::kernel::Mutex write_lock;
  std::uint32_t local_id;
  std::uint32_t remote_id;
  bool delayed_ack;
  std::atomic<bool> close_started{false};

  // The error to report when a channel to the router failed.
  AdbStreamError current_session_error() const;
  std::expected<void, AdbStreamError> ensure_writable() const;
  boost::asio::awaitable<std::expected<void, AdbStreamError>> write_inner(protocol::Bytes payload);
};

}  // namespace detail

// What a read that found no data returns for `status`: the end of the stream
// for Closed and RemoteClosed, else the session's error.
std::expected<std::optional<protocol::Bytes>, AdbStreamError> stream_read_result(const session::StreamStatus& status);
AdbStreamError stopped_session_error();

}  // namespace keldaron::client::stream
