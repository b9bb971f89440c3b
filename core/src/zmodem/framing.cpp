/*
 * Recognises and builds ZMODEM hex headers and uses them to find where a transfer starts and ends
 * in a raw byte stream. Detector separates ordinary output from a start marker; once a transfer
 * runs, incoming() cuts the far side's bytes at the end marker and outgoing() looks for the local
 * ZFIN. Markers can be split across reads, so each carries bytes between calls: held_ in the
 * detector, kept and window in buffers that the caller owns and must pass back each time.
 */
#include "tarno/core/zmodem/framing.hpp"

#include <algorithm>
#include <cstring>

namespace tarno::core::zmodem {

namespace {

constexpr std::uint8_t kLead[] = {'*', '*', kZdle, 'B'};
// The first bytes of every ZFIN hex header.
constexpr std::uint8_t kZfinLead[] = {'*', '*', kZdle, 'B', '0', '8'};

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool begins_with(ByteView bytes, ByteView prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Whether the bytes (fewer than the prefix) are the prefix's first bytes.
bool prefix_of(ByteView bytes, ByteView prefix) {
  return bytes.size() <= prefix.size() && std::equal(bytes.begin(), bytes.end(), prefix.begin());
}

// Requires at <= bytes.size(), or the unsigned subtraction wraps; the callers' loop bounds ensure
// it.
bool zfin_at(ByteView bytes, std::size_t at) {
  if (bytes.size() - at < kHexHeader || bytes[at] != '*') return false;
  const auto type = header(bytes.subspan(at));
  return type && *type == kZfin;
}

// After the local ZFIN the far sender writes only its "OO" trailer, or its
// ZFIN again when ours was lost, perhaps after line ends.
bool sender_still_talking(ByteView bytes) {
  std::size_t at = 0;
  while (at < bytes.size() && (bytes[at] == '\r' || (bytes[at] & 0x7F) == '\n')) ++at;
  const ByteView rest = bytes.subspan(at);
  // Line ends alone, or a single "O", prove nothing yet, so the caller keeps waiting. A shell
  // prompt such as "$ " fails both this test and the one below.
  if (rest.empty() || (rest.size() == 1 && rest[0] == 'O')) return true;
  return rest.size() >= sizeof kLead ? begins_with(rest, kLead) : prefix_of(rest, kLead);
}

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

// Bitwise CRC with polynomial 0x1021, high bit first, starting from 0. The frame 08 00 00 00 00
// gives 0x022d, and an all-zero frame gives 0.
std::uint16_t crc16(ByteView five) {
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : five) {
    crc ^= static_cast<std::uint16_t>(byte) << 8;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

// Returns the type byte only when the whole header is valid: four lead bytes, 14 hex digits (type,
// four data bytes, two CRC bytes), CR and LF. Anything after these 20 bytes is ignored.
std::optional<std::uint8_t> header(ByteView bytes) {
  if (bytes.size() < kHexHeader || !begins_with(bytes, kLead)) return std::nullopt;
  // The mask accepts a line feed with or without its high bit, 0x0A or 0x8A.
  if (bytes[18] != '\r' || (bytes[19] & 0x7F) != '\n') return std::nullopt;
  std::uint8_t decoded[7];
  for (std::size_t i = 0; i < 7; ++i) {
    const int high = hex_value(bytes[4 + 2 * i]);
    const int low = hex_value(bytes[5 + 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  const std::uint16_t expected = static_cast<std::uint16_t>(decoded[5] << 8 | decoded[6]);
  if (crc16(ByteView(decoded, 5)) != expected) return std::nullopt;
  return decoded[0];
}

// Writes the layout that header() reads, with the CRC's high byte first. Type 8 with zero data
// becomes the lead, then "0800000000022d", CR and 0x8A.
Bytes hex_header(std::uint8_t type, std::array<std::uint8_t, 4> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::uint8_t frame[5] = {type, data[0], data[1], data[2], data[3]};
  const std::uint16_t crc = crc16(frame);
  const std::uint8_t all[7] = {type,
                               data[0],
                               data[1],
                               data[2],
                               data[3],
                               static_cast<std::uint8_t>(crc >> 8),
                               static_cast<std::uint8_t>(crc & 0xFF)};
  Bytes out(std::begin(kLead), std::end(kLead));
  for (const std::uint8_t b : all) {
    out.push_back(static_cast<std::uint8_t>(kDigits[b >> 4]));
    out.push_back(static_cast<std::uint8_t>(kDigits[b & 0xF]));
  }
  out.push_back('\r');
  out.push_back(0x8A);
  return out;
}

Bytes refusal_abort() { return Bytes(8, kZdle); }

// Eight cancels then eight backspaces.
Bytes failure_abort() {
  Bytes out(16, 0x08);
  std::fill_n(out.begin(), 8, kZdle);
  return out;
}

// Splits the output into what can be shown and what may be a start marker. "ab**" shows "ab" and
// holds "**"; the next call puts the held bytes in front of the fresh ones and scans again. Only
// an unfinished marker at the very end is held, at most kHexHeader bytes.
Fed Detector::feed(ByteView fresh) {
  Bytes all;
  ByteView bytes = fresh;
  if (!held_.empty()) {
    all = std::move(held_);
    held_.clear();
    append(all, fresh);
    // The view points into all, which therefore has to live as long as the scan.
    bytes = all;
  }
  Fed out;
  const std::size_t size = bytes.size();
  std::size_t stop = size;
  for (std::size_t at = 0; at < size;) {
    // Only a "*" can begin a marker; skip to the next one.
    const void* star = std::memchr(bytes.data() + at, '*', size - at);
    if (!star) break;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(star) - bytes.data());
    const ByteView rest = bytes.subspan(at);
    if (rest.size() < sizeof kLead) {
      if (prefix_of(rest, kLead)) {
        stop = at;
        break;
      }
      ++at;
      continue;
    }
    if (!begins_with(rest, kLead)) {
      // Moving one byte, not the whole lead, finds the marker in "***" followed by ZDLE and "B",
      // where it begins at the second star.
      ++at;
      continue;
    }
    // A complete header is still not enough, because the test below also needs the XON that
    // follows it.
    if (rest.size() <= kHexHeader) {
      stop = at;
      break;
    }
    const auto type = header(rest);
    if (type && (*type == kZrqinit || *type == kZrinit) && rest[kHexHeader] == kXon) {
      out.display.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
      // The start bytes include the header itself, so the helper sees the stream from its first
      // marker byte.
      out.start = Start{*type == kZrqinit ? Direction::download : Direction::upload, Bytes(rest.begin(), rest.end())};
      return out;
    }
    ++at;
  }
  out.display.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(stop));
  held_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(stop), bytes.end());
  return out;
}

Bytes Detector::take() {
  Bytes out = std::move(held_);
  held_.clear();
  return out;
}

// Divides far-side bytes into the helper's part and, after the end marker, the terminal's part. A
// download ends at the sender's "OO", looked for only once the local ZFIN is out; an upload ends
// at the far receiver's ZFIN header.
Incoming incoming(Bytes& kept, ByteView fresh, Direction direction, bool zfin_sent) {
  Incoming out;
  if (direction == Direction::download && !zfin_sent) {
    // Nothing can end the transfer before the local ZFIN: all of it is data.
    out.to_helper = std::move(kept);
    kept.clear();
    append(out.to_helper, fresh);
    return out;
  }
  append(kept, fresh);
  const ByteView bytes = kept;
  std::optional<std::size_t> end;
  if (direction == Direction::download) {
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
      if (bytes[i] == 'O' && bytes[i + 1] == 'O') {
        // The marker itself goes to the helper, which needs it to finish; only what follows it is
        // displayed.
        end = i + 2;
        break;
      }
  } else if (bytes.size() >= kHexHeader) {
    for (std::size_t p = 0; p + kHexHeader <= bytes.size(); ++p)
      if (zfin_at(bytes, p)) {
        end = p + kHexHeader;
        break;
      }
  }
  if (!end && direction == Direction::download && !sender_still_talking(bytes)) {
    // The trailer never came (a sender may discard it from the terminal
    // as it exits): the far side is a shell again, and what it prints is
    // the terminal's.
    end = 0;
    out.trailer_lost = true;
  }
  if (end) {
    out.to_helper.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*end));
    out.display.assign(bytes.begin() + static_cast<std::ptrdiff_t>(*end), bytes.end());
    out.ended = true;
    kept.clear();
    return out;
  }
  // Hold back a tail that may still become the end marker.
  std::size_t tail = 0;
  if (direction == Direction::download) {
    if (!bytes.empty() && bytes.back() == 'O') tail = 1;
  } else {
    // The longest candidate is tried first, so the hold begins at the earliest possible header
    // start. A chunk ending in "**", ZDLE, "B08" holds those six bytes; a lone "*" is handled
    // after the loop.
    for (std::size_t n = std::min<std::size_t>(kHexHeader - 1, bytes.size()); n >= 2; --n) {
      const ByteView candidate = bytes.subspan(bytes.size() - n);
      if (n >= sizeof kZfinLead ? begins_with(candidate, kZfinLead) : prefix_of(candidate, kZfinLead)) {
        tail = n;
        break;
      }
    }
    if (tail == 0 && !bytes.empty() && bytes.back() == '*') tail = 1;
  }
  const std::size_t pass = bytes.size() - tail;
  out.to_helper.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pass));
  // The bytes view refers to kept, so the copy to the helper has to be made before this erase.
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(pass));
  return out;
}

// Reports how many fresh bytes may be sent and whether a ZFIN ends among them. The window carries
// the last kHexHeader bytes from call to call, so a header split over several writes is still
// found.
Outgoing outgoing(Bytes& window, ByteView fresh, bool scan) {
  Outgoing out{fresh.size(), false};
  const std::size_t before = window.size();
  append(window, fresh);
  if (scan && window.size() >= kHexHeader) {
    // Only headers that end within the new bytes count.
    const std::size_t first = before >= kHexHeader ? before - kHexHeader + 1 : 0;
    for (std::size_t p = first; p + kHexHeader <= window.size(); ++p)
      if (zfin_at(window, p)) {
        out.zfin = true;
        // Converts a window position to a count of fresh bytes. With 12 bytes kept and a 20-byte
        // header at offset 5, the header ends at 25, so 13 fresh bytes go out and the rest are cut
        // off.
        out.send = p + kHexHeader - before;
        break;
      }
  }
  if (window.size() > kHexHeader) window.erase(window.begin(), window.end() - kHexHeader);
  return out;
}

}  // namespace tarno::core::zmodem
