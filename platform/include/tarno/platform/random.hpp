#pragma once
// The system's secure random source and UUIDs made from it. Thread-safe.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarno::platform {

// Fills `out` from the kernel's CSPRNG. The source failing is not something
// a caller could recover from, so it aborts instead of returning.
void random_bytes(std::span<std::uint8_t> out);

using Uuid = std::array<std::uint8_t, 16>;

// A random (version 4, RFC 9562 variant) UUID.
Uuid uuid_v4();
// The same in canonical form: 36 characters, hyphenated, lower-case.
std::string uuid_v4_string();

// Reads a UUID written hyphenated (8-4-4-4-12), as 32 hex digits, braced
// ("{" hyphenated "}") or as "urn:uuid:" hyphenated; hex digits in either
// case. Anything else, surrounding spaces included, is nullopt.
std::optional<Uuid> parse_uuid(std::string_view text);

// Canonical form: hyphenated, lower-case.
std::string format_uuid(const Uuid& uuid);

}  // namespace tarno::platform
