// The core's SSH glue on a real Core and real sshd instances: hosts.test
// with its pending trust and trust.accept, trust.list and trust.revoke,
// keyboard-interactive through auth.respond, the pool with reuse and the
// health sweep, and the route and option resolution of saved hosts.
#include <thread>

#include "tarno/testing/eventually.hpp"
#include "ssh_host_fixture.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/service/known_hosts.hpp"
#include "tarno/core/rpc/stopping.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/testing/sshd.hpp"

namespace tarno::testing {
namespace {

namespace conn = core::service::connections;

// test() calls the connection service directly and takes a profile that need not be saved; rpc()
// goes through the core's methods as the desktop does.
class SshCore : public SshHostTest {
 protected:
  Result test(const protocol::HostProfile& h, std::optional<std::string> password = std::nullopt) {
    return runtime.run_until(conn::test_host(*core, h, std::move(password)));
  }
  Result rpc(const std::string& method, Json params) { return admin_call(method, std::move(params)); }
};

TEST_F(SshCore, HostTestPendingTrustAcceptAndRevoke) {
  if (!start_sshd()) GTEST_SKIP() << reason;
  auto first = test(host_profile());
  ASSERT_FALSE(first);
  ASSERT_EQ(first.error().code, "host_key_unknown") << first.error().debug();
  const std::string trust_id = first.error().data.value("trust_id", "");
  const std::string fingerprint = first.error().data.value("fingerprint", "");
  EXPECT_EQ(fingerprint, sshd->host_key_fingerprint());

  // Only the fingerprint the server showed is accepted.
  auto wrong = rpc("trust.accept", {{"trust_id", trust_id}, {"fingerprint", "SHA256:" + std::string(42, 'x') + "A"}});
  // The made-up value has the form of a real one: 32 bytes give 43 characters in unpadded base64,
  // and the last of them carries only four bits, which A satisfies. It is therefore refused for
  // not matching, not for its shape.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "trust_stale");
  EXPECT_EQ(wrong.error().message,
            "The host trust record changed or expired. Retry to review the current fingerprint.");
  // Works with the same trust_id, so the mismatch above must not have used up the decision.
  auto accepted = rpc("trust.accept", {{"trust_id", trust_id}, {"fingerprint", fingerprint}});
  ASSERT_TRUE(accepted) << accepted.error().debug();
  EXPECT_TRUE((*accepted)["trusted"].get<bool>());
  // The decision is used up.
  auto again = rpc("trust.accept", {{"trust_id", trust_id}, {"fingerprint", fingerprint}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "trust_stale");

  // Accepting only pins the key; the refused attempt is not resumed, so the test connects anew.
  auto tested = test(host_profile());
  ASSERT_TRUE(tested) << tested.error().debug();
  EXPECT_TRUE((*tested)["connected"].get<bool>());
  EXPECT_TRUE((*tested)["authenticated"].get<bool>());

  auto listed = rpc("trust.list", Json::object());
  ASSERT_TRUE(listed);
  // Exactly one entry: the two refused calls to accept left nothing behind.
  ASSERT_EQ((*listed)["entries"].size(), 1u) << listed->dump();
  const auto& entry = (*listed)["entries"][0];
  EXPECT_EQ(entry["fingerprint"], fingerprint);
  EXPECT_EQ(entry["endpoint"]["port"], sshd->port());
  EXPECT_FALSE((*listed)["sync_enabled"].get<bool>());

  auto revoked = rpc("trust.revoke", {{"id", entry["id"]}});
  ASSERT_TRUE(revoked) << revoked.error().debug();
  auto revoked_again = rpc("trust.revoke", {{"id", entry["id"]}});
  ASSERT_FALSE(revoked_again);
  EXPECT_EQ(revoked_again.error().code, "trust_stale");
  // With the pin gone the server counts as unknown again, and the same code as at the start comes
  // back.
  auto after = test(host_profile());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, "host_key_unknown");

  auto unknown = rpc("trust.nothing", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown Known Hosts operation");
}

TEST_F(SshCore, PooledConnectionReusedWhileHealthyAndDroppedBySweep) {
  if (!start_sshd()) GTEST_SKIP() << reason;
  auto saved = host_profile("saved");
  // connection() looks the host up by id, so unlike for test() the profile has to be in the store
  // first.
  ASSERT_TRUE(core->store().put("hosts", saved.id, saved));
  auto first = runtime.run_until(conn::connection(*core, "saved", std::nullopt));
  ASSERT_FALSE(first);
  ASSERT_EQ(first.error().code, "host_key_unknown");
  ASSERT_TRUE(rpc("trust.accept",
                  {{"trust_id", first.error().data["trust_id"]}, {"fingerprint", first.error().data["fingerprint"]}}));
  auto a = runtime.run_until(conn::connection(*core, "saved", std::nullopt));
  ASSERT_TRUE(a) << a.error().debug();
  auto b = runtime.run_until(conn::connection(*core, "saved", std::nullopt));
  ASSERT_TRUE(b);
  // Compares the pointers: the second call gives the very same connection, not an equal one.
  EXPECT_EQ(*a, *b);

  // A revoked pin is no longer handed out; trusted again, it is.
  const std::string scope_id = core::service::known_hosts::scope_of(**a)->id();
  ASSERT_TRUE(rpc("trust.revoke", {{"id", scope_id}}));
  auto c = runtime.run_until(conn::connection(*core, "saved", std::nullopt));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, "host_key_unknown");
  ASSERT_TRUE(
      rpc("trust.accept", {{"trust_id", c.error().data["trust_id"]}, {"fingerprint", c.error().data["fingerprint"]}}));
  auto d = runtime.run_until(conn::connection(*core, "saved", std::nullopt));
  ASSERT_TRUE(d);
  // The same object as before the revoke: the refusal held the pooled connection back but did not
  // replace it.
  EXPECT_EQ(*d, *a);
  // From here `d` is the test's only hold on the connection. The sweep at the end depends on who
  // holds what, so no stray reference may remain.
  a->reset();
  b->reset();

  // One whose transport ended is not handed out again: a new one takes
  // its place in the pool.
  (*d)->disconnect();
  // Health changes only after the transport has wound down, so it is polled; the ASSERT after it
  // makes a timeout fatal.
  tarno::testing::eventually([&] { return !((*d)->healthy_now()); });
  ASSERT_FALSE((*d)->healthy_now());
  auto e = runtime.run_until(conn::connection(*core, "saved", std::nullopt));
  ASSERT_TRUE(e) << e.error().debug();
  EXPECT_NE(*e, *d);
  EXPECT_TRUE((*e)->healthy_now());
  // Lets go of the ended connection and leaves `d` as the test's one reference to the new one.
  d = std::move(e);

  // The sweep leaves a live connection that somebody holds, then drops
  // the dead one nobody holds.
  sshd->kill(true);
  tarno::testing::eventually([&] { return !((*d)->healthy_now()); });
  ASSERT_FALSE((*d)->healthy_now());
  // The connection is already dead at this sweep and stays in the pool because `d` still holds it.
  runtime.run_until(conn::maintain_connections(*core));
  auto state = conn::state(*core);
  EXPECT_EQ(state->pool.size(), 1u);  // still held here
  // Taken before the reset, to tell whether the sweep really freed the connection or merely took
  // it off the list.
  std::weak_ptr<core::ssh::SshConnection> weak = *d;
  d->reset();
  runtime.run_until(conn::maintain_connections(*core));
  EXPECT_TRUE(state->pool.empty());
  EXPECT_TRUE(weak.expired());
}

TEST_F(SshCore, KeyboardInteractiveAnsweredThroughAuthRespond) {
  if (!start_sshd({"UsePAM yes", "KbdInteractiveAuthentication yes"})) GTEST_SKIP() << reason;
  auto user = LocalUser::create(dir.path());
  if (!user) GTEST_SKIP() << user.error();
  auto h = host_profile();
  h.auth = "keyboard-interactive";
  // No stored identity: the password arrives later as the answer to a challenge.
  h.identity_id.reset();
  h.username = (*user)->name();
  auto first = test(h);
  // The host key is checked before authentication, so the first attempt stops here without a
  // prompt. Only the attempt after trust.accept gets as far as the challenge.
  ASSERT_EQ(first.error().code, "host_key_unknown");
  ASSERT_TRUE(rpc("trust.accept",
                  {{"trust_id", first.error().data["trust_id"]}, {"fingerprint", first.error().data["fingerprint"]}}));
  auto asked = test(h);
  ASSERT_FALSE(asked);
  ASSERT_EQ(asked.error().code, "authentication_challenge");
  const std::string id = asked.error().data.value("challenge_id", "");
  // Continues the connect that test() left waiting under the challenge id; `responses` holds one
  // answer, the password.
  auto answered =
      runtime.run_until(conn::respond_ssh_auth(*core, {{"challenge_id", id}, {"responses", {(*user)->password()}}}));
  ASSERT_TRUE(answered) << answered.error().debug();
  EXPECT_TRUE((*answered)["authenticated"].get<bool>());
  // The finished connection is pooled under the profile's id, the default "target", although the
  // host was never saved.
  EXPECT_EQ(conn::state(*core)->pool.count("target"), 1u);

  // Asks once more despite the pooled connection, so test_host authenticates afresh each time and
  // gives the test a second challenge to cancel.
  auto asked_again = test(h);
  ASSERT_EQ(asked_again.error().code, "authentication_challenge");
  auto cancelled = runtime.run_until(
      conn::cancel_ssh_auth(*core, {{"challenge_id", asked_again.error().data.value("challenge_id", "")}}));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, Json(true));
  // Zero covers both challenges: the answered one was taken out, and so was the cancelled one.
  EXPECT_EQ(runtime.run_until(conn::state(*core)->shared->pending_auth.size()), 0u);
}

TEST_F(SshCore, RefusedSessionsGoToTheOverflowConnection) {
  // MaxSessions is sshd's limit on open sessions per connection, so two channels fill the primary
  // one.
  if (!start_sshd({"MaxSessions 2"})) GTEST_SKIP() << reason;
  auto saved = host_profile("saved");
  ASSERT_TRUE(core->store().put("hosts", saved.id, saved));
  auto first = runtime.run_until(conn::connection(*core, "saved", std::nullopt));
  ASSERT_EQ(first.error().code, "host_key_unknown");
  ASSERT_TRUE(rpc("trust.accept",
                  {{"trust_id", first.error().data["trust_id"]}, {"fingerprint", first.error().data["fingerprint"]}}));
  auto primary = runtime.run_until(conn::connection(*core, "saved", std::nullopt));
  ASSERT_TRUE(primary) << primary.error().debug();
  auto open = [&] { return runtime.run_until(conn::open_ssh_session_channel(*core, std::nullopt, *primary)); };
  // The results stay in variables to keep their channels open; letting one go could free a place
  // on the primary and spoil the count. An empty `overflow` means the channel is on the primary
  // itself.
  auto one = open(), two = open();
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(one->overflow);
  EXPECT_FALSE(two->overflow);
  // The primary is full with `one` and `two`, so this channel needs a second connection.
  auto three = open();
  ASSERT_TRUE(three) << three.error().debug();
  ASSERT_TRUE(three->overflow);
  EXPECT_NE(three->overflow, *primary);
  auto four = open();
  ASSERT_TRUE(four);
  // The overflow connection also has room for two, and `four` takes its second place instead of
  // opening a third connection.
  EXPECT_EQ(four->overflow, three->overflow);
  // A dead overflow connection is replaced once a new one opened a channel.
  const auto first_overflow = three->overflow;
  first_overflow->disconnect();
  tarno::testing::eventually([&] { return !(first_overflow->healthy_now()); });
  auto five = open();
  ASSERT_TRUE(five) << five.error().debug();
  ASSERT_TRUE(five->overflow);
  EXPECT_NE(five->overflow, first_overflow);
  // The primary keeps the link to its current overflow connection, and the link now names the
  // replacement.
  EXPECT_EQ((*primary)->overflow, five->overflow);
}

TEST_F(SshCore, OptionsAndRoutesOfSavedHosts) {
  // Three layers with different timeouts show which one wins: 40 in the settings, 20 in the group
  // and 7 on the host.
  ASSERT_TRUE(admin_call("settings.update", {{"timeout", 40}}));
  ASSERT_TRUE(core->store().put("groups", "prod", Json{{"keepalive", 5}, {"timeout", 20}}));
  protocol::HostProfile h;
  h.id = "h";
  h.name = "h";
  h.address = "192.0.2.1";
  h.username = "root";
  h.group = "prod";
  h.options["timeout"] = 7;
  // Writes the resolved values into `h` itself. The host's 7 stays, keepalive 5 comes from the
  // group, and keepalive_max, set in neither, comes from the settings.
  ASSERT_TRUE(conn::resolve_host_options(*core, h));
  EXPECT_EQ(h.options["timeout"], 7);
  EXPECT_EQ(h.options["keepalive"], 5);
  EXPECT_EQ(h.options["keepalive_max"], 3);  // the settings' default

  // Without its own value the group's wins over the settings'.
  h.options.erase("timeout");
  ASSERT_TRUE(conn::resolve_host_options(*core, h));
  EXPECT_EQ(h.options["timeout"], 20);

  // The jump host has neither group nor options, so its timeout has to come from the settings: 40,
  // while `h` behind it carries 20.
  protocol::HostProfile jump = h;
  jump.id = "jump";
  jump.group.clear();
  jump.options.clear();
  ASSERT_TRUE(core->store().put("hosts", "jump", jump));
  h.jumps = {"jump"};
  ASSERT_TRUE(core->store().put("hosts", "h", h));
  auto route = conn::resolved_route(*core, "h");
  ASSERT_TRUE(route) << route.error().debug();
  // The route is in the order of connecting: jump hosts first, the target last.
  ASSERT_EQ(route->hosts.size(), 2u);
  EXPECT_EQ(route->hosts[0].id, "jump");
  EXPECT_EQ(route->hosts[0].options["timeout"], 40);
  EXPECT_EQ(route->hosts[1].id, "h");

  struct Case {
    std::vector<std::string> jumps;
    std::optional<std::string> proxy_id;
    bool proxy_command;
    const char* code;
  };
  ASSERT_TRUE(core->store().put("proxies", "p1", Json{{"id", "p1"}, {"kind", "socks5"}}));
  // In turn: a host that jumps through itself, a jump host that is not saved, an unknown proxy id,
  // and a saved proxy together with a ProxyCommand. The last uses the existing "p1", so its
  // refusal is about the combination and not a missing proxy.
  const Case cases[] = {
      {{"h"}, std::nullopt, false, "invalid_input"},
      {{"missing"}, std::nullopt, false, "operation_failed"},
      {{}, std::string("nope"), false, "proxy_not_found"},
      {{}, std::string("p1"), true, "invalid_input"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one case's jumps or proxy do not leak into the next.
    auto probe = h;
    probe.jumps = c.jumps;
    probe.proxy_id = c.proxy_id;
    if (c.proxy_command) probe.options["proxy_command"] = "nc %h %p";
    auto r = conn::route_for_host(*core, probe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
  auto missing = conn::resolved_route(*core, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Host not found");
}

}  // namespace
}  // namespace tarno::testing
