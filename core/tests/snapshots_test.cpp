// The configuration snapshot and its cache: an unchanged revision answers
// the cached object without reading the store, a moved one rebuilds, and a
// record that no longer reads fails every build until it is gone.
#include "tarno/core/service/snapshots.hpp"

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "raw_sqlite.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::testing {
namespace {

using core::service::snapshots::configuration_snapshot;
using core::testing::RawSqlite;

class ConfigurationSnapshot : public CoreTest {
 protected:
  std::filesystem::path db() const { return data() / "tarno.sqlite"; }
};

TEST_F(ConfigurationSnapshot, TheCacheServesARevisionUntilItMoves) {
  auto first = configuration_snapshot(*core);
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ(first->first, core->store().configuration_revision());
  EXPECT_EQ(first->second["proxies"], Json::array());
  EXPECT_EQ(first->second["database_group_order"], Json::object());

  // Written behind the store's back, so the revision stays: a read of the
  // proxies would now fail, and the cached object is what comes back.
  RawSqlite(db()).exec("INSERT INTO metadata VALUES('proxies','p1','{\"id\":7}')");
  auto cached = configuration_snapshot(*core);
  ASSERT_TRUE(cached) << cached.error().report();
  EXPECT_EQ(*cached, *first);

  // A kind that is not in the object still moves the revision: the rebuild
  // meets the record, and so does every later call.
  ASSERT_TRUE(core->store().put("known_hosts", "k1", Json::object()));
  for (int i = 0; i < 2; ++i) {
    auto refused = configuration_snapshot(*core);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().report().find("invalid type"), std::string::npos) << refused.error().report();
  }

  RawSqlite(db()).exec("DELETE FROM metadata WHERE kind='proxies'");
  ASSERT_TRUE(core->store().put("known_hosts", "k2", Json::object()));
  auto rebuilt = configuration_snapshot(*core);
  ASSERT_TRUE(rebuilt) << rebuilt.error().report();
  EXPECT_GT(rebuilt->first, first->first);
  EXPECT_EQ(rebuilt->second, first->second);
}

}  // namespace
}  // namespace tarno::testing
