// The replica record: its stored form, reading rules, category rules,
// headers, status rows and keychain names; sync items; the category
// helpers; the replica's view for the known-hosts store.
#include <gtest/gtest.h>

#include "tarno/core/cloud/replica.hpp"

namespace {

using namespace tarno::core::cloud;
namespace json = tarno::json;
using categories::CategoryProgress;

// These strings are spliced into the sample row and compared byte for byte with what comes back,
// so they must keep the lower-case UUID text form that Uuid::text() gives.
const std::string kAccount = "2f1e3d4c-5b6a-4789-8a7b-6c5d4e3f2a1b";
const std::string kGeneration = "6f9619ff-8b86-4d01-b42d-00c04fc964ff";
const std::string kEpoch = "1b4e28ba-2fa1-4d2d-883f-0016d3cca427";

// The required keys only.
std::string minimal(std::string_view extra = "") {
  // The extra text lands after the last required key and before the closing brace, so it has to
  // begin with a comma. It may repeat a key already present, which the duplicate-key test relies
  // on. Later tests also lean on the cursor of 5 set here.
  return R"({"url":"http://127.0.0.1:9/","account":")" + kAccount + R"(","generation":")" + kGeneration +
         R"(","epoch":")" + kEpoch + R"(","cursor":5,"vault":{"nonce":"n","ciphertext":"c"},"vault_version":2,)" +
         R"("paused":false,"base":{},"conflicts":{},"pending":[])" + std::string(extra) + "}";
}

Replica read(std::string_view text) {
  auto r = json::read_text<Replica>(text);
  // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. After a
  // failed read the test carries on with an empty replica.
  EXPECT_TRUE(r) << r.error();
  return r ? *r : Replica{};
}

std::string read_error(std::string_view text) {
  auto r = json::read_text<Replica>(text);
  EXPECT_FALSE(r);
  // An unexpected success gives an empty string, so the caller's comparison with a message fails
  // as well.
  return r ? std::string() : r.error();
}

json::Value item_value(std::string_view kind, std::string_view id) {
  return json::Value{{"kind", kind}, {"local_id", id}, {"data", json::Value::object()}, {"secret", nullptr}};
}

Mutation mutation_of(std::string_view kind, std::string_view id) {
  // The mutation's own id is new on each call, while the item id follows from kind and local id.
  // Tests can therefore find the item again by calling item_id with the same pair.
  return Mutation{Uuid::random(), item_id(kind, id), 0, item_value(kind, id)};
}

TEST(CloudReplica, MinimalRowReadsWithDefaultsAndWritesEveryKeyInOrder) {
  // A key the reader does not know is accepted here and then dropped: it is missing from the
  // written text below.
  Replica r = read(minimal(R"(,"future_key":{"x":1})"));
  EXPECT_FALSE(r.oauth);
  EXPECT_FALSE(r.remote_signed_out || r.known_hosts_enabled || r.known_hosts_supported || r.known_hosts_backfilled ||
               r.extended_sync_supported || r.extended_sync_enabled || r.vault_catch_up || r.vault_locked);
  EXPECT_TRUE(r.quarantined.empty() && r.overrides.empty() && r.last_category_sync.empty());
  // Comparing the whole text pins the key order too, and shows that empty optional values are
  // written as null instead of being left out.
  EXPECT_EQ(json::write(r),
            R"({"url":"http://127.0.0.1:9/","oauth":null,"account":")" + kAccount + R"(","generation":")" +
                kGeneration + R"(","epoch":")" + kEpoch +
                R"(","cursor":5,"vault":{"nonce":"n","ciphertext":"c"},"vault_version":2,"paused":false,)"
                R"("remote_signed_out":false,"known_hosts_enabled":false,"known_hosts_supported":false,)"
                R"("known_hosts_backfilled":false,"extended_sync_supported":false,"extended_sync_enabled":false,)"
                R"("overrides":{},"last_category_sync":{},"quarantined_categories":{},"vault_catch_up":false,)"
                R"("vault_generation":null,"last_sync":null,"reset_to":null,"base":{},"conflicts":{},)"
                R"("quarantined":{},"pending":[]})");
  // Read back, the written form is the same.
  EXPECT_EQ(json::write(read(json::write(r))), json::write(r));
}

