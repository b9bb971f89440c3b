/*
 * Gives each test a catalog service loaded from a fresh store, with helpers that build sources and
 * parsers for it. SetUp opens the store first and then loads the service from it; reload repeats
 * only the second half, so a test can see rows that were written to the store directly. The helper
 * after the fixture drives a coroutine to ask whether a session was woken.
 */
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tarno/core/logs/errors.hpp"
#include "tarno/core/logs/format.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/logs/records.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/record.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::core::logs {

// The message key an error carries, or "".
std::string key_of(const protocol::RpcError& error);

// A service on a store of its own in a temporary directory.
class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::Store::open(dir / "tarno.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    store = std::make_unique<storage::Store>(std::move(*opened));
    auto loaded = Logs::load(*store);
    ASSERT_TRUE(loaded);
    logs = *loaded;
  }
  void reload() {
    auto loaded = Logs::load(*store);
    ASSERT_TRUE(loaded);
    logs = *loaded;
  }

  Source local_source(std::string path, std::string name = "") {
    Source s;
    s.path = std::move(path);
    s.name = std::move(name);
    return s;
  }
  // Returns the source as the service saved it. A refusal is recorded as a non-fatal failure and
  // the unsaved input comes back, so the test goes on.
  Source saved(std::string path, std::string target = "local") {
    Source s;
    s.target = std::move(target);
    s.path = std::move(path);
    auto done = logs->save_source(*store, s);
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
    return done ? *done : s;
  }
  Parser parser(std::string name, std::string pattern = "%{GREEDYDATA:message}", std::string templ = "%{message}") {
    Parser p;
    p.name = std::move(name);
    p.pattern = std::move(pattern);
    p.template_text = std::move(templ);
    return p;
  }

  testing::TempDir dir;
  std::unique_ptr<storage::Store> store;
  std::shared_ptr<Logs> logs;
  kernel::CancellationToken root;
};

inline constexpr const char* kHost = "6f1c2a4e-8b9d-4c3e-a2f1-0123456789ab";
inline constexpr const char* kDevice = "adb:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

}  // namespace tarno::core::logs

#include <chrono>

#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::logs {

// Whether the session's reader has a wake-up waiting (taking it).
inline bool woken(kernel::Runtime& runtime, Session& session) {
  // The notification is consumed by the wait, so a second call tells whether another one is
  // pending. A false answer costs the full 200 ms.
  auto got = runtime.run_until(kernel::with_timeout(std::chrono::milliseconds(200), session.wake.notified()));
  return got.has_value();
}

}  // namespace tarno::core::logs
