// What the device sends once the connection is up: OKAY, OPEN, CLSE and WRTE
// for the streams in the router's tables. Faults of the packet itself end the
// session; a stream that breaks its rules is answered with CLSE and the
// session goes on.
#include "keldaron/client/incoming.hpp"
#include "router.hpp"

#include "tarno/text/utf8.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

namespace keldaron::client::session {

namespace asio = boost::asio;
using protocol::AdbCommand;
using protocol::AdbPacket;

namespace {

std::uint32_t le32(const Bytes& b) {
  const auto* p = b.data();
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

Bytes le32_bytes(std::uint32_t v) {
  return Bytes(
      std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Answers what the removed entry still owed its requesters.
void settle_removed(StreamEntry& entry, std::uint32_t local_id) {
  if (entry.pending_open)
    answer(*entry.pending_open, OpenResult(std::unexpected(AdbClientError{AdbClientError::StreamRejected{local_id}})));
  if (entry.pending_write) answer(*entry.pending_write, StreamResult(std::unexpected(AdbStreamError::remote_closed())));
}

}  // namespace

asio::awaitable<Step> Router::write(const AdbPacket& packet) {
  auto written = co_await transport->write_packet(packet);
  if (!written) co_return written.error().message();
  co_return std::nullopt;
}

asio::awaitable<Step> Router::write_empty(AdbCommand command, std::uint32_t first, std::uint32_t second) {
  auto packet = empty_packet(command, first, second);
  if (!packet) co_return packet.error();
  co_return co_await write(*packet);
}

asio::awaitable<Step> Router::close_unknown_stream(std::uint32_t remote) {
  if (remote == 0) co_return std::nullopt;
  co_return co_await write_empty(AdbCommand::Close, 0, remote);
}

asio::awaitable<Step> Router::close_invalid_stream(std::uint32_t local, std::uint32_t remote) {
  if (auto entry = state.remove_stream(local, StreamStatus::remote_closed())) settle_removed(*entry, local);
  co_return co_await write_empty(AdbCommand::Close, local, remote);
}

asio::awaitable<Step> Router::reject_remote_open(std::uint32_t remote) {
  co_return co_await close_unknown_stream(remote);
}

asio::awaitable<Step> Router::handle_packet(std::expected<AdbPacket, transport::AdbTransportError> read) {
  if (!read) {
    if (read.error().is_read_timeout()) {
      // Lets other tasks run before the next read.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return std::nullopt;
    }
    co_return read.error().message();
  }
  switch (read->command()) {
    case AdbCommand::Okay:
      co_return co_await handle_okay(*read);
    case AdbCommand::Open:
      co_return co_await handle_remote_open(*read);
    case AdbCommand::Close:
      co_return co_await handle_remote_close(*read);
    case AdbCommand::Write:
      co_return co_await handle_incoming_write(*read);
    default:
      co_return "unexpected ADB packet after connection: " + std::string(protocol::command_name(read->command()));
  }
}

asio::awaitable<Step> Router::handle_okay(const AdbPacket& packet) {
  std::uint32_t count = 0;
  if (config.delayed_ack) {
    if (packet.payload().size() != 4) co_return "ADB delayed-ack packet does not contain a byte count";
    count = le32(packet.payload());
  } else if (!packet.payload().empty()) {
    co_return "ADB OKAY packet contains an unexpected payload of " + std::to_string(packet.payload().size()) + " bytes";
  }
  const std::uint32_t remote = packet.first_arg();
  const std::uint32_t local = packet.second_arg();
  if (local == 0) co_return co_await close_unknown_stream(remote);
  auto it = state.streams.find(local);
  if (remote == 0) {
    if (it != state.streams.end()) co_return co_await close_invalid_stream(local, 0);
    co_return std::nullopt;
  }
  if (it == state.streams.end()) co_return co_await close_unknown_stream(remote);
  auto& entry = it->second;
  if (entry.remote_id) {
    if (*entry.remote_id != remote) co_return co_await close_unknown_stream(remote);
    if (entry.pending_write) {
      answer(*entry.pending_write, StreamResult{});
      entry.pending_write.reset();
    }
    // Counts are read unsigned and added saturating.
    if (config.delayed_ack) entry.flow->adjust(static_cast<std::int64_t>(count));
    co_return std::nullopt;
  }
  entry.remote_id = remote;
  if (!entry.pending_open || !entry.inbound_receiver) co_return co_await close_invalid_stream(local, remote);
  if (config.delayed_ack) entry.flow->adjust(static_cast<std::int64_t>(count));
  auto reply = std::move(*entry.pending_open);
  entry.pending_open.reset();
  OpenedStream opened{std::move(*entry.inbound_receiver), entry.status->subscribe(), entry.flow, local, remote};
  entry.inbound_receiver.reset();
  if (!reply.try_send(OpenResult(std::move(opened)))) co_return co_await close_invalid_stream(local, remote);
  co_return std::nullopt;
}

asio::awaitable<Step> Router::handle_remote_open(const AdbPacket& packet) {
  const std::uint32_t remote = packet.first_arg();
  const auto text = packet.payload().text();
  if (text.empty() || text.back() != '\0') co_return co_await reject_remote_open(remote);
  const std::string_view name = text.substr(0, text.size() - 1);
  if (!tarno::text::utf8::valid(name)) co_return co_await reject_remote_open(remote);
  if (remote == 0 || (packet.second_arg() != 0) != config.delayed_ack) co_return co_await reject_remote_open(remote);
  for (auto& [id, entry] : state.streams)
    if (entry.remote_id == remote) co_return co_await reject_remote_open(remote);

  // A place on the service's queue, taken without waiting.
  std::optional<tarno::kernel::Sender<AdbStream>> service;
  std::shared_ptr<std::atomic<std::size_t>> queued;
  {
    auto& registry = *state.incoming->services;
    std::lock_guard lk(registry.mutex);
    auto found = registry.services.find(name);
    if (found != registry.services.end() && !found->second.sender.is_closed()) {
      auto& count = *found->second.queued;
      std::size_t now = count.load();
      while (now < kIncomingQueueCapacity && !count.compare_exchange_weak(now, now + 1)) {
      }
      if (now < kIncomingQueueCapacity) {
        service.emplace(found->second.sender);
        queued = found->second.queued;
      }
    }
  }
  if (!service) co_return co_await reject_remote_open(remote);
  auto commands = state.incoming->commands.upgrade();
  auto control = state.incoming->control.upgrade();
  auto local = commands && control ? state.allocate_local_id() : std::nullopt;
  if (!local) {
    queued->fetch_sub(1);
    co_return co_await reject_remote_open(remote);
  }

  auto [inbound_tx, inbound_rx] = tarno::kernel::unbounded_channel<Bytes>();
  auto status = std::make_shared<tarno::kernel::Watch<StreamStatus>>(StreamStatus::open());
  auto flow = OutboundFlow::make(packet.second_arg());
  std::uint32_t window = config.delayed_ack_window;
  if (config.max_payload <= std::numeric_limits<std::uint32_t>::max())
    window = std::min<std::uint32_t>(std::max<std::uint32_t>(static_cast<std::uint32_t>(config.max_payload), 0x40000),
                                     config.delayed_ack_window);
  StreamEntry entry{.pending_open = std::nullopt,
                    .pending_write = std::nullopt,
                    .remote_id = remote,
                    .inbound = std::move(inbound_tx),
                    .status = status,
                    .flow = flow,
                    .inbound_receiver = std::nullopt,
                    .window = window};
  state.streams.emplace(*local, std::move(entry));

  auto okay = AdbPacket::make(AdbCommand::Okay, *local, remote, config.delayed_ack ? le32_bytes(window) : Bytes{});
  if (!okay) {
    queued->fetch_sub(1);
    co_return okay.error().message();
  }
  if (auto end = co_await write(*okay)) {
    queued->fetch_sub(1);
    co_return end;
  }
  OpenedStream opened{std::move(inbound_rx), status->subscribe(), flow, *local, remote};
  AdbStream stream(std::string(name), config.max_payload, config.delayed_ack, std::move(*commands), std::move(*control),
                   std::move(opened));
  // A registration released meanwhile: the stream goes with the refused
  // value, and its release closes it toward the device.
  if (!service->try_send(std::move(stream))) queued->fetch_sub(1);
  co_return std::nullopt;
}

asio::awaitable<Step> Router::handle_remote_close(const AdbPacket& packet) {
  if (!packet.payload().empty())
    co_return "ADB " + std::string(protocol::command_name(packet.command())) + " packet contains an unexpected payload";
  const std::uint32_t remote = packet.first_arg();
  const std::uint32_t local = packet.second_arg();
  auto it = state.streams.find(local);
  if (it == state.streams.end()) co_return std::nullopt;
  if (it->second.remote_id && *it->second.remote_id != remote) co_return co_await close_unknown_stream(remote);
  auto entry = state.remove_stream(local, StreamStatus::remote_closed());
  if (entry->unacked_packets > 0)
    state.closed_inbound_acks[local] = ClosedInboundAck{entry->unacked_bytes, entry->unacked_packets, remote};
  settle_removed(*entry, local);
  if (remote != 0) co_return co_await write_empty(AdbCommand::Close, local, remote);
  co_return std::nullopt;
}

asio::awaitable<Step> Router::handle_incoming_write(const AdbPacket& packet) {
  const std::uint32_t remote = packet.first_arg();
  const std::uint32_t local = packet.second_arg();
  if (local == 0) co_return co_await close_unknown_stream(remote);
  auto it = state.streams.find(local);
  if (remote == 0) {
    if (it != state.streams.end()) co_return co_await close_invalid_stream(local, 0);
    co_return std::nullopt;
  }
  if (it == state.streams.end() || !it->second.remote_id || *it->second.remote_id != remote)
    co_return co_await close_unknown_stream(remote);
  auto& entry = it->second;
  const std::uint64_t length = packet.payload().size();
  const bool fits =
      config.delayed_ack ? saturating_add(entry.unacked_bytes, length) <= entry.window : entry.unacked_packets == 0;
  if (!fits) co_return co_await close_invalid_stream(local, remote);
  if (!entry.inbound.try_send(packet.payload())) co_return co_await close_invalid_stream(local, remote);
  if (config.delayed_ack) entry.unacked_bytes = saturating_add(entry.unacked_bytes, length);
  entry.unacked_packets = saturating_add(entry.unacked_packets, 1);
  co_return std::nullopt;
}

}  // namespace keldaron::client::session