TEST(CloudReplica, ReadingRefusesWhatIsNotAReplica) {
  for (std::string_view key : {"url", "account", "generation", "epoch", "cursor", "vault", "vault_version", "paused",
                               "base", "conflicts", "pending"}) {
    // Each round parses a fresh row and removes one key, so the error can be about that key alone.
    auto value = json::parse(minimal());
    ASSERT_TRUE(value);
    value->erase(std::string(key));
    EXPECT_EQ(read_error(json::write(*value)), "missing field `" + std::string(key) + "`");
  }
  // The sample row already holds a cursor, so one more makes a duplicate. It has no overrides, so
  // that key must be given twice.
  EXPECT_EQ(read_error(minimal(R"(,"cursor":6)")), "duplicate field `cursor`");
  EXPECT_EQ(read_error(minimal(R"(,"overrides":{},"overrides":{})")), "duplicate field `overrides`");
  EXPECT_TRUE(read_error(minimal() + " x").starts_with("trailing characters"));
  EXPECT_EQ(read_error("[]"), "invalid type: sequence, expected struct Replica");
  EXPECT_EQ(read_error(minimal(R"(,"vault_catch_up":1)")), "invalid type: integer `1`, expected a boolean");
  // The keys of this map are item ids, so the text "x" fails as a UUID before its value matters.
  EXPECT_TRUE(read_error(minimal(R"(,"quarantined":{"x":1})")).starts_with("UUID parsing failed"));
}

TEST(CloudReplica, MapsRepeatingAKeyKeepTheLaterEntry) {
  const std::string id = item_id("hosts", "h").text();
  std::string text = minimal();
  // Nine is the length of the text "base":{} being replaced. The new map names the same id twice,
  // first with version 1 and then with version 8.
  text.replace(text.find(R"("base":{})"), 9,
               R"("base":{")" + id + R"(":{"id":")" + id + R"(","version":1},")" + id + R"(":{"id":")" + id +
                   R"(","version":8}})");
  Replica r = read(text);
  ASSERT_EQ(r.base.size(), 1u);
  EXPECT_EQ(r.base.begin()->second.version, 8);
  // The surviving entry's version 8 is above the row's cursor of 5, so it becomes the head.
  EXPECT_EQ(r.observed_head(), 8);
}

TEST(CloudReplica, CredentialIdsAndTheSandboxScheme) {
  Replica r = read(minimal());
  EXPECT_EQ(r.token_id(), "sync-token:" + kAccount);
  EXPECT_EQ(r.key_id(), "sync-key:" + kAccount);
  // The scheme is compared without regard to letter case and must match in full up to the colon: a
  // longer scheme fails, and so does the bare name with no colon after it.
  const std::pair<std::string, bool> uris[] = {
      {"app.tarno.sbx:/callback", true}, {"APP.TARNO.SBX:/callback", true}, {"app.tarno.sbxx:/callback", false},
      {"app.tarno.sbx", false},          {"app.tarno:/callback", false},
  };
  for (const auto& [uri, sandbox] : uris) {
    r.oauth = oauth::Account{{"https://id", "https://api", "client", uri}, "subject", std::nullopt, std::nullopt};
    // The sandbox marker sits between the prefix and the account, which keeps the two
    // environments' vault keys under separate names for the same account.
    EXPECT_EQ(r.key_id(), "sync-key:" + std::string(sandbox ? "sandbox:" : "") + kAccount) << uri;
  }
  // A bound account is written and read whole.
  EXPECT_EQ(read(json::write(r)).oauth, r.oauth);
}

