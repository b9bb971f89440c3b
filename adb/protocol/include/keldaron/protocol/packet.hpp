#pragma once
// The ADB packet layer: command words, the 24-byte little-endian header, the
// packet with its shared payload, and the errors of framing. No I/O here.
//
// On the wire a packet is its header (command, two arguments, payload length,
// the byte sum of the payload, the command's inverted word as magic) followed
// by the payload. Every constructor keeps the payload within kMaxPayload.
#include "keldaron/protocol/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace keldaron::protocol {

inline constexpr std::size_t kHeaderLen = 24;
inline constexpr std::size_t kMaxPayload = 0x100000;

// The value is the command word: its four ASCII letters read little-endian.
enum class AdbCommand : std::uint32_t {
  Sync = 0x434E5953,
  Connect = 0x4E584E43,
  Open = 0x4E45504F,
  Okay = 0x59414B4F,
  Close = 0x45534C43,
  Write = 0x45545257,
  Auth = 0x48545541,
  StartTls = 0x534C5453,
};

// The variant name ("Write"), which messages show.
std::string_view command_name(AdbCommand command);
// The command of a word, when it is one of the eight.
std::optional<AdbCommand> command_from_word(std::uint32_t word);

struct AdbProtocolError {
  struct IncompleteHeader {
    std::size_t expected = 0, actual = 0;
  };
  struct IncompletePayload {
    std::size_t expected = 0, actual = 0;
  };
  struct UnknownCommand {
    std::uint32_t word = 0;
  };
  struct InvalidMagic {
    std::uint32_t expected = 0, actual = 0;
  };
  struct ChecksumMismatch {
    std::uint32_t expected = 0, actual = 0;
  };
  struct PayloadTooLarge {
    std::size_t length = 0, max = 0;
  };
  struct PayloadLengthOutOfRange {
    std::uint32_t length = 0;
  };
  using Variant = std::variant<IncompleteHeader, IncompletePayload, UnknownCommand, InvalidMagic, ChecksumMismatch,
                               PayloadTooLarge, PayloadLengthOutOfRange>;
  Variant value;

  std::string message() const;
  // The variant name.
  std::string_view name() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

// The unsigned 32-bit wrapping sum of the bytes.
std::uint32_t byte_sum(std::span<const std::uint8_t> bytes);

// "0x" and eight lower-case hexadecimal digits.
std::string hex_word(std::uint32_t word);

struct AdbHeader {
  AdbCommand command;
  std::uint32_t first_arg = 0;
  std::uint32_t second_arg = 0;
  std::uint32_t data_length = 0;
  std::uint32_t data_check = 0;

  std::array<std::uint8_t, kHeaderLen> encode() const;
  // From the first 24 bytes; checks the command, the magic and the length.
  static std::expected<AdbHeader, AdbProtocolError> decode(std::span<const std::uint8_t> bytes);
};

class AdbPacket {
 public:
  static std::expected<AdbPacket, AdbProtocolError> make(AdbCommand command, std::uint32_t first_arg,
                                                         std::uint32_t second_arg, Bytes payload);
  // The header with the payload's length and byte sum.
  std::expected<AdbHeader, AdbProtocolError> header() const;
  // One packet from the front of `bytes` and the bytes it took; the payload
  // is copied.
  static std::expected<std::pair<AdbPacket, std::size_t>, AdbProtocolError> decode(std::span<const std::uint8_t> bytes);
  // A packet from a header already decoded and its payload, checking the
  // payload against the header (length, then a non-zero byte sum).
  static std::expected<AdbPacket, AdbProtocolError> from_parts(const AdbHeader& header, Bytes payload);

  AdbCommand command() const { return command_; }
  std::uint32_t first_arg() const { return first_arg_; }
  std::uint32_t second_arg() const { return second_arg_; }
  const Bytes& payload() const { return payload_; }

 private:
  AdbPacket(AdbCommand command, std::uint32_t first, std::uint32_t second, Bytes payload)
      : command_(command), first_arg_(first), second_arg_(second), payload_(std::move(payload)) {}
  AdbCommand command_;
  std::uint32_t first_arg_;
  std::uint32_t second_arg_;
  Bytes payload_;
};

}  // namespace keldaron::protocol
