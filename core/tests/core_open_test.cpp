// Core::open: the data directory, the admin token file, the settings record
// and the limits sized from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/settings.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tarno::core::service::Core;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

bool token_form(const std::string& token) {
  if (token.size() != 72) return false;
  for (std::string half : {token.substr(0, 36), token.substr(36)}) {
    auto uuid = tarno::platform::parse_uuid(half);
    if (!uuid || tarno::platform::format_uuid(*uuid) != half || half[14] != '4') return false;
  }
  return true;
}

class CoreOpen : public ::testing::Test {
 protected:
  std::shared_ptr<Core> open() {
    auto opened = Core::open(data, runtime.executor());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().report());
    return opened ? *opened : nullptr;
  }

  tarno::testing::TempDir dir;
  fs::path data = dir / "nested" / "data";
  tarno::kernel::Runtime runtime{{.workers = 2}};
};

TEST_F(CoreOpen, CreatesTheDirectoryTokenAndDefaultSettings) {
  auto core = open();
  ASSERT_TRUE(core);
  EXPECT_EQ(mode_of(data), 0700u);
  const fs::path token_file = data / "admin.token";
  EXPECT_EQ(mode_of(token_file), 0600u);
  const std::string token = read_file(token_file);
  EXPECT_TRUE(token_form(token)) << token;
  EXPECT_TRUE(core->admin_token_matches(token));
  for (const auto& entry : fs::directory_iterator(data))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();

  auto stored = core->store().get<nlohmann::json>("settings", "global");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, tarno::protocol::default_settings());
  EXPECT_EQ(core->transfer_permits->available(), 3u);
  EXPECT_EQ(core->transfer_queue->available(), 128u);
  EXPECT_EQ(core->session_permits->available(), 128u);
  EXPECT_EQ(core->database_permits->available(), 16u);
  EXPECT_EQ(core->events().revision(), 0u);

  const std::string first_instance = core->instance_id();
  core.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(token_file), token);
  EXPECT_TRUE(again->admin_token_matches(token));
  EXPECT_NE(again->instance_id(), first_instance);
  EXPECT_TRUE(tarno::platform::parse_uuid(again->instance_id()));
}

TEST_F(CoreOpen, AMalformedOrEmptyTokenFileIsReplaced) {
  fs::create_directories(data);
  for (std::string content : {std::string(), std::string("secret"),
                              // a well-formed token followed by a line break, as an editor leaves it
                              std::string("3f1c2b9a-6d4e-4f1a-9b2c-7e8d9f0a1b2c5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d\n"),
                              std::string(72, 'A')}) {
    write_file(data / "admin.token", content);
    auto core = open();
    ASSERT_TRUE(core);
    const std::string token = read_file(data / "admin.token");
    EXPECT_TRUE(token_form(token)) << token;
    EXPECT_NE(token, content);
    EXPECT_FALSE(core->admin_token_matches(content));
    EXPECT_FALSE(core->admin_token_matches(""));
    EXPECT_EQ(mode_of(data / "admin.token"), 0600u);
  }
}

TEST_F(CoreOpen, AWellFormedTokenIsKeptAsWritten) {
  fs::create_directories(data);
  const std::string token = "3f1c2b9a-6d4e-4f1a-9b2c-7e8d9f0a1b2c5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d";
  write_file(data / "admin.token", token);
  auto core = open();
  ASSERT_TRUE(core);
  EXPECT_TRUE(core->admin_token_matches(token));
  EXPECT_EQ(read_file(data / "admin.token"), token);
}

TEST_F(CoreOpen, AnUnreadableTokenFileFailsOpeningAndStays) {
  fs::create_directories(data);
  write_file(data / "admin.token", "\xff\xfe not text");
  auto opened = Core::open(data, runtime.executor());
  ASSERT_FALSE(opened);
  EXPECT_EQ(read_file(data / "admin.token"), "\xff\xfe not text");

  fs::remove(data / "admin.token");
  fs::create_directory(data / "admin.token");
  EXPECT_FALSE(Core::open(data, runtime.executor()));
  EXPECT_TRUE(fs::is_directory(data / "admin.token"));
}

TEST_F(CoreOpen, TransferConcurrencyComesFromTheStoredSettings) {
  struct Case {
    nlohmann::json settings;
    std::size_t permits;
  };
  const Case cases[] = {
      {nlohmann::json::object(), 3}, {{{"concurrency", 0}}, 1},       {{{"concurrency", 5}}, 5},
      {{{"concurrency", 20}}, 8},    {{{"concurrency", -1}}, 3},      {{{"concurrency", 2.5}}, 3},
      {{{"concurrency", "4"}}, 3},   {{{"concurrency", nullptr}}, 3},
  };
  for (const auto& c : cases) {
    fs::remove_all(data);
    fs::create_directories(data);
    {
      auto store = tarno::core::storage::Store::open(data / "tarno.sqlite");
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->put("settings", "global", c.settings));
    }
    auto core = open();
    ASSERT_TRUE(core);
    EXPECT_EQ(core->transfer_permits->available(), c.permits) << c.settings.dump();
    // A stored record is read as it stands: nothing is filled in and written back.
    auto stored = core->store().get<nlohmann::json>("settings", "global");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, c.settings);
  }
}

}  // namespace