TEST(CloudReplica, SetCategoryRecordsChoicesDropsPendingAndRereadsTheFeed) {
  Replica r = read(minimal());
  r.pending = {mutation_of("hosts", "a"), mutation_of("groups", "g"), mutation_of("hosts", "b")};
  // Hosts sync by default, so asking for them again changes nothing: the call returns false and
  // leaves no override behind.
  EXPECT_FALSE(r.set_category(Category::hosts, true));
  EXPECT_TRUE(r.overrides.empty());
  // Switching hosts off removes both queued host mutations, keeps the one for groups and leaves
  // the cursor at 5.
  EXPECT_TRUE(r.set_category(Category::hosts, false));
  EXPECT_EQ(r.overrides.at(Category::hosts), false);
  ASSERT_EQ(r.pending.size(), 1u);
  EXPECT_EQ(r.pending[0].id, item_id("groups", "g"));
  EXPECT_EQ(r.cursor, 5);
  r.last_category_sync[Category::hosts] = 100;
  // Switching back on clears the category's old success stamp and moves the cursor to -1, before
  // any version, so that records passed over while it was off are delivered again.
  EXPECT_TRUE(r.set_category(Category::hosts, true));
  EXPECT_EQ(r.overrides.at(Category::hosts), true);
  EXPECT_FALSE(r.last_category_sync.contains(Category::hosts));
  EXPECT_EQ(r.cursor, -1);

  r.known_hosts_backfilled = true;
  // This category has flags of its own: choosing it sets known_hosts_enabled and clears the
  // backfilled mark, so the backfill counts as not yet done. It still does not sync until
  // known_hosts_supported is true as well.
  EXPECT_TRUE(r.set_category(Category::host_fingerprints, true));
  EXPECT_TRUE(r.known_hosts_enabled);
  EXPECT_FALSE(r.known_hosts_backfilled);
  EXPECT_FALSE(r.syncs_category(Category::host_fingerprints));
  r.known_hosts_supported = true;
  EXPECT_TRUE(r.syncs_category(Category::host_fingerprints));
}

TEST(CloudReplica, HeadersFollowChoicesAndTheLockedVault) {
  Replica r = read(minimal());
  // The lambda captures the replica by reference, so each call reflects the changes made just
  // before it. Joining the pairs into one string makes their order part of the check.
  auto headers = [&] {
    std::string out;
    for (const auto& [name, value] : r.category_headers()) out += name + "=" + value + ";";
    return out;
  };
  EXPECT_EQ(headers(),
            "x-tarno-sync-categories=hosts,groups,credentials;x-tarno-known-hosts=0;x-tarno-extended-sync=0;");
  // The extended header follows the user's choice: it turns to 1 although extended_sync_supported
  // is still false in this row.
  r.overrides[Category::databases] = true;
  EXPECT_EQ(
      headers(),
      "x-tarno-sync-categories=hosts,groups,credentials,databases;x-tarno-known-hosts=0;x-tarno-extended-sync=1;");
  r.known_hosts_enabled = true;
  // A locked vault narrows the list to hosts and groups. The databases override and
  // known_hosts_enabled are both still true, yet their headers fall to 0.
  r.vault_locked = true;
  EXPECT_EQ(headers(), "x-tarno-sync-categories=hosts,groups;x-tarno-known-hosts=0;x-tarno-extended-sync=0;");
  EXPECT_TRUE(r.syncs_category(Category::hosts) && r.syncs_category(Category::groups));
  EXPECT_FALSE(r.syncs_category(Category::credentials));
  // With each category off the list becomes the word none, not an empty value. The false override
  // for host fingerprints also outweighs known_hosts_enabled, which is still true from above.
  for (Category c : tarno::protocol::sync::kCategories) r.overrides[c] = false;
  r.vault_locked = false;
  EXPECT_EQ(headers(), "x-tarno-sync-categories=none;x-tarno-known-hosts=0;x-tarno-extended-sync=0;");
}

