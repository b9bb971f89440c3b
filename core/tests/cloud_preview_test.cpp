// The preview of a first workspace merge: what this Mac holds beside what
// the cloud's snapshot holds, and which categories would sync.
#include <gtest/gtest.h>

#include "tarno/core/cloud/item.hpp"
#include "tarno/core/cloud/replica.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/write.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/protocol/sync.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using namespace tarno;
using core::service::Core;
namespace cloud = core::cloud;

// Tests the counts and category lists that cloud_preview returns for a snapshot laid beside the
// local store. The fixture opens a core in a temporary directory, stores three hosts and fills a
// snapshot with two hosts, a group and a deletion. The tests then set the snapshot's flags or
// store a replica, and read the JSON of the preview. A change without a value is a deletion, which
// is how the helper builds one.
protocol::sync::Change change(std::string_view kind, std::string_view id, bool deleted = false) {
  const auto uuid = cloud::item_id(kind, id);
  if (deleted) return {uuid, 3, std::nullopt};
  return {uuid, 2,
          json::to_value(cloud::Item{std::string(kind), std::string(id), json::Value::object(), std::nullopt})};
}

class CloudPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Core::open(dir / "data", runtime.executor());
    ASSERT_TRUE(opened) << opened.error().report();
    core = *opened;
    for (std::string id : {"h1", "h2", "h3"})
      ASSERT_TRUE(core->store().put_text(
          "hosts", id, json::write(json::Value{{"id", id}, {"name", id}, {"address", "a"}, {"auth", "password"}})));
    snapshot.changes = {change("hosts", "r1"), change("hosts", "r2"), change("groups", "ops"),
                        change("hosts", "gone", true)};
  }
  // On an error this records a failure and returns null JSON, so the test goes on and its later
  // checks fail as well.
  json::Value preview() {
    auto shown = core->cloud_preview(snapshot);
    EXPECT_TRUE(shown) << (shown ? "" : shown.error().message());
    return shown ? *shown : json::Value();
  }

  tarno::testing::TempDir dir;
  // Members are destroyed in reverse order, so the core, which was opened on this runtime's
  // executor, is released before the runtime and the directory go.
  kernel::Runtime runtime{{.workers = 1}};
  std::shared_ptr<Core> core;
  protocol::sync::Snapshot snapshot;
};

TEST_F(CloudPreview, PlainSnapshotCountsRecordsNotDeletions) {
  const json::Value shown = preview();
  EXPECT_EQ(shown["local_count"], 3);
  EXPECT_EQ(shown["local_counts"]["hosts"], 3);
  EXPECT_FALSE(shown["local_counts"].contains("known_hosts"));
  EXPECT_FALSE(shown["remote_counts"].contains("known_hosts"));
  EXPECT_FALSE(shown["remote_counts"].contains("database_profiles"));
  // The snapshot has four changes, but the deleted host "gone" does not count: two hosts and one
  // group make 3.
  EXPECT_EQ(shown["remote_count"], 3);
  EXPECT_EQ(shown["remote_counts"]["hosts"], 2);
  EXPECT_EQ(shown["remote_counts"]["groups"], 1);
  EXPECT_EQ(shown["vault_exists"], false);
  EXPECT_EQ(shown["extended_sync_supported"], false);
  // With no replica yet, the three basic categories start enabled.
  EXPECT_EQ(shown["enabled_categories"], json::Value::parse(R"(["hosts","groups","credentials"])")) << shown.dump();
}

TEST_F(CloudPreview, FingerprintsExtendedKindsVaultAndOverrides) {
  snapshot.known_hosts = true;
  snapshot.extended_sync = true;
  snapshot.vault_version = 1;
  // With the three flags set the extended kinds appear with a count of 0 instead of being left
  // out, which tells a caller that the cloud supports them but holds none.
  json::Value shown = preview();
  // No pin is shared yet: 0, counted towards the total all the same.
  EXPECT_EQ(shown["local_counts"]["known_hosts"], 0);
  EXPECT_TRUE(shown["remote_counts"].contains("known_hosts"));
  for (const char* kind : {"database_profiles", "redis_profiles", "remote_log_sources"})
    EXPECT_EQ(shown["remote_counts"][kind], 0) << kind << " " << shown.dump();
  EXPECT_EQ(shown["vault_exists"], true);
  EXPECT_EQ(shown["extended_sync_supported"], true);
  EXPECT_EQ(shown["available_categories"].size(), 6u) << shown.dump();

  cloud::Replica replica;
  replica.account = cloud::Uuid::random();
  replica.overrides[cloud::Category::credentials] = false;
  // The preview takes the overrides from the stored replica, so the replica has to be written
  // before the second call. Switching credentials off removes the category from the enabled list
  // but leaves it among the available ones.
  ASSERT_TRUE(core->store().write_replica(replica));
  shown = preview();
  for (const auto& category : shown["enabled_categories"]) EXPECT_NE(category, "credentials") << shown.dump();
  EXPECT_NE(shown["available_categories"].dump().find("credentials"), std::string::npos);
}

}  // namespace
