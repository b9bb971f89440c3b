// The replica's side of the known-hosts store on a real store with a
// memory keychain: settling a host-key conflict by the verified
// fingerprint, and the one-time backfill of local pins into shared ones.
#include <gtest/gtest.h>

#include "../src/cloud/store/items.hpp"
#include "../src/storage/store_impl.hpp"
#include "tarno/core/storage/known_hosts.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/write.hpp"
#include "tarno/platform/secret_store.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using namespace tarno;
using namespace tarno::core;
namespace sc = storage::cloud;
namespace kh = storage::known_hosts;
using cloud::Change;
using cloud::Item;
using cloud::Replica;
using cloud::Uuid;

// Tests how a store settles a host-key conflict and how pins under known_hosts_local move into
// known_hosts. The fixture opens a temporary store over a memory keychain and installs a vault
// key; plant_conflict then sets up a local pin, an older base entry and a conflicting cloud pin,
// and the conflict tests call resolve_known_host on that state. The checks read the pin rows, the
// caller's replica and the stored replica, and use collect_items and diff to see what would be
// uploaded. A fingerprint made here has 43 characters after its prefix, the length of an unpadded
// base64 SHA-256 digest.
std::string fp(char c) { return "SHA256:" + std::string(42, c) + "A"; }

class KnownHostSettle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The memory keychain goes in before the store opens and before the key is set, so that
    // neither works on the keychain of the machine. The replaced one is kept for TearDown, since
    // the setting is global to the process.
    previous = platform::set_secret_store_for_testing(keychain);
    auto opened = storage::Store::open(dir / "tarno.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
    key.bytes.fill(7);
    replica.account = Uuid::random();
    replica.generation = Uuid::random();
    replica.epoch = Uuid::random();
    replica.cursor = 10;
    replica.known_hosts_enabled = true;
    replica.known_hosts_supported = true;
    ASSERT_TRUE(store->set_cloud_key(replica, key, false));
  }
  void TearDown() override { platform::set_secret_store_for_testing(previous); }

  // The pin travels inside the sealed envelope and the item's plain data stays null. The item id
  // is bound in as authenticated data, so an envelope sealed for one scope does not open under the
  // id of another.
  Item sealed(const kh::Pin& pin) {
    const Uuid id = cloud::item_id("known_hosts", pin.scope.id());
    auto envelope = cloud::Envelope::seal_with_aad(key, ByteView(id.bytes.data(), id.bytes.size()), json::write(pin));
    EXPECT_TRUE(envelope);
    return Item{"known_hosts", pin.scope.id(), json::Value(), *envelope};
  }
  // A failed read and a missing row both come back as no pin, so a check that nothing is shared
  // cannot tell the two apart.
  std::optional<kh::Pin> shared(const kh::Scope& s) {
    auto text = store->get_text("known_hosts", s.id());
    if (!text || !*text) return std::nullopt;
    return *json::read_text<kh::Pin>(**text);
  }
  // The local pin A and a cloud pin B of one scope in conflict at version 7.
  Uuid plant_conflict() {
    EXPECT_TRUE(store->put_text("known_hosts", scope.id(), json::write(local)));
    const Uuid id = cloud::item_id("known_hosts", scope.id());
    // The base holds a third pin, 'c', at version 3, so it differs from both the local 'a' and the
    // cloud 'b'. A fingerprint equal to this old base value must still be refused.
    replica.base[id] = Change{id, 3, json::to_value(sealed(kh::Pin{scope, fp('c'), "ssh-ed25519"}))};
    replica.conflicts[id] = cloud::PendingConflict{Change{id, 7, json::to_value(sealed(remote))}};
    EXPECT_TRUE(store->write_replica(replica));
    return id;
  }
  // Runs the same collection and diff that an upload starts from and returns the number of changes
  // to send. The 99 stands for a failed diff, so that a test expecting 0 cannot pass on an error.
  std::size_t pending_after() {
    auto db = store->impl().write_db();
    auto items = sc::collect_items(*db, replica, key);
    EXPECT_TRUE(items);
    auto batch = sc::diff(replica, *items);
    EXPECT_TRUE(batch);
    return batch ? batch->size() : 99;
  }

  std::shared_ptr<platform::MemorySecretStore> keychain = std::make_shared<platform::MemorySecretStore>();
  std::shared_ptr<platform::SecretStore> previous;
  tarno::testing::TempDir dir;
  std::optional<storage::Store> store;
  cloud::Key key;
  Replica replica;
  // Members are built in the order of their declaration, and both pins below copy this scope, so
  // it has to stay above them.
  const kh::Scope scope{kh::Endpoint::make("server.example", 22), {}, std::nullopt};
  const kh::Pin local{scope, fp('a'), "ssh-ed25519"};
  const kh::Pin remote{scope, fp('b'), "ssh-ed25519"};
};

