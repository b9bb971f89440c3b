// Cloud sync through real tarnods against the mock sync service: two Macs
// with data and keychains of their own exchanging host edits through one
// test workspace, the vault commands, the error rules of the exchange,
// paging of the change feed and the vault reset.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon_calls.hpp"
#include "tarno/testing/sqlite_cli.hpp"
#include "tarno/core/cloud/item.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/json/write.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarnod_fixture.hpp"
#include "tarno/testing/mock_cloud.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/redis_server.hpp"
#include "tarno/testing/sshd.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::MockCloud;

// Drives two tarnod processes, a and b, with JSON calls against one MockCloud, and checks them
// from outside. A test changes a store by a save call, or the service by planting records, faults
// or a new epoch. It then forces an exchange with sync.now and looks at the status word, the
// mock's request log or the SQLite store. Enabling binds a Mac to the workspace and comes before
// exchanges of data; an edit made on a reaches b once a has committed it and b has pulled.
// Teardown checks that both daemons exit with code 0 and that no forbidden text reached the mock.
constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kNewPassword = "another vault password 2";
constexpr std::string_view kTokenA = "workspace-token-of-mac-a";
constexpr std::string_view kTokenB = "workspace-token-of-mac-b";

class SyncTarnod : public TarnodTest {
 protected:
  // gtest runs TearDown even when this skips or fails part way, which is why TearDown tests the
  // daemons and the mock for being set. A fatal failure inside launch returns from launch alone,
  // but gtest then does not run the test body.
  void SetUp() override {
    if (!std::filesystem::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    auto started = MockCloud::start({});
    ASSERT_TRUE(started) << started.error();
    mock = std::move(*started);
    mock->add_token(std::string(kTokenA));
    mock->add_token(std::string(kTokenB));
    // Texts registered here make leaks() report them if a request carries them in the clear. They
    // are registered before a daemon starts, so the first request is covered too; tests with
    // secrets of their own register those before saving them.
    mock->forbid(std::string(kPassword));
    mock->forbid(std::string(kNewPassword));
    mock->forbid("s3cret-host-password");
    launch(a, "a");
    launch(b, "b");
  }
  void TearDown() override {
    for (auto* d : {&a, &b}) {
      if (*d) {
        EXPECT_EQ((*d)->stop(), 0) << (*d)->stderr_text();
      }
    }
    if (mock) {
      const auto leaks = mock->leaks();
      // The streamed front() is evaluated when the expectation fails, so an empty list never
      // reaches it.
      EXPECT_TRUE(leaks.empty()) << leaks.front();
    }
  }
  // The name picks the directories, so launching again under the same name gives the daemon the
  // store it had before, and two names share nothing on disk. On a failed start d stays empty.
  void launch(std::optional<Daemon>& d, const std::string& name) {
    std::filesystem::create_directories(dir / name / "data");
    DaemonOptions o{TARNOD_PATH, dir / name / "data", dir / name, {}};
    // The daemon has to reach the mock with these variables set: a request that went through such
    // a proxy would end at loopback port 9 and not at the mock's port.
    o.env = {{"HTTP_PROXY", "http://127.0.0.1:9"}, {"HTTPS_PROXY", "http://127.0.0.1:9"}};
    auto started = Daemon::start(o);
    ASSERT_TRUE(started) << started.error();
    d.emplace(std::move(*started));
  }
  // The old process has to exit with code 0 and its object be gone before the next one opens the
  // same store. What the daemon held in memory alone is lost here, which the test of an
  // unremembered key relies on.
  void restart(std::optional<Daemon>& d, const std::string& name) {
    ASSERT_EQ(d->stop(), 0) << d->stderr_text();
    d.reset();
    launch(d, name);
  }
  // The trailing slash is deliberate input: the daemon has to build its request paths from an
  // address written this way.
  std::string url() const { return mock->base() + "/"; }
  // Keys in extra replace the defaults: {"password", kNewPassword} overrides kPassword, while
  // {"confirm_merge", true} is added beside it. The whole answer comes back, error or result,
  // since several tests expect a refusal.
  json enable(Daemon& d, std::string_view token, json extra = json::object()) {
    json params = {{"url", url()}, {"token", token}, {"password", kPassword}};
    params.update(extra);
    return answer(d, "sync.enable", params, std::chrono::seconds(60));
  }
  // An answer without an error records a failure and gives "", so a check that the message is not
  // empty fails as well, and a check for a certain text does not pass by chance.
  static std::string error_of(const json& got) {
    EXPECT_TRUE(got.contains("error")) << got.dump();
    return got.contains("error") ? got["error"].value("message", "") : "";
  }
  static std::string status(Daemon& d) { return result(d, "sync.status", json::object()).value("status", ""); }
  // An empty id asks the daemon for a new host, and the id it chose is returned. A host taken from
  // host() keeps its id, so saving it edits the stored one.
  static std::string save_host(Daemon& d, json host) {
    if (!host.contains("id")) host["id"] = "";
    return result(d, "hosts.save", {{"host", host}}).value("id", "");
  }
  // Gives null when the id is not listed. Calling value() on null throws in nlohmann::json, so a
  // test that reads a field of a missing host fails there and does not see a default.
  static json host(Daemon& d, const std::string& id) {
    for (const auto& h : result(d, "hosts.list", json::object()))
      if (h.value("id", "") == id) return h;
    return json();
  }
  // The requests one Mac sent to a path.
  std::vector<tarno::testing::MockRequest> sent(std::string_view token, std::string_view suffix) const {
    // The log runs from the start of the test and includes the requests of sync.enable, so callers
    // take a count before a step and compare with the count after it.
    std::vector<tarno::testing::MockRequest> out;
    for (auto& r : mock->requests_to(suffix))
      if (r.header("Authorization") == "Bearer " + std::string(token)) out.push_back(r);
    return out;
  }
  // What the sqlite3 tool prints for a query on a Mac's store.
  static std::string rows(const std::filesystem::path& data, const std::string& sql) {
    // The tool opens the store while the daemon is running. It ends each row with a newline, hence
    // expected values such as "0\n". A failed query is recorded as a test failure and gives "".
    auto out = tarno::testing::sqlite_cli(data / "tarno.sqlite", sql);
    if (!out) ADD_FAILURE() << out.error();
    return out.value_or("");
  }
  // Records the mock keeps as they are, for the paging tests.
  void put_records(int n) {
    // The prefix has 24 characters and the number is padded to 12, so an id has the 36 of a UUID
    // and the buffer one more for the terminator. The counter is shared with put_hosts and never
    // goes back, so the two never plant the same id within a test.
    for (int i = 0; i < n; ++i) {
      char id[37];
      std::snprintf(id, sizeof id, "5e1f0000-0000-4000-8000-%012d", ++planted);
      mock->put_record(id,
                       json{{"kind", "hosts"}, {"local_id", id}, {"data", json::object()}, {"secret", nullptr}}.dump());
    }
  }
  // Host records as another Mac commits them, which this one stores
  // without a change to send back.
  void put_hosts(int n) {
    for (int i = 0; i < n; ++i) {
      char id[37];
      std::snprintf(id, sizeof id, "5e1f0000-0000-4000-8000-%012d", ++planted);
      const json host = {{"id", id}, {"name", id}, {"address", "planted.example"}, {"username", "u"}};
      // The trip through HostProfile makes the record carry what the codec writes for a whole
      // profile, not just the four fields set here. With a partial record the daemon's own form of
      // the host could differ from the planted one and become a change to send.
      auto profile = tarno::json::read<protocol::HostProfile>(tarno::json::Value::parse(host.dump()));
      ASSERT_TRUE(profile) << profile.error();
      const json data = json::parse(tarno::json::write(tarno::json::to_value(*profile)));
      // The record's key is derived from the kind and the local id, unlike in put_records, where
      // the id itself is the key.
      mock->put_record(core::cloud::item_id("hosts", id).text(),
                       json{{"kind", "hosts"}, {"local_id", id}, {"data", data}, {"secret", nullptr}}.dump());
    }
  }

  // Declared before the daemons, so it is destroyed after them and the service outlives its
  // clients.
  std::unique_ptr<MockCloud> mock;
  std::optional<Daemon> a;
  std::optional<Daemon> b;
  // Counts records planted in this test. Where put_hosts alone plants them and the Mac has no
  // hosts of its own, it is also the number of host rows expected in the store.
  int planted = 0;
};

// A already holds a host, so its first enable is refused until the merge is confirmed. B is empty,
// needs no confirmation and gets the host during enable, without a sync.now. Both then change one
// field of that host.
TEST_F(SyncTarnod, TwoMacsShareHostsAndMergeEditsOfDifferentFields) {
  const std::string id =
      save_host(*a, {{"name", "web"}, {"address", "web.example"}, {"username", "deploy"}, {"port", 22}});
  // The daemon replaced the empty id with one of UUID length; the same id names the host on both
  // Macs from here on.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(error_of(enable(*a, kTokenA)), "Confirm the first workspace merge");
  EXPECT_EQ(enable(*a, kTokenA, {{"confirm_merge", true}}).value("result", json()), (json{{"enabled", true}}));
  EXPECT_EQ(status(*a), "synced");
  EXPECT_EQ(result(*a, "sync.status", json::object()).value("vault", ""), "unlocked");
  ASSERT_TRUE(mock->vault());
  EXPECT_TRUE(mock->refusals().empty());
  EXPECT_EQ(error_of(enable(*a, kTokenA)), "This workspace is already bound");

  ASSERT_TRUE(enable(*b, kTokenB).contains("result"));
  EXPECT_EQ(host(*b, id).value("address", ""), "web.example");
  EXPECT_EQ(status(*b), "synced");

  json on_b = host(*b, id);
  on_b["name"] = "web-b";
  save_host(*b, on_b);
  result(*b, "sync.now", json::object());
  // A has not been told to pull B's new name before this edit. The exchange has to join the two
  // changes by field: taking either host whole would lose the name or the port.
  json on_a = host(*a, id);
  on_a["port"] = 2222;
  save_host(*a, on_a);
  result(*a, "sync.now", json::object());
  // B has the new name but not yet A's port, so it needs one more exchange before the two can be
  // compared.
  result(*b, "sync.now", json::object());
  for (auto* d : {&*a, &*b}) {
    const json merged = host(*d, id);
    EXPECT_EQ(merged.value("name", ""), "web-b") << merged.dump();
    EXPECT_EQ(merged.value("port", 0), 2222) << merged.dump();
    EXPECT_EQ(status(*d), "synced");
  }
}

// The host record names its identity by id, so B can log in only when the host and the key under
// the same identity id have both arrived. Each Mac has to accept the server's fingerprint for
// itself.
TEST_F(SyncTarnod, TheSecondMacLogsInWithTheSyncedKey) {
  auto sshd = tarno::testing::Sshd::start(std::vector<std::string>{"LogLevel ERROR"});
  if (!sshd) GTEST_SKIP() << sshd.error();
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  (*sshd)->authorize(*key);
  // The key's body never reaches the service in the clear.
  const std::string& text = key->private_text;
  const auto first_line = text.find('\n');
  // Skips the header line and takes 40 characters of the body. This relies on the key text having
  // a newline: without one, npos + 1 wraps to 0 and the header would be registered.
  mock->forbid(text.substr(first_line + 1, 40));
  const json identity = result(
      *a, "identities.save", {{"identity", {{"id", ""}, {"name", "deploy"}, {"kind", "key"}}}, {"private_key", text}});
  const json target = result(*a, "hosts.save",
                             {{"host",
                               {{"id", ""},
                                {"name", "target"},
                                {"address", "127.0.0.1"},
                                {"port", (*sshd)->port()},
                                {"username", "root"},
                                {"auth", "key"},
                                {"identity_id", identity["id"]}}}});
  // The first test of an unknown server fails, and the error's data holds the trust_id and
  // fingerprint that trust.accept wants. The data reference points into this answer, which has to
  // live until B's fingerprint is compared with it.
  const json unknown = answer(*a, "hosts.test", {{"host", target}});
  const json& data = unknown["error"]["data"];
  ASSERT_TRUE(result(*a, "trust.accept",
                     {{"trust_id", data.value("trust_id", "")}, {"fingerprint", data.value("fingerprint", "")}})
                  .value("trusted", false));
  // Both Macs turn on the same categories. With host_fingerprints among them, the unknown server B
  // meets below shows that a loopback pin stays behind even when pins are synced.
  const json categories = {"hosts", "groups", "credentials", "host_fingerprints"};
  ASSERT_TRUE(enable(*a, kTokenA, {{"confirm_merge", true}, {"enabled_categories", categories}}).contains("result"));
  ASSERT_TRUE(enable(*b, kTokenB, {{"enabled_categories", categories}}).contains("result"));
  result(*a, "sync.now", json::object());
  result(*b, "sync.now", json::object());
  const json synced = host(*b, target.value("id", ""));
  ASSERT_EQ(synced.value("identity_id", ""), identity.value("id", "")) << synced.dump();
  // A pin of a loopback address stays on its Mac: B trusts the key itself.
  const json first = answer(*b, "hosts.test", {{"host", synced}});
  const json& offered = first["error"]["data"];
  // Both Macs talk to the same sshd, so B must be offered the fingerprint A accepted. A difference
  // would mean that B reached another server or read another key.
  ASSERT_EQ(offered.value("fingerprint", ""), data.value("fingerprint", "")) << first.dump();
  ASSERT_TRUE(result(*b, "trust.accept",
                     {{"trust_id", offered.value("trust_id", "")}, {"fingerprint", offered.value("fingerprint", "")}})
                  .value("trusted", false));
  const json connected = answer(*b, "hosts.test", {{"host", synced}});
  ASSERT_TRUE(connected.contains("result")) << connected.dump();
  EXPECT_TRUE(connected["result"].value("authenticated", false)) << connected.dump();
}

// Two profiles are saved on A: one of a server with a password and one of a local file. B must
// list the first alone and open it with the password that came through the sync.
TEST_F(SyncTarnod, ADatabaseProfileWithItsPasswordConnectsFromTheSecondMacAndSqliteStaysLocal) {
  const std::string secret = "s3cret-pg-password";
  auto pg = tarno::testing::Postgres::start(secret);
  if (!pg) GTEST_SKIP() << pg.error();
  mock->forbid(secret);
  const json saved = result(*a, "database.profile.save",
                            {{"profile",
                              {{"name", "Billing"},
                               {"engine", "postgresql"},
                               {"address", "127.0.0.1"},
                               {"port", (*pg)->port()},
                               {"username", "postgres"},
                               {"database", "postgres"}}},
                             {"password", secret}});
  // The password is not kept in the profile: the answer carries a credential_id that refers to it.
  // The categories below therefore include credentials as well as databases.
  ASSERT_TRUE(saved["credential_id"].is_string()) << saved.dump();
  result(*a, "database.profile.save",
         {{"profile", {{"name", "Scratch"}, {"engine", "sqlite"}, {"file", (dir / "scratch.db").string()}}}});
  const json categories = {"hosts", "groups", "credentials", "databases"};
  ASSERT_TRUE(enable(*a, kTokenA, {{"confirm_merge", true}, {"enabled_categories", categories}}).contains("result"));
  ASSERT_TRUE(enable(*b, kTokenB, {{"enabled_categories", categories}}).contains("result"));
  const json profiles = result(*b, "database.profile.list", json::object());
  std::vector<std::string> names;
  // Accepts the list as a bare array or under "profiles", so the check depends on the names and
  // not on the shape of the answer.
  for (const auto& p : profiles.is_array() ? profiles : profiles.value("profiles", json::array()))
    names.push_back(p.value("name", ""));
  EXPECT_EQ(names, std::vector<std::string>{"Billing"}) << profiles.dump();
  // The call passes a profile id and no password, so B has to find the password among what it
  // synced.
  const json opened = answer(*b, "database.open", {{"profile_id", saved["id"]}}, std::chrono::seconds(60));
  ASSERT_TRUE(opened.contains("result")) << opened.dump();
  EXPECT_TRUE(opened["result"]["id"].is_string()) << opened.dump();
}

// The same path as for Postgres, with a Redis server that demands a password through requirepass:
// B gives just the profile id when it opens the connection.
TEST_F(SyncTarnod, ARedisProfileWithItsPasswordOpensFromTheSecondMac) {
  const std::string secret = "s3cret-redis-password";
  auto redis = tarno::testing::RedisServer::start({.config = {"requirepass " + secret}});
  if (!redis) GTEST_SKIP() << redis.error();
  mock->forbid(secret);
  const json saved = result(
      *a, "redis.profile.save",
      {{"profile",
        {{"id", ""}, {"name", "cache"}, {"address", "127.0.0.1"}, {"port", (*redis)->port()}, {"auth", "password"}}},
       {"password", secret}});
  ASSERT_TRUE(saved["credential_id"].is_string()) << saved.dump();
  const json categories = {"hosts", "groups", "credentials", "databases"};
  ASSERT_TRUE(enable(*a, kTokenA, {{"confirm_merge", true}, {"enabled_categories", categories}}).contains("result"));
  ASSERT_TRUE(enable(*b, kTokenB, {{"enabled_categories", categories}}).contains("result"));
  const json opened = answer(*b, "redis.open", {{"profile_id", saved["id"]}}, std::chrono::seconds(60));
  ASSERT_TRUE(opened.contains("result")) << opened.dump();
}

TEST_F(SyncTarnod, AFeedThatCannotBeTrustedFallsBackToTheSnapshot) {
  ASSERT_TRUE(enable(*a, kTokenA).contains("result"));
  ASSERT_TRUE(enable(*b, kTokenB).contains("result"));
  const std::string id = save_host(*a, {{"name", "after"}, {"address", "after.example"}, {"username", "u"}});
  result(*a, "sync.now", json::object());
  mock->compact();
  // B may have read snapshots while it was enabled, so the count is taken right before the
  // exchange and the checks below are relative to it.
  const auto snapshots = sent(kTokenB, "/snapshot").size();
  result(*b, "sync.now", json::object());
  // After the compaction the feed no longer serves B from its cursor, so B reads one snapshot, and
  // A's host has to arrive through it.
  EXPECT_EQ(sent(kTokenB, "/snapshot").size(), snapshots + 1);
  EXPECT_EQ(host(*b, id).value("address", ""), "after.example");
  EXPECT_EQ(status(*b), "synced");

  // A new epoch: the snapshot does not continue B's history; B recovers
  // onto it and reads the feed of the new epoch afterwards.
  mock->new_epoch();
  result(*b, "sync.now", json::object());
  EXPECT_EQ(sent(kTokenB, "/snapshot").size(), snapshots + 2);
  // By now B has recovered onto the new epoch. The next exchange must cost one feed request and no
  // snapshot; a second snapshot here would mean B had not kept the cursor of the new epoch.
  const auto feeds = sent(kTokenB, "/changes").size();
  result(*b, "sync.now", json::object());
  EXPECT_EQ(sent(kTokenB, "/changes").size(), feeds + 1);
  EXPECT_EQ(sent(kTokenB, "/snapshot").size(), snapshots + 2);
  EXPECT_EQ(host(*b, id).value("address", ""), "after.example");
}

TEST_F(SyncTarnod, AServiceWithoutExtendedSyncDropsTheExtendedMutations) {
  const json categories = {"hosts", "groups", "credentials", "databases"};
  ASSERT_TRUE(enable(*a, kTokenA, {{"enabled_categories", categories}}).contains("result"));
  // The mutations wait in the pending list while commits fail; then the
  // service stops carrying extended records.
  mock->fault("/commit", {.status = 500, .times = -1});
  // One extended record and one plain host wait in the same pending list. The test is about the
  // second: dropping the first must not take the host with it or block it.
  result(*a, "redis.profile.save", {{"profile", {{"id", ""}, {"name", "cache"}, {"address", "127.0.0.1"}}}});
  save_host(*a, {{"name", "plain"}, {"address", "plain.example"}, {"username", "u"}});
  EXPECT_NE(error_of(answer(*a, "sync.now", json::object())), "");
  // The service loses extended sync while commits still fail. In the other order a commit could
  // slip through with the Redis profile still accepted.
  mock->set_sync({.extended_sync = false});
  mock->clear_faults();
  result(*a, "sync.now", json::object());
  const auto refusals = mock->refusals();
  ASSERT_FALSE(refusals.empty());
  // The profile was sent once and refused by its kind. The exchange then goes on without it, since
  // the same sync.now ends with the host stored and the status synced.
  EXPECT_EQ(refusals.front(), "kind redis_profiles not carried");
  // The default is true, so a status without this field fails the check too.
  EXPECT_FALSE(result(*a, "sync.status", json::object()).value("extended_sync_supported", true));
  bool host_carried = false;
  for (const auto& [record, value] : mock->records())
    host_carried = host_carried || value.find("plain.example") != std::string::npos;
  EXPECT_TRUE(host_carried);
  EXPECT_EQ(status(*a), "synced");
}

// No sync.now is called after the save, so the commit can only come from the daemon's own loop.
// The wait sleeps at most 200 times 50 ms, which is 10 seconds, and ends at the first new commit.
TEST_F(SyncTarnod, AnEditIsCommittedByTheBackgroundLoop) {
  ASSERT_TRUE(enable(*a, kTokenA).contains("result"));
  const auto commits = sent(kTokenA, "/commit").size();
  save_host(*a, {{"name", "woken"}, {"address", "woken.example"}, {"username", "u"}});
  bool committed = false;
  for (int i = 0; i < 200 && !committed; ++i) {
    committed = sent(kTokenA, "/commit").size() > commits;
    if (!committed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(committed);
}

// B changes the address and commits first, which makes db-b.example the remote value. A's own
// change of the same field then cannot be merged, and A keeps db-a.example locally while the
// conflict is open.
TEST_F(SyncTarnod, OneFieldEditedOnBothMacsIsAConflict) {
  ASSERT_TRUE(enable(*a, kTokenA).contains("result"));
  const std::string id = save_host(*a, {{"name", "db"}, {"address", "db.example"}, {"username", "root"}});
  result(*a, "sync.now", json::object());
  ASSERT_TRUE(enable(*b, kTokenB).contains("result"));
  json on_b = host(*b, id);
  ASSERT_FALSE(on_b.is_null());
  on_b["address"] = "db-b.example";
  save_host(*b, on_b);
  result(*b, "sync.now", json::object());
  json on_a = host(*a, id);
  on_a["address"] = "db-a.example";
  save_host(*a, on_a);
  result(*a, "sync.now", json::object());
  EXPECT_EQ(status(*a), "conflicts");
  EXPECT_EQ(host(*a, id).value("address", ""), "db-a.example");
}

// The row of a category in a status answer.
json category_row(const json& status, std::string_view id) {
  // Gives null for a category the status does not list, so reading a field of it throws and the
  // test does not pass on a default.
  for (const json& row : status.value("categories", json::array()))
    if (row.value("id", "") == id) return row;
  return json();
}

TEST_F(SyncTarnod, TheStatusListsRealConflictsWhichResolveByTheirListedIdsAndVersions) {
  ASSERT_TRUE(enable(*a, kTokenA).contains("result"));
  const std::string db = save_host(*a, {{"name", "db"}, {"address", "db.example"}, {"username", "root"}});
  const std::string web = save_host(*a, {{"name", "web"}, {"address", "web.example"}, {"username", "root"}});
  result(*a, "sync.now", json::object());
  ASSERT_TRUE(enable(*b, kTokenB).contains("result"));
  // The order decides the roles: B commits first, so its values become the remote side, and A,
  // which exchanges second, finds the conflicts. For the host db this gives db-b.example as remote
  // and db-a.example as local.
  for (const auto& [mac, suffix] : {std::pair{&*b, "-b"}, std::pair{&*a, "-a"}}) {
    for (const std::string& id : {db, web}) {
      json edited = host(*mac, id);
      ASSERT_FALSE(edited.is_null());
      edited["address"] = edited.value("name", "") + suffix + ".example";
      save_host(*mac, edited);
    }
    result(*mac, "sync.now", json::object());
  }

  const json status = result(*a, "sync.status", json::object());
  EXPECT_EQ(status.value("status", ""), "conflicts");
  ASSERT_EQ(status["conflicts"].size(), 2u) << status.dump();
  json listed;
  // The list is ordered by id, and the daemon chose the ids, so the entries are looked up by name
  // and not by position.
  for (const json& conflict : status["conflicts"]) listed[conflict.value("name", "")] = conflict;
  ASSERT_TRUE(listed.contains("db") && listed.contains("web")) << status.dump();
  for (const std::string name : {"db", "web"}) {
    const json& conflict = listed[name];
    EXPECT_EQ(conflict.value("kind", ""), "hosts");
    EXPECT_EQ(conflict["id"].get<std::string>().size(), 36u);
    EXPECT_GT(conflict.value("version", 0), 0);
    EXPECT_EQ(conflict["deleted"], false);
    EXPECT_EQ(conflict["local_deleted"], false);
    EXPECT_EQ(conflict["can_keep_local"], true);
    // The address is the one field that differs, so it is the one field listed, with the value
    // both Macs started from beside the two edits. For web these are web.example, web-a.example
    // and web-b.example.
    EXPECT_EQ(conflict["fields"], json::array({{{"id", "address"},
                                                {"original", name + ".example"},
                                                {"local", name + "-a.example"},
                                                {"remote", name + "-b.example"}}}));
  }
  EXPECT_LT(status["conflicts"][0].value("id", ""), status["conflicts"][1].value("id", ""));
  EXPECT_EQ(status["identities"], json::array());
  // The default of -1 keeps a missing field from passing as 0. The two hosts in conflict are
  // counted as conflicts and not as pending changes.
  EXPECT_EQ(status.value("pending_count", -1), 0);
  const json hosts = category_row(status, "hosts");
  EXPECT_EQ(hosts.value("state", ""), "conflicts") << hosts.dump();
  EXPECT_EQ(hosts.value("conflict_count", 0), 2);
  // A conflict is not a blocked record.
  EXPECT_EQ(status.value("blocked_count", -1), 0);

  // A stale version decides nothing.
  const json& first = listed["db"];
  EXPECT_EQ(error_of(answer(*a, "sync.resolve",
                            {{"id", first["id"]}, {"version", first.value("version", 0) + 5}, {"choice", "remote"}})),
            "The conflict changed. Review the latest versions.");
  EXPECT_EQ(result(*a, "sync.status", json::object())["conflicts"].size(), 2u);
  // The same call with the listed version is accepted. Choosing the remote side changes A's stored
  // host at once, before another exchange.
  EXPECT_EQ(result(*a, "sync.resolve", {{"id", first["id"]}, {"version", first["version"]}, {"choice", "remote"}}),
            json(true));
  EXPECT_EQ(host(*a, db).value("address", ""), "db-b.example");
  const json left = result(*a, "sync.status", json::object());
  ASSERT_EQ(left["conflicts"].size(), 1u) << left.dump();
  // Compares the whole entry: settling one conflict must leave the version and the fields of the
  // other as they were, or the resolve that uses them below would be refused as stale.
  EXPECT_EQ(left["conflicts"][0], listed["web"]);
  const json& second = listed["web"];
  EXPECT_EQ(result(*a, "sync.resolve_batch",
                   {{"conflicts", json::array({{{"id", second["id"]}, {"version", second["version"]}}})},
                    {"choice", "local"}}),
            json(true));
  // Keeping the local side gives A a value the service does not have yet. This exchange commits
  // it, and B's sync.now below then replaces its own web-b.example with it.
  result(*a, "sync.now", json::object());
  const json settled = result(*a, "sync.status", json::object());
  EXPECT_EQ(settled["conflicts"], json::array()) << settled.dump();
  EXPECT_EQ(settled.value("status", ""), "synced");
  EXPECT_EQ(category_row(settled, "hosts").value("conflict_count", -1), 0);
  EXPECT_EQ(host(*a, web).value("address", ""), "web-a.example");
  result(*b, "sync.now", json::object());
  EXPECT_EQ(host(*b, web).value("address", ""), "web-a.example");
}

TEST_F(SyncTarnod, TheStatusCountsHostsSavedWhileTheServiceIsAway) {
  ASSERT_TRUE(enable(*a, kTokenA).contains("result"));
  EXPECT_EQ(result(*a, "sync.status", json::object()).value("pending_count", -1), 0);
  // With the service stopped, a request gets no HTTP answer at all. That is told apart from an
  // error status: the word is waiting_network here and sync_failed after a 500 in the error tests.
  mock->stop();
  for (const char* name : {"one", "two", "three"})
    save_host(*a, {{"name", name}, {"address", std::string(name) + ".example"}, {"username", "u"}});
  EXPECT_NE(error_of(answer(*a, "sync.now", json::object())), "");
  const json status = result(*a, "sync.status", json::object());
  EXPECT_EQ(status.value("status", ""), "waiting_network") << status.dump();
  // Saving does not need the service. Three new hosts give a count of 3, and the failed exchange
  // neither drops them nor counts them twice.
  EXPECT_EQ(status.value("pending_count", -1), 3) << status.dump();
  EXPECT_EQ(category_row(status, "hosts").value("pending_count", -1), 3) << status.dump();
}

// An identity with a password is sealed on A before the password change, so that B, joining later
// with the new password, proves that older items still open.
TEST_F(SyncTarnod, VaultLockUnlockChangePasswordAndANewMacWithTheNewPassword) {
  mock->forbid("s3cret-identity-password");
  result(*a, "identities.save",
         {{"identity", {{"id", ""}, {"name", "vault-held"}, {"kind", "password"}}},
          {"secret", "s3cret-identity-password"}});
  ASSERT_TRUE(enable(*a, kTokenA, {{"confirm_merge", true}}).contains("result"));
  EXPECT_EQ(result(*a, "sync.lock", json::object()), json(true));
  EXPECT_EQ(result(*a, "sync.status", json::object()).value("vault", ""), "locked");
  EXPECT_EQ(error_of(answer(*a, "sync.unlock", {{"password", "not the vault password"}})),
            "Could not unlock the Tarno vault");
  EXPECT_EQ(error_of(answer(*a, "sync.unlock", json::object())), "Missing field: password");
  EXPECT_EQ(result(*a, "sync.unlock", {{"password", kPassword}}), json(true));
  EXPECT_EQ(result(*a, "sync.status", json::object()).value("vault", ""), "unlocked");

  EXPECT_EQ(result(*a, "sync.change_password", {{"password", kPassword}, {"new_password", kNewPassword}}), json(true));
  const json vault = json::parse(mock->vault().value_or("{}"));
  // The password change commits the vault again under a higher version; a vault that was never
  // replaced would not be at 2.
  EXPECT_EQ(vault.value("version", 0), 2);
  EXPECT_TRUE(mock->refusals().empty()) << mock->refusals().front();

  // The old password no longer opens the vault. The refused attempt does not bind B, since the
  // next enable is accepted and not answered as already bound.
  EXPECT_EQ(error_of(enable(*b, kTokenB)), "Could not unlock the Tarno vault");
  ASSERT_TRUE(enable(*b, kTokenB, {{"password", kNewPassword}}).contains("result"));
  EXPECT_EQ(result(*b, "sync.status", json::object()).value("vault", ""), "unlocked");
  // The items sealed before the change open under the same key.
  const std::string identities = rows(dir / "b" / "data", "SELECT data FROM metadata WHERE kind='identities'");
  // Read from B's store and not from a call: the identity's name has to be there in readable form,
  // so the item was opened and not merely fetched.
  EXPECT_NE(identities.find("vault-held"), std::string::npos) << identities;
  EXPECT_EQ(status(*b), "synced");
  EXPECT_EQ(result(*b, "sync.lock", json::object()), json(true));
  // Locking a locked vault succeeds too.
  EXPECT_EQ(result(*b, "sync.lock", json::object()), json(true));
}

TEST_F(SyncTarnod, AMacWithoutARememberedKeySyncsHostsThenReadsTheFeedAgainAfterUnlock) {
  ASSERT_TRUE(enable(*a, kTokenA).contains("result"));
  // Without remember the key lives as long as the process, so the restart that follows leaves B
  // bound but locked.
  ASSERT_TRUE(enable(*b, kTokenB, {{"remember", false}}).contains("result"));
  restart(b, "b");
  EXPECT_EQ(result(*b, "sync.status", json::object()).value("vault", ""), "locked");
  const std::string id = save_host(*a, {{"name", "late"}, {"address", "late.example"}, {"username", "ops"}});
  result(*a, "sync.now", json::object());
  result(*b, "sync.now", json::object());
  // Hosts arrive while the vault is locked. What the locked vault kept B from reading has passed
  // in the feed by then, which is why B has to start over after the unlock.
  EXPECT_EQ(host(*b, id).value("address", ""), "late.example");
  EXPECT_EQ(result(*b, "sync.unlock", {{"password", kPassword}}), json(true));
  const auto before = sent(kTokenB, "/changes").size();
  result(*b, "sync.now", json::object());
  const auto feeds = sent(kTokenB, "/changes");
  ASSERT_GT(feeds.size(), before);
  // The index before is that of the first feed request after the count was taken. Its after=-1
  // asks for the feed from the start and not from B's stored cursor.
  EXPECT_NE(feeds[before].target.find("after=-1"), std::string::npos) << feeds[before].target;
}

TEST_F(SyncTarnod, ErrorRulesOfTheExchange) {
  ASSERT_TRUE(enable(*a, kTokenA).contains("result"));
  // A fault without a times value applies once, so the exchanges further down are answered
  // normally without clear_faults.
  mock->fault("/changes", {.status = 500});
  EXPECT_NE(error_of(answer(*a, "sync.now", json::object())), "");
  EXPECT_EQ(status(*a), "sync_failed");

  save_host(*a, {{"name", "one"}, {"address", "one.example"}, {"username", "u"}});
  // A success status with an empty list of changes: one host is pending and none is confirmed,
  // hence (0 vs 1). The answer is refused and the host stays pending, and the next sync.now
  // commits it.
  mock->fault("/commit", {.status = 200, .body = R"({"changes":[]})"});
  EXPECT_EQ(error_of(answer(*a, "sync.now", json::object())),
            "Condition failed: `response.changes.len() == replica.pending.len()` (0 vs 1)");
  result(*a, "sync.now", json::object());
  EXPECT_EQ(status(*a), "synced");

  json vault = json::parse(mock->vault().value());
  // The higher version alone would be accepted; it is the foreign epoch that breaks the condition
  // quoted in the message.
  vault["version"] = 2;
  vault["epoch"] = "33333333-3333-4333-8333-333333333333";
  mock->set_vault(vault.dump());
  EXPECT_EQ(error_of(answer(*a, "sync.now", json::object())),
            "Condition failed: `vault.generation == remote.generation && vault.epoch == remote.epoch &&\n"
            "vault.version >= version && vault.envelope.format_version() >=\n"
            "replica.vault.format_version()`");
  // Version 0 is below what A holds. The epoch is still the foreign one, yet the message is about
  // age, so the version is compared first. This failure gets a status word of its own.
  vault["version"] = 0;
  mock->set_vault(vault.dump());
  EXPECT_EQ(error_of(answer(*a, "sync.now", json::object())), "The cloud vault is older than the local vault");
  EXPECT_EQ(status(*a), "recovery_required");
}

TEST_F(SyncTarnod, LockedOutDeviceKeepsItsWordThroughLaterFailures) {
  ASSERT_TRUE(enable(*a, kTokenA).contains("result"));
  mock->fault("/changes", {.status = 423});
  EXPECT_EQ(error_of(answer(*a, "sync.now", json::object())), "Tarno cloud synchronization is paused");
  EXPECT_EQ(status(*a), "device_removed");
  // A 500 alone would give sync_failed. After the 423 the word device_removed has to stay, or a
  // passing server error would hide why the exchange stopped.
  mock->fault("/changes", {.status = 500});
  EXPECT_NE(error_of(answer(*a, "sync.now", json::object())), "");
  EXPECT_EQ(status(*a), "device_removed");
}

TEST_F(SyncTarnod, AServiceGoneWaitsForTheNetworkAndUnlocksWithTheLocalEnvelope) {
  ASSERT_TRUE(enable(*a, kTokenA).contains("result"));
  mock->stop();
  EXPECT_NE(error_of(answer(*a, "sync.now", json::object())), "");
  EXPECT_EQ(status(*a), "waiting_network");
  // Neither lock nor unlock needs the service: the password opens the envelope kept in A's own
  // store.
  EXPECT_EQ(result(*a, "sync.lock", json::object()), json(true));
  EXPECT_EQ(status(*a), "locked");
  EXPECT_EQ(result(*a, "sync.unlock", {{"password", kPassword}}), json(true));
  // The unlock wakes the loop, whose attempt fails the same way.
  std::string word = status(*a);
  // While the woken attempt runs the word is syncing, so this waits for it to settle, sleeping at
  // most 400 times 50 ms, or 20 seconds.
  for (int i = 0; i < 400 && word == "syncing"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    word = status(*a);
  }
  EXPECT_EQ(word, "waiting_network");
  EXPECT_EQ(result(*a, "sync.status", json::object()).value("vault", ""), "unlocked");
  // Unlike the unlock, a password change has to reach the service, so it fails while the service
  // is gone.
  EXPECT_NE(error_of(answer(*a, "sync.change_password", {{"password", kPassword}, {"new_password", kNewPassword}})),
            "");
}

TEST_F(SyncTarnod, AFullPageOfChangesGivesAnotherPullAndSixteenEndPending) {
  ASSERT_TRUE(enable(*b, kTokenB).contains("result"));
  auto pulls = [&] {
    const auto before = sent(kTokenB, "/changes").size();
    result(*b, "sync.now", json::object());
    return sent(kTokenB, "/changes").size() - before;
  };
  // A page holds 64 changes. With 63 the page is not full and ends the pull after one request.
  // With 64 the page is full and B cannot tell that it was the last, so it asks a second time.
  put_records(63);
  EXPECT_EQ(pulls(), 1u);
  put_records(64);
  EXPECT_EQ(pulls(), 2u);
  // 1024 records fill 16 pages. The exchange stops there with pending as its word, so a long feed
  // is taken in parts.
  put_records(16 * 64);
  const auto before = sent(kTokenB, "/changes").size();
  result(*b, "sync.now", json::object());
  EXPECT_EQ(status(*b), "pending");
  // A lower bound, because the background loop may go on pulling what is left while the test
  // looks.
  EXPECT_GE(sent(kTokenB, "/changes").size() - before, 16u);
}

// The page after a full one is asked for while the full one is stored;
// whatever comes of either, the exchange ends as a pull of one page after
// the other would: the full page stored with its cursor before the answer
// of the next is looked at, or, when the full page cannot be stored,
// nothing stored at all.
TEST_F(SyncTarnod, ThePageAfterAFullOneIsTakenOnlyOnceTheFullOneIsStored) {
  ASSERT_TRUE(enable(*b, kTokenB).contains("result"));
  // The whole request targets are kept, not just their number: the cursor is part of the target,
  // so two equal targets mean that B asked from the same place.
  const auto targets = [&] {
    std::vector<std::string> out;
    for (const auto& r : sent(kTokenB, "/changes")) out.push_back(r.target);
    return out;
  };
  const auto hosts = [&] { return rows(dir / "b" / "data", "SELECT count(*) FROM metadata WHERE kind='hosts'"); };
  struct Case {
    unsigned status;
    std::string error;  // empty: the exchange succeeds
    std::string word;
  };
  // Two statuses that fail the exchange, and 410, which sends B to the snapshot and so ends well.
  const Case cases[] = {
      {500, "HTTP status 500", "sync_failed"},
      {401, "HTTP status 401", "sync_failed"},
      {410, "", "synced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    put_hosts(64 + 10);
    // skip lets the first request through, so the full page of 64 is served and the fault meets
    // the request for the remaining 10.
    mock->fault("/changes", {.status = c.status, .skip = 1});
    const auto before = targets().size();
    const auto snapshots = sent(kTokenB, "/snapshot").size();
    const json got = answer(*b, "sync.now", json::object());
    const auto asked = targets();
    ASSERT_EQ(asked.size(), before + 2);
    EXPECT_EQ(status(*b), c.word);
    if (c.error.empty()) {
      EXPECT_TRUE(got.contains("result")) << got.dump();
      EXPECT_EQ(sent(kTokenB, "/snapshot").size(), snapshots + 1);
    } else {
      EXPECT_EQ(error_of(got), c.error);
      result(*b, "sync.now", json::object());
      const auto again = targets();
      ASSERT_GT(again.size(), asked.size());
      // The first request of the retry equals the one that failed, the second of this round. B
      // starts after the full page, so that page and its cursor were stored although the next
      // answer was an error.
      EXPECT_EQ(again[asked.size()], asked[before + 1]);
      EXPECT_EQ(status(*b), "synced");
    }
    // The count grows by 74 a round: 74, 148, 222. Equality shows that the hosts of the failed
    // page are not lost.
    EXPECT_EQ(hosts(), std::to_string(planted) + "\n");
  }

  // The store held by another writer: the full page's transaction fails.
  put_hosts(64 + 10);
  sqlite3* opened = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "b" / "data" / "tarno.sqlite").c_str(), &opened), SQLITE_OK);
  // Closes the connection on an early return too, which also gives up the write lock.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(opened, sqlite3_close);
  // The timeout is for the test's own BEGIN: the daemon may be writing at that moment, and without
  // a wait the statement could fail as busy.
  sqlite3_busy_timeout(db.get(), 10000);
  // BEGIN IMMEDIATE takes the write lock at once, without a write. It is held across the whole
  // sync.now, so the daemon cannot commit the full page.
  ASSERT_EQ(sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto before = targets().size();
  EXPECT_NE(error_of(answer(*b, "sync.now", json::object())), "");
  EXPECT_EQ(sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  db.reset();
  EXPECT_EQ(status(*b), "sync_failed");
  const auto asked = targets();
  ASSERT_GT(asked.size(), before);
  result(*b, "sync.now", json::object());
  const auto again = targets();
  ASSERT_EQ(again.size(), asked.size() + 2);
  // In contrast to the cases above, the retry repeats the first request of the failed exchange and
  // not the second: nothing was stored, so the cursor did not move. Both pages are then read
  // again, which makes two requests.
  EXPECT_EQ(again[asked.size()], asked[before]);
  EXPECT_EQ(status(*b), "synced");
  EXPECT_EQ(hosts(), std::to_string(planted) + "\n");
}

// Host edits pulled over more than one page of the feed, round after round,
// with a host saved here in between, whose search row its save made again
// out of the order the pulls wrote theirs in: search.query finds each host
// by what the last sync wrote of it and by nothing it held before, and the
// index holds exactly the host rows.
TEST_F(SyncTarnod, SearchFindsEachHostByWhatTheLastSyncWroteOfIt) {
  ASSERT_TRUE(enable(*b, kTokenB).contains("result"));
  // More than one page of 64, so a round is pulled in two. The hosts sampled below sit at both
  // ends and around the border: 63 is the last of a full page of 64 and 64 the first after it.
  constexpr int kHosts = 80;
  // The id depends on the number alone, so every round writes over the same 80 records and adds
  // none.
  const auto id_of = [](int i) {
    char id[37];
    std::snprintf(id, sizeof id, "5ea70000-0000-4000-8000-%012d", i);
    return std::string(id);
  };
  // The round is part of the address: host 7 of the first round is at first-0007.example. A search
  // for an earlier round's address must therefore find nothing.
  const auto address = [](const std::string& round, int i) {
    char text[64];
    std::snprintf(text, sizeof text, "%s-%04d.example", round.c_str(), i);
    return std::string(text);
  };
  const auto plant = [&](const std::string& round) {
    for (int i = 0; i < kHosts; ++i) {
      const json host = {
          {"id", id_of(i)}, {"name", "node " + std::to_string(i)}, {"address", address(round, i)}, {"username", "ops"}};
      auto profile = tarno::json::read<protocol::HostProfile>(tarno::json::Value::parse(host.dump()));
      ASSERT_TRUE(profile) << profile.error();
      const json data = json::parse(tarno::json::write(tarno::json::to_value(*profile)));
      mock->put_record(core::cloud::item_id("hosts", id_of(i)).text(),
                       json{{"kind", "hosts"}, {"local_id", id_of(i)}, {"data", data}, {"secret", nullptr}}.dump());
    }
  };
  // Returns the ids in the order of the hits. Comparing them with a list of one id also fails when
  // a second host matches.
  const auto found = [&](const std::string& text) {
    std::vector<std::string> ids;
    for (const auto& hit : result(*b, "search.query", {{"query", text}}).value("hits", json::array()))
      ids.push_back(hit.value("id", ""));
    return ids;
  };
  std::string last;
  for (const std::string round : {"first", "second", "third"}) {
    SCOPED_TRACE(round);
    plant(round);
    result(*b, "sync.now", json::object());
    EXPECT_EQ(status(*b), "synced");
    for (const int i : {0, 1, 40, 63, 64, 79}) {
      EXPECT_EQ(found(address(round, i)), std::vector<std::string>{id_of(i)}) << i;
      // The first round has no earlier address to look for.
      if (!last.empty()) {
        EXPECT_EQ(found(address(last, i)), std::vector<std::string>{}) << i;
      }
    }
    // From the second round on this also shows that the pull replaced the name saved here in the
    // round before.
    EXPECT_EQ(found("node 40"), std::vector<std::string>{id_of(40)});
    json saved = host(*b, id_of(40));
    saved["name"] = "saved in the " + round + " round";
    ASSERT_EQ(save_host(*b, saved), id_of(40));
    EXPECT_EQ(found("saved in the " + round), std::vector<std::string>{id_of(40)});
    // Sends the saved name before the next round is planted. Otherwise B could still hold a
    // pending edit of host 40 when the new record for it arrives, and would have to merge the two.
    result(*b, "sync.now", json::object());
    last = round;
  }
  const auto data = dir / "b" / "data";
  // EXCEPT drops duplicates, so the two comparisons below could not see a row stored twice; this
  // count does.
  EXPECT_EQ(rows(data, "SELECT count(*) FROM host_search_fields"), std::to_string(kHosts) + "\n");
  // Rows of the index table that the view of expected values lacks. The query after it asks the
  // other way round, and both being empty means that the two hold the same rows.
  EXPECT_EQ(rows(data,
                 "SELECT count(*) FROM (SELECT id,name,address,username,group_name,endpoint FROM host_search_fields "
                 "EXCEPT SELECT * FROM metadata_host_search_values)"),
            "0\n");
  EXPECT_EQ(rows(data,
                 "SELECT count(*) FROM (SELECT * FROM metadata_host_search_values EXCEPT SELECT "
                 "id,name,address,username,group_name,endpoint FROM host_search_fields)"),
            "0\n");
  // In FTS5 an integrity check with rank 1 also compares the index with its content table. A
  // mismatch makes the INSERT fail, and the word from the SELECT shows that the tool got past it.
  EXPECT_EQ(rows(data, "INSERT INTO host_search(host_search, rank) VALUES('integrity-check', 1); SELECT 'checked'"),
            "checked\n");
}

TEST_F(SyncTarnod, PauseResumePreviewAndTheTestWorkspaceReset) {
  // A preview takes the address and token but binds nothing: the pause after it is still refused
  // as not enabled.
  const json preview = result(*a, "sync.preview", {{"url", url()}, {"token", kTokenA}});
  EXPECT_TRUE(preview.contains("available_categories")) << preview.dump();
  EXPECT_EQ(error_of(answer(*a, "sync.pause", json::object())), "Sync has not been enabled");
  // Before enabling, sync.now answers true and not an error, unlike pause.
  EXPECT_EQ(result(*a, "sync.now", json::object()), json(true));
  ASSERT_TRUE(enable(*a, kTokenA).contains("result"));

  EXPECT_EQ(result(*a, "sync.pause", json::object()), json(true));
  EXPECT_EQ(status(*a), "paused");
  save_host(*a, {{"name", "quiet"}, {"address", "quiet.example"}, {"username", "u"}});
  // Counted after the save, so a commit sent during the pause by this sync.now would show. The
  // call still answers true.
  const auto commits = sent(kTokenA, "/commit").size();
  EXPECT_EQ(result(*a, "sync.now", json::object()), json(true));
  EXPECT_EQ(sent(kTokenA, "/commit").size(), commits);
  EXPECT_EQ(result(*a, "sync.resume", json::object()), json(true));
  result(*a, "sync.now", json::object());
  EXPECT_EQ(status(*a), "synced");

  // The confirmation has to be the boolean true; the string "true" is refused. The token is asked
  // for again and must be the one of this workspace, whatever A has stored.
  EXPECT_EQ(error_of(answer(*a, "sync.reset", {{"confirm", "true"}, {"token", kTokenA}})), "Confirm the vault reset");
  EXPECT_EQ(error_of(answer(*a, "sync.reset", {{"confirm", true}, {"token", "guess"}})),
            "Enter the workspace test token again");
  const std::string generation = mock->generation();
  EXPECT_EQ(result(*a, "sync.reset", {{"confirm", true}, {"token", kTokenA}}), json(true));
  // The service starts a new generation, and A drops its binding: the word goes back to local and
  // vault commands are refused as before enabling.
  EXPECT_NE(mock->generation(), generation);
  EXPECT_EQ(status(*a), "local");
  EXPECT_EQ(error_of(answer(*a, "sync.lock", json::object())), "Sync has not been enabled");
}

}  // namespace
}  // namespace tarno::daemon::testing