TEST(CloudReplica, SelectionAtSetUpAndSuccessStamps) {
  Replica r = read(minimal());
  tarno::protocol::sync::Snapshot snapshot;
  snapshot.cursor = 42;
  snapshot.known_hosts = true;
  // An empty set is a real choice of nothing, unlike nullopt further down. It moves the cursor
  // from 5 to the snapshot's 42 and records a false override for the three categories that are on
  // by default.
  r.apply_category_selection(snapshot, std::set<Category>{});
  EXPECT_EQ(r.cursor, 42);
  for (Category c : {Category::hosts, Category::groups, Category::credentials}) EXPECT_EQ(r.overrides.at(c), false);
  // host_fingerprints was off by default: no override made.
  EXPECT_FALSE(r.overrides.contains(Category::host_fingerprints));
  EXPECT_FALSE(r.overrides.contains(Category::databases));

  Replica s = read(minimal());
  // Without a selection the cursor stays at 5, even though the snapshot carries 42.
  s.apply_category_selection(snapshot, std::nullopt);
  EXPECT_EQ(s.cursor, 5);
  // The three counters are pending, conflicts and blocked, in that order. Groups still have one
  // pending record and get no stamp; hosts and credentials have no entry, which counts as nothing
  // outstanding. Host fingerprints do not sync here, so they get none either.
  s.record_category_success(1000, {{Category::groups, CategoryProgress{1, 0, 0}}});
  EXPECT_EQ(s.last_category_sync.at(Category::hosts), 1000u);
  EXPECT_FALSE(s.last_category_sync.contains(Category::groups));
  EXPECT_EQ(s.last_category_sync.at(Category::credentials), 1000u);
  EXPECT_FALSE(s.last_category_sync.contains(Category::host_fingerprints));
}

TEST(CloudReplica, ObservedHeadIsTheHighestVersionSeen) {
  Replica r = read(minimal());
  r.cursor = -1;
  // With no records held the head is just the cursor, here -1.
  EXPECT_EQ(r.observed_head(), -1);
  r.base[item_id("hosts", "a")] = Change{item_id("hosts", "a"), 3, std::nullopt};
  r.conflicts[item_id("hosts", "b")] = PendingConflict{Change{item_id("hosts", "b"), 11, std::nullopt}};
  r.quarantined[item_id("hosts", "c")] = 7;
  // The head is the maximum over the cursor and the three maps: -1, 3 from base, 11 from conflicts
  // and 7 from quarantined give 11.
  EXPECT_EQ(r.observed_head(), 11);
  r.pending = {mutation_of("hosts", "d")};
  const auto commit = commit_of(r);
  // The commit carries the observed head, 11, in place of the stored cursor, which is still -1.
  EXPECT_EQ(commit.cursor, 11);
  EXPECT_EQ(commit.generation.text(), kGeneration);
  EXPECT_EQ(commit.mutations, r.pending);
}

TEST(CloudReplica, RecordCategoriesAndWhichChangesApply) {
  Replica r = read(minimal());
  const Uuid unknown = Uuid::random();
  // With no value, no local item and no stored record, nothing tells the category, and the change
  // is refused. A value with an unrecognised kind is let through instead.
  EXPECT_FALSE(r.allows_change(Change{unknown, 1, std::nullopt}, std::nullopt));
  EXPECT_TRUE(r.allows_change(Change{unknown, 1, json::Value{{"kind", "mystery"}}}, std::nullopt));
  r.quarantined_categories[unknown] = Category::databases;
  // The category remembered for a quarantined id is used when the value's kind cannot be
  // recognised, and it then decides whether the change applies.
  EXPECT_EQ(r.record_category(unknown, json::Value{{"kind", "mystery"}}), Category::databases);
  EXPECT_FALSE(r.allows_change(Change{unknown, 1, std::nullopt}, std::nullopt));  // databases do not sync

  const Uuid host = item_id("hosts", "h");
  r.base[host] = Change{host, 1, item_value("hosts", "h")};
  // When the change has no value of its own, the category comes from the stored record, first
  // shown with base and then with conflicts.
  EXPECT_EQ(r.record_category(host, std::nullopt), Category::hosts);
  const Uuid pin = item_id("known_hosts", "p");
  r.conflicts[pin] = PendingConflict{Change{pin, 2, item_value("known_hosts", "p")}};
  EXPECT_EQ(r.record_category(pin, std::nullopt), Category::host_fingerprints);
  const Uuid group = Uuid::random();
  Item local{"groups", "g", json::Value::object(), std::nullopt};
  // The id is unknown to the replica and the change is empty, so the local item supplies the
  // category. Groups sync by default, hence the change is allowed, unlike the first case above.
  EXPECT_TRUE(r.allows_change(Change{group, 1, std::nullopt}, local));
}

