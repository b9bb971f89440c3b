// The replica transaction and what runs inside it, on a real store with a
// memory keychain: collection, item checks, change preparation, the outgoing
// batch, the exchange and command steps, and the store's cloud methods.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <random>

#include "../src/cloud/store/items.hpp"
#include "../src/cloud/store/resources.hpp"
#include "../src/storage/store_impl.hpp"
#include "tarno/core/cloud/steps.hpp"
#include "tarno/core/storage/search.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/json/write.hpp"
#include "tarno/platform/secret_store.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using namespace tarno;
using namespace tarno::core;
namespace sc = storage::cloud;
using cloud::Change;
using cloud::Item;
using cloud::Replica;
using cloud::Uuid;

// Exercises the replica transaction of a temporary store and the functions that run inside it. A
// step receives the replica and the collected items, may change the replica, and returns item
// writes; update_replica stores those writes and the replica together, or leaves the rows as they
// were when something fails. The fixture's helpers build items, base changes and steps, so a test
// spells out just the records it is about. Several tests look at what a store keeps between
// transactions and compare the result with a second store that drops it or was filled from
// scratch.
constexpr const char* kIdentity = "0c5b7d4e-2f41-4a7b-9c11-6e1f2d3a4b5c";

cloud::Key key_of(std::uint8_t b) {
  cloud::Key key;
  key.bytes.fill(b);
  return key;
}

// The row has no port, so the default of the profile applies. The presentation test relies on this
// when it expects 22 as the local value.
json::Value host_json(std::string id, std::string address = "example.com") {
  return json::Value{{"id", id}, {"name", id}, {"address", address}, {"username", "u"}, {"auth", "password"}};
}

// The view points into the id and owns nothing, so the id must outlive its use. A temporary id is
// fine within the single call expression that seals with it.
ByteView aad(const Uuid& id) { return ByteView(id.bytes.data(), id.bytes.size()); }

class ReplicaStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The memory keychain replaces the process-wide one before the store opens, and TearDown puts
    // the old one back, so secrets written by one test do not reach the next.
    previous = platform::set_secret_store_for_testing(keychain);
    auto opened = storage::Store::open(dir / "tarno.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
  }
  void TearDown() override { platform::set_secret_store_for_testing(previous); }

  void put(std::string_view kind, std::string_view id, const json::Value& value) {
    ASSERT_TRUE(store->put_text(kind, id, json::write(value)));
  }
  // Collects without handing over kept items, so the result comes from the rows alone. Pass a map
  // as held to see which records were set aside and under which category.
  std::expected<sc::Items, storage::Error> collect(const Replica& replica, sc::HeldBack* held = nullptr) {
    auto db = store->impl().write_db();
    return sc::collect_items(*db, replica, key, held);
  }
  // The data goes through portable_host, as a collected host does, so the item compares equal to
  // the one that collection makes from the same row.
  Item host_item(std::string id, std::string address = "example.com") {
    return Item{"hosts", id, json::to_value(*sc::portable_host(host_json(id, address))), std::nullopt};
  }
  // The id is derived from the item's own kind and local id, so the change belongs to the record
  // it carries. Tests that need a mismatch build the pair by hand.
  Change change_of(const Item& item, std::int64_t version) {
    return Change{cloud::item_id(item.kind, item.local_id), version, json::to_value(item)};
  }
  // The step owns its writes and returns a copy, and it touches neither the replica nor the
  // collected items. With an empty list the transaction just stores the replica again.
  sc::Step writes(sc::ItemWrites w) {
    return [w = std::move(w)](Replica&, sc::Items) -> std::expected<sc::ItemWrites, storage::Error> { return w; };
  }
  // Joins the rows of a kind into one string that can be compared before and after a transaction.
  // A failed read gives "error", so a check for no rows cannot pass by accident.
  std::string rows_of(std::string_view kind) {
    std::string out;
    auto entries = store->entries_text(kind);
    if (!entries) return "error";
    for (const auto& [id, text] : *entries) out += id + "=" + text + ";";
    return out;
  }

  std::shared_ptr<platform::MemorySecretStore> keychain = std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<platform::SecretStore> previous;
  tarno::testing::TempDir dir;
  std::optional<storage::Store> store;
  cloud::Key key = key_of(9);
};

TEST_F(ReplicaStore, PortableOptionsAndValues) {
  auto host = host_json("h1");
  host["options"] = {{"timeout", 10}, {"proxy_command", "nc %h %p"}, {"host_key_checking", "yes"}};
  auto portable = sc::portable_host(host);
  ASSERT_TRUE(portable) << portable.error().message();
  // A proxy command names a program of this machine, so the command itself is dropped and a marker
  // is left in its place. The host key setting goes without a marker, while the timeout passes
  // through.
  EXPECT_EQ(json::to_value(portable->options), (json::Value{{"requires_local_proxy", true}, {"timeout", 10}}));
  host["options"] = {{"keepalive", 30}};
  EXPECT_EQ(json::to_value(sc::portable_host(host)->options), (json::Value{{"keepalive", 30}}));
  // For a group the key alone counts: a proxy_command of null still sets the marker.
  EXPECT_EQ(*sc::group_options(json::Value{{"keepalive", 30}, {"proxy_command", nullptr}}),
            (json::Value{{"keepalive", 30}, {"requires_local_proxy", true}}));
  EXPECT_FALSE(sc::group_options(json::Value::array()));
  // The value is taken as a parameter so that it has an address to pass on. An array is shown as
  // its strings joined by commas, with the 1 left out; a number becomes its text, and a boolean
  // gives nothing to show.
  const auto present = [](json::Value v) { return sc::present_value(&v); };
  EXPECT_EQ(present(json::Value::array({"a", 1, "b"})), "a, b");
  EXPECT_EQ(present(22), "22");
  EXPECT_EQ(present(true), std::nullopt);
  EXPECT_EQ(sc::present_value(nullptr), std::nullopt);
}

