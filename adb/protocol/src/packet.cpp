#include "keldaron/protocol/packet.hpp"

#include <algorithm>
#include <cstring>

namespace keldaron::protocol {

namespace {

constexpr std::array kCommands = {
    std::pair{AdbCommand::Sync, std::string_view("Sync")},
    std::pair{AdbCommand::Connect, std::string_view("Connect")},
    std::pair{AdbCommand::Open, std::string_view("Open")},
    std::pair{AdbCommand::Okay, std::string_view("Okay")},
    std::pair{AdbCommand::Close, std::string_view("Close")},
    std::pair{AdbCommand::Write, std::string_view("Write")},
    std::pair{AdbCommand::Auth, std::string_view("Auth")},
    std::pair{AdbCommand::StartTls, std::string_view("StartTls")},
};

std::uint32_t read_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void write_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

std::unexpected<AdbProtocolError> fail(AdbProtocolError::Variant v) { return std::unexpected(AdbProtocolError{v}); }

}  // namespace

std::string_view command_name(AdbCommand command) {
  for (auto& [c, name] : kCommands)
    if (c == command) return name;
  return "Unknown";
}

std::optional<AdbCommand> command_from_word(std::uint32_t word) {
  for (auto& [c, name] : kCommands)
    if (static_cast<std::uint32_t>(c) == word) return c;
  return std::nullopt;
}

std::string hex_word(std::uint32_t word) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x00000000";
  for (int i = 9; i >= 2; --i, word >>= 4) out[i] = kDigits[word & 0xF];
  return out;
}

std::string AdbProtocolError::message() const {
  using std::to_string;
  struct Visit {
    std::string operator()(const IncompleteHeader& e) const {
      return "incomplete ADB header: expected " + to_string(e.expected) + " bytes, got " + to_string(e.actual);
    }
    std::string operator()(const IncompletePayload& e) const {
      return "incomplete ADB payload: expected " + to_string(e.expected) + " bytes, got " + to_string(e.actual);
    }
    std::string operator()(const UnknownCommand& e) const { return "unknown ADB command: " + hex_word(e.word); }
    std::string operator()(const InvalidMagic& e) const {
      return "invalid ADB magic: expected " + hex_word(e.expected) + ", got " + hex_word(e.actual);
    }
    std::string operator()(const ChecksumMismatch& e) const {
      return "ADB checksum mismatch: expected " + hex_word(e.expected) + ", got " + hex_word(e.actual);
    }
    std::string operator()(const PayloadTooLarge& e) const {
      return "ADB payload is too large: " + to_string(e.length) + " bytes exceeds the " + to_string(e.max) +
             "-byte limit";
    }
    std::string operator()(const PayloadLengthOutOfRange& e) const {
      return "ADB payload length cannot be represented on this platform: " + to_string(e.length);
    }
  };
  return std::visit(Visit{}, value);
}

std::string_view AdbProtocolError::name() const {
  static constexpr std::string_view kNames[] = {"IncompleteHeader",       "IncompletePayload", "UnknownCommand",
                                                "InvalidMagic",           "ChecksumMismatch",  "PayloadTooLarge",
                                                "PayloadLengthOutOfRange"};
  return kNames[value.index()];
}

std::uint32_t byte_sum(std::span<const std::uint8_t> bytes) {
  // Eight bytes at a time: each 64-bit word is split into its even and odd
  // bytes, added into four 16-bit lanes. A lane grows by at most 510 a word,
  // so 128 words fit before the lanes are folded into the total.
  constexpr std::uint64_t kLow = 0x00FF00FF00FF00FFull;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint32_t total = 0;
  while (n >= 8) {
    std::size_t words = std::min<std::size_t>(n / 8, 128);
    std::uint64_t lanes = 0;
    for (std::size_t i = 0; i < words; ++i) {
      std::uint64_t w;
      std::memcpy(&w, p + i * 8, 8);
      lanes += (w & kLow) + ((w >> 8) & kLow);
    }
    total += std::uint32_t((lanes & 0xFFFF) + ((lanes >> 16) & 0xFFFF) + ((lanes >> 32) & 0xFFFF) + (lanes >> 48));
    p += words * 8;
    n -= words * 8;
  }
  for (std::size_t i = 0; i < n; ++i) total += p[i];
  return total;
}

