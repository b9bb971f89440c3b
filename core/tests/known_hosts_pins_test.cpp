// The stored pins: legacy rows and their merging, device and shared pins,
// the trust verdict, moving, retaining and detaching, the user's decisions
// and the sharing offer, on a real store file.
#include <gtest/gtest.h>

#include <string>

#include "tarno/core/storage/known_hosts_store.hpp"
#include "tarno/core/storage/store.hpp"
#include "known_hosts_fixture.hpp"
#include "tarno/json/json.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace kh = tarno::core::storage::known_hosts;
using kh::Endpoint;
using kh::Pin;
using kh::Scope;
using kh::Trust;
using tarno::core::storage::Store;

namespace {

using tarno::core::testing::direct;
using tarno::core::testing::sharing_replica;

// The closing A keeps the two unused bits of the last base64 character at zero, so the result is
// well formed for each letter used here.
std::string fp(char c) { return "SHA256:" + std::string(42, c) + "A"; }

// Builds by hand the scope of a server reached through jump: the jump's own hops, then its
// endpoint. No route marker is set, so these scopes can be shared.
Scope behind(const Scope& jump, std::string address) {
  Scope s{Endpoint::make(address, 22), jump.hops, std::nullopt};
  s.hops.push_back(jump.endpoint);
  return s;
}

class KnownHostsPins : public ::testing::Test {
 protected:
  // Opening happens here and not in a constructor so that ASSERT can end the test when the store
  // does not open.
  void SetUp() override {
    auto opened = Store::open(dir_ / "tarno.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    store_.emplace(std::move(*opened));
  }

  Store& store() { return *store_; }

  // A legacy row is a bare JSON string under the id exactly as given, not normalised, so tests can
  // store several spellings of one server. A failed ASSERT leaves this helper but not the test
  // that called it.
  void legacy(std::string_view id, std::string_view fingerprint) {
    ASSERT_TRUE(store().put_text("fingerprints", id, tarno::json::write(std::string(fingerprint))));
  }
  // Writes the row directly, past any checks of the library, so a test can set up states such as a
  // shared pin that disagrees with the device pin.
  void pin(std::string_view kind, const Pin& p, std::optional<std::string> id = std::nullopt) {
    ASSERT_TRUE(store().put_text(kind, id ? *id : p.scope.id(), tarno::json::write(p)));
  }
  Trust trust(const Scope& s, const kh::ReplicaView* r = nullptr) {
    auto t = kh::host_trust(store(), s, r);
    EXPECT_TRUE(t) << t.error().message();
    // A failed read has already been recorded as a test failure; returning unknown lets the rest
    // of the test run.
    return t ? *t : Trust::unknown();
  }
  std::optional<std::string> raw(std::string_view kind, std::string_view id) {
    auto text = store().get_text(kind, id);
    EXPECT_TRUE(text);
    return text ? *text : std::nullopt;
  }

  // Declared before the store and so destroyed after it, which closes the store file first.
  tarno::testing::TempDir dir_;
  std::optional<Store> store_;
};

}  // namespace

TEST_F(KnownHostsPins, LegacyRowsOfOneServerMerge) {
  legacy("HOST:22", fp('a'));
  legacy("Host:22", fp('a'));
  auto pins = kh::legacy_pins(store());
  ASSERT_TRUE(pins);
  ASSERT_EQ(pins->size(), 1u);
  const Scope host = direct("host");
  // Two spellings with one fingerprint give one pin under the normalised scope. Its algorithm is
  // empty because a legacy row holds nothing but the fingerprint.
  EXPECT_EQ(pins->at(host.id()), (Pin{host, fp('a'), std::nullopt}));

  legacy("Host.:22", fp('b'));  // disagrees: the server must be verified again
  pins = kh::legacy_pins(store());
  ASSERT_TRUE(pins);
  // Neither spelling is the normalised one, so no row has precedence. The pin is kept without a
  // fingerprint instead of being dropped: that reads as revoked, whereas a dropped pin would make
  // the server look unknown.
  EXPECT_FALSE(pins->at(host.id()).fingerprint);
  EXPECT_EQ(trust(host), Trust::revoked());

  legacy("host:22", fp('c'));  // the normalised row speaks for the server
  pins = kh::legacy_pins(store());
  ASSERT_TRUE(pins);
  EXPECT_EQ(pins->at(host.id()).fingerprint, fp('c'));
  EXPECT_EQ(trust(host), Trust::trusted(fp('c')));
}

TEST_F(KnownHostsPins, NormalisedLegacyRowWinsInEitherOrder) {
  // "::1:22" sorts before "[::1]:22", "HOST:22" before "host:22".
  legacy("::1:22", fp('a'));
  legacy("[::1]:22", fp('b'));
  legacy("HOST:22", fp('c'));
  legacy("host:22", fp('d'));
  auto pins = kh::legacy_pins(store());
  ASSERT_TRUE(pins);
  // In the first pair the normalised row is read first, in the second pair last. A merge that
  // simply kept the first or the last row would fail one of these two checks.
  EXPECT_EQ(pins->at(direct("::1").id()).fingerprint, fp('a'));
  EXPECT_EQ(pins->at(direct("host").id()).fingerprint, fp('d'));
}

TEST_F(KnownHostsPins, LegacyIdsWithoutUsablePortAreSkipped) {
  for (const char* id : {"host", "host:+", "host:-", "host:65536", "host:22x"}) legacy(id, fp('x'));
  legacy("other:+22", fp('a'));
  auto pins = kh::legacy_pins(store());
  ASSERT_TRUE(pins);
  ASSERT_EQ(pins->size(), 1u);
  EXPECT_EQ(pins->begin()->first, direct("other").id());
  EXPECT_EQ(trust(direct("other")), Trust::trusted(fp('a')));
  // A skipped row leaves no trace: the server is unknown, not revoked.
  EXPECT_EQ(trust(direct("host")), Trust::unknown());
}

TEST_F(KnownHostsPins, LegacyRowThatIsNotAStringFailsEveryLegacyRead) {
  legacy("good:22", fp('a'));
  // The id is usable but the value is an object, so this row cannot be skipped like one with a bad
  // port. The error also fails the listing that contains the good row.
  ASSERT_TRUE(store().put_text("fingerprints", "bad:22", "{\"fingerprint\":1}"));
  EXPECT_FALSE(kh::legacy_pins(store()));
  EXPECT_FALSE(kh::all_local_pins(store()));
  EXPECT_FALSE(kh::host_trust(store(), direct("bad"), nullptr));
  // A scope with a hop never reads the legacy rows.
  EXPECT_TRUE(kh::host_trust(store(), behind(direct("jump"), "bad"), nullptr));
}

TEST_F(KnownHostsPins, DevicePinWinsOverLegacyRow) {
  const Scope s = direct("host");
  legacy("host:22", fp('a'));
  pin("known_hosts_local", {s, fp('b'), "ssh-ed25519"});
  auto all = kh::all_local_pins(store());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->at(s.id()).fingerprint, fp('b'));
  // The outer result tells whether the read worked and the inner one whether a pin exists, so both
  // are checked before use.
  auto one = kh::local_pin(store(), s);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->fingerprint, fp('b'));
  EXPECT_EQ(trust(s), Trust::trusted(fp('b')));
}

