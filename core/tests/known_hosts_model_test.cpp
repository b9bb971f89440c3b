// The known-hosts values: address normalisation, portability, the scope
// text and id, route markers, the shared-record rules and the sharing offer.
#include <gtest/gtest.h>

#include <string>

#include "tarno/core/storage/known_hosts.hpp"
#include "known_hosts_fixture.hpp"
#include "tarno/json/json.hpp"

namespace kh = tarno::core::storage::known_hosts;
using kh::Endpoint;
using kh::Pin;
using kh::Scope;

namespace {

using tarno::core::testing::direct;
using tarno::core::testing::sharing_replica;

// The id is the same for each host made here, so the scopes built from them differ by address,
// port and route.
tarno::protocol::HostProfile host(std::string address, std::uint16_t port = 22) {
  tarno::protocol::HostProfile h;
  h.id = "h";
  h.address = std::move(address);
  h.port = port;
  return h;
}

// A well-formed fingerprint whose last character is `last`.
std::string fingerprint(char last = 'A') { return "SHA256:" + std::string(42, 'q') + last; }

}  // namespace

TEST(KnownHostsEndpoint, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"[2001:DB8::1]", "2001:db8::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"Build-Server.", "build-server"},
      {"[build-server]", "build-server"},
      {"host...", "host"},
      {"[", "["},
      {"[]", ""},
      {"fe80::1%en0", "fe80::1%en0"},
      {"FE80::1%EN0", "fe80::1%en0"},
      {"010.1.2.3", "010.1.2.3"},
      {"1.2.3.04", "1.2.3.04"},
      {"256.1.1.1", "256.1.1.1"},
      {"1.2.3", "1.2.3"},
      {"192.0.2.10", "192.0.2.10"},
      {"[::FFFF:7F00:1]", "::ffff:127.0.0.1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"0:0:0:0:0:0:0:1.", "0:0:0:0:0:0:0:1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::1:2", "::1:2"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:1.2.3.04", "::ffff:1.2.3.04"},
      {"Ünïcode.Example", "Ünïcode.example"},
  };
  for (const auto& c : cases) {
    Endpoint e = Endpoint::make(c.in, 2222);
    EXPECT_EQ(e.address, c.out) << c.in;
    EXPECT_EQ(e.port, 2222);
  }
}

TEST(KnownHostsEndpoint, Portability) {
  const char* portable[] = {"10.1.2.3", "my-localhost", "host_1.internal", "2001:db8::1", "010.1.2.3", "example.com"};
  for (const char* a : portable) EXPECT_TRUE((Endpoint{a, 22}).portable()) << a;
  // One character over the limit of 253 tested below. The string must outlive the table, which
  // keeps a pointer to its text.
  const std::string long_name(254, 'a');
  // The endpoints are built directly, without make, so the check also meets text that was never
  // normalised: "Build-Server" and the long form of ::1 fail for that reason. Mapped addresses are
  // judged by the IPv4 address inside them. Link-local IPv6 is fe80::/10, which reaches up to
  // febf; fec0::1 below is the first block outside it.
  const char* local[] = {"localhost",
                         "db.localhost",
                         "printer.local",
                         "127.0.0.2",
                         "169.254.3.4",
                         "0.0.0.0",
                         "::1",
                         "::",
                         "fe80::1",
                         "febf::1",
                         "::ffff:127.0.0.1",
                         "::ffff:0.0.0.0",
                         "::ffff:169.254.1.1",
                         "Build-Server",
                         "a host",
                         "fe80::1%en0",
                         "0:0:0:0:0:0:0:1",
                         "",
                         long_name.c_str()};
  for (const char* a : local) EXPECT_FALSE((Endpoint{a, 22}).portable()) << a;
  EXPECT_FALSE((Endpoint{"example.com", 0}).portable());
  EXPECT_TRUE((Endpoint{std::string(253, 'a'), 22}).portable());
  EXPECT_TRUE((Endpoint{"fec0::1", 22}).portable());
}

