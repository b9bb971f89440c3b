#pragma once
// The two errors of the client library, with fixed English texts that reach
// users unchanged: AdbClientError for every client operation, AdbStreamError
// for one logical stream. The wrappers of lower errors (transport, protocol,
// stream, authentication) show the wrapped text unchanged.
#include "keldaron/auth/credential.hpp"
#include "keldaron/protocol/packet.hpp"
#include "keldaron/transport/transport.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace keldaron::client::error {

struct AdbStreamError {
  struct RemoteClosed {};
  struct StreamClosed {};
  struct PayloadTooLarge {
    std::size_t limit = 0, actual = 0;
  };
  struct SessionClosed {
    std::string reason;
  };
  std::variant<RemoteClosed, StreamClosed, PayloadTooLarge, SessionClosed> value;

  static AdbStreamError remote_closed() { return {RemoteClosed{}}; }
  static AdbStreamError stream_closed() { return {StreamClosed{}}; }
  static AdbStreamError session_closed(std::string reason) { return {SessionClosed{std::move(reason)}}; }

  std::string message() const;
  std::string_view name() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

struct AdbClientError {
  struct ServerIo {
    transport::IoError error;
  };
  struct Transport {
    transport::AdbTransportError error;
  };
  struct Protocol {
    protocol::AdbProtocolError error;
  };
  struct Stream {
    AdbStreamError error;
  };
  struct Authentication {
    auth::AdbAuthError error;
  };
  struct NoAuthenticators {};
  struct UnexpectedPacket {
    protocol::AdbCommand command;
  };
  struct UnexpectedAuthType {
    std::uint32_t actual = 0;
  };
  struct AuthorizationRejected {};
  struct InvalidDeviceBanner {};
  struct InvalidPayloadLimit {
    std::uint32_t actual = 0;
  };
  struct InvalidLocalPayloadLimit {};
  struct InvalidDelayedAckWindow {};
  struct InvalidServiceName {};
  struct ServiceNameTooLong {
    std::size_t limit = 0, actual = 0;
  };
  struct LocalIdExhausted {};
  struct StreamRejected {
    std::uint32_t local_id = 0;
  };
  struct SessionClosed {
    std::string reason;
  };
  struct ServiceRequestFailed {
    std::string message;
  };
  struct InvalidServiceResponse {};
  struct ServiceResponseTooLarge {
    std::size_t limit = 0;
  };
  std::variant<ServerIo, Transport, Protocol, Stream, Authentication, NoAuthenticators, UnexpectedPacket,
               UnexpectedAuthType, AuthorizationRejected, InvalidDeviceBanner, InvalidPayloadLimit,
               InvalidLocalPayloadLimit, InvalidDelayedAckWindow, InvalidServiceName, ServiceNameTooLong,
               LocalIdExhausted, StreamRejected, SessionClosed, ServiceRequestFailed, InvalidServiceResponse,
               ServiceResponseTooLarge>
      value;

  static AdbClientError session_closed(std::string reason) { return {SessionClosed{std::move(reason)}}; }

  std::string message() const;
  std::string_view name() const;
  // The text of the error's cause: the I/O error of ServerIo and of a
  // transport Io error, the RSA or PKCS#8 error of an authentication error.
  std::optional<std::string> source() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

}  // namespace keldaron::client::error

namespace keldaron::client {
using error::AdbClientError;
using error::AdbStreamError;
}  // namespace keldaron::client
