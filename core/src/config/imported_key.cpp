#include "tarno/core/config/imported_key.hpp"

#include <libssh/libssh.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "tarno/platform/secret_buffer.hpp"

namespace tarno::core::ssh {

namespace {

using protocol::RpcError;

RpcError invalid(std::string_view key) { return RpcError::localized("invalid_input", key); }

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// An authorized_keys-style line ("ssh-ed25519 AAAA… comment") or a PEM or
// RFC 4716 public key block.
bool public_key_text(std::string_view text) {
  text = trim(text);
  for (std::string_view header :
       {"-----BEGIN PUBLIC KEY-----", "-----BEGIN RSA PUBLIC KEY-----", "---- BEGIN SSH2 PUBLIC KEY ----"}) {
    if (text.starts_with(header)) return true;
  }
  const auto end = text.find_first_of(" \t");
  if (end == std::string_view::npos) return false;
  const std::string type(text.substr(0, end));
  return ssh_key_type_from_name(type.c_str()) != SSH_KEYTYPE_UNKNOWN;
}

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// Asked for a passphrase, which it refuses: the key is encrypted. Keeps the
// library from prompting on a terminal.
int refuse_passphrase(const char*, char*, size_t, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return SSH_ERROR;
}

// The decoded key, or null; `asked` tells whether it was encrypted.
Key import(const platform::SecretBuffer& text, const std::optional<platform::SecretBuffer>& passphrase, bool& asked) {
  ssh_key key = nullptr;
  const int rc = passphrase ? ssh_pki_import_privkey_base64(text.data(), passphrase->data(), nullptr, nullptr, &key)
                            : ssh_pki_import_privkey_base64(text.data(), nullptr, refuse_passphrase, &asked, &key);
  if (rc != SSH_OK) {
    ssh_key_free(key);
    return nullptr;
  }
  return Key(key);
}

platform::SecretBuffer terminated(std::string_view text) {
  std::string copy;
  copy.reserve(text.size() + 1);
  copy.append(text);
  copy.push_back('\0');
  platform::SecretBuffer out(copy);
  platform::secure_wipe(copy.data(), copy.size());
  return out;
}

}  // namespace

std::expected<std::string, RpcError> imported_key_fingerprint(std::string_view private_key,
                                                              std::optional<std::string_view> passphrase) {
  if (private_key.size() > kMaxPrivateKeyBytes || (passphrase && passphrase->size() > kMaxPassphraseBytes))
    return std::unexpected(invalid("core.identity.fields.exceed.the.limit.18b1e35a"));
  if (public_key_text(private_key)) return std::unexpected(invalid("core.public.key.files.cannot.be.used.ca23a599"));
  // libssh reads C strings: a NUL inside the text would cut it short.
  if (private_key.find('\0') != std::string_view::npos ||
      (passphrase && passphrase->find('\0') != std::string_view::npos))
    return std::unexpected(invalid("core.unrecognized.private.key.file.choose.a.6c5f3c09"));

  const auto text = terminated(private_key);
  std::optional<platform::SecretBuffer> secret;
  if (passphrase) secret = terminated(*passphrase);

  bool asked = false;
  Key key = import(text, secret, asked);
  if (!key) {
    // Whether the key is encrypted at all decides between a wrong
    // passphrase and a text that is no key.
    if (secret) import(text, std::nullopt, asked);
    return std::unexpected(asked ? invalid("core.the.private.key.needs.a.passphrase.5f7624cf")
                                 : invalid("core.unrecognized.private.key.file.choose.a.6c5f3c09"));
  }

  unsigned char* hash = nullptr;
  size_t length = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK)
    return std::unexpected(invalid("core.unrecognized.private.key.file.choose.a.6c5f3c09"));
  char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  ssh_clean_pubkey_hash(&hash);
  if (fingerprint == nullptr) return std::unexpected(invalid("core.unrecognized.private.key.file.choose.a.6c5f3c09"));
  std::string out(fingerprint);
  ssh_string_free_char(fingerprint);
  return out;
}

}  // namespace tarno::core::ssh
