// The store side of agent profile writes: enrollment of a created record
// into its grant in one transaction, and the compare-and-swap replace of a
// host.
#include <gtest/gtest.h>

#include <functional>

#include "tarno/core/permissions.hpp"
#include "tarno/core/storage/enrollment.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

namespace storage = tarno::core::storage;
using tarno::json::Value;
using tarno::protocol::Grant;
using tarno::protocol::HostProfile;

// One text for a changed token, a lost capability, an unknown grant and a record outside the
// grant: the message does not say which of them applied.
constexpr const char* kDenied = "The Tarno enrollment grant cannot modify this resource.";

// Works on a Store directly, with no Core around it. put_grant() writes the grant as the store has
// it and view() makes the copy a request carries; the tests let the two drift apart and check
// which one decides.
class Enrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::Store::open(dir.path() / "tarno.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    // A Store comes out of open() inside a result, so the member is an optional that is filled by
    // moving.
    store.emplace(std::move(*opened));
  }

  // The grant as stored, with roots and the terminal flag the agent's view
  // of it does not carry.
  Grant put_grant(std::vector<std::string> hosts, std::vector<std::string> capabilities, bool full = false) {
    // The members are set by position, so a new or moved member of Grant has to be followed here.
    // "/srv" is the root that a write through the agent's view would lose.
    Grant grant{"g",
                "agent",
                tarno::core::permissions::hash_token("token"),
                full,
                true,
                std::move(hosts),
                std::move(capabilities),
                {"/srv"}};
    // The id is always "g", so a second call in a test replaces the first grant.
    EXPECT_TRUE(store->put("grants", grant.id, grant));
    return grant;
  }
  // What the request resolved.
  static Grant view(const Grant& grant) { return tarno::core::permissions::agent_grant(grant); }

  Grant stored_grant() { return store->get<Grant>("grants", "g").value().value(); }
  // Gives the stored text unparsed, so tests can compare it byte for byte; empty if there is no
  // such row.
  std::optional<std::string> row(std::string_view kind, std::string_view id) {
    return store->get_text(kind, id).value();
  }

  static HostProfile host(const std::string& id) {
    HostProfile h;
    h.id = id;
    h.name = id;
    h.address = "192.0.2.1";
    h.username = "ops";
    return h;
  }

  // Passes only for an error that carries an RPC code and message. Any other failure, such as one
  // of the database, has no rpc_error() and is reported with its own text.
  static void expect_refusal(const std::expected<void, tarno::protocol::Error>& result, const std::string& code,
                             const std::string& message, const std::string& what = "") {
    ASSERT_FALSE(result) << what;
    const auto* rpc = result.error().rpc_error();
    ASSERT_NE(rpc, nullptr) << what << ": " << result.error().message();
    EXPECT_EQ(rpc->code, code) << what;
    EXPECT_EQ(rpc->message, message) << what;
  }

  // Declared before the store, so it is destroyed after it: the database is closed before its
  // directory goes.
  tarno::testing::TempDir dir;
  std::optional<storage::Store> store;
};

TEST_F(Enrollment, NewTargetJoinsTheStoredGrantWhole) {
  const Grant stored = put_grant({"local", "a"}, {"profiles.manage", "files.read"});
  // Read after the grant was written, so a later increase comes from the enrollment itself.
  const auto revision = store->configuration_revision();
  ASSERT_TRUE(storage::create_mcp_host(*store, host("h"), view(stored)));
  EXPECT_EQ(row("hosts", "h"), tarno::json::write(host("h")));
  Grant after = stored;
  // The new target goes to the end of the list: local, a, h. Grants are compared whole, so the
  // order counts.
  after.hosts.push_back("h");
  // Written back from the stored record, not from the agent's view of it.
  EXPECT_EQ(stored_grant(), after);
  EXPECT_GT(store->configuration_revision(), revision);

  // Saving it again needs no second entry.
  HostProfile renamed = host("h");
  renamed.name = "renamed";
  // The view dates from before the first save and does not list h. The save passes all the same,
  // because h is in the stored grant by now.
  ASSERT_TRUE(storage::create_mcp_host(*store, renamed, view(stored)));
  EXPECT_EQ(stored_grant(), after);
  EXPECT_EQ(store->get<HostProfile>("hosts", "h").value()->name, "renamed");
}

TEST_F(Enrollment, GrantThatNoLongerMatchesIsRefused) {
  struct Case {
    const char* what;
    std::function<Grant(Grant)> caller;  // the caller's grant, from the stored one
    // The capabilities of the stored grant. With only exec in it, the profiles.manage that
    // creating a host calls for is missing.
    std::vector<std::string> capabilities;
  } cases[] = {
      {"token reissued",
       [](Grant g) {
         g.token_hash = tarno::core::permissions::hash_token("old");
         return g;
       },
       {"profiles.manage"}},
      {"capability withdrawn", [](Grant g) { return g; }, {"exec"}},
      {"grant revoked",
       [](Grant g) {
         // No grant is stored under this id, which is what a request meets if its grant was
         // deleted after it had been resolved.
         g.id = "other";
         return g;
       },
       {"profiles.manage"}},
  };
  for (const auto& c : cases) {
    const Grant stored = put_grant({}, c.capabilities);
    expect_refusal(storage::create_mcp_host(*store, host("h"), c.caller(view(stored))), "permission_denied", kDenied,
                   c.what);
    // Host and grant are written together or not at all, so a refusal has to leave both as they
    // were.
    EXPECT_FALSE(row("hosts", "h")) << c.what;
    EXPECT_EQ(stored_grant(), stored) << c.what;
  }
}

