#pragma once
// The vault record on the sync service and the slow halves of the vault
// key: reading the record, wrapping and unwrapping the key under the
// user's password on the blocking pool, and replacing the record with an
// update signed by a key derived from the vault key.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/cloud/http.hpp"
#include "tarno/core/cloud/vault.hpp"
#include "tarno/platform/secret_buffer.hpp"

namespace tarno::core::cloud {

// An error of a cloud operation that is not the HTTP client's own.
http::Error operation_error(std::string message);

// GET "vault": any 2xx with a vault whose format is supported.
boost::asio::awaitable<std::expected<protocol::sync::Vault, http::Error>> fetch_vault(
    std::shared_ptr<http::Client> client, Url base, platform::SecretBuffer token);

// Argon2id runs on the blocking pool; the job's copies are wiped there.
boost::asio::awaitable<std::expected<VaultEnvelope, http::Error>> wrap_vault(Uuid generation, VaultFormat format,
                                                                             platform::SecretBuffer password, Key key);
boost::asio::awaitable<std::expected<Key, http::Error>> unlock_vault(Uuid generation, VaultEnvelope envelope,
                                                                     platform::SecretBuffer password);

// PUT "vault" with the update signed under the vault key; the answer must
// be the vault that was sent, one version on.
boost::asio::awaitable<std::expected<protocol::sync::Vault, http::Error>> update_vault(
    std::shared_ptr<http::Client> client, Url base, platform::SecretBuffer token, protocol::sync::UpdateVault update,
    Key key);

}  // namespace tarno::core::cloud
