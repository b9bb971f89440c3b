#pragma once
// Private keys imported into identities of kind "key": the keychain secret
// that holds one, and the fingerprint an identity record shows of it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/record.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::ssh {

// The keychain secret of a key identity: {"private_key", "passphrase"},
// the passphrase null when it is not remembered.
struct ImportedKey {
  std::string private_key;
  std::optional<std::string> passphrase;

  friend constexpr auto json_record(json::tag<ImportedKey>) {
    return json::record<ImportedKey>("ImportedKey", json::field("private_key", &ImportedKey::private_key),
                                     json::field("passphrase", &ImportedKey::passphrase))
        .ignore_unknown();
  }
};

inline constexpr std::size_t kMaxPrivateKeyBytes = 65'536;
inline constexpr std::size_t kMaxPassphraseBytes = 4'096;

// The OpenSSH fingerprint ("SHA256:" and the unpadded Base64 digest) of the
// public half of a private key in OpenSSH, PEM or PKCS#8 form, decrypted with
// the passphrase when it is encrypted. invalid_input for a key or passphrase
// over the limits, a public key file, an unreadable key, and an encrypted
// key without its right passphrase, each with its own message.
std::expected<std::string, protocol::RpcError> imported_key_fingerprint(std::string_view private_key,
                                                                        std::optional<std::string_view> passphrase);

}  // namespace tarno::core::ssh
