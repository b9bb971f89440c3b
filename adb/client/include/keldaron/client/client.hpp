#pragma once
// AdbClient: one connected Android device. The direct kind is made by the
// CNXN/AUTH handshake over a device link and served by the library's own
// session router; opening a service asks the router for a new stream.
//
// The handshake: the host's CNXN, then for each AUTH token from the device
// a signature by the next authenticator, then once the first
// authenticator's public key, then AuthorizationRejected; the device's CNXN
// ends it. The connect has no time limit of its own: the caller bounds it.
#include "keldaron/auth/credential.hpp"
#include "keldaron/client/error.hpp"
#include "keldaron/client/incoming.hpp"
#include "keldaron/client/server.hpp"
#include "keldaron/client/session.hpp"
#include "keldaron/client/stream.hpp"
#include "keldaron/transport/transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace keldaron::client::client {

inline constexpr std::uint32_t kHostVersion = 0x01000001;
inline constexpr std::uint32_t kHostMaxPayload = 0x100000;
inline constexpr std::size_t kServerMaxPayload = 0xFFFF;
inline constexpr std::size_t kMaxServiceResponse = 0x1000000;
inline constexpr std::uint32_t kDefaultDelayedAckWindow = 0x2000000;
inline constexpr std::string_view kHostBanner =
    "host::features=shell_v2,cmd,stat_v2,ls_v2,sendrecv_v2,sendrecv_v2_brotli,sendrecv_v2_lz4,sendrecv_v2_zstd,abb,"
    "abb_exec";
inline constexpr std::string_view kHostFeatures[] = {
    "shell_v2",         "cmd", "stat_v2", "ls_v2", "sendrecv_v2", "sendrecv_v2_brotli", "sendrecv_v2_lz4",
    "sendrecv_v2_zstd", "abb", "abb_exec"};

struct ConnectConfig {
  bool delayed_ack = false;
  std::uint32_t delayed_ack_window = kDefaultDelayedAckWindow;
  // The highest local stream id (see SessionConfig); tests only.
  std::uint32_t last_local_id = 0xFFFFFFFF;
};

struct NegotiatedConnection {
  std::string banner;
  std::size_t max_payload;
  std::uint32_t version;
  std::set<std::string> features;
};

// The feature names of a banner's "features=" segments.
std::set<std::string> parse_features(std::string_view banner);
std::expected<protocol::AdbPacket, AdbClientError> host_connect_packet(std::uint32_t window, bool delayed_ack);
std::expected<NegotiatedConnection, AdbClientError> negotiate_connection(const protocol::AdbPacket& device_cnxn,
                                                                         std::uint32_t window, bool delayed_ack);

enum class ClientState { Connected, Disconnected };

using Authenticator = std::shared_ptr<const auth::AdbAuthenticator>;

class AdbClient {
 public:
  static boost::asio::awaitable<std::expected<AdbClient, AdbClientError>> connect(
      std::unique_ptr<transport::AdbTransport> transport, Authenticator authenticator);
  static boost::asio::awaitable<std::expected<AdbClient, AdbClientError>> connect_with_authenticators_and_config(
      std::unique_ptr<transport::AdbTransport> transport, std::vector<Authenticator> authenticators,
      ConnectConfig config);
  // A device through an adb server: its features from
  // "host-transport-id:{}:features" and a ServerSession tracking it.
  static boost::asio::awaitable<std::expected<AdbClient, AdbClientError>> connect_server(server::AdbServer server,
                                                                                         std::string serial,
                                                                                         std::uint64_t transport_id);

  AdbClient(AdbClient&&) noexcept = default;
  AdbClient& operator=(AdbClient&&) noexcept = default;

