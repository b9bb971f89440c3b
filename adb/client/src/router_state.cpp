#include "keldaron/client/router_state.hpp"

#include <limits>

namespace keldaron::client::session {

AdbStreamError FlowClosure::error() const {
  switch (kind) {
    case StreamStatus::Kind::Closed:
      return AdbStreamError::stream_closed();
    case StreamStatus::Kind::RemoteClosed:
      return AdbStreamError::remote_closed();
    default:
      return AdbStreamError::session_closed(reason);
  }
}

OutboundReservation::~OutboundReservation() {
  if (!committed_ && flow_) flow_->adjust(amount_);
}

std::shared_ptr<OutboundFlow> OutboundFlow::make(std::uint32_t credit) {
  return std::make_shared<OutboundFlow>(credit);
}

void OutboundFlow::close(const StreamStatus& status) {
  if (status.kind == StreamStatus::Kind::Open) return;
  {
    std::lock_guard lk(mutex_);
    if (!closure_) closure_ = FlowClosure{status.kind, status.reason};
  }
  notify_.notify_all();
}

void OutboundFlow::adjust(std::int64_t delta) {
  {
    std::lock_guard lk(mutex_);
    std::int64_t out;
    if (__builtin_add_overflow(credit_, delta, &out))
      out = delta > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    credit_ = out;
  }
  notify_.notify_all();
}

std::int64_t OutboundFlow::credit() const {
  std::lock_guard lk(mutex_);
  return credit_;
}

std::optional<FlowClosure> OutboundFlow::closure() const {
  std::lock_guard lk(mutex_);
  return closure_;
}

boost::asio::awaitable<std::expected<OutboundReservation, AdbStreamError>> OutboundFlow::reserve(std::uint64_t amount) {
  if (amount > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    co_return std::unexpected(AdbStreamError::session_closed("stream payload length overflow"));
  const auto want = static_cast<std::int64_t>(amount);
  for (;;) {
    // Listen before looking, so that credit returned in between wakes us.
    auto listener = notify_.listen();
    {
      std::lock_guard lk(mutex_);
      if (closure_) co_return std::unexpected(closure_->error());
      if (credit_ - want >= 0) {
        credit_ -= want;
        co_return OutboundReservation(shared_from_this(), want);
      }
    }
    co_await listener.wait();
  }
}

std::expected<protocol::AdbPacket, std::string> empty_packet(protocol::AdbCommand command, std::uint32_t first_arg,
                                                             std::uint32_t second_arg) {
  auto packet = protocol::AdbPacket::make(command, first_arg, second_arg, {});
  if (!packet) return std::unexpected(packet.error().message());
  return std::move(*packet);
}

std::optional<std::uint32_t> RouterState::allocate_local_id() {
  std::uint32_t candidate = next_local_id;
  std::uint32_t collisions = 0;
  for (;;) {
    next_local_id = candidate >= last_local_id_ ? 1 : candidate + 1;
    if (!streams.contains(candidate) && !closed_inbound_acks.contains(candidate)) return candidate;
    if (collisions == last_local_id_) return std::nullopt;
    ++collisions;
    candidate = next_local_id;
  }
}

std::optional<StreamEntry> RouterState::remove_stream(std::uint32_t local_id, const StreamStatus& status) {
  auto it = streams.find(local_id);
  if (it == streams.end()) return std::nullopt;
  StreamEntry entry = std::move(it->second);
  streams.erase(it);
  entry.flow->close(status);
  entry.status->send(status);
  return entry;
}

}  // namespace keldaron::client::session
