#include "tarno/text/base64.hpp"

#include <algorithm>
#include <array>

namespace tarno::text {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> values_of(const char* alphabet) {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}

constexpr std::array<std::int8_t, 256> kValues = values_of(kAlphabet);
constexpr std::array<std::int8_t, 256> kUrlValues = values_of(kUrlAlphabet);

}  // namespace

namespace base64 {

std::string encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t symbols = last ? 4 - padding : 4;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::int8_t v = 0;
      if (k < symbols) {
        v = kValues[static_cast<unsigned char>(text[i + k])];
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

}  // namespace base64

namespace base64url {

std::string encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kUrlAlphabet[n >> 18];
    out += kUrlAlphabet[(n >> 12) & 63];
    out += kUrlAlphabet[(n >> 6) & 63];
    out += kUrlAlphabet[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kUrlAlphabet[n >> 18];
    out += kUrlAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kUrlAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const std::size_t symbols = std::min<std::size_t>(4, text.size() - i);
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::int8_t v = 0;
      if (k < symbols) {
        v = kUrlValues[static_cast<unsigned char>(text[i + k])];
        if (v < 0) return std::nullopt;
      }
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (symbols >= 3) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (symbols == 4) out.push_back(static_cast<std::uint8_t>(n));
    if (symbols == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    if (symbols == 3 && (n & 0xFF) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace base64url

}  // namespace tarno::text