TEST_F(Enrollment, ExistingRecordOutsideTheGrantIsNotTakenOver) {
  const Grant stored = put_grant({}, {"profiles.manage"});
  // A host that is stored but not listed in the grant. If create accepted its id, an agent could
  // edit hosts outside its grant by creating them again.
  HostProfile theirs = host("h");
  theirs.name = "theirs";
  ASSERT_TRUE(store->put("hosts", "h", theirs));
  expect_refusal(storage::create_mcp_host(*store, host("h"), view(stored)), "permission_denied", kDenied);
  EXPECT_EQ(store->get<HostProfile>("hosts", "h").value()->name, "theirs");
  EXPECT_EQ(stored_grant(), stored);

  // A full-access grant already reaches it and needs no entry.
  const Grant full = put_grant({}, {}, true);
  // Replaces the record refused above: the name goes from "theirs" back to "h", while the grant's
  // host list stays empty.
  ASSERT_TRUE(storage::create_mcp_host(*store, host("h"), view(full)));
  EXPECT_EQ(store->get<HostProfile>("hosts", "h").value()->name, "h");
  EXPECT_EQ(stored_grant(), full);
}

TEST_F(Enrollment, GrantHoldsAtMost1024Targets) {
  std::vector<std::string> hosts;
  // t0 to t1023 fill the grant to exactly 1024 entries.
  for (int i = 0; i < 1024; ++i) hosts.push_back("t" + std::to_string(i));
  const Grant stored = put_grant(hosts, {"serial.manage"});
  const Value profile{{"id", "p"}};
  // t5 is already listed and adds no entry, so a full grant can still save the targets it has.
  auto listed =
      storage::save_enrolled_target(*store, "serial_profiles", "t5", "t5", profile, view(stored), "serial.manage");
  EXPECT_TRUE(listed);
  // "serial:new" would be entry 1025. The row id and the name listed in the grant are separate
  // arguments and may differ, as they do here.
  expect_refusal(storage::save_enrolled_target(*store, "serial_profiles", "new", "serial:new", profile, view(stored),
                                               "serial.manage"),
                 "resource_limit", "The grant cannot hold another target.");
  EXPECT_FALSE(row("serial_profiles", "new"));
  EXPECT_EQ(stored_grant(), stored);
}

TEST_F(Enrollment, CollectionLimitRollsTheGrantBack) {
  const Grant stored = put_grant({}, {"serial.manage"});
  std::vector<std::pair<std::string, Value>> full;
  // s0 to s255 bring the collection to its limit, so the next row is one too many.
  for (int i = 0; i < 256; ++i) full.emplace_back("s" + std::to_string(i), Value::object());
  ASSERT_TRUE(store->put_many("serial_profiles", full));
  auto over = storage::save_enrolled_target(*store, "serial_profiles", "extra", "serial:extra", Value::object(),
                                            view(stored), "serial.manage");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "The configuration collection exceeds 256 items");
  EXPECT_FALSE(row("serial_profiles", "extra"));
  // The grant had room for serial:extra; it was the row that failed. An entry left behind would
  // name a target that does not exist.
  EXPECT_EQ(stored_grant(), stored);
}

// The caller passes the text it read, and the write happens only if the row still matches.
// Comparing the result with true or false also fails on an error, so a lost race and a failed call
// stay distinct.
TEST_F(Enrollment, ReplaceOnlyWhileTheHostIsAsRead) {
  const HostProfile original = host("h");
  ASSERT_TRUE(store->put("hosts", "h", original));
  const std::string read = tarno::json::write(original);
  HostProfile changed = original;
  changed.name = "changed";

  auto revision = store->configuration_revision();
  EXPECT_EQ(storage::replace_mcp_host(*store, "h", read, &changed), true);
  EXPECT_EQ(row("hosts", "h"), tarno::json::write(changed));
  EXPECT_GT(store->configuration_revision(), revision);

  // Someone else wrote in between: nothing is replaced and nothing moves.
  revision = store->configuration_revision();
  HostProfile mine = original;
  mine.address = "192.0.2.7";
  EXPECT_EQ(storage::replace_mcp_host(*store, "h", read, &mine), false);
  // A null replacement means delete, and it is held to the same comparison as a change.
  EXPECT_EQ(storage::replace_mcp_host(*store, "h", read, nullptr), false);
  EXPECT_EQ(row("hosts", "h"), tarno::json::write(changed));
  EXPECT_EQ(store->configuration_revision(), revision);

  // A missing row counts as changed: the answer is false, not an error, and the host is not
  // created.
  EXPECT_EQ(storage::replace_mcp_host(*store, "gone", read, &mine), false);
  EXPECT_FALSE(row("hosts", "gone"));

  // With the text that is stored now, the delete goes through.
  EXPECT_EQ(storage::replace_mcp_host(*store, "h", tarno::json::write(changed), nullptr), true);
  EXPECT_FALSE(row("hosts", "h"));
}

TEST_F(Enrollment, ReplaceComparesTheHostAsTheWriterWritesIt) {
  // A row kept in another member order and spacing is still the host read.
  ASSERT_TRUE(
      store->put_text("hosts", "h", R"({"name":"h","id":"h","address":"192.0.2.1","username":"ops", "options":{}})"));
  // The stored text has a space before "options" and omits members that the writer may fill in. It
  // therefore has to be parsed and written again before the comparison; comparing the raw text
  // would report a change nobody made.
  HostProfile changed = host("h");
  changed.port = 2222;
  EXPECT_EQ(storage::replace_mcp_host(*store, "h", tarno::json::write(host("h")), &changed), true);
  EXPECT_EQ(store->get<HostProfile>("hosts", "h").value()->port, 2222);
}

}  // namespace