std::array<std::uint8_t, kHeaderLen> AdbHeader::encode() const {
  std::array<std::uint8_t, kHeaderLen> out{};
  const auto word = static_cast<std::uint32_t>(command);
  write_le32(out.data(), word);
  write_le32(out.data() + 4, first_arg);
  write_le32(out.data() + 8, second_arg);
  write_le32(out.data() + 12, data_length);
  write_le32(out.data() + 16, data_check);
  write_le32(out.data() + 20, word ^ 0xFFFFFFFFu);
  return out;
}

std::expected<AdbHeader, AdbProtocolError> AdbHeader::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderLen) return fail(AdbProtocolError::IncompleteHeader{kHeaderLen, bytes.size()});
  const std::uint32_t word = read_le32(bytes.data());
  const auto command = command_from_word(word);
  if (!command) return fail(AdbProtocolError::UnknownCommand{word});
  const std::uint32_t magic = read_le32(bytes.data() + 20);
  if (magic != (word ^ 0xFFFFFFFFu)) return fail(AdbProtocolError::InvalidMagic{word ^ 0xFFFFFFFFu, magic});
  AdbHeader h{*command, read_le32(bytes.data() + 4), read_le32(bytes.data() + 8), read_le32(bytes.data() + 12),
              read_le32(bytes.data() + 16)};
  if (h.data_length > kMaxPayload) return fail(AdbProtocolError::PayloadTooLarge{h.data_length, kMaxPayload});
  return h;
}

std::expected<AdbPacket, AdbProtocolError> AdbPacket::make(AdbCommand command, std::uint32_t first_arg,
                                                           std::uint32_t second_arg, Bytes payload) {
  if (payload.size() > kMaxPayload) return fail(AdbProtocolError::PayloadTooLarge{payload.size(), kMaxPayload});
  return AdbPacket(command, first_arg, second_arg, std::move(payload));
}

std::expected<AdbHeader, AdbProtocolError> AdbPacket::header() const {
  if (payload_.size() > kMaxPayload) return fail(AdbProtocolError::PayloadTooLarge{payload_.size(), kMaxPayload});
  return AdbHeader{command_, first_arg_, second_arg_, static_cast<std::uint32_t>(payload_.size()),
                   byte_sum(payload_.span())};
}

std::expected<AdbPacket, AdbProtocolError> AdbPacket::from_parts(const AdbHeader& header, Bytes payload) {
  if (payload.size() < header.data_length)
    return fail(AdbProtocolError::IncompletePayload{header.data_length, payload.size()});
  if (header.data_length > kMaxPayload) return fail(AdbProtocolError::PayloadTooLarge{header.data_length, kMaxPayload});
  if (header.data_check != 0) {
    const auto sum = byte_sum(payload.span().first(header.data_length));
    if (sum != header.data_check) return fail(AdbProtocolError::ChecksumMismatch{header.data_check, sum});
  }
  if (payload.size() != header.data_length) payload = Bytes::copy(payload.span().first(header.data_length));
  return AdbPacket(header.command, header.first_arg, header.second_arg, std::move(payload));
}

std::expected<std::pair<AdbPacket, std::size_t>, AdbProtocolError> AdbPacket::decode(
    std::span<const std::uint8_t> bytes) {
  auto header = AdbHeader::decode(bytes);
  if (!header) return std::unexpected(header.error());
  const std::size_t length = header->data_length;
  const auto rest = bytes.subspan(kHeaderLen);
  if (rest.size() < length) return fail(AdbProtocolError::IncompletePayload{length, rest.size()});
  const auto body = rest.first(length);
  if (header->data_check != 0) {
    const auto sum = byte_sum(body);
    if (sum != header->data_check) return fail(AdbProtocolError::ChecksumMismatch{header->data_check, sum});
  }
  return std::pair{AdbPacket(header->command, header->first_arg, header->second_arg, Bytes::copy(body)),
                   kHeaderLen + length};
}

}  // namespace keldaron::protocol
