// The device connection handshake: host CNXN, the AUTH exchange, the
// device's CNXN and the negotiation of version, payload limit and features.
#include "keldaron/client/client.hpp"

#include "tarno/text/utf8.hpp"
#include "tarno/text/white_space.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace keldaron::client::client {

namespace asio = boost::asio;
using protocol::AdbCommand;
using protocol::AdbPacket;
using protocol::Bytes;

namespace {

constexpr std::uint32_t kAuthToken = 1;
constexpr std::uint32_t kAuthSignature = 2;
constexpr std::uint32_t kAuthPublicKey = 3;

std::unexpected<AdbClientError> fail(decltype(AdbClientError::value) v) { return std::unexpected(AdbClientError{v}); }

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::set<std::string> parse_features(std::string_view banner) {
  std::set<std::string> out;
  for (auto segment : split(banner, ';')) {
    if (segment.starts_with("device::")) segment.remove_prefix(8);
    if (!segment.starts_with("features=")) continue;
    segment.remove_prefix(9);
    if (segment.empty()) continue;
    for (auto item : split(segment, ',')) {
      item = tarno::text::utf8::trim_white_space(item);
      if (!item.empty()) out.emplace(item);
    }
  }
  return out;
}

std::expected<AdbPacket, AdbClientError> host_connect_packet(std::uint32_t, bool delayed_ack) {
  std::string banner(kHostBanner);
  if (delayed_ack) banner += ",delayed_ack";
  auto packet = AdbPacket::make(AdbCommand::Connect, kHostVersion, kHostMaxPayload, Bytes::copy(banner));
  if (!packet) return fail(AdbClientError::Protocol{packet.error()});
  return std::move(*packet);
}

std::expected<NegotiatedConnection, AdbClientError> negotiate_connection(const AdbPacket& device, std::uint32_t,
                                                                         bool delayed_ack) {
  if (device.second_arg() == 0) return fail(AdbClientError::InvalidPayloadLimit{0});
  std::string_view banner = device.payload().text();
  if (!banner.empty() && banner.back() == '\0') banner.remove_suffix(1);
  if (banner.empty() || banner.find('\0') != std::string_view::npos || !tarno::text::utf8::valid(banner))
    return fail(AdbClientError::InvalidDeviceBanner{});
  const auto device_features = parse_features(banner);
  NegotiatedConnection out{std::string(banner),
                           std::min<std::size_t>(device.second_arg(), kHostMaxPayload),
                           std::min(device.first_arg(), kHostVersion),
                           {}};
  for (auto feature : kHostFeatures)
    if (device_features.contains(std::string(feature))) out.features.emplace(feature);
  if (delayed_ack && device_features.contains("delayed_ack")) out.features.emplace("delayed_ack");
  return out;
}

asio::awaitable<std::expected<AdbClient, AdbClientError>> AdbClient::connect(
    std::unique_ptr<transport::AdbTransport> transport, Authenticator authenticator) {
  std::vector<Authenticator> list{std::move(authenticator)};
  const ConnectConfig config;
  co_return co_await connect_with_authenticators_and_config(std::move(transport), std::move(list), config);
}

asio::awaitable<std::expected<AdbClient, AdbClientError>> AdbClient::connect_with_authenticators_and_config(
    std::unique_ptr<transport::AdbTransport> transport, std::vector<Authenticator> authenticators,
    ConnectConfig config) {
  if (config.delayed_ack && config.delayed_ack_window == 0) co_return fail(AdbClientError::InvalidDelayedAckWindow{});
  if (authenticators.empty()) co_return fail(AdbClientError::NoAuthenticators{});
  auto transport_ref = std::move(transport);
  auto hello = host_connect_packet(config.delayed_ack_window, config.delayed_ack);
  if (!hello) co_return std::unexpected(hello.error());
  if (auto w = co_await transport_ref->write_packet(*hello); !w) co_return fail(AdbClientError::Transport{w.error()});

  std::size_t next_authenticator = 0;
  bool public_key_sent = false;
  std::optional<AdbPacket> device_cnxn;
  while (!device_cnxn) {
    auto read = co_await transport_ref->read_packet();
    if (!read) co_return fail(AdbClientError::Transport{read.error()});
    AdbPacket packet = std::move(*read);
    if (packet.command() == AdbCommand::Connect) {
      device_cnxn.emplace(std::move(packet));
      break;
    }
    if (packet.command() != AdbCommand::Auth) co_return fail(AdbClientError::UnexpectedPacket{packet.command()});
    if (packet.first_arg() != kAuthToken) co_return fail(AdbClientError::UnexpectedAuthType{packet.first_arg()});
    std::optional<AdbPacket> reply;
    if (next_authenticator < authenticators.size()) {
      auto signature = authenticators[next_authenticator]->sign_token(packet.payload().span());
      if (!signature) co_return fail(AdbClientError::Authentication{signature.error()});
      auto p = AdbPacket::make(AdbCommand::Auth, kAuthSignature, 0, Bytes(std::move(*signature)));
      if (!p) co_return fail(AdbClientError::Protocol{p.error()});
      reply.emplace(std::move(*p));
      ++next_authenticator;
    } else if (!public_key_sent) {
      auto key = authenticators.front()->public_key_payload();
      if (!key) co_return fail(AdbClientError::Authentication{key.error()});
      auto p = AdbPacket::make(AdbCommand::Auth, kAuthPublicKey, 0, Bytes(std::move(*key)));
      if (!p) co_return fail(AdbClientError::Protocol{p.error()});
      reply.emplace(std::move(*p));
      public_key_sent = true;
    } else {
      co_return fail(AdbClientError::AuthorizationRejected{});
    }
    if (auto w = co_await transport_ref->write_packet(*reply); !w) co_return fail(AdbClientError::Transport{w.error()});
  }

  auto negotiated = negotiate_connection(*device_cnxn, config.delayed_ack_window, config.delayed_ack);
  if (!negotiated) co_return std::unexpected(negotiated.error());
  auto peer = transport_ref->peer_description();
  const bool agreed = config.delayed_ack && negotiated->features.contains("delayed_ack");
  session::SessionConfig session_config{negotiated->max_payload, config.delayed_ack_window, agreed,
                                        config.last_local_id};
  auto handle = session::spawn_session(co_await asio::this_coro::executor, std::move(transport_ref), session_config);
  co_return AdbClient(std::move(handle), std::move(*negotiated), std::move(peer));
}

}  // namespace keldaron::client::client
