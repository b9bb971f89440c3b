#include "keldaron/client/client.hpp"

#include <algorithm>

namespace keldaron::client::client {

namespace asio = boost::asio;
using Kind = session::SessionStatus::Kind;

namespace {
AdbClientError invalid_name() { return AdbClientError{AdbClientError::InvalidServiceName{}}; }
AdbClientError invalid_response() { return AdbClientError{AdbClientError::InvalidServiceResponse{}}; }
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }
}  // namespace

ClientState AdbClient::state() const {
  if (server_) return server_->connected() ? ClientState::Connected : ClientState::Disconnected;
  return session_->status.borrow().kind == Kind::Connected ? ClientState::Connected : ClientState::Disconnected;
}

std::expected<void, AdbClientError> AdbClient::ensure_connected() const {
  if (server_) {
    if (server_->connected()) return {};
    return std::unexpected(current_session_error());
  }
  const auto st = session_->status.borrow();
  if (st.kind == Kind::Connected) return {};
  return std::unexpected(current_session_error());
}

AdbClientError AdbClient::current_session_error() const {
  if (server_) return AdbClientError::session_closed("session task stopped");
  const auto st = session_->status.borrow();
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

std::set<std::string> parse_server_features(std::span<const std::uint8_t> reply) {
  const std::string text = server::lossy_utf8(reply);
  std::set<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // adb 29 passes a device banner's closing NUL inside one item.
    while (!item.empty() && item.back() == '\0') item.pop_back();
    if (std::find(std::begin(kHostFeatures), std::end(kHostFeatures), item) != std::end(kHostFeatures))
      out.insert(std::move(item));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

asio::awaitable<std::expected<AdbClient, AdbClientError>> AdbClient::connect_server(server::AdbServer server,
                                                                                    std::string serial,
                                                                                    std::uint64_t transport_id) {
  auto features = co_await server.query("host-transport-id:" + std::to_string(transport_id) + ":features");
  if (!features) co_return std::unexpected(features.error());
  auto session = co_await server::ServerSession::connect(std::move(server), std::move(serial), transport_id);
  if (!session) co_return std::unexpected(session.error());
  co_return AdbClient(std::move(*session), parse_server_features(features->span()));
}

asio::awaitable<std::expected<AdbStream, AdbClientError>> AdbClient::open_service(std::string name) const {
  if (name.empty() || has_nul(name)) co_return std::unexpected(invalid_name());
  if (name.size() + 1 > max_payload_)
    co_return std::unexpected(AdbClientError{AdbClientError::ServiceNameTooLong{max_payload_, name.size() + 1}});
  if (server_) {
    auto socket = co_await server_->open(name);
    if (!socket) co_return std::unexpected(socket.error());
    co_return AdbStream::from_socket(std::move(name), max_payload_, std::move(*socket), server_->subscribe());
  }
  if (auto ok = ensure_connected(); !ok) co_return std::unexpected(ok.error());
  std::vector<std::uint8_t> bytes(name.begin(), name.end());
  bytes.push_back(0);
  auto [reply, answer] = session::reply_channel<session::OpenResult>();
  session::SessionCommand command = session::OpenCommand{protocol::Bytes(std::move(bytes)), std::move(reply)};
  if (!(co_await session_->commands.send(std::move(command)))) co_return std::unexpected(current_session_error());
  auto result = co_await answer.recv();
  if (!result) co_return std::unexpected(current_session_error());
  if (!*result) co_return std::unexpected(result->error());
  co_return AdbStream(std::move(name), max_payload_, session_->delayed_ack, session_->commands, session_->control,
                      std::move(**result));
}

asio::awaitable<std::expected<std::unique_ptr<server::SocketIo>, AdbClientError>> AdbClient::open_server_socket(
    std::string name) const {
  if (name.empty() || has_nul(name)) co_return std::unexpected(invalid_name());
  if (name.size() + 1 > max_payload_)
    co_return std::unexpected(AdbClientError{AdbClientError::ServiceNameTooLong{max_payload_, name.size() + 1}});
  if (!server_)
    co_return std::unexpected(
        AdbClientError{AdbClientError::ServiceRequestFailed{"not a device through an adb server"}});
  co_return co_await server_->open(std::move(name));
}

asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> read_stream_response(AdbStream stream) {
  std::vector<std::uint8_t> collected;
  for (;;) {
    auto chunk = co_await stream.read();
    if (!chunk) co_return std::unexpected(AdbClientError{AdbClientError::Stream{chunk.error()}});
    if (!*chunk) break;
    const auto n = (*chunk)->size();
    if (n > kMaxServiceResponse || collected.size() > kMaxServiceResponse - n)
      co_return std::unexpected(AdbClientError{AdbClientError::ServiceResponseTooLarge{kMaxServiceResponse}});
    collected.insert(collected.end(), (*chunk)->span().begin(), (*chunk)->span().end());
  }
  if (auto closed = co_await stream.close(); !closed)
    co_return std::unexpected(AdbClientError{AdbClientError::Stream{closed.error()}});
  co_return protocol::Bytes(std::move(collected));
}

asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> AdbClient::read_service(std::string name) const {
  auto stream = co_await open_service(std::move(name));
  if (!stream) co_return std::unexpected(stream.error());
  co_return co_await read_stream_response(std::move(*stream));
}

std::expected<std::string, AdbClientError> parameterized_service(std::string_view prefix,
                                                                 std::optional<std::string_view> parameter) {
  if (!parameter) return std::string(prefix);
  if (has_nul(*parameter)) return std::unexpected(invalid_name());
  std::string out(prefix);
  out.append(*parameter);
  return out;
}

std::expected<std::string, AdbClientError> reverse_service(std::string_view command, std::string_view spec,
                                                           std::optional<std::string_view> second) {
  const auto bad = [](std::string_view s) { return s.empty() || has_nul(s) || s.find(';') != std::string_view::npos; };
  if (bad(spec) || (second && bad(*second))) return std::unexpected(invalid_name());
  std::string out = "reverse:";
  out.append(command).append(":").append(spec);
  if (second) out.append(";").append(*second);
  return out;
}

std::expected<protocol::Bytes, AdbClientError> reverse_okay(std::span<const std::uint8_t> reply) {
  if (reply.size() < 4) return std::unexpected(invalid_response());
  const std::string_view word(reinterpret_cast<const char*>(reply.data()), 4);
  if (word == "OKAY") return protocol::Bytes::copy(reply.subspan(4));
  if (word != "FAIL") return std::unexpected(invalid_response());
  std::span<const std::uint8_t> message;
  if (reply.size() >= 8) {
    message = reply.subspan(4);
    const std::string_view field(reinterpret_cast<const char*>(reply.data() + 4), 4);
    if (auto n = server::parse_unsigned(field, 16, UINT64_MAX); n && reply.size() - 8 >= *n)
      message = reply.subspan(8, static_cast<std::size_t>(*n));
  }
  return std::unexpected(AdbClientError{AdbClientError::ServiceRequestFailed{server::lossy_utf8(message)}});
}

std::expected<protocol::Bytes, AdbClientError> reverse_length_prefixed(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::unexpected(invalid_response());
  const std::string_view field(reinterpret_cast<const char*>(bytes.data()), 4);
  auto n = server::parse_unsigned(field, 16, UINT64_MAX);
  if (!n || bytes.size() - 4 < *n) return std::unexpected(invalid_response());
  return protocol::Bytes::copy(bytes.subspan(4, static_cast<std::size_t>(*n)));
}

asio::awaitable<std::expected<std::uint16_t, AdbClientError>> AdbClient::reverse_tcp_no_rebind(
    std::uint16_t device_port, std::string host_spec) const {
  if (device_port == 0) co_return std::unexpected(invalid_name());
  auto service = reverse_service("forward:norebind", "tcp:localhost:" + std::to_string(device_port), host_spec);
  if (!service) co_return std::unexpected(service.error());
  auto reply = co_await read_service(std::move(*service));
  if (!reply) co_return std::unexpected(reply.error());
  auto rest = reverse_okay(reply->span());
  if (!rest) co_return std::unexpected(rest.error());
  if (rest->empty()) co_return device_port;
  auto payload = reverse_length_prefixed(rest->span());
  if (!payload) co_return std::unexpected(invalid_response());
  auto port = server::parse_unsigned(payload->text(), 10, 0xFFFF);
  if (!port || *port != device_port) co_return std::unexpected(invalid_response());
  co_return device_port;
}

asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> AdbClient::reverse_list_forward() const {
  auto service = parameterized_service("reverse:list-forward", std::nullopt);
  co_return co_await read_service(std::move(*service));
}

asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> AdbClient::reverse_kill_forward(
    std::string spec) const {
  auto service = reverse_service("killforward", spec);
  if (!service) co_return std::unexpected(service.error());
  co_return co_await read_service(std::move(*service));
}

std::expected<IncomingAdbService, AdbClientError> AdbClient::incoming_service(std::string name) const {
  if (server_) {
    // A device cannot open streams toward the host through an adb server.
    if (server_->connected()) return std::unexpected(invalid_name());
    return std::unexpected(current_session_error());
  }
  if (session_->status.borrow().kind != Kind::Connected) return std::unexpected(current_session_error());
  return IncomingAdbService::register_service(std::move(name), session_->incoming_services);
}

asio::awaitable<std::expected<void, AdbClientError>> AdbClient::close() const {
  if (server_) {
    server_->close();
    co_return std::expected<void, AdbClientError>{};
  }
  const auto st = session_->status.borrow();
  if (st.kind == Kind::ClosedLocally) co_return std::expected<void, AdbClientError>{};
  if (st.kind == Kind::Failed) co_return std::unexpected(AdbClientError::session_closed(st.reason));
  auto [reply, answer] = session::reply_channel<session::SessionResult>();
  if (!session_->control.try_send(session::CloseSessionControl{std::move(reply)}))
    co_return std::unexpected(current_session_error());
  auto result = co_await answer.recv();
  if (!result) co_return std::unexpected(current_session_error());
  // The router answers before it ends every stream and publishes the end;
  // once close returns, the client and its streams read as closed.
  auto status = session_->status;
  const auto ended = [](const session::SessionStatus& s) { return s.kind != Kind::Connected; };
  (void)co_await status.wait_for(ended);
  co_return std::move(*result);
}

}  // namespace keldaron::client::client