  // A new stream to the named device service; no time limit of its own.
  boost::asio::awaitable<std::expected<AdbStream, AdbClientError>> open_service(std::string name) const;
  // Through an adb server only: the fresh server connection that carries
  // the device service, as open_service makes it but with no stream over it,
  // for a caller that only copies bytes. A direct client fails with
  // ServiceRequestFailed.
  boost::asio::awaitable<std::expected<std::unique_ptr<server::SocketIo>, AdbClientError>> open_server_socket(
      std::string name) const;
  // Everything the service sends until it ends, at most kMaxServiceResponse
  // bytes; the stream is closed at the end.
  boost::asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> read_service(std::string name) const;
  // Forwards the device's loopback TCP port to `host_spec`; the port.
  boost::asio::awaitable<std::expected<std::uint16_t, AdbClientError>> reverse_tcp_no_rebind(
      std::uint16_t device_port, std::string host_spec) const;
  // The reply bytes of "reverse:list-forward" (for reverse_okay).
  boost::asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> reverse_list_forward() const;
  // The reply bytes of "reverse:killforward:{spec}" (for reverse_okay).
  boost::asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> reverse_kill_forward(std::string spec) const;
  std::expected<IncomingAdbService, AdbClientError> incoming_service(std::string name) const;
  bool supports_feature(std::string_view name) const { return features_.find(std::string(name)) != features_.end(); }
  ClientState state() const;
  std::expected<void, AdbClientError> ensure_connected() const;
  AdbClientError current_session_error() const;
  boost::asio::awaitable<std::expected<void, AdbClientError>> close() const;

  const std::set<std::string>& features() const { return features_; }
  std::size_t max_payload() const { return max_payload_; }
  std::uint32_t version() const { return version_; }
  const std::string& banner() const { return banner_; }
  const std::string& peer_description() const { return peer_; }
  // Direct: over the library's own session; else through an adb server.
  bool is_direct() const { return !server_; }
  // The serial the adb server lists (server kind; empty for direct).
  const std::string& serial() const { return serial_; }

 private:
  AdbClient(std::shared_ptr<server::ServerSession> server, std::set<std::string> features)
      : server_(std::move(server)),
        features_(std::move(features)),
        max_payload_(kServerMaxPayload),
        version_(kHostVersion),
        serial_(server_->serial()) {}
  AdbClient(session::SessionHandle session, NegotiatedConnection negotiated, std::string peer)
      : session_(std::move(session)),
        features_(std::move(negotiated.features)),
        max_payload_(negotiated.max_payload),
        version_(negotiated.version),
        banner_(std::move(negotiated.banner)),
        peer_(std::move(peer)) {}

  std::optional<session::SessionHandle> session_;
  std::shared_ptr<server::ServerSession> server_;
  std::set<std::string> features_;
  std::size_t max_payload_;
  std::uint32_t version_;
  std::string banner_;
  std::string peer_;
  std::string serial_;
};

// The features of a "host-transport-id:{}:features" reply that the library
// knows, "delayed_ack" never among them.
std::set<std::string> parse_server_features(std::span<const std::uint8_t> reply);
// The prefix, immediately followed by the parameter when one is given.
std::expected<std::string, AdbClientError> parameterized_service(std::string_view prefix,
                                                                 std::optional<std::string_view> parameter);
// "reverse:{command}:{spec}" and ";{second}" when given.
std::expected<std::string, AdbClientError> reverse_service(std::string_view command, std::string_view spec,
                                                           std::optional<std::string_view> second = std::nullopt);
// The bytes after "OKAY" of a reverse reply; FAIL gives its message.
std::expected<protocol::Bytes, AdbClientError> reverse_okay(std::span<const std::uint8_t> reply);
// The payload of a four-hex-digit length-prefixed reply.
std::expected<protocol::Bytes, AdbClientError> reverse_length_prefixed(std::span<const std::uint8_t> bytes);
// Everything a stream sends until it ends (the collecting loop of
// read_service), closing it at the end.
boost::asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> read_stream_response(AdbStream stream);

}  // namespace keldaron::client::client

namespace keldaron::client {
using namespace client;
}  // namespace keldaron::client
