// The core's host-key verifier over a real store: its verdicts for each
// state of a scope's pins, what it records without asking, and the table of
// decisions awaiting the user.
#include <gtest/gtest.h>

#include <memory>

#include "known_hosts_fixture.hpp"
#include "tarno/core/service/host_key_trust.hpp"
#include "tarno/core/storage/known_hosts_store.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::core::service::known_hosts {
namespace {

namespace kh = storage::known_hosts;
using core::testing::direct;
using Kind = ssh::HostKeyVerdict::Kind;

constexpr const char* kKey = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
// Serves as the key already pinned, while kKey is the one the server presents in each case, so a
// scope pinned to this one must come out as changed.
constexpr const char* kOther = "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

TEST(SshPendingTables, TrustDecisionsPrunedByScope) {
  PendingTrustTable table;
  const kh::Scope a{kh::Endpoint::make("a.example", 22), {}, {}};
  const kh::Scope b{kh::Endpoint::make("b.example", 22), {}, {}};
  // Shares its endpoint with a and has b as its hop, yet is a scope of its own: pruning a or b
  // must leave its decision alone.
  const kh::Scope a_behind_b{kh::Endpoint::make("a.example", 22), {b.endpoint}, {}};
  const auto now = Clock::now();
  const auto id_a = table.add({a, "f", "ssh-ed25519", "h", now});
  table.add({a, "g", "ssh-ed25519", "h", now});
  const auto id_ab = table.add({a_behind_b, "f", "ssh-ed25519", "h", now});
  const auto id_b = table.add({b, "f", "ssh-ed25519", "h", now});
  EXPECT_TRUE(table.find(id_a, now));
  // The end of the lifetime is exclusive: a decision exactly kLifetime old is no longer found. The
  // caller passes the time, so the test need not wait.
  EXPECT_FALSE(table.find(id_a, now + PendingTrustTable::kLifetime));
  table.remove_scope(a);
  // Four decisions were added and two of them belong to a, which leaves two. The lookup with the
  // later time above has not dropped the others.
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.find(id_ab, now));
  table.remove_scope_ids({b.id()});
  EXPECT_FALSE(table.find(id_b, now));
  EXPECT_TRUE(table.find(id_ab, now));
}

class HostKeyVerifierTest : public ::testing::Test {
 protected:
  HostKeyVerifierTest() {
    auto opened = storage::Store::open(dir.path() / "tarno.sqlite");
    // ASSERT returns from the function and so cannot be used in a constructor. A failed open is
    // recorded as a test failure and leaves store null.
    EXPECT_TRUE(opened);
    if (opened) store = std::make_unique<storage::Store>(std::move(*opened));
  }

  // Plays one connect: a new verifier is prepared and then asked about the key, while the calling
  // thread waits in run_until. Store and state outlive the verifier, so a later call sees the pins
  // and pending decisions of earlier ones.
  std::expected<ssh::HostKeyVerdict, protocol::RpcError> verify(const kh::Scope& scope, std::string fingerprint,
                                                                bool accept_new) {
    StoreVerifier verifier(*store, state, scope);
    // The coroutine uses the arguments and the verifier through the lambda's references. That
    // holds because the lambda lives until the end of this full expression, which is after
    // run_until has returned.
    return runtime.run_until([&]() -> boost::asio::awaitable<std::expected<ssh::HostKeyVerdict, protocol::RpcError>> {
      auto preparing = verifier.prepare();
      if (auto prepared = co_await std::move(preparing); !prepared) co_return std::unexpected(prepared.error());
      auto verifying = verifier.verify(ssh::HostKey{std::move(fingerprint), "ssh-ed25519"}, "host", accept_new);
      co_return co_await std::move(verifying);
    }());
  }

  // Members are destroyed in reverse order, so the store is closed before the directory object and
  // the runtime go away.
  tarno::testing::TempDir dir;
  kernel::Runtime runtime{kernel::Runtime::Options{.workers = 2}};
  std::unique_ptr<storage::Store> store;
  std::shared_ptr<TrustState> state = std::make_shared<TrustState>();
};

TEST_F(HostKeyVerifierTest, VerdictsForEachStateOfTheScope) {
  struct Case {
    const char* name;
    std::optional<const char*> pinned;  // the device pin's key, if any
    const char* presented;
    bool accept_new;
    Kind kind;
    const char* trust;
    std::optional<std::string> expected;
  };
  // With accept-new an unknown scope becomes trusted without asking, but a scope pinned to another
  // key stays changed. The trust text tells the state of the existing pin, which is why a changed
  // key comes with "trusted".
  const Case cases[] = {
      {"unknown scope", std::nullopt, kKey, false, Kind::unknown, "unknown", std::nullopt},
      {"pinned key", kKey, kKey, false, Kind::trusted, "", std::nullopt},
      {"another key pinned", kOther, kKey, false, Kind::changed, "trusted", kOther},
      {"another key pinned, accept-new", kOther, kKey, true, Kind::changed, "trusted", kOther},
      {"unknown scope, accept-new", std::nullopt, kKey, true, Kind::trusted, "", std::nullopt},
  };
  int port = 2200;
  for (const auto& c : cases) {
    // Each case takes the next port, 2201 to 2205, and so a scope of its own in the shared store;
    // no pin recorded for one case can affect another.
    const kh::Scope scope = direct("verify.example", static_cast<std::uint16_t>(++port));
    if (c.pinned) {
      ASSERT_TRUE(kh::record_host_key(*store, scope, *c.pinned, "ssh-ed25519", nullptr)) << c.name;
    }
    const std::size_t pending_before = state->pending.size();
    auto verdict = verify(scope, c.presented, c.accept_new);
    ASSERT_TRUE(verdict) << c.name << ": " << verdict.error().debug();
    EXPECT_EQ(verdict->kind, c.kind) << c.name;
    if (c.kind == Kind::trusted) {
      EXPECT_EQ(state->pending.size(), pending_before) << c.name;
      // What was trusted, now or before, stays so for the next connect.
      auto again = verify(scope, c.presented, false);
      // For the accept-new case this call passes false, so it can be trusted only because the
      // first call stored the key.
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(again->kind, Kind::trusted) << c.name;
      continue;
    }
    EXPECT_EQ(verdict->trust, c.trust) << c.name;
    EXPECT_EQ(verdict->expected_fingerprint, c.expected) << c.name;
    EXPECT_EQ(verdict->scope_id, scope.id()) << c.name;
    EXPECT_EQ(verdict->endpoint, "verify.example:" + std::to_string(port)) << c.name;
    // The verdict's trust_id must lead to a pending decision that holds the scope, the presented
    // key and the host id, which is what the user's later answer is applied to.
    auto decision = state->pending.find(verdict->trust_id);
    ASSERT_TRUE(decision) << c.name;
    EXPECT_EQ(decision->scope, scope) << c.name;
    EXPECT_EQ(decision->fingerprint, c.presented) << c.name;
    EXPECT_EQ(decision->host_id, "host") << c.name;
  }
}

TEST_F(HostKeyVerifierTest, EndpointOfAnIpv6HopIsBracketed) {
  auto verdict = verify(direct("::1", 2222), kKey, false);
  ASSERT_TRUE(verdict);
  // The brackets keep the port apart from the colons of the address; "::1:2222" would itself read
  // as an IPv6 address.
  EXPECT_EQ(verdict->endpoint, "[::1]:2222");
}

}  // namespace
}  // namespace tarno::core::service::known_hosts
