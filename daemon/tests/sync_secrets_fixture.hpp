#pragma once
// The real tarnod with synced rows planted in its store while it is
// stopped, and the vault key remembered in its keychain directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "daemon_calls.hpp"
#include "tarno/core/cloud/envelope.hpp"
#include "tarno/core/cloud/item.hpp"
#include "tarno/core/cloud/vault.hpp"
#include "tarno/platform/secret_store.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing::sync_secrets {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace cloud = tarno::core::cloud;
using nlohmann::json;

constexpr const char* kAccount = "2f1e3d4c-5b6a-4789-8a7b-6c5d4e3f2a1b";
constexpr const char* kIdentity = "0c5b7d4e-2f41-4a7b-9c11-6e1f2d3a4b5c";

inline std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

inline std::string replica_json(const json& extra) {
  json replica = {{"url", "http://127.0.0.1:9/"},
                  {"oauth", nullptr},
                  {"account", kAccount},
                  {"generation", "6f9619ff-8b86-4d01-b42d-00c04fc964ff"},
                  {"epoch", "1b4e28ba-2fa1-4d2d-883f-0016d3cca427"},
                  {"cursor", 3},
                  {"vault", {{"nonce", "n"}, {"ciphertext", "c"}}},
                  {"vault_version", 0},
                  {"paused", false},
                  {"base", json::object()},
                  {"conflicts", json::object()},
                  {"pending", json::array()}};
  replica.update(extra);
  return replica.dump();
}

class SyncSecretsTarnod : public tarno::daemon::testing::TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    key.bytes.fill(0x5a);
  }

  // SQL on the daemon's store, on a connection of the test's own (the
  // sshd fixture's child handling leaves no room for system()).
  void sql(const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data() / "tarno.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message << ": " << statements;
  }
  std::string query(const std::string& statement) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((data() / "tarno.sqlite").c_str(), &db), SQLITE_OK);
    std::string out;
    sqlite3_exec(
        db, statement.c_str(),
        [](void* context, int n, char** values, char**) {
          auto* text = static_cast<std::string*>(context);
          for (int i = 0; i < n; ++i) *text += std::string(values[i] ? values[i] : "NULL") + "|";
          *text += "\n";
          return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
  }
  void put(std::string_view kind, std::string_view id, std::string_view data) {
    sql("INSERT OR REPLACE INTO metadata(kind,id,data) VALUES(" + quoted(kind) + "," + quoted(id) + "," + quoted(data) +
        ");");
  }
  tarno::platform::FileSecretStore keychain() {
    return tarno::platform::FileSecretStore(dir / ".local" / "share" / "tarno" / "keychain" / "app.tarno.credentials");
  }

  // The identity of `private_text` with its secret only sealed in the store.
  void plant_sealed_identity(const std::string& private_text, const json& replica_extra = json::object()) {
    put("identities", kIdentity,
        json{{"id", kIdentity}, {"name", "synced"}, {"kind", "key"}, {"fingerprint", nullptr}}.dump());
    const auto id = cloud::item_id("identities", kIdentity);
    const json secret = {{"private_key", private_text}, {"passphrase", nullptr}};
    auto sealed = cloud::Envelope::seal_with_aad(key, tarno::ByteView(id.bytes.data(), id.bytes.size()), secret.dump());
    ASSERT_TRUE(sealed);
    put("sync_secrets", kIdentity, json{{"nonce", sealed->nonce}, {"ciphertext", sealed->ciphertext}}.dump());
    put("sync_state", "replica", replica_json(replica_extra));
    ASSERT_TRUE(keychain().put(std::string("sync-key:") + kAccount, cloud::encode_vault_key(key)));
  }

  // The profile's keychain secret moved into the store, sealed as a
  // received item's credential is.
  void seal_profile_secret(std::string_view kind, const json& profile) {
    const std::string account = profile.value("credential_id", "");
    auto secret = keychain().get(account);
    ASSERT_TRUE(secret) << account;
    json configuration = profile;
    configuration.erase("credential_id");
    const json resource = {{"configuration", configuration}, {"credential", std::string(secret->view())}};
    const auto id = cloud::item_id(kind, profile.value("id", ""));
    auto sealed =
        cloud::Envelope::seal_with_aad(key, tarno::ByteView(id.bytes.data(), id.bytes.size()), resource.dump());
    ASSERT_TRUE(sealed);
    put("sync_profile_secrets", account,
        json{{"object", id.text()}, {"envelope", {{"nonce", sealed->nonce}, {"ciphertext", sealed->ciphertext}}}}
            .dump());
    ASSERT_TRUE(keychain().remove(account));
  }

  json answer(tarno::testing::Daemon& d, std::string_view method, const json& params) {
    return tarno::daemon::testing::answer(d, method, params, 30s);
  }
  json result(tarno::testing::Daemon& d, std::string_view method, const json& params) {
    return tarno::daemon::testing::result(d, method, params, 30s);
  }

  cloud::Key key;
};

}  // namespace tarno::daemon::testing::sync_secrets
