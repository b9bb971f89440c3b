#pragma once
// The vault key wrapped under the user's vault password: Argon2id (0x13)
// under a `VaultFormat`, the 73-byte associated data binding the envelope
// to the vault's generation and format, the text form of a remembered key,
// and the Ed25519-signed message of a vault update.
//
// Key derivation is slow and takes up to 256 MiB: callers run it on a
// blocking worker.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarno/core/cloud/envelope.hpp"
#include "tarno/protocol/sync.hpp"

namespace tarno::core::cloud {

using protocol::sync::Salt;
using protocol::sync::Uuid;
using protocol::sync::VaultEnvelope;
using protocol::sync::VaultFormat;

inline constexpr std::size_t kMinPasswordBytes = 12;
inline constexpr std::size_t kMaxPasswordBytes = 1024;

Result<Key> derive_wrapping_key(std::string_view password, const VaultFormat& format);

// VAULT_ENVELOPE_AAD, 0x00, the generation's 16 bytes, the format's 33.
std::array<std::uint8_t, 73> vault_aad(const Uuid& generation, const VaultFormat& format);

// Wraps `key` under the password; draws a new salt into `format` first.
Result<VaultEnvelope> seal_vault(std::string_view password, const Uuid& generation, const Key& key,
                                 VaultFormat& format);
Result<Key> open_vault(const VaultEnvelope& envelope, std::string_view password, const Uuid& generation);

// A key text: base64url without padding of exactly 32 bytes.
Result<Key> decode_vault_key(std::string_view text);
std::string encode_vault_key(const Key& key);

// Seven lines joined by line feeds (label, generation, epoch, base
// version, public key, nonce, ciphertext); with a format, one more line
// feed and its 33 authenticated bytes.
std::string authorization_message(const protocol::sync::UpdateVault& update);

// SHA-256 of VAULT_UPDATE_SIGNING, 0x00 and the vault key.
Key update_signing_seed(const Key& vault_key);

// Sets the update's public key, then its signature over the message.
Result<void> sign_update(protocol::sync::UpdateVault& update, const Key& vault_key);

}  // namespace tarno::core::cloud