TEST(CloudReplica, CategoryStatusRows) {
  Replica r = read(minimal());
  r.last_sync = 500;
  auto state_of = [&](std::string_view status, Category c, const categories::Progress& progress = {},
                      bool running = false, bool unlocked = true) {
    // Rows are indexed by the numeric value of the category, so the row order has to match the
    // enum order.
    const auto rows = r.category_status(status, running, unlocked, progress);
    return rows.at(std::size_t(c)).at("state").get<std::string>();
  };
  // Hosts have no success stamp of their own, so the row falls back to the replica's last_sync of
  // 500.
  const auto rows = r.category_status("synced", false, true, {});
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(json::write(rows[0]),
            R"({"available":true,"blocked_count":0,"conflict_count":0,"enabled":true,"id":"hosts","last_sync":500,)"
            R"("pending_count":0,"state":"synced"})");
  // The checks below fix which state wins when several fit. A removed device comes before the need
  // for a server update, which is what databases show while the server lacks extended sync.
  EXPECT_EQ(state_of("device_removed", Category::databases), "device_removed");
  EXPECT_EQ(state_of("synced", Category::databases), "server_update");
  r.overrides[Category::groups] = false;
  // A category the user turned off reads off even when the replica needs a reset; one still on
  // shows the reset.
  EXPECT_EQ(state_of("reset_required", Category::groups), "off");
  EXPECT_EQ(state_of("reset_required", Category::hosts), "reset_required");
  EXPECT_EQ(state_of("synced", Category::credentials, {}, false, false), "locked");
  // With one conflict and two blocked records the conflict wins. Once the conflict is gone, the
  // blocked records show.
  EXPECT_EQ(state_of("synced", Category::hosts, {{Category::hosts, CategoryProgress{0, 1, 2}}}), "conflicts");
  EXPECT_EQ(state_of("synced", Category::hosts, {{Category::hosts, CategoryProgress{0, 0, 2}}}), "blocked_records");
  // A failed sync is reported for a category with work outstanding; with no pending records the
  // same status reads as synced. The pending count likewise reads as syncing during a run and as
  // pending otherwise.
  EXPECT_EQ(state_of("sync_failed", Category::hosts, {{Category::hosts, CategoryProgress{1, 0, 0}}}), "sync_failed");
  EXPECT_EQ(state_of("sync_failed", Category::hosts), "synced");
  EXPECT_EQ(state_of("synced", Category::hosts, {{Category::hosts, CategoryProgress{1, 0, 0}}}, true), "syncing");
  EXPECT_EQ(state_of("synced", Category::hosts, {{Category::hosts, CategoryProgress{1, 0, 0}}}), "pending");
  r.paused = true;
  EXPECT_EQ(state_of("synced", Category::hosts), "paused");
}

TEST(CloudItem, FormsAndRefusals) {
  auto item = json::read_text<Item>(R"({"kind":"hosts","local_id":"a","data":{"n":1}})");
  ASSERT_TRUE(item) << item.error();
  EXPECT_FALSE(item->secret);
  EXPECT_EQ(json::write(*item), R"({"kind":"hosts","local_id":"a","data":{"n":1},"secret":null})");
  // A missing secret, a null one and the positional array form all read as the same item, while
  // writing always names the secret key.
  EXPECT_EQ(*json::read_text<Item>(R"({"kind":"hosts","local_id":"a","data":{"n":1},"secret":null})"), *item);
  EXPECT_EQ(*json::read_text<Item>(R"(["hosts","a",{"n":1},null])"), *item);
  // An item refuses unknown keys, whereas the replica row accepts them.
  EXPECT_EQ(json::read_text<Item>(R"({"kind":"hosts","local_id":"a","data":1,"x":0})").error(),
            "unknown field `x`, expected one of `kind`, `local_id`, `data`, `secret`");
  EXPECT_EQ(json::read_text<Item>(R"({"kind":"hosts","local_id":"a"})").error(), "missing field `data`");
  EXPECT_EQ(json::read_text<Item>("true").error(), "invalid type: boolean `true`, expected struct Item");
  // As the value inside a change its keys are in alphabetical order.
  item->secret = Envelope{"N", "C"};
  EXPECT_EQ(json::write(json::to_value(*item)),
            R"({"data":{"n":1},"kind":"hosts","local_id":"a","secret":{"ciphertext":"C","nonce":"N"}})");
}