TEST(KnownHostsScope, CompactTextAndId) {
  const Scope scope = Scope::for_host(host("192.0.2.10"), nullptr, std::nullopt);
  EXPECT_EQ(tarno::json::write(scope),
            R"({"endpoint":{"address":"192.0.2.10","port":22},"hops":[],"local_route":null})");
  // Pins are stored under this id, so if it changed for the same scope, existing pins would no
  // longer be found.
  EXPECT_EQ(scope.id(), "acbb36dcd14b1423995181726751b0689475b646866dcfc3fa90e3ad045d1243");
  EXPECT_TRUE(scope.portable());
  EXPECT_EQ(Scope::for_host(host("192.0.2.10"), nullptr, std::nullopt).id(), scope.id());
}

TEST(KnownHostsScope, HopsAndRouteMarkers) {
  auto first = host("jump.example");
  // A proxy command makes the route depend on this device. The scope then carries a 64-character
  // marker in place of the command, and the marker makes it unfit for sharing.
  first.options["proxy_command"] = "nc %h %p";
  const Scope a = Scope::for_host(first, nullptr, std::nullopt);
  ASSERT_TRUE(a.local_route);
  EXPECT_EQ(a.local_route->size(), 64u);
  EXPECT_FALSE(a.portable());

  // The second argument is the scope of the jump host: its own hops come first, followed by its
  // endpoint, and its marker feeds into the new one.
  const Scope b = Scope::for_host(host("target.example"), &a, std::nullopt);
  ASSERT_EQ(b.hops.size(), 1u);
  EXPECT_EQ(b.hops[0], a.endpoint);
  ASSERT_TRUE(b.local_route);
  // The marker of the first hop travels on into every later one.
  Scope same_route = b;
  same_route.local_route.reset();
  // The marker is computed anew for each hop and not copied, although target.example has no proxy
  // command of its own.
  EXPECT_NE(*b.local_route, *a.local_route);
  EXPECT_FALSE(b.portable());
  // This copy differs from b in the marker alone, which proves that the marker, and not the hop,
  // is what stops b from being portable.
  EXPECT_TRUE(same_route.portable());

  // A proxy profile changes the marker; a non-text proxy_command is no marker.
  auto plain = host("target.example");
  plain.options["proxy_command"] = nullptr;
  EXPECT_FALSE(Scope::for_host(plain, nullptr, std::nullopt).local_route);
  // The proxy command is null here, so the text of the proxy profile is the single source of the
  // marker, and another profile id must give another marker.
  const Scope p1 = Scope::for_host(plain, nullptr, std::string_view(R"({"id":"p1"})"));
  const Scope p2 = Scope::for_host(plain, nullptr, std::string_view(R"({"id":"p2"})"));
  ASSERT_TRUE(p1.local_route && p2.local_route);
  EXPECT_NE(*p1.local_route, *p2.local_route);

  // Without markers the chain of hops stays portable up to eight hops.
  Scope chain = direct("h0.example");
  // Each round turns the previous endpoint into a hop: after eight rounds the endpoint is h8 and
  // the hops are h0 to h7. The result is complete before it is assigned, so passing the chain's
  // own address is fine.
  for (int i = 1; i <= 8; ++i)
    chain = Scope::for_host(host("h" + std::to_string(i) + ".example"), &chain, std::nullopt);
  EXPECT_EQ(chain.hops.size(), 8u);
  EXPECT_TRUE(chain.portable());
  chain = Scope::for_host(host("h9.example"), &chain, std::nullopt);
  // The ninth hop takes the chain over the limit. The scope is still built, but it can no longer
  // be shared.
  EXPECT_FALSE(chain.portable());
}

TEST(KnownHostsScope, RouteMarkerText) {
  auto h = host("target.example");
  // The command enters the marker as a JSON string with %h and %p unexpanded, and its quotes are
  // escaped before hashing. The first two places of the hashed array are null because there is
  // neither a previous scope nor a proxy profile.
  h.options["proxy_command"] = "ssh -W %h:%p \"bastion\"";
  const Scope s = Scope::for_host(h, nullptr, std::nullopt);
  ASSERT_TRUE(s.local_route);
  // SHA-256 of [null,null,"ssh -W %h:%p \"bastion\""]
  EXPECT_EQ(*s.local_route, "9ab1f43cb6bfe5380e533fbe56378b5777acee31076a816861d0d0dcb4e77d9c");
}