TEST_F(KnownHostsPins, ScopesWithHopsNeverReadLegacyRows) {
  const Scope jump = direct("jump");
  const Scope target = behind(jump, "host");
  legacy("host:22", fp('a'));
  EXPECT_EQ(trust(target), Trust::unknown());
  pin("known_hosts_local", {target, fp('b'), std::nullopt});
  EXPECT_EQ(trust(target), Trust::trusted(fp('b')));
  // The pin behind the jump host and the legacy row name the same endpoint, but neither affects
  // the verdict of the other scope.
  EXPECT_EQ(trust(direct("host")), Trust::trusted(fp('a')));
}

TEST_F(KnownHostsPins, TrustVerdictTable) {
  const auto r = sharing_replica();
  const Scope s = direct("server.example");
  struct Case {
    const char* name;
    std::optional<Pin> local;
    std::optional<Pin> shared;
    bool quarantined;
    const kh::ReplicaView* replica;
    Trust verdict;
  };
  const Pin with_a{s, fp('a'), "ssh-ed25519"};
  const Pin with_b{s, fp('b'), "ssh-ed25519"};
  const Pin without{s, std::nullopt, std::nullopt};
  auto off = r;
  off.known_hosts_enabled = false;
  // Shared pins count only with a replica that has sharing on. Then a quarantined item is a
  // conflict even if both keys are equal, and a shared pin without fingerprint revokes whatever
  // the device holds. A device pin without fingerprint also blocks the server, but its verdict
  // carries the shared key. With two keys, equal means trusted and different means conflict. A pin
  // found on one side decides alone.
  const Case cases[] = {
      {"nothing", {}, {}, false, &r, Trust::unknown()},
      {"shared alone, no replica", {}, with_a, false, nullptr, Trust::unknown()},
      {"shared alone, sharing off", {}, with_a, false, &off, Trust::unknown()},
      {"shared alone", {}, with_a, false, &r, Trust::trusted(fp('a'))},
      {"shared revoked beats device", with_a, without, false, &r, Trust::revoked()},
      {"device revoked", without, with_a, false, &r, Trust::revoked_locally(fp('a'))},
      {"agree", with_a, with_a, false, &r, Trust::trusted(fp('a'))},
      {"disagree", with_b, with_a, false, &r, Trust::conflict()},
      {"quarantined though equal", with_a, with_a, true, &r, Trust::conflict()},
      {"device only", with_b, {}, false, &r, Trust::trusted(fp('b'))},
      {"device only revoked", without, {}, false, nullptr, Trust::revoked()},
  };
  for (const auto& c : cases) {
    // The cases share one scope, so both kinds are emptied first; otherwise a pin from the case
    // before would take part in the verdict.
    ASSERT_TRUE(store().clear_kind("known_hosts"));
    ASSERT_TRUE(store().clear_kind("known_hosts_local"));
    if (c.local) pin("known_hosts_local", *c.local);
    if (c.shared) pin("known_hosts", *c.shared);
    // A copy, so that a quarantine set for one case does not reach the next.
    kh::ReplicaView view = c.replica ? *c.replica : r;
    if (c.quarantined) view.quarantined.insert(view.pin_item(s.id()));
    EXPECT_EQ(trust(s, c.replica ? &view : nullptr), c.verdict) << c.name;
  }
}

