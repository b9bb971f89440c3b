#pragma once
// The errors of shell sessions and of the Shell v2 framing, with fixed
// English texts; the wrappers show the wrapped error's text unchanged.
#include "keldaron/client/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace keldaron::shell::error {

struct ShellProtocolError {
  struct UnknownPacketId {
    std::uint8_t id = 0;
  };
  struct PacketTooLarge {
    std::size_t limit = 0, got = 0;
  };
  struct TruncatedFrame {
    std::size_t buffered = 0;
  };
  struct InvalidExitLength {
    std::size_t got = 0;
  };
  struct MissingExitCode {};
  struct UnexpectedDeviceToHost {
    std::uint8_t id = 0;
  };
  struct DataAfterExit {};
  std::variant<UnknownPacketId, PacketTooLarge, TruncatedFrame, InvalidExitLength, MissingExitCode,
               UnexpectedDeviceToHost, DataAfterExit>
      value;

  std::string message() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

struct ShellError {
  struct Client {
    client::AdbClientError error;
  };
  struct Stream {
    client::AdbStreamError error;
  };
  struct Protocol {
    ShellProtocolError error;
  };
  struct NulInCommand {};
  struct ShellV2Unsupported {};
  struct InvalidWindowSize {};
  struct RequiresMode {
    std::string_view operation, requirement;
  };
  struct OutputLimitExceeded {
    std::size_t limit = 0, received = 0;
  };
  struct Canceled {};
  struct ReaderStopped {};
  std::variant<Client, Stream, Protocol, NulInCommand, ShellV2Unsupported, InvalidWindowSize, RequiresMode,
               OutputLimitExceeded, Canceled, ReaderStopped>
      value;

  std::string message() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

}  // namespace keldaron::shell::error

namespace keldaron::shell {
using error::ShellError;
using error::ShellProtocolError;
}  // namespace keldaron::shell
