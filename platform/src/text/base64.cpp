#include "tarno/text/base64.hpp"

#include <array>

namespace tarno::text {

namespace {

struct Alphabet {
  const char* symbols;
  std::array<std::int8_t, 256> values;
  bool padded;
};

constexpr Alphabet make_alphabet(const char* symbols, bool padded) {
  Alphabet a{symbols, {}, padded};
  a.values.fill(-1);
  for (int i = 0; i < 64; ++i) a.values[static_cast<unsigned char>(symbols[i])] = static_cast<std::int8_t>(i);
  return a;
}

constexpr Alphabet kStandard = make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
constexpr Alphabet kUrl = make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

std::string encode_with(const Alphabet& a, ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += a.symbols[n >> 18];
    out += a.symbols[(n >> 12) & 63];
    out += a.symbols[(n >> 6) & 63];
    out += a.symbols[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += a.symbols[n >> 18];
    out += a.symbols[(n >> 12) & 63];
    if (rest == 2) out += a.symbols[(n >> 6) & 63];
    if (a.padded) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

// `symbols` of the text's last group carry data; the rest of the text is
// whole groups of four.
std::optional<Bytes> decode_symbols(const Alphabet& a, std::string_view text, std::size_t last_symbols) {
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 >= text.size();
    const std::size_t symbols = last ? last_symbols : 4;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::int8_t v = 0;
      if (k < symbols) {
        v = a.values[static_cast<unsigned char>(text[i + k])];
        if (v < 0) return std::nullopt;
      }
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (symbols == 4) out.push_back(static_cast<std::uint8_t>(n));
    // The bits of the last symbol that carry no byte must be zero.
    if (symbols == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    if (symbols == 3 && (n & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace

namespace base64 {

std::string encode(ByteView bytes) { return encode_with(kStandard, bytes); }

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  return decode_symbols(kStandard, text, 4 - padding);
}

}  // namespace base64

namespace base64url {

std::string encode(ByteView bytes) { return encode_with(kUrl, bytes); }

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  const std::size_t rest = text.size() % 4;
  return decode_symbols(kUrl, text, rest == 0 ? 4 : rest);
}

}  // namespace base64url

}  // namespace tarno::text