TEST(CloudItem, MutationPredicates) {
  Replica r = read(minimal());
  EXPECT_TRUE(is_known_host_mutation(mutation_of("known_hosts", "p")));
  Mutation deletion{Uuid::random(), item_id("known_hosts", "p"), 1, std::nullopt};
  // A deletion has no value, and this predicate is given no replica to look the kind up in, so the
  // answer is false even though the id belongs to a known host.
  EXPECT_FALSE(is_known_host_mutation(deletion));
  EXPECT_TRUE(is_extended_mutation(mutation_of("redis_profiles", "r"), r));
  EXPECT_FALSE(is_extended_mutation(mutation_of("hosts", "r"), r));
  Mutation gone{Uuid::random(), item_id("database_profiles", "d"), 1, std::nullopt};
  // For a deletion this predicate depends on the replica's stored record. The same mutation turns
  // from false to true once base holds the database profile it deletes.
  EXPECT_FALSE(is_extended_mutation(gone, r));
  r.base[gone.id] = Change{gone.id, 1, item_value("database_profiles", "d")};
  EXPECT_TRUE(is_extended_mutation(gone, r));
}

TEST(CloudConflicts, ResolutionRecordsAndPendingConflictForms) {
  const std::string id = item_id("hosts", "h").text();
  // The record is also readable as an array of its fields. It is written back in the object form,
  // with the missing value as null.
  auto single = json::read_text<PendingConflict>(R"([{"id":")" + id + R"(","version":4}])");
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(single->remote.version, 4);
  EXPECT_EQ(json::write(*single), R"({"remote":{"id":")" + id + R"(","version":4,"value":null}})");
  EXPECT_EQ(json::read_text<PendingConflict>(R"({"other":1})").error(), "missing field `remote`");
  EXPECT_EQ(json::read_text<PendingConflict>("1").error(),
            "invalid type: integer `1`, expected struct PendingConflict");

  // Both selections name the same item: repeats are kept, the version is optional, and an unknown
  // key is passed over.
  auto batch = json::read_text<ConflictBatch>(R"({"conflicts":[{"id":")" + id + R"(","version":3},{"id":")" + id +
                                              R"("}],"choice":"remote","ignored":true})");
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->choice, ConflictChoice::remote);
  ASSERT_EQ(batch->conflicts.size(), 2u);
  EXPECT_EQ(batch->conflicts[0].version, std::optional<std::int64_t>(3));
  EXPECT_FALSE(batch->conflicts[1].version);
  EXPECT_EQ(json::read_text<ConflictBatch>(R"({"conflicts":[],"choice":"both"})").error(),
            "unknown variant `both`, expected `local` or `remote`");
  EXPECT_EQ(json::read_text<ConflictBatch>(R"({"choice":"local"})").error(), "missing field `conflicts`");
  EXPECT_EQ(json::read_text<ConflictSelection>("null").error(),
            "invalid type: null, expected struct ConflictSelection");
}

// ---- The host merge ----

struct MergeCase {
  // Added to each failure message, since all rows run through the same assertions.
  const char* name;
  // An empty optional means the member is missing on that side, which differs from a member
  // holding null.
  std::optional<json::Value> base, local, remote;
  std::optional<std::optional<json::Value>> merged;  // none: no merge; some(none): member absent
};

TEST(CloudMerge, MemberTable) {
  const json::Value one = 1, two = 2, three = 3;
  using std::nullopt;
  // The type matters in the last column: an empty optional<json::Value> gives a merge without the
  // member, whereas a bare nullopt there means no merge at all.
  const std::optional<json::Value> absent;
  const MergeCase cases[] = {
      {"both absent", one, absent, absent, std::optional<json::Value>{}},
      {"equal", one, two, two, std::optional<json::Value>{two}},
      {"added remotely", absent, absent, two, std::optional<json::Value>{two}},
      {"added locally", absent, two, absent, std::optional<json::Value>{two}},
      {"deleted locally", one, absent, one, std::optional<json::Value>{}},
      {"deleted locally, changed remotely", one, absent, two, nullopt},
      {"deleted remotely", one, one, absent, std::optional<json::Value>{}},
      {"changed locally, deleted remotely", one, two, absent, nullopt},
      {"added differently", absent, one, two, nullopt},
      {"changed locally", one, two, one, std::optional<json::Value>{two}},
      {"changed remotely", one, one, two, std::optional<json::Value>{two}},
      {"changed on both sides", one, two, three, nullopt},
  };
  for (const auto& c : cases) {
    auto item = [&](const std::optional<json::Value>& note) {
      // The name is equal on all three sides, so the note alone decides the outcome.
      json::Value data{{"name", "web"}};
      if (note) data["note"] = *note;
      return Item{"hosts", "h", data, std::nullopt};
    };
    const auto merged = merge(item(c.base), item(c.local), item(c.remote));
    // Fatal on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(merged.has_value(), c.merged.has_value()) << c.name;
    if (!merged) continue;
    const auto& data = merged->data;
    EXPECT_EQ(data.contains("note"), c.merged->has_value()) << c.name;
    if (c.merged->has_value()) {
      // The first dereference reaches the merge result, the second the member's value.
      EXPECT_EQ(data.at("note"), **c.merged) << c.name;
    }
  }
}

