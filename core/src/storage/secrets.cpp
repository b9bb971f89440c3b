/*
 * Passes each secret call straight to the platform's secret store, keeping no copy or state here,
 * and turns that store's errors into protocol errors.
 */
#include "tarno/core/storage/secrets.hpp"

namespace tarno::core::storage {

std::expected<platform::SecretBuffer, platform::SecretError> secret_get(std::string_view account) {
  return platform::secret_store().get(account);
}

std::expected<void, platform::SecretError> secret_put(std::string_view account, std::string_view secret) {
  return platform::secret_store().put(account, secret);
}

std::expected<void, platform::SecretError> secret_remove(std::string_view account) {
  return platform::secret_store().remove(account);
}

// Only the message survives the conversion.
protocol::Error secret_error(const platform::SecretError& error) { return protocol::Error(error.message); }

}  // namespace tarno::core::storage
