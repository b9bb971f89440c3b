// The vault key a replica remembers in the keychain.
#include "tarno/core/cloud/replica.hpp"
#include "tarno/core/cloud/vault.hpp"
#include "tarno/core/storage/secrets.hpp"

namespace tarno::core::cloud {

Result<Key> Replica::remembered_key() const {
  auto secret = storage::secret_get(key_id());
  if (!secret) return std::unexpected(storage::secret_error(secret.error()).message());
  return decode_vault_key(secret->view());
}

}  // namespace tarno::core::cloud