TEST(CloudMerge, ConnectionGroupAndKinds) {
  const json::Value base{{"name", "web"}, {"group", "a"}, {"address", "h.example"}, {"port", 22}};
  // Starts from a copy of the base and removes the group last, so the removal wins over a group
  // given in the changes.
  auto with = [&](std::initializer_list<std::pair<const char*, json::Value>> changes, bool remove_group = false) {
    json::Value d = base;
    for (const auto& [k, v] : changes) d[k] = v;
    if (remove_group) d.erase("group");
    return Item{"hosts", "h", d, std::nullopt};
  };
  const Item b{"hosts", "h", base, std::nullopt};
  // Each side changed a different member, so both edits survive.
  auto both = merge(b, with({{"name", "web 2"}}), with({{"group", "b"}}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->data, with({{"name", "web 2"}, {"group", "b"}}).data);
  // Address and port are judged as one unit. Merging them singly would give g.example with port
  // 2222, an endpoint neither side ever had.
  EXPECT_FALSE(merge(b, with({{"address", "g.example"}}), with({{"port", 2222}})));
  auto same = merge(b, with({{"port", 2200}}), with({{"port", 2200}}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->data, with({{"port", 2200}}).data);
  // The remote equals the base, so the local removal of the group stands. Against a remote change
  // to another group it is a conflict.
  auto dropped = merge(b, with({}, true), b);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->data.contains("group"));
  EXPECT_FALSE(merge(b, with({}, true), with({{"group", "c"}})));
  const Item g{"groups", "h", base, std::nullopt};
  // Three identical items still do not merge when the kind is groups: merging is for hosts. Data
  // that is not an object is refused too, even if equal.
  EXPECT_FALSE(merge(g, g, g));
  const Item not_object{"hosts", "h", json::Value::array(), std::nullopt};
  EXPECT_FALSE(merge(not_object, not_object, not_object));
  // The merged item is the local one's, secret included.
  Item local = with({{"name", "web 3"}});
  local.secret = Envelope{"n", "c"};
  // The remote has no secret here, so the result shows that the local envelope is kept.
  EXPECT_EQ(merge(b, local, b)->secret, local.secret);
}

// ---- Categories ----

TEST(CloudCategories, AvailabilitySelectionAndRowsBeforeEnrolment) {
  namespace cat = categories;
  tarno::protocol::sync::Snapshot plain;
  EXPECT_EQ(tarno::protocol::sync::category_list(cat::available_categories(plain)), "hosts,groups,credentials");
  tarno::protocol::sync::Snapshot extended;
  extended.extended_sync = true;
  EXPECT_EQ(tarno::protocol::sync::category_list(cat::available_categories(extended)),
            "hosts,groups,credentials,databases,remote_logs");
  // One unavailable category refuses the whole selection, though hosts alone would pass. An empty
  // selection and no selection are both valid.
  EXPECT_EQ(cat::validate_selection(plain, std::set<Category>{Category::hosts, Category::databases}).error(),
            "A selected sync category is unavailable");
  EXPECT_TRUE(cat::validate_selection(plain, std::set<Category>{}));
  EXPECT_TRUE(cat::validate_selection(plain, std::nullopt));

  auto selected = cat::selected_categories(json::Value{{"enabled_categories", {"groups", "hosts", "groups"}}});
  // The outer result tells whether reading worked, the inner optional whether the key was given.
  // The repeated name collapses in the set.
  ASSERT_TRUE(selected && *selected);
  EXPECT_EQ(**selected, (std::set<Category>{Category::hosts, Category::groups}));
  // A null list is an error and does not count as a missing key. Names are case-sensitive, and
  // rfind at position 0 checks just the start of that message.
  EXPECT_EQ(cat::selected_categories(json::Value{{"enabled_categories", nullptr}}).error(),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(cat::selected_categories(json::Value{{"enabled_categories", {"Hosts"}}})
                .error()
                .rfind("unknown variant `Hosts`", 0),
            0u);
  // An object without the key and a value that is no object both succeed with no selection.
  EXPECT_FALSE(*cat::selected_categories(json::Value::object()));
  EXPECT_FALSE(*cat::selected_categories(json::Value(3)));

  const auto rows = cat::not_enrolled_categories("needs_setup");
  ASSERT_EQ(rows.size(), 6u);
  // Before enrolment the row has no last_sync key.
  EXPECT_EQ(json::write(rows[5]),
            R"({"available":false,"blocked_count":0,"conflict_count":0,"enabled":false,"id":"remote_logs",)"
            R"("pending_count":0,"state":"needs_setup"})");
  // The sum takes the third counter alone: 2 + 3 = 5, leaving out the pending and conflict counts.
  EXPECT_EQ(cat::blocked_count({{Category::hosts, {0, 0, 2}}, {Category::databases, {1, 1, 3}}}), 5u);
  EXPECT_EQ(cat::blocked_count({}), 0u);
}

TEST(CloudCategories, PreferencesMissingFromARowAreWrittenBack) {
  Replica r = read(minimal(R"(,"overrides":{"remote_logs":true,"hosts":false})"));
  EXPECT_EQ(r.overrides.size(), 2u);
  const std::string written = json::write(r);
  // The input names remote_logs first; the output follows category order. The neighbouring keys,
  // absent from the input, appear with their defaults.
  EXPECT_NE(written.find(R"("overrides":{"hosts":false,"remote_logs":true},"last_category_sync":{},)"
                         R"("quarantined_categories":{},"vault_catch_up":false,"vault_generation":null)"),
            std::string::npos)
      << written;
  // The locked state lives in memory and is not part of the stored row.
  EXPECT_EQ(written.find("vault_locked"), std::string::npos);
}

TEST(CloudReplicaView, CarriesTheKnownHostsState) {
  Replica r = read(minimal());
  r.known_hosts_enabled = true;
  r.known_hosts_supported = true;
  r.overrides[Category::host_fingerprints] = true;
  const Uuid pin = item_id("known_hosts", "abc");
  r.conflicts[pin] = PendingConflict{Change{pin, 4, std::nullopt}};
  r.quarantined[item_id("known_hosts", "q")] = 2;
  r.base[item_id("known_hosts", "b")] = Change{item_id("known_hosts", "b"), 1, std::nullopt};
  const auto view = replica_view(r);
  EXPECT_EQ(view.account, kAccount);
  EXPECT_EQ(view.generation, kGeneration);
  EXPECT_EQ(view.host_fingerprints_override, std::optional<bool>(true));
  EXPECT_FALSE(view.directory_only);
  // Disputes are asked for by local id. A conflict or a quarantined entry counts as one, while a
  // pin found just in base does not.
  EXPECT_TRUE(view.in_dispute("abc"));
  EXPECT_TRUE(view.in_dispute("q"));
  EXPECT_FALSE(view.in_dispute("b"));
  // The view's maps are keyed by item id, so pin_item has to translate the local id first.
  EXPECT_TRUE(view.base.contains(view.pin_item("b")));
  EXPECT_NE(tarno::core::storage::known_hosts::sharing_replica(&view), nullptr);
  r.remote_signed_out = true;
  const auto signed_out = replica_view(r);
  // Signing out remotely stops sharing even though known hosts are still enabled and supported.
  // The view is taken anew after the flag changes.
  EXPECT_EQ(tarno::core::storage::known_hosts::sharing_replica(&signed_out), nullptr);
}

}  // namespace
