#pragma once
// The cryptographic primitives of cloud sync, over OpenSSL: SHA-256,
// HKDF-SHA256, AES-256-GCM, Ed25519 from a raw seed, and the system's
// secure random source. Errors are the English texts of cloud sync.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tarno/platform/bytes.hpp"
#include "tarno/platform/secret_buffer.hpp"

namespace tarno::core::cloud {

template <class T>
using Result = std::expected<T, std::string>;

// A fixed-size secret (a vault key, a wrapping key, an AES key) that every
// copy wipes when it goes.
template <std::size_t N>
struct SecretBytes {
  std::array<std::uint8_t, N> bytes{};

  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t, N> from) {
    for (std::size_t i = 0; i < N; ++i) bytes[i] = from[i];
  }
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  ~SecretBytes() { platform::secure_wipe(bytes.data(), bytes.size()); }

  std::span<const std::uint8_t, N> span() const { return bytes; }
  const std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t* data() { return bytes.data(); }
  static constexpr std::size_t size() { return N; }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes == b.bytes; }
};

using Key = SecretBytes<32>;

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

namespace crypto {

using Digest = std::array<std::uint8_t, 32>;

// A streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256& update(ByteView bytes);
  Sha256& update(std::string_view text) { return update(bytes_of(text)); }
  Sha256& update_byte(std::uint8_t b) { return update(ByteView(&b, 1)); }
  Digest finish();

 private:
  void* context_;
};

Digest sha256(ByteView bytes);

// HKDF-SHA256 (RFC 5869), extract with `salt` and expand with `info` to
// `out.size()` bytes; "Could not derive the vault encryption key" when
// the expansion refuses.
Result<void> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out);

// Fills `out` from the system's secure generator; "Could not generate
// cryptographic randomness" when it fails.
Result<void> random_fill(std::span<std::uint8_t> out);

// AES-256-GCM in place: `data` is encrypted and the tag written, or
// decrypted after the tag is checked (false when it does not match).
bool aes256gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce, ByteView aad,
                    std::span<std::uint8_t> data, std::span<std::uint8_t, 16> tag);
bool aes256gcm_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce, ByteView aad,
                    std::span<std::uint8_t> data, std::span<const std::uint8_t, 16> tag);

// Ed25519 (RFC 8032) from a 32-byte seed; false when OpenSSL refuses it.
bool ed25519_public_key(std::span<const std::uint8_t, 32> seed, std::span<std::uint8_t, 32> public_key);
bool ed25519_sign(std::span<const std::uint8_t, 32> seed, ByteView message, std::span<std::uint8_t, 64> signature);
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message,
                    std::span<const std::uint8_t, 64> signature);

}  // namespace crypto

}  // namespace tarno::core::cloud
