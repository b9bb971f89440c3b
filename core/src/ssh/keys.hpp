#pragma once
// Private keys of key identities: the stored secret and its decoding.
#include <libssh/libssh.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarno::core::ssh::detail {

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

enum class KeyError {
  encrypted,  // the key needs a passphrase, or the one given is wrong
  invalid,    // not a private key the library reads
};

// A private key in OpenSSH form (optionally encrypted) or PEM / PKCS#8.
std::expected<Key, KeyError> decode_tarno_key(std::string_view text, std::optional<std::string_view> passphrase);

// The secret of a key identity: {"private_key": text, "passphrase": text or
// null}. Other members are skipped; a repeated member, a missing or
// non-text private_key and trailing text are refused.
struct StoredKey {
  std::string private_key;
  std::optional<std::string> passphrase;
};
std::optional<StoredKey> read_stored_key(std::string_view json);

}  // namespace tarno::core::ssh::detail
