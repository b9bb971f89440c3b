// The host-key verifiers of a core see the stored sync replica: the trust
// state's replica view follows the replica row, and is none without one or
// when the row does not read.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "tarno/core/cloud/item.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/service/host_key_trust.hpp"
#include "tarno/core/cloud/store.hpp"

namespace {

using namespace tarno::core;

class TrustReplica : public tarno::testing::CoreTest {};

TEST_F(TrustReplica, TheVerifiersViewFollowsTheStoredRow) {
  auto trust = service::connections::state(*core)->trust;
  ASSERT_TRUE(trust->replica);
  EXPECT_FALSE(trust->replica());

  cloud::Replica replica;
  replica.url = "http://127.0.0.1:1/";
  replica.account = cloud::Uuid::random();
  replica.generation = cloud::Uuid::random();
  replica.known_hosts_enabled = true;
  replica.known_hosts_supported = true;
  const auto disputed = cloud::item_id("known_hosts", "pin");
  replica.conflicts[disputed] = cloud::PendingConflict{cloud::Change{disputed, 2, std::nullopt}};
  ASSERT_TRUE(storage::cloud::write_replica(core->store(), replica));

  const auto view = trust->replica();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->account, replica.account.text());
  EXPECT_EQ(view->generation, replica.generation.text());
  EXPECT_TRUE(view->in_dispute("pin"));
  EXPECT_FALSE(view->in_dispute("other"));
  EXPECT_NE(storage::known_hosts::sharing_replica(&*view), nullptr);

  ASSERT_TRUE(core->store().put_text("sync_state", "replica", R"({"url":"x"})"));
  EXPECT_FALSE(trust->replica());
}

}  // namespace