TEST_F(ReplicaStore, ValidateItemRefusals) {
  // The secret, when given, is sealed under the id of this same identity. A refusal in the table
  // therefore comes from the kind or from the decrypted content, not from an envelope that fails
  // to open.
  const auto identity = [&](std::string kind, std::optional<std::string> secret) {
    Item item{"identities", kIdentity,
              json::Value{{"id", kIdentity}, {"name", "n"}, {"kind", kind}, {"fingerprint", nullptr}}, std::nullopt};
    if (secret)
      item.secret = *cloud::Envelope::seal_with_aad(key, aad(cloud::item_id("identities", kIdentity)), *secret);
    return item;
  };
  auto other_host = host_item("h1");
  other_host.data["id"] = "h2";
  Item group_secret{"groups", "g", json::Value::object(), cloud::Envelope{"n", "c"}};
  Item long_id{"groups", std::string(257, 'g'), json::Value::object(), std::nullopt};
  struct Case {
    const char* name;
    Item item;
    // When empty, the id is derived from the item. The "wrong id" case passes the id of h2 with
    // the item of h1, which shows that the validation derives the id again instead of trusting the
    // one it is handed.
    std::optional<Uuid> id;
    bool ok;
  } cases[] = {
      {"host", host_item("h1"), std::nullopt, true},
      {"host id differs", other_host, std::nullopt, false},
      {"group with secret", group_secret, std::nullopt, false},
      {"group", Item{"groups", "g", json::Value::object(), std::nullopt}, std::nullopt, true},
      {"local id of 257 bytes", long_id, std::nullopt, false},
      {"agent identity", identity("agent", std::nullopt), std::nullopt, false},
      {"key with empty private key", identity("key", R"({"private_key":"","passphrase":null})"), std::nullopt, false},
      {"key", identity("key", R"({"private_key":"k","passphrase":null})"), std::nullopt, true},
      {"password", identity("password", "p"), std::nullopt, true},
      {"wrong id", host_item("h1"), cloud::item_id("hosts", "h2"), false},
      {"unknown kind", Item{"grants", "x", json::Value::object(), std::nullopt}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const Uuid id = c.id ? *c.id : cloud::item_id(c.item.kind, c.item.local_id);
    auto valid = sc::validate_item(id, c.item, key);
    EXPECT_EQ(valid.has_value(), c.ok) << c.name << (valid ? "" : ": " + valid.error().message());
  }
}

TEST_F(ReplicaStore, CollectionReusesUnchangedEnvelopesAndHoldsBackBadRecords) {
  put("identities", kIdentity, {{"id", kIdentity}, {"name", "n"}, {"kind", "password"}});
  Replica replica;
  auto first = collect(replica);
  ASSERT_TRUE(first) << first.error().message();
  const Uuid id = cloud::item_id("identities", kIdentity);
  EXPECT_FALSE(first->at(id).secret);  // no keychain item
  ASSERT_TRUE(storage::secret_put(kIdentity, "hunter2"));
  auto sealed = collect(replica);
  auto again = collect(replica);
  EXPECT_NE(sealed->at(id).secret, again->at(id).secret);  // no base: sealed anew
  // The base now holds the sealed item. Sealing the same secret again gives a different envelope,
  // so without reusing the one in the base an untouched identity would look edited at each
  // collection and be uploaded again.
  replica.base[id] = Change{id, 3, json::to_value(sealed->at(id))};
  auto reused = collect(replica);
  EXPECT_EQ(reused->at(id), sealed->at(id));
  // A record that does not read is held back alone.
  put("groups", "bad", json::Value::array());
  put("hosts", "h1", host_json("h1"));
  sc::HeldBack held;
  // The group's row is an array, which group options cannot be. With a map to report to,
  // collection puts that one id aside together with its category and still returns the host.
  auto items = collect(replica, &held);
  ASSERT_TRUE(items) << items.error().message();
  EXPECT_TRUE(items->contains(cloud::item_id("hosts", "h1")));
  EXPECT_FALSE(items->contains(cloud::item_id("groups", "bad")));
  EXPECT_EQ(held.at(cloud::item_id("groups", "bad")), cloud::Category::groups);
  // While the vault is locked only hosts and groups are collected.
  replica.vault_locked = true;
  EXPECT_FALSE(collect(replica)->contains(id));
}

// Every collection reads the rows again, whatever an earlier one made of
// them: each text of the same host or group, here and in a second store
// holding the same ids, comes out as that text.
TEST_F(ReplicaStore, CollectionFollowsEveryEditOfAHostOrGroup) {
  auto opened = storage::Store::open(dir / "other.sqlite");
  ASSERT_TRUE(opened) << opened.error().message();
  storage::Store other = std::move(*opened);
  const Uuid host = cloud::item_id("hosts", "h1");
  const Uuid group = cloud::item_id("groups", "g1");
  // The cases run in order on the same two ids, and each one overwrites the rows the earlier ones
  // left. Going back to earlier texts and to the first store checks that a kept item is matched to
  // the row's present text and not just to its id.
  struct Case {
    const char* name;
    storage::Store* in;
    json::Value host;
    json::Value group;
  } cases[] = {
      {"first texts", &*store, host_json("h1", "a.example"), {{"keepalive", 10}}},
      {"the same texts", &*store, host_json("h1", "a.example"), {{"keepalive", 10}}},
      {"edited", &*store, host_json("h1", "b.example"), {{"keepalive", 20}}},
      {"another store, same ids", &other, host_json("h1", "c.example"), {{"keepalive", 30}}},
      {"back to the first store", &*store, host_json("h1", "b.example"), {{"keepalive", 20}}},
      {"unreadable", &*store, json::Value::array(), json::Value::array()},
      {"first texts again", &*store, host_json("h1", "a.example"), {{"keepalive", 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.in->put_text("hosts", "h1", json::write(c.host)));
    ASSERT_TRUE(c.in->put_text("groups", "g1", json::write(c.group)));
    auto db = c.in->impl().write_db();
    sc::HeldBack held;
    // The kept items belong to the store's own state, so the two stores have separate sets
    // although their ids are the same.
    sc::KeptItems& kept = sc::kept_items(c.in->impl());
    auto items = sc::collect_items(*db, Replica{}, key, &held, &kept);
    ASSERT_TRUE(items) << items.error().message();
    // keep_items takes the collection by move, so a copy is made first and put back afterwards for
    // the checks below.
    const sc::Items collected = *items;
    sc::keep_items(kept, std::move(*items));
    items = collected;
    // An array is the unreadable text here. Both ids must be missing from the items and present
    // among the held-back records, so that a reader can tell a bad row from a deleted one.
    if (!c.host.is_object()) {
      EXPECT_FALSE(items->contains(host));
      EXPECT_FALSE(items->contains(group));
      EXPECT_TRUE(held.contains(host));
      EXPECT_TRUE(held.contains(group));
      continue;
    }
    ASSERT_TRUE(items->contains(host));
    ASSERT_TRUE(items->contains(group));
    EXPECT_EQ(items->at(host), host_item("h1", c.host["address"].get<std::string>()));
    EXPECT_EQ(items->at(group).data, c.group);
  }
}

// A pull page of every kind of host write (edited, unchanged, new, removed,
// a removal held back, one id written twice, a host whose stored options
// stay) leaves the search index as a store holding the same rows from the
// start has it: the same hits in the same order for every query, an index
// that checks against its rows, and an unchanged host's search row kept.
TEST_F(ReplicaStore, SearchAfterAPullIsTheSearchOfTheRowsItLeft) {
  // The fields repeat with different periods (names every 7, users every 3, groups every 4, ports
  // every 2), so a query matches many hosts with equal text and the order among equals is tested
  // too. Host 3, for example, is "web 3", root, prod, port 23.
  const auto host = [](int i, std::string address) {
    auto value = host_json("h" + std::to_string(i), std::move(address));
    value["name"] = "web " + std::to_string(i % 7);
    value["username"] = i % 3 ? "deploy" : "root";
    value["group"] = i % 4 ? "prod" : "";
    value["port"] = 22 + i % 2;
    return value;
  };
  const auto local_id = [](int i) { return "h" + std::to_string(i); };
  const auto id_of = [&](int i) { return cloud::item_id("hosts", local_id(i)); };
  sc::ItemWrites page;
  const auto write = [&](int i, std::string address) {
    auto portable = sc::portable_host(host(i, std::move(address)));
    ASSERT_TRUE(portable) << portable.error().message();
    page.emplace_back(id_of(i), Item{"hosts", local_id(i), json::to_value(*portable), std::nullopt});
  };
  // A first pull brings 40 hosts, one of them kept with a local option.
  auto local = host(3, "local.example");
  local["options"] = {{"proxy_command", "nc %h %p"}};
  put("hosts", local_id(3), local);
  for (int i = 0; i < 40; ++i) write(i, "h" + std::to_string(i) + ".one.example");
  Replica replica;
  auto first = store->update_replica(replica, key, writes(page));
  ASSERT_TRUE(first) << first.error().message();
  // A removal carries just an id, and the record it names is found through the base. The base
  // therefore has to list all written hosts before the second page removes some of them.
  for (const auto& [id, item] : page) replica.base[id] = change_of(*item, 1);
  replica.base[id_of(39)].value = json::Value::array();  // does not read: its removal is held back
  page.clear();
  // Reads the rowid of a host's search row. If the row were deleted and inserted again the id
  // could change, so an equal rowid after the pull is the sign that the unchanged host 20 was left
  // alone.
  auto db_rowid = [&](storage::Store& s, int i) {
    auto db = s.impl().write_db();
    return db->query_int64("SELECT rowid FROM host_search_fields WHERE id='" + local_id(i) + "'");
  };
  const auto unchanged_rowid = db_rowid(*store, 20);
  ASSERT_TRUE(unchanged_rowid);
  // The second page edits hosts 0 to 15, repeats 20 to 23 unchanged, adds 40 to 47 and removes 30
  // to 35. The removal of 39 is held back because its base entry does not read. Hosts it does not
  // name, such as 17, have to stay as they were.
  for (int i = 0; i < 16; ++i) write(i, "h" + std::to_string(i) + ".two.example");
  for (int i = 20; i < 24; ++i) write(i, "h" + std::to_string(i) + ".one.example");
  for (int i = 40; i < 48; ++i) write(i, "n" + std::to_string(i) + ".two.example");
  for (int i = 30; i < 36; ++i) page.emplace_back(id_of(i), std::nullopt);
  page.emplace_back(id_of(39), std::nullopt);
  // Two writes of one id in a page apply in order: host 25 ends with the second address. Host 36
  // is written and then removed, so it must be gone from the rows and from the index alike.
  write(25, "first.example");
  write(25, "second.example");
  write(36, "h36.two.example");
  page.emplace_back(id_of(36), std::nullopt);
  auto done = store->update_replica(replica, key, writes(page));
  ASSERT_TRUE(done) << done.error().message();

  EXPECT_EQ(json::Value::parse(**store->get_text("hosts", "h3"))["options"]["proxy_command"], "nc %h %p");
  EXPECT_FALSE(*store->get_text("hosts", "h31"));
  EXPECT_FALSE(*store->get_text("hosts", "h36"));
  EXPECT_TRUE(*store->get_text("hosts", "h39"));
  EXPECT_EQ(json::Value::parse(**store->get_text("hosts", "h25"))["address"], "second.example");
  EXPECT_EQ(*db_rowid(*store, 20), *unchanged_rowid);

  auto opened = storage::Store::open(dir / "reference.sqlite");
  ASSERT_TRUE(opened) << opened.error().message();
  storage::Store reference = std::move(*opened);
  auto rows = store->entries_text("hosts");
  ASSERT_TRUE(rows);
  // From 40 hosts, six removals and host 36 go and eight new ones come, which makes 41. Host 39 is
  // still counted.
  EXPECT_EQ(rows->size(), 40u - 6u - 1u + 8u);
  // The reference store gets the final rows one by one through the ordinary write path, so its
  // index has no history of edits or removals to carry along.
  for (const auto& [id, text] : *rows) ASSERT_TRUE(reference.put_text("hosts", id, text));
  // The queries cover parts of words, several fields at once, a port, another letter case, and
  // texts that must have disappeared, such as the overwritten address "first" and the removed host
  // h31.
  for (const char* text : {"web", "web 3", "two.example", "one.exam", "h1", "deploy@h", ":23", "prod", "second",
                           "first", "h31", "n44", "00", "h", "EXAMPLE", "h39.one"}) {
    SCOPED_TRACE(text);
    const auto query = *search::SearchQuery::create(text);
    auto pulled = storage::search_hosts(*store, query, 100);
    auto built = storage::search_hosts(reference, query, 100);
    ASSERT_TRUE(pulled) << pulled.error().message();
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(*pulled, *built);
  }
  // Two empty results would also be equal, so one query is checked to find something.
  EXPECT_FALSE(storage::search_hosts(*store, *search::SearchQuery::create("two.example"), 100)->empty());
  // The next step finds the base as the last one stored it: a removal
  // still finds the record it names there.
  ASSERT_TRUE(store->update_replica(replica, key, writes({{id_of(0), std::nullopt}})));
  EXPECT_FALSE(*store->get_text("hosts", "h0"));
  EXPECT_TRUE(storage::search_hosts(*store, *search::SearchQuery::create("h0.two"), 100)->empty());
  auto db = store->impl().write_db();
  // With a rank of 1 the FTS5 integrity check also compares the index with its content table, and
  // the statement fails when the two disagree.
  EXPECT_TRUE(db->exec("INSERT INTO host_search(host_search, rank) VALUES('integrity-check', 1)"));
  // EXCEPT finds rows of the first side that the second lacks, and not the reverse. Running it in
  // both directions shows that the stored search fields and the values derived from the metadata
  // are the same set.
  EXPECT_EQ(*db->query_int64("SELECT count(*) FROM (SELECT id,name,address,username,group_name,endpoint FROM "
                             "host_search_fields EXCEPT SELECT * FROM metadata_host_search_values)"),
            0);
  EXPECT_EQ(*db->query_int64("SELECT count(*) FROM (SELECT * FROM metadata_host_search_values EXCEPT SELECT "
                             "id,name,address,username,group_name,endpoint FROM host_search_fields)"),
            0);
}

// The stored replica text is its record's text whatever the kept entries
// hold: through edits, removals and additions of base entries, and with
// texts elsewhere that look like the base member.
TEST_F(ReplicaStore, StoredReplicaTextIsTheRecordText) {
  Replica replica;
  sc::KeptBase kept;
  const auto entry = [&](int i, std::string address) {
    const Uuid id = cloud::item_id("hosts", "h" + std::to_string(i));
    replica.base[id] = change_of(host_item("h" + std::to_string(i), std::move(address)), i);
  };
  // The edits build on one another and the kept entries live through all of them, so the order
  // matters. An edit that does nothing checks that a second text made entirely from kept entries
  // is still right.
  const std::function<void()> edits[] = {
      [] {},
      [&] {
        for (int i = 0; i < 6; ++i) entry(i, "a.example");
      },
      [] {},
      [&] { entry(2, "b.example"); },
      [&] { replica.base.erase(replica.base.begin()); },
      [&] { replica.base.edit_all().begin()->second.version = 99; },
      [&] { replica.base.edit_all().begin()->second.value.reset(); },
      [&] { entry(9, "c.example"); },
      // Edits in place, down to values that compare equal as JSON but are
      // written differently.
      [&] { (*replica.base.edit_all().rbegin()->second.value)["data"]["address"] = "C.example"; },
      [&] { (*replica.base.edit_all().rbegin()->second.value)["data"]["weight"] = 1; },
      [&] { (*replica.base.edit_all().rbegin()->second.value)["data"]["weight"] = 1.0; },
      [&] { (*replica.base.edit_all().rbegin()->second.value)["data"]["weight"] = -0.0; },
      [&] { (*replica.base.edit_all().rbegin()->second.value)["data"]["weight"] = 0.0; },
      [&] { (*replica.base.edit_all().rbegin()->second.value)["data"]["weight"] = json::Value::array({1u}); },
      [&] { (*replica.base.edit_all().rbegin()->second.value)["data"]["weight"] = json::Value::array({1}); },
      [&] { replica.url = R"(https://x.example/,"base":{},"conflicts":)"; },
      [&] {
        const Uuid g = cloud::item_id("groups", "g");
        // Here a nested member really is named base and holds an empty object, this time as JSON
        // structure and not inside a string.
        replica.conflicts[g] = {
            Change{g, 3, json::to_value(Item{"groups", "g", {{"base", json::Value::object()}}, std::nullopt})}};
      },
      [&] { replica.base.clear(); },
      [&] { entry(1, "d.example"); },
  };
  int step = 0;
  for (const auto& edit : edits) {
    SCOPED_TRACE(step++);
    edit();
    std::string expected;
    // The expected text is written from the record directly, without the kept entries, so it
    // cannot share a mistake with them.
    json::write_to(expected, replica);
    EXPECT_EQ(sc::replica_text(replica, kept), expected);
    EXPECT_EQ(kept.entries.size(), replica.base.size());
  }
}

// Whatever way the base changes between two texts, and whichever replica
// (a copy, one moved from, one read back) comes next to the same kept
// entries, the stored text is the record's text, the kept entries are the
// base's, and the kept entries are taken for the base exactly when they are
// its own: a long random run of the base's edits, checked after each.
TEST_F(ReplicaStore, KeptBaseEntriesFollowEveryEditOfTheBase) {
  // The seed is fixed and the engine gives the same sequence for it in every standard library, so
  // a step number from a failure can be reached again.
  std::mt19937 random(20261229);
  // Gives 0 to n - 1. It must not be called with 0, which is why the edits that pick an entry of
  // the base first check that there is one.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const auto id_of = [](int i) { return cloud::item_id("hosts", "h" + std::to_string(i)); };
  // One change in eight is a deletion. About a quarter of the items get a weight of 1 or 1.0,
  // which compare equal as JSON but are written differently, so that an entry judged by comparing
  // values would keep an outdated text.
  const auto change = [&](int i) {
    Item item = host_item("h" + std::to_string(i), "a" + std::to_string(pick(3)) + ".example");
    if (pick(4) == 0) item.data["weight"] = pick(2) ? json::Value(1) : json::Value(1.0);
    return pick(8) == 0 ? Change{id_of(i), 1 + pick(3), std::nullopt} : change_of(item, 1 + pick(3));
  };
  Replica replicas[2];
  sc::KeptBase kept;
  // Several edits draw the key and the record separately, so an entry may hold a change with
  // another id. Nothing in the kept entries may assume that the two agree.
  const std::function<void(Replica&)> edits[] = {
      [&](Replica& r) { r.base[id_of(pick(12))] = change(pick(12)); },
      [&](Replica& r) { r.base.insert_or_assign(id_of(pick(12)), change(pick(12))); },
      [&](Replica& r) {
        const int i = pick(12);
        r.base.insert({id_of(i), change(i)});
      },
      [&](Replica& r) { r.base.erase(id_of(pick(12))); },
      [&](Replica& r) {
        if (!r.base.empty()) r.base.erase(std::next(r.base.begin(), pick(static_cast<int>(r.base.size()))));
      },
      [&](Replica& r) {
        if (const Uuid id = id_of(pick(12)); r.base.contains(id)) r.base.at(id).version += 1;
      },
      [&](Replica& r) {
        if (const Uuid id = id_of(pick(12)); r.base.contains(id) && r.base.at(id).value)
          (*r.base.at(id).value)["data"]["port"] = pick(2) ? json::Value(22) : json::Value(22.0);
      },
      [&](Replica& r) {
        auto& all = r.base.edit_all();
        if (!all.empty()) std::next(all.begin(), pick(static_cast<int>(all.size())))->second.version = 50;
      },
      [&](Replica& r) {
        // Clearing happens in one of four draws of this edit, so that the base has time to grow
        // between two clearings.
        if (pick(4) == 0) r.base.clear();
      },
      [&](Replica& r) { r = *json::read_text<Replica>(json::write(r)); },
      [&](Replica& r) { r.base = replicas[0].base; },
      [&](Replica& r) {
        // Moves the replica out and back, so the base that returns has been through a moved-from
        // state and must still be matched correctly with the kept entries.
        Replica moved = std::move(r);
        r = std::move(moved);
      },
      [](Replica&) {},
  };
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE(step);
    // One step in five uses the second replica with the same kept entries. What they hold then
    // belongs to the other base and has to be recognized as such.
    Replica& replica = replicas[pick(5) == 0 ? 1 : 0];
    // The loop counts down to and including 0, so a draw of 0, 1 or 2 means one, two or three
    // edits.
    for (int n = pick(3); n >= 0; --n) edits[pick(std::size(edits))](replica);
    // Works out the right answer the slow way, by comparing ids and written texts. This has to
    // happen before replica_text below, which brings the kept entries up to date with the base.
    const bool same = std::ranges::equal(replica.base, kept.entries, [](const auto& a, const auto& b) {
      return a.first == b.first && json::write(a.second) == b.second.value();
    });
    ASSERT_EQ(sc::same_base(replica.base, kept), same);
    std::string expected;
    json::write_to(expected, replica);
    ASSERT_EQ(sc::replica_text(replica, kept), expected);
    ASSERT_EQ(kept.entries.size(), replica.base.size());
    auto b = kept.entries.begin();
    for (const auto& [id, entry] : replica.base) {
      ASSERT_EQ(id, b->first);
      ASSERT_EQ(entry, b->second.change);
      // A kept text is a whole member of the base object, with the id, a colon and the change, so
      // that members can be joined without writing the changes again.
      ASSERT_EQ(b->second.text, json::write(id) + ":" + json::write(entry));
      ++b;
    }
    ASSERT_TRUE(sc::same_base(replica.base, kept));
  }
}

// The backfill mark reads off whichever replica the row holds: the one a
// sync transaction stored, one written another way since, none, or a row
// that does not read.
TEST_F(ReplicaStore, StoredBackfillMarkIsTheRowsOwn) {
  EXPECT_EQ(store->stored_replica_backfilled(), false);
  Replica replica;
  replica.known_hosts_backfilled = true;
  // An empty page still stores the replica, which is how the mark gets into the row here.
  ASSERT_TRUE(store->update_replica(replica, key, writes({})));
  EXPECT_EQ(store->stored_replica_backfilled(), true);
  replica.known_hosts_backfilled = false;
  // This write does not go through a sync transaction. A mark remembered from the transaction
  // before would still say true, so the answer has to follow the row.
  ASSERT_TRUE(store->write_replica(replica));
  EXPECT_EQ(store->stored_replica_backfilled(), false);
  ASSERT_TRUE(store->update_replica(replica, key, writes({})));
  EXPECT_EQ(store->stored_replica_backfilled(), false);
  replica.known_hosts_backfilled = true;
  ASSERT_TRUE(store->write_replica(replica));
  EXPECT_EQ(store->stored_replica_backfilled(), true);
  ASSERT_TRUE(store->put_text("sync_state", "replica", "[]"));
  // For an unreadable row the result itself is empty. That differs from the earlier checks, where
  // it holds the value false.
  EXPECT_FALSE(store->stored_replica_backfilled());
}

// A replica transaction that follows another takes over what that one left
// (the collected hosts and groups, the base as stored). Steps run on a store
// that keeps it and on one that starts every step cold see the same items
// and held-back records, and leave the same rows, replica text and search:
// through pages that add, edit and remove hosts and groups, writes between
// the steps by the store itself, by another connection and by a step that
// failed, base entries edited in place, and hosts switched off and on.
TEST_F(ReplicaStore, AStepAfterAStepSeesAndLeavesWhatAColdStepDoes) {
  auto opened = storage::Store::open(dir / "cold.sqlite");
  ASSERT_TRUE(opened) << opened.error().message();
  storage::Store cold = std::move(*opened);
  // Each side has its own store and replica, and notes what its latest step was given. The path is
  // there so that a case can open a second connection to the same database.
  struct Side {
    storage::Store* store;
    std::filesystem::path path;
    Replica replica;
    sc::Items seen;
    std::map<Uuid, cloud::Category> held;
  };
  Side sides[] = {{&*store, dir / "tarno.sqlite", {}, {}, {}}, {&cold, dir / "cold.sqlite", {}, {}, {}}};
  const auto hid = [](int i) { return "h" + std::to_string(i); };
  const auto host = [&](int i, std::string address) {
    return std::pair{cloud::item_id("hosts", hid(i)), std::optional<Item>(host_item(hid(i), std::move(address)))};
  };
  const auto group = [](std::string id, int keepalive) {
    return std::pair{cloud::item_id("groups", id),
                     std::optional<Item>(Item{"groups", id, {{"keepalive", keepalive}}, std::nullopt})};
  };
  const auto gone = [](std::string_view kind, std::string id) {
    return std::pair{cloud::item_id(kind, id), std::optional<Item>{}};
  };
  const auto put_on = [](Side& side, std::string_view kind, std::string_view id, const json::Value& value) {
    ASSERT_TRUE(side.store->put_text(kind, id, json::write(value)));
  };
  // Before the step, each case runs its preparation on both sides and then gives both the same
  // page. The cases build on one another, so moving or removing one changes what the later ones
  // start from.
  struct Case {
    const char* name;
    std::function<void(Side&)> before;
    sc::ItemWrites page;
    bool fails = false;
  };
  std::vector<Case> cases;
  {
    sc::ItemWrites first;
    for (int i = 0; i < 12; ++i) first.push_back(host(i, hid(i) + ".one.example"));
    first.push_back(group("g1", 10));
    first.push_back(group("g2", 10));
    cases.push_back({"first page", [](Side&) {}, std::move(first)});
  }
  cases.push_back({"nothing written", [](Side&) {}, {}});
  cases.push_back({"edits, removals and additions",
                   [](Side&) {},
                   {host(1, "h1.two.example"), gone("hosts", hid(2)), host(12, "h12.two.example"), group("g1", 20),
                    gone("groups", "g2")}});
  cases.push_back({"a host the store wrote since",
                   [&](Side& side) { put_on(side, "hosts", hid(3), host_json(hid(3), "local.example")); },
                   {host(0, "h0.two.example")}});
  // This update goes past the store's own methods, so nothing in them can mark the kept items as
  // outdated. The store has to notice from the database that the row has changed.
  cases.push_back({"a host another connection wrote since",
                   [&](Side& side) {
                     auto other = storage::sqlite::Connection::open(side.path, SQLITE_OPEN_READWRITE, 5000);
                     ASSERT_TRUE(other) << other.error().message();
                     const std::string sql = "UPDATE metadata SET data='" +
                                             json::write(host_json(hid(4), "other.example")) +
                                             "' WHERE kind='hosts' AND id='h4'";
                     ASSERT_TRUE(other->exec(sql.c_str()));
                   },
                   {}});
  // The option arrives from the other connection just before the page writes the same host. A
  // write based on the kept item instead of the present row would lose the proxy command.
  cases.push_back({"a host another connection gave a local option, then written",
                   [&](Side& side) {
                     auto other = storage::sqlite::Connection::open(side.path, SQLITE_OPEN_READWRITE, 5000);
                     ASSERT_TRUE(other) << other.error().message();
                     auto local = host_json(hid(4), "other.example");
                     local["options"] = {{"proxy_command", "nc %h %p"}};
                     const std::string sql =
                         "UPDATE metadata SET data='" + json::write(local) + "' WHERE kind='hosts' AND id='h4'";
                     ASSERT_TRUE(other->exec(sql.c_str()));
                   },
                   {host(4, "h4.three.example")}});
  cases.push_back({"a host that no longer reads",
                   [&](Side& side) { put_on(side, "hosts", hid(5), json::Value::array()); },
                   {group("g1", 25)}});
  // The last write pairs the id of host 7 with the item of host 8 and is refused. The group and
  // the host listed before it are valid, so the case shows that they are undone along with it.
  cases.push_back({"a step whose writes fail",
                   [](Side&) {},
                   {group("g3", 1),
                    host(6, "h6.two.example"),
                    {cloud::item_id("hosts", hid(7)), host_item(hid(8), "wrong.example")}},
                   true});
  cases.push_back({"after the failure", [](Side&) {}, {}});
  cases.push_back({"base entries edited in place",
                   [&](Side& side) {
                     // These edits change entries without adding or removing any. The port written
                     // as 22.0 makes the entry of host 10 unreadable, so the page's removal of
                     // that host cannot find its record and is set aside.
                     side.replica.base.at(cloud::item_id("hosts", hid(9))).version = 77;
                     (*side.replica.base.at(cloud::item_id("hosts", hid(10))).value)["data"]["port"] = 22.0;
                     (*side.replica.base.at(cloud::item_id("hosts", hid(11))).value)["data"]["address"] =
                         "h11.one.exampl";
                   },
                   {gone("hosts", hid(10)), host(7, "h7.two.example")}});
  cases.push_back({"hosts switched off",
                   [](Side& side) { EXPECT_TRUE(side.replica.set_category(cloud::Category::hosts, false)); },
                   {group("g1", 30)}});
  cases.push_back({"hosts switched on",
                   [](Side& side) { EXPECT_TRUE(side.replica.set_category(cloud::Category::hosts, true)); },
                   {host(8, "h8.two.example")}});
  cases.push_back({"the unreadable host mended",
                   [&](Side& side) { put_on(side, "hosts", hid(5), host_json(hid(5), "mended.example")); },
                   {}});
  std::int64_t version = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++version;
    bool done[2];
    for (int s = 0; s < 2; ++s) {
      Side& side = sides[s];
      c.before(side);
      // Dropping what the store keeps forces the second side to read the rows and the base anew
      // for this step.
      if (s == 1) cold.impl().cloud_kept.reset();
      side.seen.clear();
      side.held.clear();
      // The step records the items and held-back records it was given before it edits the base.
      // The page is copied into the step, because the comparison needs both sides to receive the
      // same writes.
      const sc::Step step = [&, page = c.page](
                                Replica& r, const sc::Items& items) -> std::expected<sc::ItemWrites, storage::Error> {
        side.seen = items;
        side.held = r.held_back;
        // Enters the written items into the base at the version of this case, as a real exchange
        // would. Later removals depend on these entries.
        for (const auto& [id, item] : page)
          if (item) r.base[id] = change_of(*item, version);
        return page;
      };
      done[s] = side.store->update_replica(side.replica, key, step).has_value();
    }
    EXPECT_EQ(done[0], !c.fails);
    EXPECT_EQ(done[1], !c.fails);
    EXPECT_EQ(sides[0].seen, sides[1].seen);
    EXPECT_EQ(sides[0].held, sides[1].held);
    for (std::string_view kind : {"hosts", "groups", "sync_state"}) {
      auto warm = sides[0].store->entries_text(kind);
      auto fresh = sides[1].store->entries_text(kind);
      ASSERT_TRUE(warm && fresh);
      EXPECT_EQ(*warm, *fresh) << kind;
    }
    // After a failed step the row still holds the earlier text, while the replica in memory need
    // not match it, so the two are compared after a success only.
    if (!c.fails) {
      EXPECT_EQ(**store->get_text("sync_state", "replica"), json::write(sides[0].replica));
    }
    for (const char* text : {"example", "local", "other", "two", "h1", "mended"}) {
      const auto query = *search::SearchQuery::create(text);
      auto warm = storage::search_hosts(*store, query, 100);
      auto fresh = storage::search_hosts(cold, query, 100);
      ASSERT_TRUE(warm && fresh);
      EXPECT_EQ(*warm, *fresh) << text;
    }
  }
  // What the steps saw followed the store: the last one saw the mended host,
  // the edit made on the other connection, and nothing of the failed step.
  const auto& seen = sides[0].seen;
  EXPECT_EQ(seen.at(cloud::item_id("hosts", hid(5))), host_item(hid(5), "mended.example"));
  // The page's write of the host kept the option the other connection gave it.
  EXPECT_EQ(seen.at(cloud::item_id("hosts", hid(4))).data["address"], "h4.three.example");
  // Both lookups have a default, so a host that has lost its options gives false and fails the
  // check instead of throwing.
  EXPECT_EQ(seen.at(cloud::item_id("hosts", hid(4)))
                .data.value("options", json::Value::object())
                .value("requires_local_proxy", false),
            true);
  EXPECT_NE(rows_of("hosts").find("nc %h %p"), std::string::npos);
  EXPECT_FALSE(seen.contains(cloud::item_id("groups", "g3")));
  // The base entry edited in place no longer reads, so its removal was set aside.
  EXPECT_TRUE(seen.contains(cloud::item_id("hosts", hid(10))));
  EXPECT_TRUE(sides[0].replica.quarantined.contains(cloud::item_id("hosts", hid(10))));
  // The group went from 10 to 20, 25 and 30 over the cases, so an item kept from any earlier step
  // would show one of the lower values.
  EXPECT_EQ(seen.at(cloud::item_id("groups", "g1")).data, json::Value({{"keepalive", 30}}));
}

// Between exchanges the store keeps the replica the last transaction stored,
// and the next exchange takes it over instead of reading the row while
// nothing has written since. Whatever comes between the two (nothing, writes
// of the store or of another connection, the replica written another way, a
// failed step, a replica that is no longer the one stored), the replica taken
// is the one a cold read gives, and a step on it leaves the rows and the text
// a step on the read one leaves.
TEST_F(ReplicaStore, ATakenReplicaIsTheOneTheRowHolds) {
  auto opened = storage::Store::open(dir / "cold.sqlite");
  ASSERT_TRUE(opened) << opened.error().message();
  storage::Store cold = std::move(*opened);
  struct Side {
    storage::Store* store;
    std::filesystem::path path;
    Replica replica;
  };
  Side sides[] = {{&*store, dir / "tarno.sqlite", {}}, {&cold, dir / "cold.sqlite", {}}};
  const auto hid = [](int i) { return "h" + std::to_string(i); };
  std::int64_t version = 0;
  // Each call takes a new version and fixes it in the step it returns, so both sides enter the
  // same version although the step runs once for each of them.
  const auto page = [&](std::vector<int> hosts, std::string address) {
    ++version;
    return [hosts = std::move(hosts), address = std::move(address), v = version, this, hid](
               Replica& r, const sc::Items&) -> std::expected<sc::ItemWrites, storage::Error> {
      sc::ItemWrites out;
      for (int i : hosts) {
        const Item item = host_item(hid(i), hid(i) + "." + address);
        r.base[cloud::item_id("hosts", hid(i))] = change_of(item, v);
        out.emplace_back(cloud::item_id("hosts", hid(i)), item);
      }
      return out;
    };
  };
  // Changes the stored replica by replacing text in its row through a separate connection. Where
  // paused is already true the text stays the same.
  const auto other_write = [](Side& side) {
    auto other = storage::sqlite::Connection::open(side.path, SQLITE_OPEN_READWRITE, 5000);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE(
        other->exec("UPDATE metadata SET data=replace(data,'\"paused\":false','\"paused\":true') "
                    "WHERE kind='sync_state' AND id='replica'"));
  };
  struct Case {
    const char* name;
    // On the replica the step left, before it is handed back.
    std::function<void(Replica&)> before_keep;
    // Tells whether the store may hold on to the replica handed back. It may do so only while the
    // replica still says what the row says; otherwise the next exchange has to read the row.
    bool kept;
    // On the store, once it was handed back.
    std::function<void(Side&)> after_keep;
  };
  const auto none = [](auto&) {};
  const Uuid h0 = cloud::item_id("hosts", hid(0));
  const Case cases[] = {
      {"nothing between", none, true, none},
      {"a setting changed after the step", [](Replica& r) { r.url += "x/"; }, false, none},
      {"a base entry changed after the step", [&](Replica& r) { r.base.at(h0).version += 10; }, false, none},
      {"the base reached as a whole", [](Replica& r) { (void)r.base.edit_all(); }, false, none},
      {"the base changed and changed back",
       [&](Replica& r) {
         // The base ends with the same content as before, yet the replica is not kept. Being
         // touched is enough, since the base is not compared entry by entry to find out whether an
         // edit was undone.
         const Change was = r.base.at(h0);
         r.base.erase(h0);
         r.base.insert_or_assign(h0, was);
       },
       false, none},
      {"what is never stored set",
       [&](Replica& r) {
         // These two fields are not part of the stored text, so setting them does not stop the
         // replica from being kept. They must not come back with it, though, and the checks after
         // the loop over the sides look for that.
         r.vault_locked = true;
         r.held_back[h0] = cloud::Category::hosts;
       },
       true, none},
      {"a host the store wrote since", none, true,
       [&](Side& side) {
         ASSERT_TRUE(side.store->put_text("hosts", hid(1), json::write(host_json(hid(1), "l.example"))));
       }},
      {"the replica row written by another connection", none, true, other_write},
      {"the replica written another way", none, true,
       [](Side& side) {
         // On the side that hands its replica over, the fixture's copy has been moved away by now.
         // The replica is therefore read from the row, changed and written back.
         auto read = side.store->read_replica();
         ASSERT_TRUE(read && *read);
         (*read)->paused = false;
         (*read)->url = "https://other.example/";
         ASSERT_TRUE(side.store->write_replica(**read));
       }},
      {"a failed step since", none, true,
       [&](Side& side) {
         auto read = side.store->read_replica();
         ASSERT_TRUE(read && *read);
         // The step changes the url and then fails. Neither that url nor a replica kept from
         // before in a wrong state may turn up in what is taken next.
         const sc::Step failing = [](Replica& r, const sc::Items&) -> std::expected<sc::ItemWrites, storage::Error> {
           r.url = "https://failed.example/";
           return std::unexpected(storage::Error("no"));
         };
         EXPECT_FALSE(side.store->update_replica(**read, key, failing));
       }},
      {"a step on a replica read since", none, true,
       [&](Side& side) {
         auto read = side.store->read_replica();
         ASSERT_TRUE(read && *read);
         (*read)->url = "https://read.example/";
         ASSERT_TRUE(side.store->update_replica(**read, key, writes({})));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hosts shift from round to round. In round 0 the first page writes 0, 1, 2 and 3 and the
    // second 1 and 5; in round 1 they write 0, 1, 2 and 4, then 2 and 5. The round number in the
    // address makes each write a real edit.
    const auto first = page({0, 1, 2, n % 3 + 3}, "one" + std::to_string(n));
    const auto second = page({n % 3 + 1, 5}, "two" + std::to_string(n));
    ++n;
    for (int s = 0; s < 2; ++s) {
      Side& side = sides[s];
      ASSERT_TRUE(side.store->update_replica(side.replica, key, first));
      c.before_keep(side.replica);
      if (s == 0) {
        // The replica is moved into the store and must not be read again until the taken one is
        // assigned below.
        side.store->keep_replica(std::move(side.replica));
        EXPECT_EQ(store->impl().cloud_kept->last.has_value(), c.kept);
      }
      c.after_keep(side);
      if (s == 0) {
        auto taken = side.store->take_replica();
        ASSERT_TRUE(taken && *taken);
        side.replica = std::move(**taken);
        // Taking hands the replica out for good. If the store still held it, a later exchange
        // could get a copy that no longer matches the row.
        EXPECT_FALSE(store->impl().cloud_kept->last);
      } else {
        // The other side forgets what it kept and reads its row, which gives the answer the taken
        // replica is measured against.
        cold.impl().cloud_kept.reset();
        auto read = side.store->read_replica();
        ASSERT_TRUE(read && *read);
        side.replica = std::move(**read);
      }
    }
    EXPECT_EQ(json::write(sides[0].replica), json::write(sides[1].replica));
    EXPECT_EQ(json::write(sides[0].replica), json::write(**store->read_replica()));
    EXPECT_FALSE(sides[0].replica.vault_locked);
    EXPECT_TRUE(sides[0].replica.held_back.empty());
    // Equal replicas are not enough, because a taken one also comes with kept state. A further
    // step on both sides shows that this state leads to the same rows.
    for (int s = 0; s < 2; ++s) ASSERT_TRUE(sides[s].store->update_replica(sides[s].replica, key, second));
    for (std::string_view kind : {"hosts", "sync_state"}) {
      auto warm = store->entries_text(kind);
      auto fresh = cold.entries_text(kind);
      ASSERT_TRUE(warm && fresh);
      EXPECT_EQ(*warm, *fresh) << kind;
    }
    EXPECT_EQ(**store->get_text("sync_state", "replica"), json::write(sides[0].replica));
  }
  // The backfill mark follows the row the same way.
  for (bool backfilled : {true, false}) {
    sides[0].replica.known_hosts_backfilled = backfilled;
    ASSERT_TRUE(store->update_replica(sides[0].replica, key, writes({})));
    EXPECT_EQ(store->stored_replica_backfilled(), backfilled);
    other_write(sides[0]);
    auto read = store->read_replica();
    ASSERT_TRUE(read && *read);
    // The other connection rewrote the row without touching the mark, so the answer must still
    // agree with a replica read afresh.
    EXPECT_EQ(store->stored_replica_backfilled(), (*read)->known_hosts_backfilled);
  }
}

TEST_F(ReplicaStore, PreparationTable) {
  Replica replica;
  const Item base = host_item("h1");
  const Uuid id = cloud::item_id("hosts", "h1");
  replica.base[id] = change_of(base, 5);
  sc::Items local{{id, base}};
  // Stale, then version 0 never stale.
  auto writes = sc::prepare_changes(replica, local, {change_of(host_item("h1", "a.example"), 3)}, key);
  // Version 3 is older than the base's 5, so the change is dropped and the base stays where it is.
  EXPECT_TRUE(writes->empty());
  EXPECT_EQ(replica.base[id].version, 5);
  writes = sc::prepare_changes(replica, local, {change_of(host_item("h1", "b.example"), 7)}, key);
  ASSERT_EQ(writes->size(), 1u);  // not edited here: written locally
  EXPECT_EQ((*writes)[0].second->data["address"], "b.example");
  EXPECT_EQ(replica.base[id].version, 7);
  // Edited on both sides in the connection group: a conflict, base stays.
  local[id] = host_item("h1", "local.example");
  // The local address now differs from the base at version 7, and the incoming one differs from
  // both. Keeping the base at 7 preserves the common ancestor that a later resolution needs.
  writes = sc::prepare_changes(replica, local, {change_of(host_item("h1", "remote.example"), 8)}, key);
  EXPECT_TRUE(writes->empty());
  EXPECT_TRUE(replica.conflicts.contains(id));
  EXPECT_EQ(replica.base[id].version, 7);
  // A change equal to the local record clears it and moves the base.
  writes = sc::prepare_changes(replica, local, {change_of(local[id], 9)}, key);
  // Both sides have arrived at the same content, so there is nothing left to decide: no write is
  // needed, the conflict goes and the base takes version 9.
  EXPECT_TRUE(writes->empty());
  EXPECT_FALSE(replica.conflicts.contains(id));
  EXPECT_EQ(replica.base[id].version, 9);
  // Invalid content is quarantined; lower versions ignored; a deletion clears.
  const Uuid g = cloud::item_id("groups", "g");
  // The data is a number where a group needs an object. The id is put aside with version 4, which
  // is then the mark that later changes are measured against.
  Change bad{g, 4, json::Value{{"kind", "groups"}, {"local_id", "g"}, {"data", 1}, {"secret", nullptr}}};
  sc::prepare_changes(replica, {}, {bad}, key);
  EXPECT_EQ(replica.quarantined.at(g), 4);
  // This content is valid, but version 2 is below the quarantined 4, so it says nothing about the
  // bad version and the id stays aside. The deletion at version 6 is newer and has no content to
  // check, so it lifts the quarantine.
  Change lower{g, 2, json::to_value(Item{"groups", "g", json::Value::object(), std::nullopt})};
  EXPECT_TRUE(sc::prepare_changes(replica, {}, {lower}, key)->empty());
  EXPECT_TRUE(replica.quarantined.contains(g));
  sc::prepare_changes(replica, {}, {Change{g, 6, std::nullopt}}, key);
  EXPECT_FALSE(replica.quarantined.contains(g));
  // A base that no longer checks quarantines its own id only.
  replica.base[id].value = json::Value{{"kind", "hosts"}};
  auto later = sc::prepare_changes(replica, local, {change_of(host_item("h1", "x.example"), 10)}, key);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_TRUE(replica.quarantined.contains(id));
}

TEST_F(ReplicaStore, CredentialGuardMakesAConflict) {
  Replica replica;
  const Uuid ident = cloud::item_id("identities", kIdentity);
  const auto identity = [&](const char* secret) {
    return Item{"identities", kIdentity,
                json::Value{{"id", kIdentity}, {"name", "n"}, {"kind", "password"}, {"fingerprint", nullptr}},
                *cloud::Envelope::seal_with_aad(key, aad(ident), secret)};
  };
  auto host = host_item("h1");
  host.data["identity_id"] = kIdentity;
  auto moved = host;
  moved.data["address"] = "moved.example";
  const Uuid h = cloud::item_id("hosts", "h1");
  replica.base[h] = change_of(host, 2);
  const auto old = identity("old");
  replica.base[ident] = change_of(old, 2);
  // The identity was not edited here, so on its own the new secret would simply be written. But
  // the host that uses it has a local address change that the cloud has not seen. Taking the
  // secret would pair it with that other address, so the change waits as a conflict.
  sc::Items local{{h, moved}, {ident, old}};
  auto writes = sc::prepare_changes(replica, local, {change_of(identity("new"), 3)}, key);
  EXPECT_TRUE(writes->empty());
  EXPECT_TRUE(replica.conflicts.contains(ident));
}

TEST_F(ReplicaStore, DiffBatches) {
  Replica replica;
  sc::Items local;
  for (int i = 0; i < 20; ++i) {
    const auto id = "h" + std::to_string(i);
    local[cloud::item_id("hosts", id)] = host_item(id);
  }
  auto batch = sc::diff(replica, local);
  ASSERT_EQ(batch->size(), 16u);
  auto it = local.begin();
  // The batch holds the first 16 of the 20 records in the order of their ids, so the rest follow
  // in a later batch.
  for (const auto& m : *batch) EXPECT_EQ(m.id, (it++)->first);
  // Items of 1 MiB of JSON go one per batch.
  sc::Items big;
  for (int i = 0; i < 3; ++i) {
    const auto id = "g" + std::to_string(i);
    big[cloud::item_id("groups", id)] =
        Item{"groups", id, json::Value{{"pad", std::string(1 << 20, 'x')}}, std::nullopt};
  }
  EXPECT_EQ(sc::diff(replica, big)->size(), 1u);
  // A record deleted in the cloud is not uploaded again, unless a group.
  const Uuid h0 = cloud::item_id("hosts", "h0");
  // A base entry without a value records that the cloud deleted the host. Sending the local row
  // again would bring back a record that was removed on purpose elsewhere.
  replica.base[h0] = Change{h0, 4, std::nullopt};
  batch = sc::diff(replica, sc::Items{{h0, local[h0]}});
  EXPECT_TRUE(batch->empty());
  // The one pass of the final step gives the batch and the counts that the
  // two on their own give: past a full batch, past one that reached its
  // size, and with records set aside.
  const Uuid h1 = cloud::item_id("hosts", "h1");
  // Hosts 1, 2 and 3 are set aside in three different ways: a conflict, a quarantine and a
  // held-back record. Each way must be left out of the batch and still be counted in the progress.
  replica.conflicts[h1] = {change_of(host_item("h1", "c.example"), 5)};
  replica.quarantined[cloud::item_id("hosts", "h2")] = 3;
  replica.held_back[cloud::item_id("hosts", "h3")] = cloud::Category::hosts;
  sc::Items mixed = local;
  mixed.insert(big.begin(), big.end());
  for (const sc::Items* items : {&local, &big, &mixed}) {
    const auto out = sc::outgoing(replica, *items);
    const auto alone = sc::diff(replica, *items);
    // The size is asserted before the loop, which indexes both lists with the same number.
    ASSERT_EQ(out.batch.size(), alone->size());
    for (std::size_t i = 0; i < out.batch.size(); ++i) {
      EXPECT_EQ(out.batch[i].id, (*alone)[i].id);
      EXPECT_EQ(out.batch[i].base_version, (*alone)[i].base_version);
      EXPECT_EQ(out.batch[i].value, (*alone)[i].value);
    }
    // Copies the three counters of each category into arrays, so that two results can be compared
    // as plain maps.
    const auto counts = [](const cloud::categories::Progress& progress) {
      std::map<cloud::Category, std::array<std::uint64_t, 3>> out;
      for (const auto& [category, c] : progress) out[category] = {c.pending, c.conflicts, c.blocked};
      return out;
    };
    EXPECT_EQ(counts(out.progress), counts(sc::category_progress(replica, *items)));
  }
}

TEST_F(ReplicaStore, TransactionWritesAllOrNothing) {
  auto host = host_json("h1");
  host["options"] = {{"proxy_command", "nc %h %p"}, {"timeout", 5}};
  put("hosts", "h1", host);
  Replica replica;
  // No writes: the replica row is rewritten, nothing announced.
  const auto revision = store->configuration_revision();
  ASSERT_TRUE(store->update_replica(replica, key, writes({})));
  // Storing the replica alone is no change of configuration. If it raised the revision, those
  // watching it would reload after each exchange that brought nothing.
  EXPECT_EQ(store->configuration_revision(), revision);
  EXPECT_TRUE(*store->read_replica());
  // A host write keeps the stored host's local-only options.
  auto incoming = host_item("h1", "new.example");
  replica.base.clear();
  auto done = store->update_replica(replica, key, writes({{cloud::item_id("hosts", "h1"), incoming}}));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(*done);
  auto stored = json::Value::parse(**store->get_text("hosts", "h1"));
  EXPECT_EQ(stored["address"], "new.example");
  EXPECT_EQ(stored["options"]["proxy_command"], "nc %h %p");
  EXPECT_GT(store->configuration_revision(), revision);
  // A failing step, and a write over the quota, leave everything as it was.
  const std::string hosts_before = rows_of("hosts");
  const auto replica_before = **store->get_text("sync_state", "replica");
  auto failing =
      store->update_replica(replica, key, [&](Replica& r, sc::Items) -> std::expected<sc::ItemWrites, storage::Error> {
        // The cursor is changed before the step fails, so the comparison of the replica text below
        // shows that a failed step's edits do not reach the row.
        r.cursor = 99;
        return std::unexpected(storage::Error("step failed"));
      });
  EXPECT_FALSE(failing);
  // One page with 257 groups goes over the quota. Writes that would fit on their own must not stay
  // either, so the group rows are expected to be empty afterwards.
  sc::ItemWrites many;
  for (int i = 0; i < 257; ++i) {
    const auto id = "g" + std::to_string(i);
    many.emplace_back(cloud::item_id("groups", id), Item{"groups", id, json::Value::object(), std::nullopt});
  }
  auto over = store->update_replica(replica, key, writes(many));
  ASSERT_FALSE(over);
  EXPECT_EQ(rows_of("hosts"), hosts_before);
  EXPECT_EQ(rows_of("groups"), "");
  EXPECT_EQ(**store->get_text("sync_state", "replica"), replica_before);
  // An identity written without a secret loses its sealed row; removing it
  // removes both rows.
  const Uuid ident = cloud::item_id("identities", kIdentity);
  Item identity{"identities", kIdentity,
                json::Value{{"id", kIdentity}, {"name", "n"}, {"kind", "password"}, {"fingerprint", nullptr}},
                *cloud::Envelope::seal_with_aad(key, aad(ident), "pw")};
  Replica fresh;
  ASSERT_TRUE(store->update_replica(fresh, key, writes({{ident, identity}})));
  EXPECT_TRUE(*store->get_text("sync_secrets", kIdentity));
  // The removal names the identity by id alone, so the base needs its entry before the next
  // transaction can find the two rows to delete.
  fresh.base[ident] = change_of(identity, 3);
  ASSERT_TRUE(store->update_replica(fresh, key, writes({{ident, std::nullopt}})));
  EXPECT_FALSE(*store->get_text("sync_secrets", kIdentity));
  EXPECT_FALSE(*store->get_text("identities", kIdentity));
}

TEST_F(ReplicaStore, ExchangeSteps) {
  Replica replica;
  const Uuid h = cloud::item_id("hosts", "h1");
  // Commit: the later of two changes for one id stays; a deletion stays.
  replica.pending.push_back(cloud::Mutation{});
  ASSERT_TRUE(store->update_replica(
      replica, key,
      cloud::commit_step({change_of(host_item("h1", "a.example"), 2), change_of(host_item("h1", "b.example"), 3),
                          Change{cloud::item_id("hosts", "gone"), 4, std::nullopt}})));
  // Both changes of the commit are for host 1. Version 3 comes later and wins, and the deleted
  // record stays in the base as an entry without a value, so that its deletion is remembered.
  EXPECT_EQ(replica.base.at(h).version, 3);
  EXPECT_FALSE(replica.base.at(cloud::item_id("hosts", "gone")).value);
  EXPECT_TRUE(replica.pending.empty());
  // Conflict without current: only pending emptied.
  replica.pending.push_back(cloud::Mutation{});
  const auto base = replica.base;
  // Without a current record from the server there is nothing to merge. The batch is emptied so
  // that the next exchange can build it again from the rows.
  ASSERT_TRUE(store->update_replica(replica, key, cloud::conflict_step(std::nullopt, key)));
  EXPECT_TRUE(replica.pending.empty());
  EXPECT_EQ(replica.base, base);
  // A snapshot that no longer lists a known record deletes it (version 0).
  put("hosts", "h1", host_json("h1", "b.example"));
  // The snapshot has no changes at all, while the base knows host 1 at version 3. The local row
  // equals that base entry, so the absence counts as a deletion to accept and not as a conflict
  // with a local edit.
  cloud::Pulled pulled;
  pulled.from_snapshot = true;
  pulled.known_hosts = true;
  pulled.cursor = 12;
  auto pull = store->update_replica(replica, key, cloud::pull_step(pulled, key));
  ASSERT_TRUE(pull) << pull.error().message();
  EXPECT_FALSE(*store->get_text("hosts", "h1"));
  EXPECT_TRUE(replica.known_hosts_supported);
  EXPECT_EQ(replica.cursor, 12);
  // Final: nothing pending stamps last_sync; a pending record does not.
  auto outcome = std::make_shared<cloud::FinalOutcome>();
  ASSERT_TRUE(store->update_replica(replica, key, cloud::final_step(outcome)));
  EXPECT_TRUE(replica.last_sync);
  replica.last_sync.reset();
  put("hosts", "h2", host_json("h2"));
  // Host 2 has no base entry, so the final step puts it into the pending batch. With something
  // still to send the sync is not complete, and last_sync stays empty.
  ASSERT_TRUE(store->update_replica(replica, key, cloud::final_step(outcome)));
  EXPECT_FALSE(replica.last_sync);
  EXPECT_EQ(replica.pending.size(), 1u);
  // A quarantined id without a category reports blocked records.
  replica.quarantined[Uuid::random()] = 3;
  auto blocked = std::make_shared<cloud::FinalOutcome>();
  ASSERT_TRUE(store->update_replica(replica, key, cloud::final_step(blocked)));
  EXPECT_TRUE(blocked->blocked);
}

TEST_F(ReplicaStore, FirstMergeAndResolve) {
  put("hosts", "h1", host_json("h1"));
  Replica replica;
  const auto before = rows_of("hosts");
  // Local records exist and the request carries no confirmation, so the step refuses. Because the
  // whole transaction fails, not even a replica row is left behind.
  auto refused = store->update_replica(replica, key, cloud::first_merge_step({}, json::Value::object(), key));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Confirm the first workspace merge");
  EXPECT_FALSE(*store->read_replica());
  ASSERT_TRUE(
      store->update_replica(replica, key, cloud::first_merge_step({}, json::Value{{"confirm_merge", true}}, key)));
  // Resolve: a stale version in a batch changes nothing.
  const Uuid h = cloud::item_id("hosts", "h1");
  const Uuid g = cloud::item_id("groups", "g");
  replica.conflicts[h] = {Change{h, 0, std::nullopt}};
  replica.conflicts[g] = {Change{g, 5, std::nullopt}};
  put("groups", "g", json::Value::object());
  // The group's version 5 is right but the host's is 0, not 7. All versions are checked before
  // anything is resolved, otherwise the group would already be settled when the host is refused.
  auto stale = store->update_replica(replica, key, cloud::resolve_step({{g, 5}, {h, 7}}, cloud::ConflictChoice::local));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "The conflict changed. Review the latest versions.");
  EXPECT_EQ(replica.conflicts.size(), 2u);
  // Keep-local of a deleted group, and of a deleted host of version 0.
  ASSERT_TRUE(store->update_replica(replica, key, cloud::resolve_step({{g, 5}, {h, 0}}, cloud::ConflictChoice::local)));
  EXPECT_TRUE(replica.conflicts.empty());
  EXPECT_TRUE(*store->get_text("groups", "g"));
  // Keep-local of a deleted host of a later version is refused; accepting
  // the deletion removes the record.
  replica.base[h] = change_of(host_item("h1"), 2);
  replica.conflicts[h] = {Change{h, 6, std::nullopt}};
  // At version 6 the cloud has a recorded deletion of this host, and diff does not upload a
  // deleted host again. Keeping the local side would leave a record that can never sync, so
  // accepting the deletion is the way out.
  auto kept = store->update_replica(replica, key, cloud::resolve_step({{h, 6}}, cloud::ConflictChoice::local));
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(),
            "A deleted cloud record can only be accepted here; duplicate the local record to keep a copy");
  ASSERT_TRUE(store->update_replica(replica, key, cloud::resolve_step({{h, 6}}, cloud::ConflictChoice::remote)));
  EXPECT_FALSE(*store->get_text("hosts", "h1"));
  EXPECT_NE(rows_of("hosts"), before);
}

TEST_F(ReplicaStore, KeySlotSecretsAndConflicts) {
  Replica replica;
  replica.account = Uuid::random();
  ASSERT_TRUE(store->write_replica(replica));
  // The slot serves its account; another account falls back to the keychain.
  ASSERT_TRUE(store->set_cloud_key(replica, key, false));
  EXPECT_EQ(*store->active_cloud_key(replica), key);
  Replica other = replica;
  // The slot remembers whose key it holds. For a different account it is passed over, and the
  // keychain has no key under that account either.
  other.account = Uuid::random();
  EXPECT_FALSE(store->active_cloud_key(other));
  ASSERT_TRUE(store->lock_cloud_key(replica));
  EXPECT_FALSE(store->active_cloud_key(replica));
  ASSERT_TRUE(store->lock_cloud_key(replica));  // empty slot, no item: still fine
  // A synced identity's sealed copy needs the key; a keychain one does not.
  const Uuid ident = cloud::item_id("identities", kIdentity);
  ASSERT_TRUE(storage::secret_put("plain", "from keychain"));
  EXPECT_EQ(store->managed_secret("plain")->view(), "from keychain");
  ASSERT_TRUE(store->put("sync_secrets", kIdentity, *cloud::Envelope::seal_with_aad(key, aad(ident), "sealed")));
  // The identity has a sealed copy and the slot was emptied above, so the read fails instead of
  // falling back to a keychain entry.
  EXPECT_FALSE(store->managed_secret(kIdentity));
  ASSERT_TRUE(store->set_cloud_key(replica, key, true));
  EXPECT_EQ(store->managed_secret(kIdentity)->view(), "sealed");
  // Conflict check: a host whose group is quarantined is blocked.
  protocol::HostProfile host;
  host.id = "h1";
  host.group = "ops";
  EXPECT_FALSE(*store->cloud_connection_conflict(host));
  // The host has no problem of its own. Its group is quarantined, and since the group's options
  // could apply to the connection, the host is blocked through the group's name.
  replica.quarantined[cloud::item_id("groups", "ops")] = 3;
  ASSERT_TRUE(store->write_replica(replica));
  EXPECT_TRUE(*store->cloud_connection_conflict(host));
  // An identity in conflict blocks only while credentials sync.
  replica.quarantined.clear();
  host.identity_id = kIdentity;
  replica.conflicts[ident] = {Change{ident, 2, std::nullopt}};
  ASSERT_TRUE(store->write_replica(replica));
  EXPECT_TRUE(*store->cloud_connection_conflict(host));
  // With credentials switched off the local identity is the one that counts, so a conflict waiting
  // in that category no longer blocks the connection.
  replica.overrides[cloud::Category::credentials] = false;
  ASSERT_TRUE(store->write_replica(replica));
  EXPECT_FALSE(*store->cloud_connection_conflict(host));
}

TEST_F(ReplicaStore, TheConflictCheckDoesNotWaitForTheWriter) {
  // Every connection asks, also while a commit of the writer waits for the
  // disk; here the writer is held until the check has answered.
  protocol::HostProfile host;
  host.id = "h1";
  host.group = "ops";
  Replica replica;
  replica.account = Uuid::random();
  replica.quarantined[cloud::item_id("groups", "ops")] = 3;
  ASSERT_TRUE(store->write_replica(replica));
  // Holding the writer's mutex stands in for a long commit. The check has to run on another
  // thread, where it must manage with a read that does not need this mutex.
  std::unique_lock writer(store->impl().writer_mutex);
  auto checking = std::async(std::launch::async, [&] { return store->cloud_connection_conflict(host); });
  const bool answered = checking.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The lock is released before anything is asserted. The future of std::async waits for its
  // thread when it is destroyed, so leaving the test with the mutex held could hang if the check
  // were waiting for it.
  writer.unlock();
  EXPECT_TRUE(answered);
  auto conflict = checking.get();
  ASSERT_TRUE(conflict) << conflict.error().message();
  EXPECT_TRUE(*conflict);
}

TEST_F(ReplicaStore, CountsAndCachedProfileSecrets) {
  put("database_profiles", "d1",
      {{"id", "d1"}, {"name", "pg"}, {"engine", "postgresql"}, {"address", "db"}, {"username", "u"}});
  put("database_profiles", "d2", {{"id", "d2"}, {"name", "lite"}, {"engine", "sqlite"}, {"file", "/tmp/x.db"}});
  EXPECT_FALSE(store->cloud_counts(false)->contains("database_profiles"));
  // Two profiles are stored, but the SQLite one points to a file on this machine and does not
  // sync, so the count is 1.
  EXPECT_EQ(store->cloud_counts(true)->at("database_profiles"), 1u);
  // A received profile with a credential keeps it sealed in the store.
  Replica replica;
  replica.account = Uuid::random();
  replica.extended_sync_supported = replica.extended_sync_enabled = true;
  const Uuid id = cloud::item_id("database_profiles", "d3");
  json::Value config{{"id", "d3"}, {"name", "pg3"}, {"engine", "postgresql"}, {"address", "db"}, {"username", "u"}};
  // The credential sits beside the configuration within the sealed JSON. The item's plain data
  // stays null, so neither part can be read without the vault key.
  json::Value resource{{"configuration", config}, {"credential", "s3cret"}};
  Item item{"database_profiles", "d3", json::Value(),
            *cloud::Envelope::seal_with_aad(key, aad(id), json::write(resource))};
  auto applied = store->update_replica(replica, key, writes({{id, item}}));
  ASSERT_TRUE(applied) << applied.error().message();
  auto stored = json::Value::parse(**store->get_text("database_profiles", "d3"));
  // The stored profile does not contain the secret; it gets a credential id that profile_secret
  // looks up. The key must be in the slot first, because the secret is still sealed.
  const std::string account = stored["credential_id"];
  EXPECT_TRUE(account.starts_with("database:"));
  ASSERT_TRUE(store->set_cloud_key(replica, key, false));
  EXPECT_EQ((*store->profile_secret(account))->view(), "s3cret");
  EXPECT_TRUE(*store->has_synced_credentials());
  // A received item for the local SQLite profile leaves it alone.
  const Uuid lite = cloud::item_id("database_profiles", "d2");
  auto before = **store->get_text("database_profiles", "d2");
  json::Value remote{
      {"configuration",
       json::Value{{"id", "d2"}, {"name", "x"}, {"engine", "postgresql"}, {"address", "h"}, {"username", "u"}}}};
  Item over{"database_profiles", "d2", json::Value(),
            *cloud::Envelope::seal_with_aad(key, aad(lite), json::write(remote))};
  ASSERT_TRUE(store->update_replica(replica, key, writes({{lite, over}})));
  EXPECT_EQ(**store->get_text("database_profiles", "d2"), before);
}

TEST_F(ReplicaStore, PresentationOfConflicts) {
  put("hosts", "h1", host_json("h1"));
  put("groups", "g", json::Value::object());
  Replica replica;
  replica.vault_locked = true;  // no key: only hosts and groups may sync
  const Uuid h = cloud::item_id("hosts", "h1");
  const Uuid g = cloud::item_id("groups", "g");
  auto base = host_item("h1");
  // Three different ports give the one field of the conflict its three values: 2200 from the base,
  // 22 from the local row by default, and 2222 from the cloud.
  base.data["port"] = 2200;
  auto remote = host_item("h1");
  remote.data["port"] = 2222;
  replica.base[h] = change_of(base, 2);
  replica.conflicts[h] = {change_of(remote, 3)};
  replica.base[g] = change_of(Item{"groups", "g", json::Value::object(), std::nullopt}, 2);
  // The group was deleted in the cloud and still exists here. Unlike a deleted host it can be
  // uploaded again, so keeping it is offered.
  replica.conflicts[g] = {Change{g, 4, std::nullopt}};
  auto shown = store->cloud_presentation(replica, nullptr);
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_EQ(shown->conflicts.size(), 2u);
  EXPECT_EQ(shown->conflict_count, 2u);
  for (const auto& entry : shown->conflicts) {
    if (entry["kind"] == "hosts") {
      EXPECT_EQ(entry["fields"],
                json::Value::parse(R"([{"id":"port","original":"2200","local":"22","remote":"2222"}])"))
          << entry.dump();
      EXPECT_EQ(entry["can_keep_local"], true);
    } else {
      EXPECT_EQ(entry["deleted"], true);
      EXPECT_EQ(entry["can_keep_local"], true);
    }
  }
  // A deleted host of a later version cannot be kept; a category that
  // needs the key cannot be presented without one.
  replica.conflicts[h] = {Change{h, 3, std::nullopt}};
  auto again = store->cloud_presentation(replica, nullptr);
  ASSERT_TRUE(again) << again.error().message();
  for (const auto& entry : again->conflicts)
    if (entry["kind"] == "hosts") {
      EXPECT_EQ(entry["can_keep_local"], false);
    }
  replica.vault_locked = false;
  // With the vault no longer marked as locked, categories that need the key count as syncing.
  // Calling without one is then an error, not an incomplete answer.
  EXPECT_FALSE(store->cloud_presentation(replica, nullptr));
}

// The statements the reset issues, as SQLite reports them.
int record_statement(unsigned, void* context, void*, void* sql) {
  // For a statement event SQLite passes the SQL text as the last argument. For a trigger it passes
  // a comment beginning with two dashes, which is skipped so that the list holds just the
  // statements that were issued directly.
  const std::string text = static_cast<const char*>(sql);
  if (!text.starts_with("--")) static_cast<std::vector<std::string>*>(context)->push_back(text);
  return 0;
}

TEST_F(ReplicaStore, ResetSqlAsWritten) {
  auto db = store->impl().write_db();
  std::vector<std::string> issued;
  sqlite3_trace_v2(db->handle(), SQLITE_TRACE_STMT, record_statement, &issued);
  ASSERT_TRUE(sc::resources::reset(*db));
  // Tracing ends before the checks, because the callback writes into the local list and must not
  // run once that list is gone.
  sqlite3_trace_v2(db->handle(), 0, nullptr, nullptr);
  ASSERT_FALSE(issued.empty());
  // The traced text is the statement before its parameters are filled in, so the placeholder ?1
  // and the line breaks have to match exactly. An edit of the layout alone makes this check fail.
  EXPECT_EQ(issued.front(),
            "UPDATE metadata SET data=json_set(data,'$.credential_id',NULL)\n"
            "         WHERE kind IN ('database_profiles','redis_profiles') AND json_extract(data,'$.credential_id')\n"
            "             IN (SELECT id FROM metadata WHERE kind=?1)");
}

}  // namespace

