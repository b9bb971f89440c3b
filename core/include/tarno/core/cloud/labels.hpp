#pragma once
// The domain-separation labels of cloud sync. Every sealed envelope, item id
// and signed vault update depends on these bytes, and every installation
// that shares a workspace must use the same ones: they are a stored and sent
// format, never to be changed.
#include <string_view>

namespace tarno::core::cloud {

// Hashed, then one 0x00, before the kind of an item id.
inline constexpr std::string_view kItemIdLabel = "tarno-sync-object-v1";
// The HKDF info of every envelope key; no terminator.
inline constexpr std::string_view ENVELOPE_KEY_INFO = "tarno-envelope-key-v1-aes256";
// The vault AAD begins with this and one 0x00.
inline constexpr std::string_view VAULT_ENVELOPE_AAD = "tarno-vault-envelope-v3";
// The first line of an update's authorization message, with and without a format.
inline constexpr std::string_view VAULT_UPDATE_V3 = "tarno-vault-update-v3";
inline constexpr std::string_view VAULT_UPDATE_V1 = "tarno-vault-update-v1";
// Hashed, then one 0x00 and the vault key, into the update signing seed.
inline constexpr std::string_view VAULT_UPDATE_SIGNING = "tarno-vault-update-signing-v1";

static_assert(kItemIdLabel.size() == 20);
static_assert(ENVELOPE_KEY_INFO.size() == 28);
static_assert(VAULT_ENVELOPE_AAD.size() == 23);
static_assert(VAULT_UPDATE_V3.size() == 21 && VAULT_UPDATE_V1.size() == 21);
static_assert(VAULT_UPDATE_SIGNING.size() == 29);

}  // namespace tarno::core::cloud
