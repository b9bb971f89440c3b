#pragma once
// What the session router keeps for one connection: the table of streams
// that are opening or open, the streams the device closed while some of
// their data was still unacknowledged, and the local id allocator. Only the
// router task touches it.
#include "keldaron/client/session.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

namespace keldaron::client::session {

struct StreamEntry {
  std::optional<Reply<OpenResult>> pending_open;
  std::optional<Reply<StreamResult>> pending_write;
  std::optional<std::uint32_t> remote_id;
  tarno::kernel::Sender<Bytes> inbound;
  std::shared_ptr<tarno::kernel::Watch<StreamStatus>> status;
  std::shared_ptr<OutboundFlow> flow;
  std::optional<tarno::kernel::Receiver<Bytes>> inbound_receiver;
  std::uint64_t unacked_bytes = 0;
  std::uint64_t unacked_packets = 0;
  std::uint32_t window = 0;
};

struct ClosedInboundAck {
  std::uint64_t unacked_bytes = 0;
  std::uint64_t unacked_packets = 0;
  std::uint32_t remote_id = 0;
};

// The registry and weak handles of the router's queues, for streams the
// device opens.
struct IncomingRouter {
  std::shared_ptr<IncomingRegistry> services;
  tarno::kernel::WeakSender<SessionCommand> commands;
  tarno::kernel::WeakSender<SessionControl> control;
};

class RouterState {
 public:
  explicit RouterState(std::shared_ptr<IncomingRouter> incoming, std::uint32_t last_local_id = 0xFFFFFFFF)
      : incoming(std::move(incoming)), last_local_id_(last_local_id) {}

  // The next free id after the cursor (never 0), or none when every id is
  // taken. The cursor moves past every id handed out.
  std::optional<std::uint32_t> allocate_local_id();
  // Removes the stream, closes its flow and publishes `status`.
  std::optional<StreamEntry> remove_stream(std::uint32_t local_id, const StreamStatus& status);

  std::unordered_map<std::uint32_t, StreamEntry> streams;
  std::unordered_map<std::uint32_t, ClosedInboundAck> closed_inbound_acks;
  std::shared_ptr<IncomingRouter> incoming;
  std::uint32_t next_local_id = 1;

 private:
  std::uint32_t last_local_id_;
};

}  // namespace keldaron::client::session