namespace {

// Spells out the null fingerprint, as the identity items elsewhere in these tests do.
json::Value identity_json(std::string_view id) {
  return json::Value{{"id", id}, {"name", id}, {"kind", "password"}, {"fingerprint", nullptr}};
}

}  // namespace

TEST_F(ReplicaStore, SignOutNeedsTheKeyOnlyForSealedIdentitiesAndHandsThemToTheKeychain) {
  Replica replica;
  replica.account = Uuid::random();
  ASSERT_TRUE(store->write_replica(replica));
  put("cloud_local", "signed_in", json::Value(true));
  // Nothing sealed: no key needed.
  ASSERT_TRUE(store->detach_cloud(replica, nullptr));
  EXPECT_FALSE(*store->read_replica());
  EXPECT_EQ(rows_of("cloud_local"), "");

  ASSERT_TRUE(store->write_replica(replica));
  put("identities", kIdentity, identity_json(kIdentity));
  const Uuid ident = cloud::item_id("identities", kIdentity);
  ASSERT_TRUE(store->put("sync_secrets", kIdentity, *cloud::Envelope::seal_with_aad(key, aad(ident), "hunter2")));
  // The sealed copy is the one place where this secret exists. Removing the replica without a key
  // would lose it, so the call refuses and leaves both rows in place.
  auto refused = store->detach_cloud(replica, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Unlock the vault before signing out");
  EXPECT_TRUE(*store->read_replica());
  EXPECT_NE(rows_of("sync_secrets"), "");

  ASSERT_TRUE(store->set_cloud_key(replica, key, true));
  ASSERT_TRUE(store->detach_cloud(replica, &key));
  // After signing out there is no vault key to open a sealed copy with, so the secret now lives in
  // the keychain as plain content. The identity row stays, because it is usable again that way.
  EXPECT_EQ(storage::secret_get(kIdentity)->view(), "hunter2");
  EXPECT_EQ(rows_of("sync_secrets"), "");
  EXPECT_NE(rows_of("identities"), "");
  EXPECT_FALSE(*store->read_replica());
  // The slot and the remembered key are gone with it.
  EXPECT_FALSE(store->active_cloud_key(replica));
  EXPECT_FALSE(storage::secret_get(replica.key_id()));
}

TEST_F(ReplicaStore, ResetDropsOnlyIdentitiesWhoseSecretNoKeyOpens) {
  Replica replica;
  replica.account = Uuid::random();
  // a: in the base, its secret in the keychain. b: sealed under the key at
  // hand. c: sealed under another key. d: in the base, secret nowhere.
  const std::string a = "a0000000-0000-4000-8000-000000000001", b = "b0000000-0000-4000-8000-000000000002",
                    c = "c0000000-0000-4000-8000-000000000003", d = "d0000000-0000-4000-8000-000000000004";
  // All four identities are in the base, so belonging to the cloud does not decide which are
  // dropped. The difference lies in where the secret is and whether it can be opened.
  for (const std::string& id : {a, b, c, d}) {
    put("identities", id, identity_json(id));
    const Uuid item = cloud::item_id("identities", id);
    replica.base[item] = change_of(Item{"identities", id, identity_json(id), std::nullopt}, 1);
  }
  ASSERT_TRUE(storage::secret_put(a, "in keychain"));
  ASSERT_TRUE(
      store->put("sync_secrets", b, *cloud::Envelope::seal_with_aad(key, aad(cloud::item_id("identities", b)), "b")));
  const cloud::Key other = key_of(3);
  ASSERT_TRUE(
      store->put("sync_secrets", c, *cloud::Envelope::seal_with_aad(other, aad(cloud::item_id("identities", c)), "c")));
  put("credential_pending", d, json::Value{{"operation", "save"}});
  put("known_hosts", "k1", json::Value{{"id", "k1"}});
  ASSERT_TRUE(store->write_replica(replica));
  ASSERT_TRUE(store->set_cloud_key(replica, key, true));

  // Identity b is opened with the key at hand and moved to the keychain before the sealed rows are
  // cleared; done the other way round its secret would be lost. Identities c and d would remain as
  // entries without a usable secret, so they are removed.
  ASSERT_TRUE(store->finish_cloud_reset(replica));
  const std::string left = rows_of("identities");
  EXPECT_NE(left.find(a + "="), std::string::npos) << left;
  EXPECT_NE(left.find(b + "="), std::string::npos) << left;
  EXPECT_EQ(left.find(c + "="), std::string::npos) << left;
  EXPECT_EQ(left.find(d + "="), std::string::npos) << left;
  EXPECT_EQ(storage::secret_get(b)->view(), "b");
  EXPECT_EQ(rows_of("sync_secrets"), "");
  EXPECT_EQ(rows_of("credential_pending"), "");
  EXPECT_EQ(rows_of("known_hosts"), "");
  EXPECT_FALSE(*store->read_replica());
  // The key is needed while secrets are moved, so it can go only at the end, from the slot as well
  // as from the keychain.
  EXPECT_FALSE(store->active_cloud_key(replica));
  EXPECT_FALSE(storage::secret_get(replica.key_id()));
}

TEST_F(ReplicaStore, IdentityConflictShowsOnlyMaskedSecrets) {
  const json::Value identity = identity_json(kIdentity);
  put("identities", kIdentity, identity);
  const Uuid id = cloud::item_id("identities", kIdentity);
  const auto sealed = *cloud::Envelope::seal_with_aad(key, aad(id), "hunter2");
  ASSERT_TRUE(store->put("sync_secrets", kIdentity, sealed));
  Replica replica;
  replica.account = Uuid::random();
  // Reading the JSON as an identity and writing it back gives the data in the form the record type
  // writes, so that no field differs just by the way it was spelled.
  const Item same{"identities", kIdentity, json::to_value(*json::read<protocol::Identity>(identity)), sealed};
  replica.base[id] = change_of(same, 2);
  replica.conflicts[id] = {change_of(same, 3)};
  ASSERT_TRUE(store->write_replica(replica));
  auto shown = store->cloud_presentation(replica, &key);
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_EQ(shown->conflicts.size(), 1u);
  // Equal fields and secrets still give the one credential entry; the mask
  // is eight bullets, never the secret.
  const std::string mask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  // The bullet takes three bytes in UTF-8, so eight of them make 24. The size check catches a
  // compiler setting that encodes the literal differently.
  ASSERT_EQ(mask.size(), 24u);
  EXPECT_EQ(
      shown->conflicts[0]["fields"],
      json::Value::array({json::Value{{"id", "credential"}, {"original", mask}, {"local", mask}, {"remote", mask}}}))
      << shown->conflicts[0].dump();
  // The whole entry is searched, not just its fields, so the secret cannot slip out through
  // another member either.
  EXPECT_EQ(json::write(shown->conflicts[0]).find("hunter2"), std::string::npos);
  // A remote copy without a secret shows null on its side.
  replica.conflicts[id] = {change_of(Item{same.kind, same.local_id, same.data, std::nullopt}, 3)};
  auto without = store->cloud_presentation(replica, &key);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->conflicts[0]["fields"][0]["remote"], json::Value()) << without->conflicts[0].dump();
  EXPECT_EQ(without->conflicts[0]["fields"][0]["local"], mask);
}