TEST_F(KnownHostsPins, MovingDirectPinRemovesLegacyRowsInAnyForm) {
  const Scope s = direct("host");
  legacy("Host.:22", fp('a'));
  legacy("host:22", fp('a'));
  legacy("other:22", fp('o'));
  const Scope jumped = behind(direct("jump"), "other");
  kh::PinMap pins{{s.id(), Pin{s, fp('a'), "ssh-ed25519"}}, {jumped.id(), Pin{jumped, fp('j'), std::nullopt}}};
  pin("known_hosts_local", pins.at(s.id()));
  pin("known_hosts_local", pins.at(jumped.id()));
  // The pins are written as shared and their device rows removed. For a direct scope the legacy
  // rows go too, found by their normalised address, so "Host.:22" goes along with "host:22".
  ASSERT_TRUE(kh::move_to_shared(store(), pins));
  EXPECT_FALSE(raw("fingerprints", "Host.:22"));
  EXPECT_FALSE(raw("fingerprints", "host:22"));
  EXPECT_TRUE(raw("fingerprints", "other:22"));  // a pin with hops removes no legacy row
  EXPECT_FALSE(raw("known_hosts_local", s.id()));
  EXPECT_FALSE(raw("known_hosts_local", jumped.id()));
  auto shared = kh::scoped_pins(store(), "known_hosts");
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, pins);
  // Without a replica the shared pin is not consulted, so unknown proves that no device or legacy
  // copy was left behind.
  EXPECT_EQ(trust(s, nullptr), Trust::unknown());
  auto r = sharing_replica();
  EXPECT_EQ(trust(s, &r), Trust::trusted(fp('a')));
}

TEST_F(KnownHostsPins, RemovingDevicePins) {
  const Scope s = direct("host");
  legacy("HOST:22", fp('a'));
  pin("known_hosts_local", {s, fp('b'), std::nullopt});
  // The scope is passed along with the id because the id alone cannot tell which legacy rows
  // belong to the server.
  const std::pair<std::string, Scope> gone[] = {{s.id(), s}};
  ASSERT_TRUE(kh::remove_local_pins(store(), gone));
  EXPECT_FALSE(raw("fingerprints", "HOST:22"));
  // Had the legacy row stayed, the server would be trusted again with the older key.
  EXPECT_EQ(trust(s), Trust::unknown());
  EXPECT_FALSE(raw("known_hosts", s.id()));
}

