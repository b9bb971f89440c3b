#pragma once
// Keychain secrets of the daemon: generic passwords of the service
// "app.tarno.credentials", one per account (an identity id, a credential id
// such as "redis:<uuid>", a grant's token). Every call blocks on the
// credential store; run it on the blocking pool.
#include <expected>
#include <string_view>

#include "tarno/platform/secret_store.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::storage {

// The secret as UTF-8 text in a buffer wiped when dropped. A missing item
// is an error of kind not_found.
std::expected<platform::SecretBuffer, platform::SecretError> secret_get(std::string_view account);
// Adds the item or replaces its secret; a failure leaves the previous one.
std::expected<void, platform::SecretError> secret_put(std::string_view account, std::string_view secret);
// Deletes the item; one that does not exist counts as deleted.
std::expected<void, platform::SecretError> secret_remove(std::string_view account);

// The error value the service layer maps, with the store's English text.
protocol::Error secret_error(const platform::SecretError& error);

}  // namespace tarno::core::storage