TEST(KnownHostsPin, JsonForm) {
  // A pin may lack its fingerprint; it is then written with explicit nulls and must read back as
  // an equal pin.
  const Pin pin{direct("192.0.2.10"), std::nullopt, std::nullopt};
  const std::string text = tarno::json::write(pin);
  EXPECT_EQ(text, R"({"scope":{"endpoint":{"address":"192.0.2.10","port":22},"hops":[],"local_route":null},)"
                  R"("fingerprint":null,"algorithm":null})");
  auto back = tarno::json::read_text<Pin>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, pin);

  struct Case {
    const char* text;
    bool ok;
  };
  // The first case shows what may be left out: local_route, fingerprint and algorithm. Scope,
  // endpoint, hops, address and port are required. Unlike a forwarding rule, a pin refuses unknown
  // members, at the top and inside the endpoint, and takes no array in place of an object. A
  // repeated member fails even when both values are null.
  const Case cases[] = {
      {R"({"scope":{"endpoint":{"address":"a","port":22},"hops":[]}})", true},
      {R"({"scope":{"endpoint":{"address":"a","port":22},"hops":[]},"comment":1})", false},
      {R"({"scope":{"endpoint":{"address":"a","port":22},"hops":[]},"fingerprint":null,"fingerprint":null})", false},
      {R"({"scope":{"endpoint":{"address":"a","port":22,"x":0},"hops":[]}})", false},
      {R"({"scope":{"endpoint":{"port":22},"hops":[]}})", false},
      {R"({"scope":{"endpoint":{"address":"a"},"hops":[]}})", false},
      {R"({"scope":{"endpoint":{"address":"a","port":22}}})", false},
      {R"({"fingerprint":null})", false},
      {R"({"scope":{"endpoint":{"address":"a","port":65536},"hops":[]}})", false},
      {R"({"scope":{"endpoint":{"address":"a","port":-1},"hops":[]}})", false},
      {R"({"scope":{"endpoint":{"address":"a","port":"22"},"hops":[]}})", false},
      {R"({"scope":{"endpoint":["a",22],"hops":[]}})", false},
      {R"({"scope":{"endpoint":{"address":"a","port":22},"hops":[]},"algorithm":"ssh-ed25519"} {})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(tarno::json::read_text<Pin>(c.text)), c.ok) << c.text;
}

TEST(KnownHostsPin, Fingerprints) {
  std::array<std::uint8_t, 32> digest{};
  // The cast wraps at 256, for example 7 * 37 + 11 = 270 gives 14, so the digest holds varied
  // bytes, high ones included.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::string f = kh::fingerprint_of_digest(digest);
  // 32 bytes are 256 bits, which take 43 base64 characters without padding; with the 7 characters
  // of "SHA256:" that makes 50.
  EXPECT_EQ(f.size(), 50u);
  EXPECT_TRUE(kh::valid_fingerprint(f));
  EXPECT_TRUE(kh::valid_fingerprint(fingerprint('A')));
  // 43 characters hold 258 bits, two more than the digest, so the lowest two bits of the last one
  // must be zero. E stands for 4, binary 000100, and passes; B stands for 1 and does not.
  EXPECT_TRUE(kh::valid_fingerprint(fingerprint('E')));
  EXPECT_FALSE(kh::valid_fingerprint(fingerprint('B')));  // unused bits set
  EXPECT_FALSE(kh::valid_fingerprint(fingerprint('=')));
  EXPECT_FALSE(kh::valid_fingerprint("SHA256:" + std::string(42, 'q') + "A="));
  EXPECT_FALSE(kh::valid_fingerprint("sha256:" + std::string(42, 'q') + "A"));
  // The length is right here, so the refusal is due to the minus sign, which belongs to the
  // URL-safe alphabet and not to standard base64.
  EXPECT_FALSE(kh::valid_fingerprint("SHA256:" + std::string(41, 'q') + "-A"));
}

TEST(KnownHostsPin, ValidateShared) {
  const Scope scope = direct("example.com");
  const std::string id = scope.id();
  struct Case {
    Pin pin;
    std::string id;
    const char* failure;  // the start of the condition's text, or null
  };
  // A pin with neither fingerprint nor algorithm is valid, but an algorithm without a fingerprint
  // is not. The scope condition covers two things: the record id must be the scope's id, and the
  // scope must be portable, which is why localhost fails under its own correct id. An algorithm
  // may not be empty, contain a space or reach 81 characters.
  const Case cases[] = {
      {{scope, fingerprint(), "ssh-ed25519"}, id, nullptr},
      {{scope, std::nullopt, std::nullopt}, id, nullptr},
      {{scope, fingerprint(), std::nullopt}, id, nullptr},
      {{scope, fingerprint(), "ssh-ed25519"}, direct("other.example").id(), "Condition failed: the scope"},
      {{direct("localhost"), fingerprint(), std::nullopt}, direct("localhost").id(), "Condition failed: the scope"},
      {{scope, fingerprint('B'), std::nullopt}, id, "Condition failed: the fingerprint"},
      {{scope, fingerprint(), "ssh ed25519"}, id, "Condition failed: the algorithm"},
      {{scope, fingerprint(), ""}, id, "Condition failed: the algorithm"},
      {{scope, fingerprint(), std::string(81, 'a')}, id, "Condition failed: the algorithm"},
      {{scope, std::nullopt, "ssh-ed25519"}, id, "Condition failed: an algorithm"},
      // The conditions are checked in order: a bad scope hides a bad fingerprint.
      {{scope, fingerprint('B'), "x"}, "wrong", "Condition failed: the scope"},
  };
  for (const auto& c : cases) {
    auto r = c.pin.validate_shared(c.id);
    if (!c.failure) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.failure;
      EXPECT_TRUE(r.error().starts_with(c.failure)) << r.error();
    }
  }
}