TEST_F(KnownHostSettle, RefusalsChangeNothing) {
  const Uuid id = plant_conflict();
  // The rows go through the checks in turn: malformed fingerprints (too short, or a lower-case
  // prefix), then version 6 against the waiting version 7, then a well-formed fingerprint that is
  // neither 'a' nor 'b'. The last row shows that leaving out the version does not skip the
  // fingerprint check.
  struct Case {
    std::string fingerprint;
    std::optional<std::int64_t> version;
    const char* message;
  } cases[] = {
      {"SHA256:short", 7, "Verify the host fingerprint before resolving"},
      {"sha256:" + std::string(42, 'b') + "A", 7, "Verify the host fingerprint before resolving"},
      {fp('b'), 6, "Review the latest host fingerprints"},
      {fp('c'), 7, "The verified fingerprint does not match either record"},
      {fp('c'), std::nullopt, "The verified fingerprint does not match either record"},
  };
  for (const auto& c : cases) {
    // Each case gets its own copy, so that one refusal cannot influence the next and a change made
    // before refusing would show in the copy.
    Replica copy = replica;
    auto settled = store->resolve_known_host(copy, key, id, c.fingerprint, c.version);
    ASSERT_FALSE(settled) << c.fingerprint;
    EXPECT_EQ(settled.error().message(), c.message);
    EXPECT_EQ(copy.conflicts.size(), 1u);
  }
  EXPECT_EQ(shared(scope), local);
  auto stored = store->read_replica();
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->conflicts.contains(id));
}

TEST_F(KnownHostSettle, CloudFingerprintReplacesTheLocalPin) {
  const Uuid id = plant_conflict();
  // A pin of this device alone with the old key goes too.
  ASSERT_TRUE(store->put_text("known_hosts_local", scope.id(), json::write(local)));
  ASSERT_TRUE(store->resolve_known_host(replica, key, id, fp('b'), 7));
  EXPECT_EQ(shared(scope), remote);
  EXPECT_FALSE(*store->get_text("known_hosts_local", scope.id()));
  EXPECT_FALSE(replica.conflicts.contains(id));
  EXPECT_EQ(replica.base.at(id).version, 7);
  auto stored = store->read_replica();
  EXPECT_TRUE((*stored)->conflicts.empty());
  // The base has taken over the cloud pin at version 7 and the local row now equals it, so the
  // diff finds nothing to upload.
  EXPECT_EQ(pending_after(), 0u);
}

TEST_F(KnownHostSettle, LocalFingerprintStaysAndGoesOutAgainstTheCloudVersion) {
  const Uuid id = plant_conflict();
  ASSERT_TRUE(store->resolve_known_host(replica, key, id, fp('a'), std::nullopt));
  EXPECT_EQ(shared(scope), local);
  EXPECT_EQ(replica.base.at(id).version, 7);
  auto db = store->impl().write_db();
  auto items = sc::collect_items(*db, replica, key);
  ASSERT_TRUE(items);
  auto batch = sc::diff(replica, *items);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  // The base moved to the cloud's 'b' at version 7 while the row still holds 'a', so the pin
  // counts as a local edit. It goes out naming version 7, the version it is meant to replace.
  EXPECT_EQ((*batch)[0].base_version, 7);
}

