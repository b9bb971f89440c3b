#include "keys.hpp"

#include "tarno/json/json.hpp"

namespace tarno::core::ssh::detail {

namespace {

// Asked for a passphrase it does not have: the key is encrypted. Keeps the
// library from prompting on a terminal.
int refuse_passphrase(const char*, char*, size_t, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return SSH_ERROR;
}

bool looks_encrypted(std::string_view text) {
  return text.find("ENCRYPTED") != std::string_view::npos;  // PEM Proc-Type and PKCS#8 headers
}

struct StoredKeyRecord {
  std::string private_key;
  std::optional<std::string> passphrase;

  friend constexpr auto json_record(json::tag<StoredKeyRecord>) {
    return json::record<StoredKeyRecord>("ImportedKey", json::field("private_key", &StoredKeyRecord::private_key),
                                         json::field("passphrase", &StoredKeyRecord::passphrase))
        .ignore_unknown()
        .without_array_form();
  }
};

}  // namespace

std::expected<Key, KeyError> decode_tarno_key(std::string_view text, std::optional<std::string_view> passphrase) {
  const std::string key_text(text);
  ssh_key key = nullptr;
  bool asked = false;
  int rc;
  if (passphrase) {
    const std::string secret(*passphrase);
    rc = ssh_pki_import_privkey_base64(key_text.c_str(), secret.c_str(), nullptr, nullptr, &key);
  } else {
    rc = ssh_pki_import_privkey_base64(key_text.c_str(), nullptr, refuse_passphrase, &asked, &key);
  }
  if (rc == SSH_OK && key) return Key(key);
  ssh_key_free(key);
  if (asked || (passphrase && looks_encrypted(text))) return std::unexpected(KeyError::encrypted);
  // An encrypted OpenSSH key fails with a wrong passphrase without asking.
  if (passphrase) {
    ssh_key probe = nullptr;
    bool again = false;
    ssh_pki_import_privkey_base64(key_text.c_str(), nullptr, refuse_passphrase, &again, &probe);
    ssh_key_free(probe);
    if (again) return std::unexpected(KeyError::encrypted);
  }
  return std::unexpected(KeyError::invalid);
}

std::optional<StoredKey> read_stored_key(std::string_view json) {
  auto record = json::read_text<StoredKeyRecord>(json);
  if (!record) return std::nullopt;
  return StoredKey{std::move(record->private_key), std::move(record->passphrase)};
}

}  // namespace tarno::core::ssh::detail
