#pragma once
// The credential store: generic-password items of one service, addressed by
// an account text. On macOS this is the login keychain; here it is a per-user
// directory of owner-only files, shared by every data directory of the user
// (account names carry the data directory where they must be told apart).
//
// Every call is blocking file-system work: run it on the blocking pool.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/platform/secret_buffer.hpp"

namespace tarno::platform {

inline constexpr std::string_view kCredentialService = "app.tarno.credentials";

enum class SecretErrorKind {
  not_found,  // no item for the account
  failed,     // anything else: I/O, permissions, damaged or non-UTF-8 item
};

struct SecretError {
  SecretErrorKind kind;
  std::string message;  // English; never contains the secret
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Adds the item, or replaces the secret of an existing one.
  virtual std::expected<void, SecretError> put(std::string_view account, std::string_view secret) = 0;
  // The secret, which must be valid UTF-8.
  virtual std::expected<SecretBuffer, SecretError> get(std::string_view account) = 0;
  // Deletes the item; an item that does not exist counts as deleted.
  virtual std::expected<void, SecretError> remove(std::string_view account) = 0;
  // The accounts of every item whose account begins with `prefix`, in
  // ascending byte order. A store that cannot list its items fails, as this
  // one does.
  virtual std::expected<std::vector<std::string>, SecretError> accounts(std::string_view prefix);
};

// One file per item, named by the SHA-256 of the account, holding the account
// and the secret. Replacements are atomic (a temporary file renamed over the
// item), so readers in other threads or processes see either the old or the
// new secret, never a mix.
class FileSecretStore final : public SecretStore {
 public:
  // Without a directory, the user's directory is worked out again on every
  // call from the environment (see user_secret_directory).
  explicit FileSecretStore(std::optional<std::filesystem::path> directory = std::nullopt);

  std::expected<void, SecretError> put(std::string_view account, std::string_view secret) override;
  std::expected<SecretBuffer, SecretError> get(std::string_view account) override;
  std::expected<void, SecretError> remove(std::string_view account) override;
  // Reads each item's account, never its secret; a file that is not an item
  // this store wrote under its account's name is passed over, as get()
  // would not find it either.
  std::expected<std::vector<std::string>, SecretError> accounts(std::string_view prefix) override;

 private:
  std::expected<std::filesystem::path, SecretError> directory(bool create) const;
  std::optional<std::filesystem::path> directory_;
};

// $XDG_DATA_HOME/tarno/keychain/app.tarno.credentials, or the same under
// $HOME/.local/share (HOME, else the user database); nullopt when neither
// gives an absolute path.
std::optional<std::filesystem::path> user_secret_directory();

class MemorySecretStore final : public SecretStore {
 public:
  std::expected<void, SecretError> put(std::string_view account, std::string_view secret) override;
  std::expected<SecretBuffer, SecretError> get(std::string_view account) override;
  std::expected<void, SecretError> remove(std::string_view account) override;
  std::expected<std::vector<std::string>, SecretError> accounts(std::string_view prefix) override;

 private:
  std::mutex mutex_;
  std::map<std::string, SecretBuffer, std::less<>> items_;
};

// The process's store: the user's FileSecretStore unless a test installed
// another one.
SecretStore& secret_store();

// Installs `store` as the process's store (nullptr restores the file store)
// and returns the one installed before. Call it only while no other thread
// uses secret_store().
std::shared_ptr<SecretStore> set_secret_store_for_testing(std::shared_ptr<SecretStore> store);

}  // namespace tarno::platform