TEST_F(KnownHostsPins, RetainingSharedPins) {
  auto r = sharing_replica();
  const Scope differs = direct("differs.example"), agrees = direct("agrees.example"),
              disputed = direct("disputed.example"), device = direct("device.example"),
              revoked = direct("revoked.example");
  pin("known_hosts", {differs, fp('a'), "ssh-ed25519"});
  pin("known_hosts_local", {differs, fp('b'), "ssh-ed25519"});
  pin("known_hosts", {agrees, fp('a'), "ssh-ed25519"});
  pin("known_hosts", {disputed, fp('a'), "ssh-ed25519"});
  // Conflicts are recorded by item id, like quarantined items. This scope has no device pin, so
  // the conflict alone must cost it its fingerprint.
  r.conflicts.insert(r.pin_item(disputed.id()));
  pin("known_hosts", {revoked, std::nullopt, std::nullopt});
  // A device-only pin is not rewritten: its stored text keeps its own form.
  const std::string device_text =
      R"({"scope":{"endpoint":{"address":"device.example","port":22},"hops":[]},"fingerprint":")" + fp('d') + R"("})";
  // The text leaves out local_route and algorithm, which the writer would add as nulls, so
  // rewriting even an unchanged pin would show in the comparison below.
  ASSERT_TRUE(store().put_text("known_hosts_local", device.id(), device_text));

  ASSERT_TRUE(kh::retain_shared_pins(store(), r));
  auto local = kh::scoped_pins(store(), "known_hosts_local");
  ASSERT_TRUE(local);
  // Where device and shared key differ, neither is kept: the pin stays without a fingerprint, and
  // the server counts as revoked until a key is recorded again. The disputed pin ends the same
  // way, and the shared revocation is carried over.
  EXPECT_EQ(local->at(differs.id()), (Pin{differs, std::nullopt, std::nullopt}));
  EXPECT_EQ(local->at(agrees.id()), (Pin{agrees, fp('a'), "ssh-ed25519"}));
  EXPECT_EQ(local->at(disputed.id()), (Pin{disputed, std::nullopt, std::nullopt}));
  EXPECT_EQ(local->at(revoked.id()), (Pin{revoked, std::nullopt, std::nullopt}));
  EXPECT_EQ(raw("known_hosts_local", device.id()), device_text);
  // The shared pins themselves stay.
  EXPECT_TRUE(raw("known_hosts", agrees.id()));
}

TEST_F(KnownHostsPins, DetachingShared) {
  auto r = sharing_replica();
  const Scope s = direct("server.example");
  pin("known_hosts", {s, fp('a'), "ssh-ed25519"});
  auto off = r;
  off.known_hosts_enabled = false;
  // With sharing off the shared pins are dropped without a device copy, since they had no say in
  // the verdict before either.
  ASSERT_TRUE(kh::detach_shared_pins(store(), off));
  EXPECT_FALSE(raw("known_hosts", s.id()));
  EXPECT_FALSE(raw("known_hosts_local", s.id()));

  pin("known_hosts", {s, fp('a'), "ssh-ed25519"});
  // With sharing on the pins are first retained on the device and then removed, so the server
  // stays trusted without a replica.
  ASSERT_TRUE(kh::detach_shared_pins(store(), r));
  EXPECT_FALSE(raw("known_hosts", s.id()));
  EXPECT_EQ(trust(s), Trust::trusted(fp('a')));
}

TEST_F(KnownHostsPins, RecordAndRevoke) {
  const Scope s = direct("server.example");
  // With a null replica the key goes into the device pin, and the new verdict is returned.
  auto t = kh::record_host_key(store(), s, fp('a'), "ssh-ed25519", nullptr);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, Trust::trusted(fp('a')));
  EXPECT_EQ(trust(s), Trust::trusted(fp('a')));

  // With a shared pin and sharing on, the decision goes into both.
  auto r = sharing_replica();
  pin("known_hosts", {s, fp('z'), "ssh-rsa"});
  EXPECT_EQ(trust(s, &r), Trust::conflict());
  t = kh::record_host_key(store(), s, fp('b'), "ssh-ed25519", &r);
  ASSERT_TRUE(t);
  // The device held a and the shared pin z. Writing b to just one of them would still give a
  // conflict, so trusted shows that both were replaced.
  EXPECT_EQ(*t, Trust::trusted(fp('b')));

  auto revoked = kh::revoke_known_host(store(), s.id());
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(*revoked);
  // Asked with and without the replica, because the first verdict comes from the shared pin and
  // the second from the device pin; both must have lost their fingerprint.
  EXPECT_EQ(trust(s, &r), Trust::revoked());
  EXPECT_EQ(trust(s), Trust::revoked());
  revoked = kh::revoke_known_host(store(), s.id());
  ASSERT_TRUE(revoked);
  EXPECT_FALSE(*revoked);  // nothing left to change

  // Revoking a legacy pin leaves a device pin without fingerprint.
  legacy("legacy.example:22", fp('l'));
  revoked = kh::revoke_known_host(store(), direct("legacy.example").id());
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(*revoked);
  // Had the revocation just deleted the legacy row, the server would be unknown and its key could
  // be accepted as new.
  EXPECT_EQ(trust(direct("legacy.example")), Trust::revoked());
}

