// The secret behind a profile's credential account.
#include "tarno/core/storage/secrets.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::core::storage {

std::expected<std::optional<platform::SecretBuffer>, Error> Store::profile_secret(std::string_view account) const {
  // A synced copy supersedes the keychain item, and only the vault key
  // opens it; this build has no vault, so a copy cannot be read.
  auto synced = get_text("sync_profile_secrets", account);
  if (!synced) return std::unexpected(std::move(synced.error()));
  if (*synced) return std::unexpected(Error("Missing local vault binding"));
  auto secret = secret_get(account);
  if (secret) return std::optional<platform::SecretBuffer>(std::move(*secret));
  // Only a missing item means "no secret": anything else must not read as
  // one, or a later save would drop a password it could not read.
  if (secret.error().kind == platform::SecretErrorKind::not_found) return std::optional<platform::SecretBuffer>();
  return std::unexpected(secret_error(secret.error()));
}

}  // namespace tarno::core::storage
