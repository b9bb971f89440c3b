#pragma once
// A test-only AdbTransport over loopback TCP, so that the direct client can
// talk to a fake device (or any ADB peer that speaks packets over TCP).
//
// A reader task turns the stream into packets and queues them; read_packet
// takes the next one, so a read abandoned before it completes loses nothing.
// A framing error is handed out once as the read error that ends reception,
// then reads fail with ConnectionClosed{Read}. With a read timeout, a read
// that waits that long fails with Timeout{Read} and the link stays usable.
#include "keldaron/transport/transport.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace keldaron::testing {

class TcpTransport final : public transport::AdbTransport {
 public:
  struct Options {
    std::optional<std::chrono::nanoseconds> read_timeout;
    std::size_t read_queue_capacity = 16;
  };
  // The read timeout in nanoseconds (0: none), changeable while the
  // transport is in use, e.g. once a handshake is done.
  using TimeoutControl = std::shared_ptr<std::atomic<std::int64_t>>;
  TimeoutControl read_timeout_control() const;

  static boost::asio::awaitable<std::expected<std::unique_ptr<TcpTransport>, transport::AdbTransportError>> connect(
      std::string host, std::uint16_t port, Options options);
  static boost::asio::awaitable<std::expected<std::unique_ptr<TcpTransport>, transport::AdbTransportError>> connect(
      std::string host, std::uint16_t port) {
    return connect(std::move(host), port, Options{});
  }
  ~TcpTransport() override;

  boost::asio::awaitable<std::expected<protocol::AdbPacket, transport::AdbTransportError>> read_packet() override;
  boost::asio::awaitable<std::expected<void, transport::AdbTransportError>> write_packet(
      const protocol::AdbPacket& packet) override;
  boost::asio::awaitable<std::expected<void, transport::AdbTransportError>> close() override;
  std::string peer_description() const override;

  struct State;

 private:
  explicit TcpTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace keldaron::testing
