// Keychain secrets through the process's credential store.
#include <gtest/gtest.h>

#include <memory>

#include "tarno/core/storage/secrets.hpp"
#include "tarno/platform/secret_store.hpp"

namespace {

using namespace tarno::core::storage;
using tarno::platform::SecretErrorKind;

// Swaps the process-wide credential store for one in memory, so the tests leave the real keychain
// alone.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setter returns the store it replaces. TearDown hands that back, or later tests in this
    // process would go on using the memory store.
    previous = tarno::platform::set_secret_store_for_testing(std::make_shared<tarno::platform::MemorySecretStore>());
  }
  void TearDown() override { tarno::platform::set_secret_store_for_testing(previous); }
  std::shared_ptr<tarno::platform::SecretStore> previous;
};

TEST_F(Secrets, PutGetReplaceRemove) {
  ASSERT_TRUE(secret_put("redis:1", "first"));
  auto got = secret_get("redis:1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "first");
  // A put under an existing name replaces the secret and is not refused as a duplicate.
  ASSERT_TRUE(secret_put("redis:1", "second"));
  EXPECT_EQ(secret_get("redis:1")->view(), "second");
  EXPECT_EQ(secret_get("redis:2").error().kind, SecretErrorKind::not_found);
  ASSERT_TRUE(secret_remove("redis:1"));
  EXPECT_EQ(secret_get("redis:1").error().kind, SecretErrorKind::not_found);
  // A missing item counts as removed.
  EXPECT_TRUE(secret_remove("redis:1"));
}

TEST_F(Secrets, ErrorsKeepTheirText) {
  auto missing = secret_get("nobody");
  ASSERT_FALSE(missing);
  // Turning the secret error into the general error type must not reword it.
  EXPECT_EQ(secret_error(missing.error()).message(), missing.error().message);
  EXPECT_FALSE(missing.error().message.empty());
}

}  // namespace
