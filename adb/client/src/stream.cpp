#include "keldaron/client/stream.hpp"

#include "tarno/kernel/awaitable_operators.hpp"

namespace keldaron::client::stream {

namespace detail {
// The server form, in server_stream.cpp.
boost::asio::awaitable<std::expected<std::optional<protocol::Bytes>, AdbStreamError>> server_read(
    std::shared_ptr<ServerStream> s);
boost::asio::awaitable<std::expected<void, AdbStreamError>> server_write(std::shared_ptr<ServerStream> s,
                                                                         protocol::Bytes payload);
void server_close(ServerStream& s);
bool server_is_closed(const ServerStream& s);
std::size_t server_max_payload(const ServerStream& s);
}  // namespace detail
using namespace detail;

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using session::StreamStatus;
using Kind = session::StreamStatus::Kind;

AdbStreamError stopped_session_error() { return AdbStreamError::session_closed("session task stopped"); }

std::expected<std::optional<protocol::Bytes>, AdbStreamError> stream_read_result(const StreamStatus& status) {
  switch (status.kind) {
    case Kind::Closed:
    case Kind::RemoteClosed:
      return std::optional<protocol::Bytes>{};
    case Kind::Open:
      return std::unexpected(stopped_session_error());
    case Kind::SessionClosed:
      break;
  }
  return std::unexpected(AdbStreamError::session_closed(status.reason));
}

AdbStream::AdbStream(std::string service, std::size_t max_payload, bool delayed_ack,
                     tarno::kernel::Sender<session::SessionCommand> commands,
                     tarno::kernel::Sender<session::SessionControl> control, session::OpenedStream opened)
    : inner_(std::shared_ptr<detail::AdbStreamInner>(new detail::AdbStreamInner{
          .service = std::move(service),
          .commands = std::move(commands),
          .control = std::move(control),
          .flow = std::move(opened.flow),
          .status = std::move(opened.status),
          .max_payload = max_payload,
          .inbound_lock = {},
          .inbound = std::move(opened.inbound),
          .write_lock = {},
          .local_id = opened.local_id,
          .remote_id = opened.remote_id,
          .delayed_ack = delayed_ack,
      })) {}

namespace detail {

AdbStreamInner::~AdbStreamInner() {
  if (close_started.exchange(true)) return;
  // A router that has ended has nothing left to close.
  (void)control.try_send(session::StreamDroppedControl{local_id, remote_id});
}

AdbStreamError AdbStreamInner::current_session_error() const {
  auto st = status.borrow();
  switch (st.kind) {
    case Kind::Open:
      return stopped_session_error();
    case Kind::Closed:
      return AdbStreamError::stream_closed();
    case Kind::RemoteClosed:
      return AdbStreamError::remote_closed();
    case Kind::SessionClosed:
      break;
  }
  return AdbStreamError::session_closed(st.reason);
}

std::expected<void, AdbStreamError> AdbStreamInner::ensure_writable() const {
  auto st = status.borrow();
  switch (st.kind) {
    case Kind::Open:
      return {};
    case Kind::Closed:
      return std::unexpected(AdbStreamError::stream_closed());
    case Kind::RemoteClosed:
      return std::unexpected(AdbStreamError::remote_closed());
    case Kind::SessionClosed:
      break;
  }
  return std::unexpected(AdbStreamError::session_closed(st.reason));
}

asio::awaitable<std::expected<void, AdbStreamError>> AdbStreamInner::write_inner(protocol::Bytes payload) {
  if (auto ok = ensure_writable(); !ok) co_return ok;
  std::optional<session::OutboundReservation> reservation;
  if (delayed_ack) {
    auto r = co_await flow->reserve(payload.size());
    if (!r) co_return std::unexpected(r.error());
    reservation.emplace(std::move(*r));
  }
  auto [reply, answer] = session::reply_channel<session::StreamResult>();
  session::SessionCommand command = session::WriteCommand{local_id, remote_id, std::move(reply), std::move(payload)};
  if (!(co_await commands.send(std::move(command)))) co_return std::unexpected(current_session_error());
  if (reservation) reservation->commit();
  auto result = co_await answer.recv();
  if (!result) co_return std::unexpected(current_session_error());
  co_return std::move(*result);
}

}  // namespace detail

asio::awaitable<std::expected<std::optional<protocol::Bytes>, AdbStreamError>> AdbStream::read() const {
  if (server_) co_return co_await server_read(server_);
  auto inner = inner_;
  auto guard = co_await inner->inbound_lock.lock();
  auto status = inner->status;
  std::optional<protocol::Bytes> chunk;
  while (!chunk) {
    status.mark_unchanged();
    auto taken = inner->inbound.try_recv();
    if (taken) {
      chunk = std::move(*taken);
      break;
    }
    if (taken.error() == tarno::kernel::TryRecvError::disconnected) co_return stream_read_result(status.borrow());
    const auto current = status.borrow();
    if (current.kind != Kind::Open) co_return stream_read_result(current);
    auto event = co_await (inner->inbound.recv() || status.changed());
    if (event.index() == 0) {
      auto& got = std::get<0>(event);
      if (!got) co_return stream_read_result(status.borrow());
      chunk = std::move(*got);
    } else if (!std::get<1>(event)) {
      co_return std::unexpected(stopped_session_error());
    }
  }
  guard.unlock();

  auto [reply, answer] = session::reply_channel<session::StreamResult>();
  session::SessionCommand command = session::AcknowledgeCommand{
      inner->local_id, inner->remote_id, static_cast<std::uint32_t>(chunk->size()), std::move(reply)};
  if (!(co_await inner->commands.send(std::move(command)))) co_return std::unexpected(inner->current_session_error());
  auto result = co_await answer.recv();
  if (!result) co_return std::unexpected(inner->current_session_error());
  if (!*result) co_return std::unexpected(result->error());
  co_return std::move(chunk);
}

asio::awaitable<std::expected<void, AdbStreamError>> AdbStream::write(protocol::Bytes payload) const {
  if (server_) co_return co_await server_write(server_, std::move(payload));
  auto inner = inner_;
  if (payload.size() > inner->max_payload)
    co_return std::unexpected(AdbStreamError{AdbStreamError::PayloadTooLarge{inner->max_payload, payload.size()}});
  tarno::kernel::MutexGuard guard;
  if (!inner->delayed_ack) guard = co_await inner->write_lock.lock();
  co_return co_await inner->write_inner(std::move(payload));
}

asio::awaitable<std::expected<void, AdbStreamError>> AdbStream::close() const {
  if (server_) {
    server_close(*server_);
    co_return std::expected<void, AdbStreamError>{};
  }
  auto inner = inner_;
  if (inner->close_started.exchange(true)) co_return std::expected<void, AdbStreamError>{};
  const auto st = inner->status.borrow();
  if (st.kind == Kind::Closed || st.kind == Kind::RemoteClosed) co_return std::expected<void, AdbStreamError>{};
  if (st.kind == Kind::SessionClosed) co_return std::unexpected(AdbStreamError::session_closed(st.reason));
  auto [reply, answer] = session::reply_channel<session::StreamResult>();
  if (!inner->control.try_send(session::CloseStreamControl{std::move(reply), inner->local_id, inner->remote_id}))
    co_return std::unexpected(inner->current_session_error());
  auto result = co_await answer.recv();
  if (!result) co_return std::unexpected(inner->current_session_error());
  co_return std::move(*result);
}

bool AdbStream::is_closed() const {
  if (server_) return server_is_closed(*server_);
  return inner_->status.borrow().kind != Kind::Open;
}
std::size_t AdbStream::max_payload() const { return server_ ? server_max_payload(*server_) : inner_->max_payload; }
std::uint32_t AdbStream::local_id() const { return server_ ? 0 : inner_->local_id; }
std::uint32_t AdbStream::remote_id() const { return server_ ? 0 : inner_->remote_id; }

}  // namespace keldaron::client::stream