TEST(KnownHostsLegacy, Keys) {
  struct Case {
    const char* id;
    const char* address;  // null: skipped
    std::uint16_t port;
  };
  // The last colon separates the port, so ::1:22 is address ::1 and port 22 even without brackets.
  // A plus sign and leading zeros are accepted in the port, a minus sign is not, and a number too
  // large for any integer type is refused instead of wrapping. The address is then normalised, so
  // HOST. becomes host.
  const Case cases[] = {
      {"host:22", "host", 22},    {"host:+22", "host", 22},
      {"[::1]:22", "::1", 22},    {"::1:22", "::1", 22},
      {"HOST.:0022", "host", 22}, {"host:65535", "host", 65535},
      {"host", nullptr, 0},       {"host:+", nullptr, 0},
      {"host:-", nullptr, 0},     {"host:65536", nullptr, 0},
      {"host:22x", nullptr, 0},   {"host:", nullptr, 0},
      {"host:-22", nullptr, 0},   {"host:99999999999999999999", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto e = kh::parse_legacy_key(c.id);
    if (!c.address) {
      EXPECT_FALSE(e) << c.id;
      continue;
    }
    ASSERT_TRUE(e) << c.id;
    EXPECT_EQ(e->address, c.address) << c.id;
    EXPECT_EQ(e->port, c.port) << c.id;
  }
  // The key is written without brackets, in the normalised form that the parser above also
  // accepts.
  EXPECT_EQ(kh::legacy_key(Endpoint::make("[::1]", 22)), "::1:22");
}

TEST(KnownHostsSharing, Context) {
  auto r = sharing_replica();
  EXPECT_EQ(kh::sharing_replica(nullptr), nullptr);
  // The same pointer comes back, not a copy, so the result is valid just as long as the caller's
  // replica.
  EXPECT_EQ(kh::sharing_replica(&r), &r);
  auto off = r;
  off.known_hosts_enabled = false;
  EXPECT_EQ(kh::sharing_replica(&off), nullptr);
  off.host_fingerprints_override = true;  // the category override wins
  EXPECT_EQ(kh::sharing_replica(&off), &off);
  auto overridden = r;
  overridden.host_fingerprints_override = false;
  EXPECT_EQ(kh::sharing_replica(&overridden), nullptr);
  // From here each copy starts from the working replica and changes one flag, so each flag is
  // shown to stop sharing by itself.
  auto directory = r;
  directory.directory_only = true;
  EXPECT_EQ(kh::sharing_replica(&directory), nullptr);
  auto unsupported = r;
  unsupported.known_hosts_supported = false;
  EXPECT_EQ(kh::sharing_replica(&unsupported), nullptr);
  auto signed_out = r;
  signed_out.remote_signed_out = true;
  EXPECT_EQ(kh::sharing_replica(&signed_out), nullptr);
}

TEST(KnownHostsSharing, ShareablePinsAndRevision) {
  auto r = sharing_replica();
  const Scope a = direct("a.example"), b = direct("b.example"), c = direct("c.example");
  auto proxied = host("d.example");
  proxied.options["proxy_command"] = "nc %h %p";
  const Scope d = Scope::for_host(proxied, nullptr, std::nullopt);
  // Five pins, of which three are held back, each for one reason; a and c remain. Pin c appears
  // twice, so the test also shows that the wrong record id is refused and not the scope.
  kh::PinMap local{
      {a.id(), {a, fingerprint(), "ssh-ed25519"}},
      {b.id(), {b, std::nullopt, std::nullopt}},               // no fingerprint
      {"not-the-scope-id", {c, fingerprint(), std::nullopt}},  // record id is not the scope id
      {d.id(), {d, fingerprint(), std::nullopt}},              // local route
      {c.id(), {c, fingerprint(), std::nullopt}},
  };
  kh::PinMap shared;
  auto offer = kh::shareable_pins(r, local, shared);
  ASSERT_EQ(offer.size(), 2u);
  EXPECT_TRUE(offer.contains(a.id()));
  EXPECT_TRUE(offer.contains(c.id()));

  shared.emplace(c.id(), local.at(c.id()));
  EXPECT_EQ(kh::shareable_pins(r, local, shared).size(), 1u);
  auto disputed = r;
  // Quarantine is recorded by item id, which pin_item derives from the scope id; inserting the
  // scope id itself would not match.
  disputed.quarantined.insert(r.pin_item(a.id()));
  EXPECT_EQ(kh::shareable_pins(disputed, local, {}).size(), 1u);

  const std::string rev = kh::share_revision(r.account, r.generation, offer);
  EXPECT_EQ(rev.size(), 64u);
  // Independent of the order the pins were gathered in.
  kh::PinMap reordered;
  for (auto it = offer.rbegin(); it != offer.rend(); ++it) reordered.insert(*it);
  EXPECT_EQ(kh::share_revision(r.account, r.generation, reordered), rev);
  auto changed = offer;
  // The fingerprint is unchanged, so the algorithm must be part of the revision as well. The
  // checks below do the same for the set of pins and the generation.
  changed.at(a.id()).algorithm = "ecdsa-sha2-nistp256";
  EXPECT_NE(kh::share_revision(r.account, r.generation, changed), rev);
  auto fewer = offer;
  fewer.erase(a.id());
  EXPECT_NE(kh::share_revision(r.account, r.generation, fewer), rev);
  EXPECT_NE(kh::share_revision(r.account, "33333333-3333-4333-8333-333333333333", offer), rev);
  // An empty offer still has a revision, distinct from that of any pins offered above.
  EXPECT_NE(kh::share_revision(r.account, r.generation, {}), rev);
}

TEST(KnownHostsSharing, BackfillSelection) {
  auto r = sharing_replica();
  kh::PinMap offer;
  // The map is sorted by scope id, so its first entry is not necessarily h0; the checks below
  // therefore go by begin().
  for (int i = 0; i < 20; ++i) {
    const Scope s = direct("h" + std::to_string(i) + ".example");
    offer.emplace(s.id(), Pin{s, fingerprint(), std::nullopt});
  }
  // A pin already in the replica's base is not selected again, which leaves 19 of the 20.
  r.base.insert(r.pin_item(offer.begin()->first));
  EXPECT_EQ(kh::backfill_selection(r, offer, 0).size(), 19u);
  // The last argument counts what is already held against a limit of 10,000: with 9,990 there is
  // room for 10. They are taken in map order, starting at the second pin because the first is in
  // the base.
  auto ten = kh::backfill_selection(r, offer, 9'990);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_FALSE(ten.contains(offer.begin()->first));
  EXPECT_EQ(std::next(offer.begin())->first, ten.begin()->first);
  EXPECT_TRUE(kh::backfill_selection(r, offer, 10'000).empty());
  // A count beyond the limit leaves no room and must not turn into a negative or wrapped
  // remainder.
  EXPECT_TRUE(kh::backfill_selection(r, offer, 12'000).empty());
}
