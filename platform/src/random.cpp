#include "tarno/platform/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarno::platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping hyphens at the given positions of `text`;
// any other hyphen or character fails.
std::optional<Uuid> read_hex(std::string_view text, bool hyphenated) {
  Uuid out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return out;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("tarnod: the system random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

Uuid uuid_v4() {
  // The system source is asked for a few hundred ids' bytes at a time:
  // ids are made on hot paths (an audit record per agent call), and one
  // system call each cost more than the rest of the id.
  constexpr std::size_t kPerFill = 256;
  thread_local std::array<std::uint8_t, kPerFill * sizeof(Uuid)> pool;
  thread_local std::size_t next = kPerFill;
  if (next == kPerFill) {
    random_bytes(pool);
    next = 0;
  }
  Uuid uuid;
  std::memcpy(uuid.data(), pool.data() + next * uuid.size(), uuid.size());
  ++next;
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  return uuid;
}

std::string uuid_v4_string() { return format_uuid(uuid_v4()); }

std::optional<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return read_hex(text, false);
    case 36:
      return read_hex(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return read_hex(text.substr(1, 36), true);
    case 45:
      if (!text.starts_with(kUrn)) return std::nullopt;
      return read_hex(text.substr(kUrn.size()), true);
    default:
      return std::nullopt;
  }
}

std::string format_uuid(const Uuid& uuid) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 0x0F]);
  }
  return out;
}

}  // namespace tarno::platform
