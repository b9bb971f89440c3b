/*
 * Turns the error variants of the shell code into text for people. Each message() hands its
 * variant to a local visitor that has one overload per alternative. ShellError forwards to the
 * message of a nested client, stream or protocol error, so such text reaches the caller without a
 * prefix.
 */
#include "keldaron/shell/error.hpp"

namespace keldaron::shell::error {

using std::to_string;

std::string ShellProtocolError::message() const {
  struct Visit {
    std::string operator()(const UnknownPacketId& e) const {
      return "unknown Shell v2 packet identifier: " + to_string(e.id);
    }
    std::string operator()(const PacketTooLarge& e) const {
      return "Shell v2 packet is too large: limit " + to_string(e.limit) + " bytes, got " + to_string(e.got);
    }
    std::string operator()(const TruncatedFrame& e) const {
      return "truncated Shell v2 frame: " + to_string(e.buffered) + " buffered bytes";
    }
    std::string operator()(const InvalidExitLength& e) const {
      return "invalid Shell v2 exit packet length: expected 1, got " + to_string(e.got);
    }
    std::string operator()(const MissingExitCode&) const { return "Shell v2 stream closed without an exit code"; }
    // The id is an 8-bit number; to_string promotes it to int, so id 5 prints as "5" and not as a
    // control character.
    std::string operator()(const UnexpectedDeviceToHost& e) const {
      return "unexpected device-to-host Shell v2 packet identifier: " + to_string(e.id);
    }
    std::string operator()(const DataAfterExit&) const { return "data followed the terminal Shell v2 exit packet"; }
  };
  // std::visit needs an overload for each alternative, so adding one to the variant without a
  // matching line in Visit stops the build.
  return std::visit(Visit{}, value);
}

std::string ShellError::message() const {
  struct Visit {
    std::string operator()(const Client& e) const { return e.error.message(); }
    std::string operator()(const Stream& e) const { return e.error.message(); }
    std::string operator()(const Protocol& e) const { return e.error.message(); }
    std::string operator()(const NulInCommand&) const { return "shell command contains a NUL byte"; }
    std::string operator()(const ShellV2Unsupported&) const { return "device does not advertise the shell_v2 feature"; }
    std::string operator()(const InvalidWindowSize&) const { return "terminal rows and columns must both be non-zero"; }
    // Both parts are supplied where the error is made: "resize" with "a Shell v2 PTY" gives
    // "resize requires a Shell v2 PTY".
    std::string operator()(const RequiresMode& e) const {
      return std::string(e.operation) + " requires " + std::string(e.requirement);
    }
    // The received count includes the chunk that was refused: with a limit of 10, two chunks of 6
    // report 12.
    std::string operator()(const OutputLimitExceeded& e) const {
      return "shell output exceeds the " + to_string(e.limit) + "-byte limit after receiving " + to_string(e.received) +
             " bytes";
    }
    std::string operator()(const Canceled&) const { return "shell session was canceled"; }
    std::string operator()(const ReaderStopped&) const { return "shell reader task stopped unexpectedly"; }
  };
  return std::visit(Visit{}, value);
}

}  // namespace keldaron::shell::error
