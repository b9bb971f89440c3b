#pragma once
// The per-device session of a direct connection: one router task owns the
// link and multiplexes the logical streams over it. Streams and the client
// reach the router only through its two queues (commands, bounded at 64;
// controls, unbounded so that a release path never waits) and get answers on
// one-shot reply channels, per-stream status watches and inbound queues.
//
// Flow control: without delayed acknowledgement each WRTE waits for its OKAY;
// with it, writers reserve credit from the stream's OutboundFlow, which the
// device's OKAY byte counts replenish.
#include "keldaron/client/error.hpp"
#include "keldaron/protocol/bytes.hpp"
#include "keldaron/transport/transport.hpp"

#include "tarno/kernel/channel.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/kernel/watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace keldaron::client::stream {
class AdbStream;
}
namespace keldaron::client {
using stream::AdbStream;
}

namespace keldaron::client::session {

using protocol::Bytes;

struct StreamStatus {
  enum class Kind { Open, Closed, RemoteClosed, SessionClosed };
  Kind kind = Kind::Open;
  std::string reason;  // of SessionClosed

  static StreamStatus open() { return {}; }
  static StreamStatus closed() { return {Kind::Closed, {}}; }
  static StreamStatus remote_closed() { return {Kind::RemoteClosed, {}}; }
  static StreamStatus session_closed(std::string reason) { return {Kind::SessionClosed, std::move(reason)}; }
  friend bool operator==(const StreamStatus&, const StreamStatus&) = default;
};

struct FlowClosure {
  StreamStatus::Kind kind;  // Closed, RemoteClosed or SessionClosed
  std::string reason;
  AdbStreamError error() const;
};

class OutboundFlow;

// Credit taken by one writer; given back when released uncommitted.
class OutboundReservation {
 public:
  OutboundReservation(std::shared_ptr<OutboundFlow> flow, std::int64_t amount)
      : flow_(std::move(flow)), amount_(amount) {}
  OutboundReservation(OutboundReservation&& other) noexcept
      : flow_(std::move(other.flow_)), amount_(other.amount_), committed_(other.committed_) {
    other.committed_ = true;
  }
  OutboundReservation& operator=(OutboundReservation&&) = delete;
  ~OutboundReservation();
  // The credit stays taken; only the device's acknowledgements return it.
  void commit() { committed_ = true; }
  std::int64_t amount() const { return amount_; }

 private:
  std::shared_ptr<OutboundFlow> flow_;
  std::int64_t amount_;
  bool committed_ = false;
};

class OutboundFlow : public std::enable_shared_from_this<OutboundFlow> {
 public:
  static std::shared_ptr<OutboundFlow> make(std::uint32_t credit);
  explicit OutboundFlow(std::int64_t credit) : credit_(credit) {}

  // Records why the flow stops (the first closure wins; Open changes
  // nothing) and wakes every waiting writer.
  void close(const StreamStatus& status);
  // Adds `delta`, saturating at the i64 limits, and wakes every waiter.
  void adjust(std::int64_t delta);
  // The whole amount at once, waiting while the credit is short; fails with
  // the closure's error once the flow is closed.
  boost::asio::awaitable<std::expected<OutboundReservation, AdbStreamError>> reserve(std::uint64_t amount);

  std::int64_t credit() const;
  std::optional<FlowClosure> closure() const;

 private:
  mutable std::mutex mutex_;
  tarno::kernel::Notify notify_;
  std::optional<FlowClosure> closure_;
  std::int64_t credit_;
};

template <class T>
using Reply = tarno::kernel::Sender<T>;

struct OpenedStream {
  tarno::kernel::Receiver<Bytes> inbound;
  tarno::kernel::WatchReceiver<StreamStatus> status;
  std::shared_ptr<OutboundFlow> flow;
  std::uint32_t local_id;
  std::uint32_t remote_id;
};

using OpenResult = std::expected<OpenedStream, AdbClientError>;
using StreamResult = std::expected<void, AdbStreamError>;
using SessionResult = std::expected<void, AdbClientError>;

struct OpenCommand {
  Bytes service;  // the name and one NUL
  Reply<OpenResult> reply;
};
struct WriteCommand {
  std::uint32_t local_id, remote_id;
  Reply<StreamResult> reply;
  Bytes payload;
};
struct AcknowledgeCommand {
  std::uint32_t local_id, remote_id, count;
  Reply<StreamResult> reply;
};
using SessionCommand = std::variant<OpenCommand, WriteCommand, AcknowledgeCommand>;

struct StreamDroppedControl {
  std::uint32_t local_id, remote_id;
};
struct CloseStreamControl {
  Reply<StreamResult> reply;
  std::uint32_t local_id, remote_id;
};
struct CloseSessionControl {
  Reply<SessionResult> reply;
};
using SessionControl = std::variant<StreamDroppedControl, CloseStreamControl, CloseSessionControl>;

struct SessionStatus {
  enum class Kind { Connected, ClosedLocally, Failed };
  Kind kind = Kind::Connected;
  std::string reason;  // of Failed
};

struct SessionConfig {
  std::size_t max_payload = protocol::kMaxPayload;
  std::uint32_t delayed_ack_window = 0x2000000;
  bool delayed_ack = false;
  // The highest local stream id handed out; below the protocol's own limit
  // only in tests, which cannot hold four billion streams open.
  std::uint32_t last_local_id = 0xFFFFFFFF;
};

// The host services the device may open, by name (see incoming.hpp).
struct IncomingRegistry;

// One-shot reply channel.
template <class T>
std::pair<Reply<T>, tarno::kernel::Receiver<T>> reply_channel() {
  return tarno::kernel::unbounded_channel<T>();
}

struct SessionHandle {
  tarno::kernel::Sender<SessionCommand> commands;
  tarno::kernel::Sender<SessionControl> control;
  tarno::kernel::WatchReceiver<SessionStatus> status;
  std::shared_ptr<IncomingRegistry> incoming_services;
  bool delayed_ack;
};

inline constexpr std::size_t kCommandQueueCapacity = 64;

// Starts the router task on `executor` (on a strand of its own); the
// transport belongs to it from now on.
SessionHandle spawn_session(boost::asio::any_io_executor executor, std::unique_ptr<transport::AdbTransport> transport,
                            SessionConfig config);

// An empty packet, or the packet layer's refusal as text.
std::expected<protocol::AdbPacket, std::string> empty_packet(protocol::AdbCommand command, std::uint32_t first_arg,
                                                             std::uint32_t second_arg);

}  // namespace keldaron::client::session
