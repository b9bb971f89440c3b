#include "keldaron/client/client.hpp"

namespace keldaron::client::client {

namespace asio = boost::asio;
using Kind = session::SessionStatus::Kind;

ClientState AdbClient::state() const {
  return session_.status.borrow().kind == Kind::Connected ? ClientState::Connected : ClientState::Disconnected;
}

std::expected<void, AdbClientError> AdbClient::ensure_connected() const {
  const auto st = session_.status.borrow();
  if (st.kind == Kind::Connected) return {};
  return std::unexpected(current_session_error());
}

AdbClientError AdbClient::current_session_error() const {
  const auto st = session_.status.borrow();
  switch (st.kind) {
    case Kind::Connected:
      return AdbClientError::session_closed("session task stopped");
    case Kind::ClosedLocally:
      return AdbClientError::session_closed("session closed locally");
    case Kind::Failed:
      break;
  }
  return AdbClientError::session_closed(st.reason);
}

asio::awaitable<std::expected<AdbStream, AdbClientError>> AdbClient::open_service(std::string name) const {
  if (name.empty() || name.find('\0') != std::string::npos)
    co_return std::unexpected(AdbClientError{AdbClientError::InvalidServiceName{}});
  if (name.size() + 1 > max_payload_)
    co_return std::unexpected(AdbClientError{AdbClientError::ServiceNameTooLong{max_payload_, name.size() + 1}});
  if (auto ok = ensure_connected(); !ok) co_return std::unexpected(ok.error());
  std::vector<std::uint8_t> bytes(name.begin(), name.end());
  bytes.push_back(0);
  auto [reply, answer] = session::reply_channel<session::OpenResult>();
  session::SessionCommand command = session::OpenCommand{protocol::Bytes(std::move(bytes)), std::move(reply)};
  if (!(co_await session_.commands.send(std::move(command)))) co_return std::unexpected(current_session_error());
  auto result = co_await answer.recv();
  if (!result) co_return std::unexpected(current_session_error());
  if (!*result) co_return std::unexpected(result->error());
  co_return AdbStream(std::move(name), max_payload_, session_.delayed_ack, session_.commands, session_.control,
                      std::move(**result));
}

std::expected<IncomingAdbService, AdbClientError> AdbClient::incoming_service(std::string name) const {
  if (session_.status.borrow().kind != Kind::Connected) return std::unexpected(current_session_error());
  return IncomingAdbService::register_service(std::move(name), session_.incoming_services);
}

asio::awaitable<std::expected<void, AdbClientError>> AdbClient::close() const {
  const auto st = session_.status.borrow();
  if (st.kind == Kind::ClosedLocally) co_return std::expected<void, AdbClientError>{};
  if (st.kind == Kind::Failed) co_return std::unexpected(AdbClientError::session_closed(st.reason));
  auto [reply, answer] = session::reply_channel<session::SessionResult>();
  if (!session_.control.try_send(session::CloseSessionControl{std::move(reply)}))
    co_return std::unexpected(current_session_error());
  auto result = co_await answer.recv();
  if (!result) co_return std::unexpected(current_session_error());
  // The router answers before it ends every stream and publishes the end;
  // once close returns, the client and its streams read as closed.
  auto status = session_.status;
  const auto ended = [](const session::SessionStatus& s) { return s.kind != Kind::Connected; };
  (void)co_await status.wait_for(ended);
  co_return std::move(*result);
}

}  // namespace keldaron::client::client