TEST_F(KnownHostsPins, SharingOffer) {
  auto r = sharing_replica();
  const Scope a = direct("a.example"), b = direct("b.example");
  pin("known_hosts_local", {a, fp('a'), "ssh-ed25519"});
  legacy("b.example:22", fp('b'));
  // Counts among the three local pins but not among the two shareable ones, because localhost is
  // not portable.
  pin("known_hosts_local", {direct("localhost"), fp('l'), std::nullopt});

  auto listing = kh::known_hosts(store(), nullptr);
  ASSERT_TRUE(listing);
  EXPECT_FALSE(listing->sharing);
  EXPECT_FALSE(listing->revision);
  EXPECT_EQ(listing->local.size(), 3u);

  listing = kh::known_hosts(store(), &r);
  ASSERT_TRUE(listing && listing->revision);
  EXPECT_EQ(listing->shareable.size(), 2u);
  const std::string revision = *listing->revision;

  // A revision that does not match is no error: the call succeeds with an empty result and moves
  // nothing, so the caller can list again and retry.
  auto stale = kh::share_known_hosts(store(), std::string(64, '0'), std::nullopt, &r);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  EXPECT_FALSE(raw("known_hosts", a.id()));

  // The revision covers the whole offer of a and b even though just b is chosen. The result names
  // the pins that were moved.
  auto moved = kh::share_known_hosts(store(), revision, std::vector<std::string>{b.id()}, &r);
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(**moved, std::vector<std::string>{b.id()});
  EXPECT_TRUE(raw("known_hosts", b.id()));
  EXPECT_FALSE(raw("fingerprints", "b.example:22"));

  // The offer changed, so the old revision no longer applies.
  auto again = kh::share_known_hosts(store(), revision, std::nullopt, &r);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Sharing a single pin needs no revision. Once the pin is shared it is no longer on offer, so
  // the second call returns false, again without an error.
  auto one = kh::share_known_host(store(), a.id(), &r);
  ASSERT_TRUE(one);
  EXPECT_TRUE(*one);
  one = kh::share_known_host(store(), a.id(), &r);
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);
  EXPECT_EQ(trust(a, &r), Trust::trusted(fp('a')));
}

TEST_F(KnownHostsPins, BackfillMovesTheSelection) {
  auto r = sharing_replica();
  const Scope a = direct("a.example"), b = direct("b.example");
  pin("known_hosts_local", {a, fp('a'), std::nullopt});
  pin("known_hosts_local", {b, fp('b'), std::nullopt});
  // Marks b as already known to the replica's base. Although it has no shared row here, the
  // backfill must leave it out and report one moved pin.
  r.base.insert(r.pin_item(b.id()));
  auto moved = kh::backfill_known_hosts(store(), r);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 1u);
  EXPECT_TRUE(raw("known_hosts", a.id()));
  EXPECT_FALSE(raw("known_hosts", b.id()));
}

TEST_F(KnownHostsPins, StoredPinThatDoesNotReadFailsTheKind) {
  ASSERT_TRUE(store().put_text("known_hosts_local", "x",
                               R"({"scope":{"endpoint":{"address":"a","port":22},"hops":[]},"extra":1})"));
  // The extra member makes the strict read fail, and one such row fails the whole kind. It is not
  // passed over like a legacy row with an unusable id, so the listing fails too.
  EXPECT_FALSE(kh::scoped_pins(store(), "known_hosts_local"));
  EXPECT_FALSE(kh::known_hosts(store(), nullptr));
}
