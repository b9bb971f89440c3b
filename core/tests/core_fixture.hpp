/*
 * Gives each test a freshly opened core and turns its coroutine calls into plain blocking ones.
 * SetUp installs the in-memory secret store before opening, and open reads the admin token back
 * from the file in the data directory. Requests then pass through call, which runs the coroutine
 * on the runtime to its result, and admin_call is the same path with the stored token.
 */
#pragma once
// A Core opened on a fresh data directory, with a runtime to call it on and
// an in-memory keychain, for the tests that go through Core::call.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tarno/core/rpc/core.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/platform/secret_store.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::testing {

using Json = nlohmann::json;
using Result = std::expected<Json, protocol::RpcError>;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = platform::set_secret_store_for_testing(secrets);
    open();
  }
  // The core is released while the in-memory store is still installed; only then does the previous
  // store return.
  ~CoreTest() override {
    core.reset();
    platform::set_secret_store_for_testing(previous_);
  }

  std::filesystem::path data() const { return dir / "data"; }

  void open() {
    auto opened = core::service::Core::open(data(), runtime.executor());
    ASSERT_TRUE(opened) << opened.error().report();
    core = std::move(*opened);
    admin = read_file(data() / "admin.token");
  }

  // Lets go of the old core before opening the same directory again, then reads the token anew.
  void reopen() {
    core.reset();
    open();
  }

  Result call(const std::string& token, const std::string& method, Json params = Json::object()) {
    return runtime.run_until(core->call(token, method, std::move(params)));
  }
  Result admin_call(const std::string& method, Json params = Json::object()) {
    return call(admin, method, std::move(params));
  }

  void enable_mcp() {
    auto updated = admin_call("settings.update", {{"mcp_enabled", true}});
    ASSERT_TRUE(updated) << updated.error().message;
  }

  struct SavedGrant {
    std::string id;
    std::string token;
  };
  // Saves a new grant from the desktop and returns its id and token.
  SavedGrant save_grant(Json grant) {
    // Overwrites any id passed in; grant is a copy, so the caller's value is untouched.
    grant["id"] = "";
    auto saved = admin_call("grants.save", {{"grant", grant}});
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    // A refused save is recorded but does not stop the test: the caller gets two empty strings.
    if (!saved) return {};
    return {(*saved)["grant"]["id"].get<std::string>(), (*saved)["token"].get<std::string>()};
  }

  TempDir dir;
  std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
  kernel::Runtime runtime{{.workers = 4}};
  std::shared_ptr<core::service::Core> core;
  std::string admin;

 private:
  std::shared_ptr<platform::SecretStore> previous_;
};

}  // namespace tarno::testing
