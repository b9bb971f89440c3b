#include "keldaron/client/error.hpp"

namespace keldaron::client::error {

using std::to_string;

std::string AdbStreamError::message() const {
  struct Visit {
    std::string operator()(const RemoteClosed&) const { return "ADB peer closed the stream"; }
    std::string operator()(const StreamClosed&) const { return "ADB stream is closed"; }
    std::string operator()(const PayloadTooLarge& e) const {
      return "ADB stream payload is too large: limit " + to_string(e.limit) + " bytes, got " + to_string(e.actual);
    }
    std::string operator()(const SessionClosed& e) const { return "ADB session is closed: " + e.reason; }
  };
  return std::visit(Visit{}, value);
}

std::string_view AdbStreamError::name() const {
  static constexpr std::string_view kNames[] = {"RemoteClosed", "StreamClosed", "PayloadTooLarge", "SessionClosed"};
  return kNames[value.index()];
}

std::string AdbClientError::message() const {
  struct Visit {
    std::string operator()(const ServerIo& e) const { return "ADB server I/O: " + e.error.message; }
    std::string operator()(const Transport& e) const { return e.error.message(); }
    std::string operator()(const Protocol& e) const { return e.error.message(); }
    std::string operator()(const Stream& e) const { return e.error.message(); }
    std::string operator()(const Authentication& e) const { return e.error.message(); }
    std::string operator()(const NoAuthenticators&) const { return "at least one ADB authenticator is required"; }
    std::string operator()(const UnexpectedPacket& e) const {
      return "unexpected ADB packet during handshake: " + std::string(protocol::command_name(e.command));
    }
    std::string operator()(const UnexpectedAuthType& e) const {
      return "unexpected ADB authentication subtype: " + to_string(e.actual);
    }
    std::string operator()(const AuthorizationRejected&) const { return "device did not authorize the ADB public key"; }
    std::string operator()(const InvalidDeviceBanner&) const {
      return "device returned an invalid ADB connection banner";
    }
    std::string operator()(const InvalidPayloadLimit& e) const {
      return "device returned an invalid ADB payload limit: " + to_string(e.actual);
    }
    std::string operator()(const InvalidLocalPayloadLimit&) const {
      return "local ADB payload limit cannot be represented on the wire";
    }
    std::string operator()(const InvalidDelayedAckWindow&) const {
      return "ADB delayed-ack receive window must be greater than zero";
    }
    std::string operator()(const InvalidServiceName&) const { return "invalid ADB service name"; }
    std::string operator()(const ServiceNameTooLong& e) const {
      return "ADB service name is too long: limit " + to_string(e.limit) + " bytes, got " + to_string(e.actual);
    }
    std::string operator()(const LocalIdExhausted&) const { return "ADB local stream identifiers are exhausted"; }
    std::string operator()(const StreamRejected& e) const {
      return "ADB peer rejected stream " + to_string(e.local_id);
    }
    std::string operator()(const SessionClosed& e) const { return "ADB session is closed: " + e.reason; }
    std::string operator()(const ServiceRequestFailed& e) const { return "ADB service request failed: " + e.message; }
    std::string operator()(const InvalidServiceResponse&) const { return "invalid ADB service response"; }
    std::string operator()(const ServiceResponseTooLarge& e) const {
      return "ADB service response exceeds the " + to_string(e.limit) + "-byte limit";
    }
  };
  return std::visit(Visit{}, value);
}

std::string_view AdbClientError::name() const {
  static constexpr std::string_view kNames[] = {"ServerIo",
                                                "Transport",
                                                "Protocol",
                                                "Stream",
                                                "Authentication",
                                                "NoAuthenticators",
                                                "UnexpectedPacket",
                                                "UnexpectedAuthType",
                                                "AuthorizationRejected",
                                                "InvalidDeviceBanner",
                                                "InvalidPayloadLimit",
                                                "InvalidLocalPayloadLimit",
                                                "InvalidDelayedAckWindow",
                                                "InvalidServiceName",
                                                "ServiceNameTooLong",
                                                "LocalIdExhausted",
                                                "StreamRejected",
                                                "SessionClosed",
                                                "ServiceRequestFailed",
                                                "InvalidServiceResponse",
                                                "ServiceResponseTooLarge"};
  return kNames[value.index()];
}

std::optional<std::string> AdbClientError::source() const {
  if (auto* e = std::get_if<ServerIo>(&value)) return e->error.message;
  if (auto* e = std::get_if<Transport>(&value)) {
    if (auto* io = e->error.source()) return io->message;
    return std::nullopt;
  }
  if (auto* e = std::get_if<Authentication>(&value)) return e->error.source();
  return std::nullopt;
}

}  // namespace keldaron::client::error
