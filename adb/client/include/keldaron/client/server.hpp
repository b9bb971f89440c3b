#pragma once
// The client of an adb server: one request per connection ("0012" and the
// service text, answered OKAY or FAIL and a length-prefixed message), a
// connection switched to one device that then carries a device service,
// and the server's device tracker.
//
// ServerSession is one device through one server: a detached tracker task
// reads the device lists that "host:track-devices-l" pushes and sets the
// closed flag once the device is no longer listed as "device" (or the
// tracker connection fails). Every server-form stream watches that flag.
#include "keldaron/client/error.hpp"
#include "keldaron/protocol/bytes.hpp"

#include "tarno/kernel/watch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace keldaron::client::server {

// A connected byte socket to an adb server (TCP or Unix-domain). Releasing
// it closes the connection.
class SocketIo {
 public:
  virtual ~SocketIo() = default;
  // Some bytes; 0 at the end of data.
  virtual boost::asio::awaitable<std::expected<std::size_t, transport::IoError>> read_some(
      std::span<std::uint8_t> out) = 0;
  virtual boost::asio::awaitable<std::expected<void, transport::IoError>> write_all(
      std::span<const std::uint8_t> bytes) = 0;
  virtual void shutdown_send() = 0;
  // Where its operations complete; tasks made for the socket run there.
  virtual boost::asio::any_io_executor get_executor() = 0;
  // Hands the connection's descriptor to the caller, who owns it from then
  // on (a relay that moves the bytes in the kernel); -1, and the socket left
  // as it was, where it cannot be handed over.
  virtual int release() { return -1; }
};

inline constexpr std::size_t kMaxServiceLength = 0xFFFF;
inline constexpr auto kQueryTimeout = std::chrono::seconds(4);
inline constexpr auto kTrackerTimeout = std::chrono::seconds(4);
inline constexpr auto kOpenTimeout = std::chrono::seconds(10);

// Where an adb server listens: "host:port" (an IPv6 host in brackets),
// resolved anew on every connection, or a Unix-domain socket path.
struct AdbServer {
  struct Tcp {
    std::string address;
  };
  struct Unix {
    std::filesystem::path path;
  };
  std::variant<Tcp, Unix> where;

  static AdbServer tcp(std::string address) { return {Tcp{std::move(address)}}; }
  static AdbServer unix_socket(std::filesystem::path path) { return {Unix{std::move(path)}}; }

  // A fresh connection on which the server has answered OKAY to `service`.
  boost::asio::awaitable<std::expected<std::unique_ptr<SocketIo>, AdbClientError>> open(std::string_view service) const;
  // A fresh connection, the request, one message; bounded by `limit`.
  boost::asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> query_with_timeout(
      std::string service, std::chrono::steady_clock::duration limit) const;
  boost::asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> query(std::string service) const;
};

// Sends one request on an open socket and reads its status.
boost::asio::awaitable<std::expected<void, AdbClientError>> request(SocketIo& socket, std::string_view service);
// One length-prefixed message.
boost::asio::awaitable<std::expected<protocol::Bytes, AdbClientError>> read_message(SocketIo& socket);

// The request bytes: four lower-case hex digits of the length, the text.
std::expected<std::string, AdbClientError> encode_request(std::string_view service);
// A message length field: four bytes, hexadecimal (either case, one
// leading "+" accepted).
std::expected<std::size_t, AdbClientError> parse_length(std::span<const std::uint8_t> field);
// Whether a device list lists `serial` as "device" with this transport id.
bool online(std::span<const std::uint8_t> list, std::uint64_t transport_id, std::string_view serial);
AdbClientError disconnected();
// Text with invalid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);
// A number as Rust's standard parser reads it: digits of the radix, one
// leading "+" allowed, no "-", nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int radix, std::uint64_t max);

class ServerSession {
 public:
  static boost::asio::awaitable<std::expected<std::shared_ptr<ServerSession>, AdbClientError>> connect(
      AdbServer server, std::string serial, std::uint64_t transport_id);
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // A fresh connection carrying the device service `service`.
  boost::asio::awaitable<std::expected<std::unique_ptr<SocketIo>, AdbClientError>> open(std::string service) const;
  bool connected() const { return !closed_->borrow(); }
  tarno::kernel::WatchReceiver<bool> subscribe() const { return closed_->subscribe(); }
  void close() const { closed_->send(true); }

  const AdbServer& server() const { return server_; }
  const std::string& serial() const { return serial_; }
  std::uint64_t transport_id() const { return transport_id_; }

 private:
  ServerSession(AdbServer server, std::string serial, std::shared_ptr<tarno::kernel::Watch<bool>> closed,
                std::uint64_t transport_id)
      : server_(std::move(server)),
        serial_(std::move(serial)),
        closed_(std::move(closed)),
        transport_id_(transport_id) {}

  AdbServer server_;
  std::string serial_;
  std::shared_ptr<tarno::kernel::Watch<bool>> closed_;
  std::uint64_t transport_id_;
};

}  // namespace keldaron::client::server