TEST_F(KnownHostSettle, MissingRecords) {
  const Uuid id = plant_conflict();
  Replica copy = replica;
  copy.conflicts.erase(id);
  // Without a conflict the request is refused before the fingerprint is compared: 'c' at version 3
  // matches the base entry exactly and still gets the review message.
  auto no_conflict = store->resolve_known_host(copy, key, id, fp('c'), 3);
  EXPECT_EQ(no_conflict.error().message(), "Review the latest host fingerprints");

  copy = replica;
  // A conflict whose remote change carries no value stands for a deletion in the cloud, so there
  // is no cloud pin left to compare with.
  copy.conflicts[id].remote.value.reset();
  EXPECT_EQ(store->resolve_known_host(copy, key, id, fp('b'), 7).error().message(),
            "The cloud record no longer exists");

  copy = replica;
  ASSERT_TRUE(store->remove("known_hosts", scope.id()));
  EXPECT_EQ(store->resolve_known_host(copy, key, id, fp('b'), 7).error().message(),
            "The local record no longer exists");

  // A cloud record that does not open under this vault's key names no
  // connection this Mac can check.
  ASSERT_TRUE(store->put_text("known_hosts", scope.id(), json::write(local)));
  cloud::Key other;
  other.bytes.fill(1);
  EXPECT_EQ(store->resolve_known_host(copy, other, id, fp('b'), 7).error().message(),
            "The original connection is unavailable");
}

TEST_F(KnownHostSettle, BackfillOnceAndOnlyWhenFingerprintsSync) {
  const kh::Scope other{kh::Endpoint::make("other.example", 2222), {}, std::nullopt};
  ASSERT_TRUE(store->put_text("known_hosts_local", scope.id(), json::write(local)));
  ASSERT_TRUE(store->put_text("known_hosts_local", other.id(), json::write(kh::Pin{other, fp('d'), std::nullopt})));
  ASSERT_TRUE(store->write_replica(replica));

  struct Case {
    const char* name;
    std::function<void(Replica&)> change;
  } skipped[] = {
      {"signed out", [](Replica& r) { r.remote_signed_out = true; }},
      {"not supported", [](Replica& r) { r.known_hosts_supported = false; }},
      {"switched off", [](Replica& r) { r.overrides[cloud::Category::host_fingerprints] = false; }},
      {"not enabled", [](Replica& r) { r.known_hosts_enabled = false; }},
      {"already", [](Replica& r) { r.known_hosts_backfilled = true; }},
  };
  for (const auto& c : skipped) {
    Replica copy = replica;
    c.change(copy);
    // The "already" case starts with the mark set, so the test compares with the value before the
    // call instead of expecting false.
    const bool before = copy.known_hosts_backfilled;
    ASSERT_TRUE(store->backfill_known_hosts(copy)) << c.name;
    EXPECT_EQ(copy.known_hosts_backfilled, before) << c.name;
    EXPECT_FALSE(shared(scope)) << c.name;
  }
  // Without the vault key nothing moves either.
  ASSERT_TRUE(store->lock_cloud_key(replica));
  ASSERT_TRUE(store->backfill_known_hosts(replica));
  // The mark stays unset while the vault is locked. If it were set here, the call after the key
  // returns would skip the pins that are still waiting.
  EXPECT_FALSE(replica.known_hosts_backfilled);
  EXPECT_FALSE(shared(scope));

  ASSERT_TRUE(store->set_cloud_key(replica, key, false));
  ASSERT_TRUE(store->backfill_known_hosts(replica));
  EXPECT_TRUE(replica.known_hosts_backfilled);
  EXPECT_EQ(shared(scope), local);
  EXPECT_TRUE(shared(other));
  EXPECT_FALSE(*store->get_text("known_hosts_local", scope.id()));
  auto stored = store->read_replica();
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->known_hosts_backfilled);

  // A pin trusted later stays on this device: the backfill ran once.
  const kh::Scope late{kh::Endpoint::make("late.example", 22), {}, std::nullopt};
  ASSERT_TRUE(store->put_text("known_hosts_local", late.id(), json::write(kh::Pin{late, fp('e'), std::nullopt})));
  ASSERT_TRUE(store->backfill_known_hosts(replica));
  EXPECT_FALSE(shared(late));
}

}  // namespace
