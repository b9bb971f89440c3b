#pragma once
// The memory keychain for tests of what a failing keychain leaves behind:
// every operation on the accounts in `broken` fails, and so does every
// write while `fail_puts` is set.
#include <set>
#include <string>
#include <string_view>

#include "tarno/platform/secret_store.hpp"

namespace tarno::testing {

class FaultyStore final : public platform::SecretStore {
 public:
  std::expected<void, platform::SecretError> put(std::string_view account, std::string_view secret) override {
    if (fail_puts) return std::unexpected(failure());
    written.insert(std::string(account));
    return items.put(account, secret);
  }
  std::expected<platform::SecretBuffer, platform::SecretError> get(std::string_view account) override {
    if (broken.contains(std::string(account))) return std::unexpected(failure());
    return items.get(account);
  }
  std::expected<void, platform::SecretError> remove(std::string_view account) override {
    if (broken.contains(std::string(account))) return std::unexpected(failure());
    return items.remove(account);
  }
  static platform::SecretError failure() { return {platform::SecretErrorKind::failed, "the keychain is locked"}; }

  // The accounts ever written whose items exist now.
  std::set<std::string> present() {
    std::set<std::string> out;
    for (const auto& account : written)
      if (items.get(account)) out.insert(account);
    return out;
  }

  platform::MemorySecretStore items;
  std::set<std::string> written;
  std::set<std::string> broken;
  bool fail_puts = false;
};

}  // namespace tarno::testing
