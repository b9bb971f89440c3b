#include "tarno/text/base64.hpp"

#include <array>
#include <cstring>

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

// Two symbols per look-up: the pair of symbols of every 12-bit value, so a
// group of three bytes is two loads and two stores into a buffer sized once.
struct PairTable {
  std::array<std::array<char, 2>, 4096> pair;
};

constexpr PairTable make_pairs(const Alphabet& a) {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) t.pair[i] = {a.symbols[i >> 6], a.symbols[i & 63]};
  return t;
}

constexpr PairTable kStandardPairs = make_pairs(kStandard);
constexpr PairTable kUrlPairs = make_pairs(kUrl);

std::string encode_with(const Alphabet& a, const PairTable& t, ByteView bytes) {
  const std::size_t groups = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  const std::size_t size = groups * 4 + (rest == 0 ? 0 : a.padded ? 4 : rest + 1);
  std::string out;
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    const std::uint8_t* s = bytes.data();
    for (std::size_t g = 0; g < groups; ++g, s += 3, p += 4) {
      const std::uint32_t n = (std::uint32_t{s[0]} << 16) | (std::uint32_t{s[1]} << 8) | s[2];
      std::memcpy(p, t.pair[n >> 12].data(), 2);
      std::memcpy(p + 2, t.pair[n & 4095].data(), 2);
    }
    if (rest > 0) {
      const std::uint32_t n = (std::uint32_t{s[0]} << 16) | (rest == 2 ? std::uint32_t{s[1]} << 8 : 0);
      *p++ = a.symbols[n >> 18];
      *p++ = a.symbols[(n >> 12) & 63];
      if (rest == 2) *p++ = a.symbols[(n >> 6) & 63];
      if (a.padded) {
        *p++ = '=';
        if (rest == 1) *p++ = '=';
      }
    }
    return size;
  });
  return out;
}

// One table per place in a group of four symbols: each symbol's six bits
// already at their place in the group's 24 bits, and a bit above them for a
// byte outside the alphabet, so a group is four look-ups ORed together.
constexpr std::uint32_t kNotSymbol = 1u << 24;
struct GroupTables {
  std::array<std::uint32_t, 256> place[4];
};

constexpr GroupTables make_tables(const Alphabet& a) {
  GroupTables t{};
  for (int c = 0; c < 256; ++c) {
    const std::int8_t v = a.values[c];
    for (int k = 0; k < 4; ++k) t.place[k][c] = v < 0 ? kNotSymbol : static_cast<std::uint32_t>(v) << (18 - 6 * k);
  }
  return t;
}

constexpr GroupTables kStandardTables = make_tables(kStandard);
constexpr GroupTables kUrlTables = make_tables(kUrl);

inline std::uint32_t group(const GroupTables& t, const unsigned char* in) {
  return t.place[0][in[0]] | t.place[1][in[1]] | t.place[2][in[2]] | t.place[3][in[3]];
}

// Writes the bytes of `text` to `out`, which has room for exactly them and
// may be text.data() itself: a group's bytes land only where symbols already
// read were. `symbols` of the text's last group carry data; the rest of the
// text is whole groups of four. The bytes written are unspecified when the
// text is refused.
bool decode_symbols(const Alphabet& a, const GroupTables& t, std::string_view text, std::size_t last_symbols,
                    unsigned char* out) {
  if (text.empty()) return true;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t whole = (text.size() - 1) / 4;  // the groups before the last
  // Every group but the last writes its three bytes as one four-byte store;
  // the fourth byte is overwritten by the next group. Refusal is checked
  // once, after the loop, on the OR of every group.
  std::uint32_t seen = 0;
  for (std::size_t g = 0; g < whole; ++g, in += 4, out += 3) {
    const std::uint32_t n = group(t, in);
    seen |= n;
    const std::uint32_t bytes = __builtin_bswap32(n << 8);
    std::memcpy(out, &bytes, 4);
  }
  if (seen & kNotSymbol) return false;

  std::uint32_t n = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    std::int8_t v = 0;
    if (k < last_symbols) {
      v = a.values[in[k]];
      if (v < 0) return false;
    }
    n = (n << 6) | static_cast<std::uint32_t>(v);
  }
  // The bits of the last symbol that carry no byte must be zero.
  if (last_symbols == 2 && (n & 0xFFFF) != 0) return false;
  if (last_symbols == 3 && (n & 0xFF) != 0) return false;
  out[0] = static_cast<unsigned char>(n >> 16);
  if (last_symbols >= 3) out[1] = static_cast<unsigned char>(n >> 8);
  if (last_symbols == 4) out[2] = static_cast<unsigned char>(n);
  return true;
}

// The byte count of a padded text whose length is a multiple of four.
std::size_t padded_size(std::string_view text, std::size_t& last_symbols) {
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  last_symbols = 4 - padding;
  return text.size() / 4 * 3 - padding;
}

}  // namespace

namespace base64 {

std::string encode(ByteView bytes) { return encode_with(kStandard, kStandardPairs, bytes); }

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t last_symbols = 4;
  Bytes out(padded_size(text, last_symbols));
  if (!decode_symbols(kStandard, kStandardTables, text, last_symbols, out.data())) return std::nullopt;
  return out;
}

std::optional<std::size_t> decode_to(std::string_view text, char* out) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t last_symbols = 4;
  const std::size_t size = padded_size(text, last_symbols);
  if (!decode_symbols(kStandard, kStandardTables, text, last_symbols, reinterpret_cast<unsigned char*>(out)))
    return std::nullopt;
  return size;
}

bool decode_in_place(std::string& text) {
  const auto size = decode_to(text, text.data());
  if (!size) return false;
  text.resize(*size);
  return true;
}

bool decode_groups(std::string_view symbols, char* out) {
  if (symbols.size() % 4 != 0) return false;
  // A last group of four symbols takes no padding: '=' is refused as any
  // byte outside the alphabet is.
  return decode_symbols(kStandard, kStandardTables, symbols, 4, reinterpret_cast<unsigned char*>(out));
}

}  // namespace base64

namespace base64url {

std::string encode(ByteView bytes) { return encode_with(kUrl, kUrlPairs, bytes); }

std::optional<Bytes> decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  const std::size_t rest = text.size() % 4;
  Bytes out(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  if (!decode_symbols(kUrl, kUrlTables, text, rest == 0 ? 4 : rest, out.data())) return std::nullopt;
  return out;
}

}  // namespace base64url

}  // namespace tarno::text