TEST_F(ReplicaStore, RecoveryFromAStaleSnapshot) {
  put("hosts", "h1", host_json("h1", "mine.example"));
  put("hosts", "h3", host_json("h3"));
  Replica replica;
  replica.pending.push_back(cloud::Mutation{});
  cloud::Pulled pulled;
  // The snapshot is marked stale and the replica has no base, so there is no common version to
  // tell which side changed. Any difference from a local record must then be treated as a
  // conflict.
  pulled.from_snapshot = pulled.stale = true;
  pulled.cursor = 40;
  // h1 differs from the local record, h2 is new here, h3 equals the local one.
  pulled.changes = {change_of(host_item("h1", "theirs.example"), 7), change_of(host_item("h2"), 8),
                    change_of(host_item("h3"), 9)};
  auto applied = store->update_replica(replica, key, cloud::pull_step(pulled, key));
  ASSERT_TRUE(applied) << applied.error().message();
  const Uuid h1 = cloud::item_id("hosts", "h1"), h2 = cloud::item_id("hosts", "h2"), h3 = cloud::item_id("hosts", "h3");
  // The local edit is kept and waits as a conflict; the base does not move.
  EXPECT_NE((**store->get_text("hosts", "h1")).find("mine.example"), std::string::npos);
  ASSERT_TRUE(replica.conflicts.contains(h1));
  EXPECT_EQ(replica.conflicts.at(h1).remote.version, 7);
  // Had the base moved to version 7, the local text would look like an ordinary edit of that
  // version and would overwrite the cloud's record at the next upload.
  EXPECT_FALSE(replica.base.contains(h1));
  // The record new to this Mac is written; the equal one only advances.
  EXPECT_TRUE(*store->get_text("hosts", "h2"));
  EXPECT_EQ(replica.base.at(h2).version, 8);
  EXPECT_EQ(replica.base.at(h3).version, 9);
  EXPECT_FALSE(replica.conflicts.contains(h3));
  EXPECT_EQ(replica.cursor, 40);
  // The pending batch of the old history is dropped.
  EXPECT_TRUE(replica.pending.empty());
}
