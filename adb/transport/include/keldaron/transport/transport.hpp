#pragma once
// AdbTransport: what a direct device link offers the handshake and the
// session router, and the errors it reports.
//
// read_packet hands out the device's packets in order; once the link has
// ended every further read fails with ConnectionClosed{Read} (after the
// packets already received). A read abandoned before it completes loses no
// packet: packets stay queued until a read takes them, so the router may race
// a read against its queues (see tarno/kernel/cancellation_point.hpp).
// write_packet returns when header and payload are on the link; writes never
// interleave. read_packet and close are never run concurrently; close after
// a successful close succeeds at once. Dropping a transport without close
// still stops its background work.
#include "keldaron/protocol/packet.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace keldaron::transport {

enum class TransportOperation { Connect, Read, Write, Close };

// "connect", "read", "write", "close".
std::string_view operation_text(TransportOperation operation);
// The variant name ("Read").
std::string_view operation_name(TransportOperation operation);

// A duration with a unit suffix and no space: seconds from one second up
// (30s, 1.5s), else ms, µs or ns, with a fraction only where needed.
std::string duration_text(std::chrono::nanoseconds duration);

enum class IoErrorKind {
  Other,
  NotFound,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  TimedOut,
  UnexpectedEof,
  InvalidInput
};

// An I/O error: a kind and the text of what went wrong.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
};

struct AdbTransportError {
  struct Io {
    TransportOperation operation;
    IoError source;
  };
  struct Timeout {
    TransportOperation operation;
    std::chrono::nanoseconds timeout;
  };
  struct ConnectionClosed {
    TransportOperation operation;
  };
  struct Protocol {
    protocol::AdbProtocolError error;
  };
  std::variant<Io, Timeout, ConnectionClosed, Protocol> value;

  std::string message() const;
  // The I/O error of an Io error; none for the others.
  const IoError* source() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool is_read_timeout() const {
    auto* t = std::get_if<Timeout>(&value);
    return t && t->operation == TransportOperation::Read;
  }
};

class AdbTransport {
 public:
  virtual ~AdbTransport() = default;
  virtual boost::asio::awaitable<std::expected<protocol::AdbPacket, AdbTransportError>> read_packet() = 0;
  virtual boost::asio::awaitable<std::expected<void, AdbTransportError>> write_packet(
      const protocol::AdbPacket& packet) = 0;
  virtual boost::asio::awaitable<std::expected<void, AdbTransportError>> close() = 0;
  virtual std::string peer_description() const = 0;
};

}  // namespace keldaron::transport
