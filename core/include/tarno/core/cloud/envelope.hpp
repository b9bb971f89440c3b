#pragma once
// Sealed envelopes: every secret that leaves the machine through cloud
// sync, and the vault key itself, as AES-256-GCM ciphertext under a key
// derived afresh for each envelope.
//
// `nonce` is base64url (no padding) of 44 random bytes: 32 bytes of HKDF
// salt, then the 12-byte GCM nonce. `ciphertext` is base64url of the
// ciphertext and its 16-byte tag. The associated data is never stored: the
// opener supplies the same bytes (an item's 16-byte id, or the vault AAD).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarno/core/cloud/crypto.hpp"
#include "tarno/json/record.hpp"

namespace tarno::core::cloud {

struct Envelope {
  std::string nonce;
  std::string ciphertext;

  static Result<Envelope> seal_with_aad(const Key& key, ByteView aad, std::string_view plaintext);
  // The plaintext, which must be UTF-8.
  Result<platform::SecretBuffer> open_with_aad(const Key& key, ByteView aad) const;

  friend auto operator<=>(const Envelope&, const Envelope&) = default;
  friend bool operator==(const Envelope&, const Envelope&) = default;

  friend constexpr auto json_record(json::tag<Envelope>) {
    return json::record<Envelope>("Envelope", json::field("nonce", &Envelope::nonce),
                                  json::field("ciphertext", &Envelope::ciphertext));
  }
};

inline constexpr std::size_t kEnvelopeRandomBytes = 44;

struct EnvelopeKey {
  Key aes;
  std::array<std::uint8_t, 12> nonce{};
};

// HKDF-SHA256 of `key` with the first 32 random bytes as salt and
// ENVELOPE_KEY_INFO as info; the last 12 are the GCM nonce.
Result<EnvelopeKey> envelope_key(const Key& key, std::span<const std::uint8_t, kEnvelopeRandomBytes> random);

template <std::size_t N>
Result<SecretBytes<N>> random_bytes() {
  SecretBytes<N> out;
  if (auto r = crypto::random_fill(out.bytes); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Strict base64url without padding, with the decoder's own refusal texts.
Result<Bytes> decode_base64url(std::string_view text);

}  // namespace tarno::core::cloud
