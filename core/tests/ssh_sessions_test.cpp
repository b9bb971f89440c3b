// session.* through Core::call with an agent's token against a real sshd:
// an agent opens a terminal, types, reads its output and screen, resizes
// it and the desktop takes it over and hands it back; refusals outside the
// grant and on local terminals; a grant revoked while an open waits; a
// repeated request id; an attach to a real tmux session. Beside them, the
// rules of sharing and control as tables.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <thread>

#include "ssh_host_fixture.hpp"
#include "tarno/core/service/audit.hpp"
#include "tarno/core/service/ssh_sessions.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/mux_servers.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::testing {
namespace {

namespace rules = core::service::ssh_sessions;
using core::terminal::Actor;
using core::terminal::PtyAccess;
using protocol::SessionState;

// ---- The rules ----

TEST(SessionRules, GenerationControllerAndStateDecideWhoActs) {
  // Read the fields as owner, controller, the grant that was handed control, and the generation.
  // The three cover a desktop terminal nobody took over, an agent's own terminal, and a desktop
  // terminal handed to agent g2.
  const PtyAccess desktop{Actor::desktop(), Actor::desktop(), std::nullopt, 0};
  const PtyAccess agent_owned{{"g1", "one"}, {"g1", "one"}, std::nullopt, 3};
  const PtyAccess handed{Actor::desktop(), {"g2", "two"}, "g2", 1};
  // `caller` is a grant id, or "admin" for the desktop.
  struct Case {
    const char* name;
    rules::Act act;
    const PtyAccess* record;
    SessionState state;
    const char* caller;
    Json params;
    const char* code;  // empty: allowed
  };
  // The rows also fix the order of the checks. A wrong generation gives stale_control even to the
  // owner. With the right one, a caller without the right gets permission_denied, and only a
  // caller who has it learns that the terminal is disconnected. The generation must be a matching
  // number: the text "3" is refused although the record says 3, and so is -3. A shared desktop
  // terminal accepts an agent's input, but not its resize.
  const Case cases[] = {
      {"desktop types at the current generation",
       rules::Act::input,
       &desktop,
       SessionState::running,
       "admin",
       {{"generation", 0}},
       ""},
      {"an agent types into a shared desktop terminal",
       rules::Act::input,
       &desktop,
       SessionState::running,
       "g1",
       {{"generation", 0}},
       ""},
      {"missing generation", rules::Act::input, &desktop, SessionState::running, "admin", Json::object(),
       "stale_control"},
      {"old generation",
       rules::Act::input,
       &agent_owned,
       SessionState::running,
       "g1",
       {{"generation", 2}},
       "stale_control"},
      {"negative generation",
       rules::Act::input,
       &agent_owned,
       SessionState::running,
       "g1",
       {{"generation", -3}},
       "stale_control"},
      {"text generation",
       rules::Act::input,
       &agent_owned,
       SessionState::running,
       "g1",
       {{"generation", "3"}},
       "stale_control"},
      {"owner at its generation",
       rules::Act::input,
       &agent_owned,
       SessionState::running,
       "g1",
       {{"generation", 3}},
       ""},
      {"another agent",
       rules::Act::input,
       &agent_owned,
       SessionState::running,
       "g2",
       {{"generation", 3}},
       "permission_denied"},
      {"sharing is for input only",
       rules::Act::resize,
       &desktop,
       SessionState::running,
       "g1",
       {{"generation", 0}},
       "permission_denied"},
      {"no sharing once ended",
       rules::Act::input,
       &desktop,
       SessionState::exited,
       "g1",
       {{"generation", 0}},
       "permission_denied"},
      {"the controller of an ended terminal",
       rules::Act::input,
       &agent_owned,
       SessionState::disconnected,
       "g1",
       {{"generation", 3}},
       "disconnected"},
      {"cancel requested is still live",
       rules::Act::resize,
       &agent_owned,
       SessionState::cancel_requested,
       "g1",
       {{"generation", 3}},
       ""},
      {"the handed agent types", rules::Act::input, &handed, SessionState::running, "g2", {{"generation", 1}}, ""},
      {"the desktop waits for control back",
       rules::Act::input,
       &handed,
       SessionState::running,
       "admin",
       {{"generation", 1}},
       "permission_denied"},
      {"a controller that is not the owner cannot close",
       rules::Act::close,
       &handed,
       SessionState::running,
       "g2",
       {{"generation", 1}},
       "permission_denied"},
      {"the owner closes", rules::Act::close, &agent_owned, SessionState::running, "g1", {{"generation", 3}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = rules::check_act(c.act, c.params, *c.record, c.state, c.caller);
    // An act that should fail but passes is compared as "ok", so the message shows what came out
    // instead of reading an error that is not there.
    if (std::string_view(c.code).empty())
      EXPECT_TRUE(checked) << checked.error().message;
    else
      EXPECT_EQ(checked ? "ok" : checked.error().code, c.code);
  }
}

TEST(SessionRules, PassingControlRaisesTheGenerationAndNamesTheHoldingAgent) {
  const PtyAccess desktop{Actor::desktop(), Actor::desktop(), std::nullopt, 4};
  const PtyAccess to_agent = rules::pass_control(desktop, {"g1", "one"});
  // Owner stays the desktop, the controller and the grant become g1, and the generation goes from
  // 4 to 5. Handing control back clears the grant and raises it again, to 6, so input prepared for
  // an earlier generation stays stale.
  EXPECT_EQ(to_agent, (PtyAccess{Actor::desktop(), {"g1", "one"}, "g1", 5}));
  EXPECT_EQ(rules::pass_control(to_agent, Actor::desktop()),
            (PtyAccess{Actor::desktop(), Actor::desktop(), std::nullopt, 6}));
  // An agent's own terminal taken by the desktop holds no grant.
  const PtyAccess owned{{"g1", "one"}, {"g1", "one"}, std::nullopt, 0};
  EXPECT_EQ(rules::pass_control(owned, Actor::desktop()),
            (PtyAccess{{"g1", "one"}, Actor::desktop(), std::nullopt, 1}));

  // The default state counts as live. A live terminal that the desktop owns and controls is
  // visible to an agent without any part in it, such as g9. Once handed to g1 it is hidden from
  // g2, and after it has ended an unrelated agent no longer sees it, while the desktop does.
  protocol::SessionInfo running;
  EXPECT_TRUE(rules::visible(running, desktop, "g9"));
  EXPECT_TRUE(rules::visible(running, to_agent, "g1"));
  EXPECT_FALSE(rules::visible(running, to_agent, "g2"));
  EXPECT_FALSE(rules::visible(running, owned, "g2"));
  protocol::SessionInfo exited;
  exited.state = SessionState::exited;
  EXPECT_FALSE(rules::visible(exited, desktop, "g9"));
  EXPECT_TRUE(rules::visible(exited, desktop, "admin"));
  // With a shared identity the name is left empty, but the id stays, so the rules above can still
  // tell the grant apart.
  EXPECT_EQ(rules::integration_actor({.id = "g1", .name = "Claude", .shared_terminal_identity = true}),
            (Actor{"g1", ""}));
  EXPECT_EQ(rules::integration_actor({.id = "g1", .name = "Claude"}), (Actor{"g1", "Claude"}));
}

TEST(SessionRules, RequestIdsAreOneToOneHundredTwentyEightBytes) {
  // The longest id allowed, 128 bytes, gives a key of 64 characters: the key is derived and is not
  // the id itself.
  EXPECT_EQ(rules::session_request_key({{"request_id", std::string(128, 'r')}})->value().size(), 64u);
  // A null id and a missing one are no error: the outer result holds an empty optional, which is
  // what the single dereference tests.
  EXPECT_FALSE(*rules::session_request_key({{"request_id", nullptr}}));
  EXPECT_FALSE(*rules::session_request_key(Json::object()));
  // One byte too long, empty, and a number in place of a text.
  for (const Json& bad : {Json(std::string(129, 'r')), Json(""), Json(7)}) {
    auto key = rules::session_request_key({{"request_id", bad}});
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "Invalid session request id.");
  }
}

// ---- Through Core::call against sshd ----

class AgentTerminals : public SshHostTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
  }

  // A saved, trusted host on a fresh sshd and an agent with "terminal" on it.
  bool start(std::vector<std::string> config = {}, std::vector<std::string> capabilities = {"terminal"}) {
    if (!start_sshd(std::move(config))) return false;
    // Accepts the server's key as the desktop beforehand, so that an agent's open does not stop at
    // an unknown host key.
    if (!trusted_connection(host_profile(kHost))) return false;
    agent = save_grant({{"name", "Agent"}, {"hosts", {kHost}}, {"capabilities", capabilities}});
    return true;
  }

  // `extra` is merged over the defaults, so a test can add a field or spoil one: {"kind": "local"}
  // replaces "ssh" and leaves the rest valid.
  Result open(const std::string& token, Json extra = Json::object()) {
    Json params = {{"target", kHost}, {"kind", "ssh"}, {"mode", "shell"}};
    params.update(extra);
    return call(token, "session.open", params);
  }

  // Input travels as base64 because a terminal takes bytes, and control characters such as the
  // carriage return have to survive the JSON.
  Result type(const std::string& token, const std::string& id, std::uint64_t generation, const std::string& text) {
    return call(token, "session.input",
                {{"id", id}, {"generation", generation}, {"data", text::base64::encode(std::string_view(text))}});
  }

  // Reads from `cursor` until `needle` shows; all that was read.
  std::string read_until(const std::string& token, const std::string& id, const std::string& needle) {
    std::string seen;
    std::uint64_t cursor = 0;
    // Each read goes on from the cursor of the last one and the pieces are joined, so a needle
    // split between two reads is still found. A failed read is tried again. When time runs out,
    // what was read comes back without the needle.
    eventually([&] {
      auto read = call(token, "session.read", {{"id", id}, {"cursor", cursor}});
      if (!read) return false;
      seen += (*read)["text"].get<std::string>();
      cursor = (*read)["cursor"].get<std::uint64_t>();
      return seen.find(needle) != std::string::npos;
    });
    return seen;
  }

  static constexpr const char* kHost = "box";
  SavedGrant agent;
};

TEST_F(AgentTerminals, AnAgentOpensTypesReadsResizesAndHandsControlBack) {
  if (!start()) GTEST_SKIP() << reason;
  auto opened = open(agent.token);
  ASSERT_TRUE(opened) << opened.error().debug();
  const std::string id = (*opened)["session"]["id"];
  EXPECT_EQ((*opened)["actor"], Json({{"id", agent.id}, {"name", "Agent"}}));
  EXPECT_EQ((*opened)["controller"], (*opened)["actor"]);
  EXPECT_EQ((*opened)["generation"], 0);
  EXPECT_EQ((*opened)["can_input"], true);
  EXPECT_EQ((*opened)["shared_input"], false);

  // The empty quotes and the sum keep the expected text out of the typed line. The terminal echoes
  // the line as typed, so "AGENT-42" can only come from the shell having run it.
  ASSERT_TRUE(type(agent.token, id, 0, "echo AG\"\"ENT-$((40+2))\r"));
  EXPECT_NE(read_until(agent.token, id, "AGENT-42"), "") << "no output";
  // The screen is polled on its own, since it need not be up to date as soon as the output stream
  // shows the text.
  ASSERT_TRUE(eventually([&] {
    auto screen = call(agent.token, "session.screen", {{"id", id}});
    return screen && (*screen)["screen"].get<std::string>().find("AGENT-42") != std::string::npos;
  }));
  // A limit of 0 leaves at most one byte of text and must say that it was cut; the compact form
  // also leaves out "formatted".
  auto screen = call(agent.token, "session.screen", {{"id", id}, {"compact", true}, {"limit", 0}});
  ASSERT_TRUE(screen);
  EXPECT_LE((*screen)["screen"].get<std::string>().size(), 1u);
  EXPECT_EQ((*screen)["truncated"], true);
  EXPECT_FALSE(screen->contains("formatted"));
  auto compact = call(agent.token, "session.read", {{"id", id}, {"compact", true}, {"tail", true}, {"limit", 64}});
  ASSERT_TRUE(compact) << compact.error().debug();
  EXPECT_EQ((*compact)["id"], id);
  EXPECT_EQ((*compact)["state"], "running");
  // A tail read ends at the end of the output, so its cursor equals the total whatever the limit.
  EXPECT_EQ((*compact)["cursor"], (*compact)["total_bytes"]);

  // A read from the screen's cursor gives only what followed it.
  auto now = call(agent.token, "session.screen", {{"id", id}});
  ASSERT_TRUE(now);
  ASSERT_TRUE(type(agent.token, id, 0, "echo AF\"\"TER\r"));
  std::string after;
  ASSERT_TRUE(eventually([&] {
    auto read = call(agent.token, "session.read", {{"id", id}, {"cursor", (*now)["cursor"]}});
    after = read ? (*read)["text"].get<std::string>() : "";
    return after.find("AFTER") != std::string::npos;
  }));
  EXPECT_EQ(after.find("AGENT-42"), std::string::npos) << after;

  ASSERT_TRUE(call(agent.token, "session.resize", {{"id", id}, {"generation", 0}, {"cols", 120}, {"rows", 40}}));
  // The new size is polled for, as the session may show it only after the resize call has
  // returned.
  ASSERT_TRUE(eventually([&] {
    auto get = call(agent.token, "session.get", {{"id", id}});
    return get && (*get)["session"]["cols"] == 120 && (*get)["session"]["rows"] == 40;
  }));
  // One column is too few; the rows are valid, so the width alone causes the refusal.
  auto bad_size = call(agent.token, "session.resize", {{"id", id}, {"generation", 0}, {"cols", 1}, {"rows", 40}});
  ASSERT_FALSE(bad_size);
  EXPECT_EQ(bad_size.error().message, "Invalid terminal input or size.");

  // The desktop takes control: the agent's generation is stale and it may no
  // longer type, until control goes back to its owner.
  auto agent_control = call(agent.token, "session.control", {{"id", id}, {"generation", 0}, {"controller", "desktop"}});
  ASSERT_FALSE(agent_control);
  EXPECT_EQ(agent_control.error().code, "permission_denied");
  auto taken = admin_call("session.control", {{"id", id}, {"generation", 0}, {"controller", "desktop"}});
  ASSERT_TRUE(taken) << taken.error().debug();
  EXPECT_EQ((*taken)["generation"], 1);
  EXPECT_EQ((*taken)["controller"]["id"], "admin");
  // The two refusals differ: with the old generation 0 the agent is told that its view is stale,
  // and with the current 1 that it may not act.
  EXPECT_EQ(type(agent.token, id, 0, "x").error().code, "stale_control");
  EXPECT_EQ(type(agent.token, id, 1, "x").error().code, "permission_denied");
  auto agent_close = call(agent.token, "session.close", {{"id", id}, {"generation", 1}});
  EXPECT_EQ(agent_close.error().code, "permission_denied");
  // "owner" means the agent, since it opened the terminal; the generation goes from 1 to 2.
  auto back = admin_call("session.control", {{"id", id}, {"generation", 1}, {"controller", "owner"}});
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ((*back)["generation"], 2);
  // Control is already with the owner, so nothing changes and the generation stays 2. Raising it
  // would make the agent's current generation stale for no reason.
  auto again = admin_call("session.control", {{"id", id}, {"generation", 2}, {"controller", "owner"}});
  EXPECT_EQ((*again)["generation"], 2);
  // Naming the agent by its grant is refused here although it is the owner; on an agent's own
  // terminal "owner" is the way to name it.
  auto to_agent =
      admin_call("session.control", {{"id", id}, {"generation", 2}, {"controller", "agent"}, {"grant_id", agent.id}});
  EXPECT_EQ(to_agent.error().message, "Invalid terminal controller.");
  ASSERT_TRUE(type(agent.token, id, 2, "echo BA\"\"CK\r"));
  EXPECT_NE(read_until(agent.token, id, "BACK"), "");

  auto listed = call(agent.token, "session.list");
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["sessions"].size(), 1u);
  // The same host and the same capability, but another grant: access follows who owns the
  // terminal, not who may reach the host.
  auto other = save_grant({{"name", "Other"}, {"hosts", {kHost}}, {"capabilities", {"terminal"}}});
  EXPECT_EQ(call(other.token, "session.list").value(), Json({{"sessions", Json::array()}}));
  EXPECT_EQ(call(other.token, "session.get", {{"id", id}}).error().code, "permission_denied");
  // With a terminal id the unknown method is named as such; without one the call already fails on
  // its input, so the id is checked before the method.
  EXPECT_EQ(call(agent.token, "session.nothing", {{"id", id}}).error().code, "unknown_method");
  EXPECT_EQ(call(agent.token, "session.nothing").error().code, "invalid_input");
  EXPECT_EQ(call(agent.token, "session.attach", {{"id", id}}).value()["session"]["id"], id);

  ASSERT_TRUE(call(agent.token, "session.close", {{"id", id}, {"generation", 2}}));
  // Closing is not finished when the call returns, and the terminal can still be asked for its
  // state afterwards.
  ASSERT_TRUE(eventually([&] {
    auto get = call(agent.token, "session.get", {{"id", id}});
    return get && (*get)["session"]["state"] != "running";
  }));
}

// An agent's read is answered once its audit record is stored: one record
// per call, whether the read settles its outcome ahead of building the
// answer (a plain read), answers on the usual path (compact) or fails.
TEST_F(AgentTerminals, AnAgentsReadIsAnsweredAfterItsAuditRecord) {
  if (!start()) GTEST_SKIP() << reason;
  auto opened = open(agent.token);
  ASSERT_TRUE(opened) << opened.error().debug();
  const std::string id = (*opened)["session"]["id"];
  ASSERT_TRUE(type(agent.token, id, 0, "echo RE\"\"AD-$((40+2))\r"));
  EXPECT_NE(read_until(agent.token, id, "READ-42"), "") << "no output";
  // The terminal's target as its records name it.
  const std::string host = core::service::audit::sanitize_target(kHost);
  // `outcome` doubles as the expected result: "ok" has to go with a successful read, and another
  // value is the code in the audit record. A terminal that does not exist has no host to name, so
  // its target is "local".
  const struct {
    const char* name;
    Json params;
    const char* outcome;
    std::string target;
  } cases[] = {
      {"plain", {{"id", id}, {"cursor", 0}}, "ok", host},
      {"from a later cursor", {{"id", id}, {"cursor", 5}}, "ok", host},
      {"compact", {{"id", id}, {"compact", true}, {"tail", true}, {"limit", 64}}, "ok", host},
      {"unknown terminal", {{"id", "no-such-terminal"}, {"cursor", 0}}, "not_found", "local"},
  };
  for (const auto& c : cases) {
    // Repeated because an answer that overtakes its record would do so only now and then; one
    // round could pass by luck.
    for (int round = 0; round < 20; ++round) {
      const auto before = core->store().count("audit");
      ASSERT_TRUE(before);
      auto read = call(agent.token, "session.read", c.params);
      // Read at once: the record must already be there when the answer is.
      const auto after = core->store().count("audit");
      auto newest = core->store().recent<Json>("audit", 1, 0);
      ASSERT_EQ(read.has_value(), std::string_view(c.outcome) == "ok") << c.name;
      ASSERT_TRUE(after && newest && newest->size() == 1) << c.name;
      // Exactly one more than before the call, which catches a missing record as well as one
      // written twice.
      EXPECT_EQ(*after, *before + 1) << c.name << " round " << round;
      EXPECT_EQ((*newest)[0]["method"], "session.read") << c.name;
      EXPECT_EQ((*newest)[0]["outcome"], c.outcome) << c.name;
      EXPECT_EQ((*newest)[0]["target"], c.target) << c.name;
      EXPECT_EQ((*newest)[0]["client_id"], agent.id) << c.name;
    }
  }
}

TEST_F(AgentTerminals, OutsideTheGrantAndOnLocalTerminalsTheAgentIsRefused) {
  if (!start()) GTEST_SKIP() << reason;
  // The host is saved, so the refusal comes from the grant and not from an unknown target.
  EXPECT_TRUE(core->store().put("hosts", "elsewhere", host_profile("elsewhere")));
  auto elsewhere = call(agent.token, "session.open", {{"target", "elsewhere"}, {"kind", "ssh"}, {"mode", "shell"}});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().code, "permission_denied");
  // Even the desktop is refused: session.open serves saved SSH hosts only, whoever asks.
  auto local = open(admin, {{"target", "local"}});
  EXPECT_EQ(local.error().message, "Select a saved SSH host and use kind ssh and mode shell.");
  EXPECT_EQ(open(agent.token, {{"kind", "local"}}).error().code, "invalid_input");
  EXPECT_EQ(open(agent.token, {{"run_startup", true}}).error().message,
            "Select a saved SSH session to run its startup command.");

  // The desktop's local shell carries no shared-control record.
  auto shell = admin_call("terminal.open", {{"target", "local"}});
  ASSERT_TRUE(shell) << shell.error().debug();
  // The local shell is in the same registry as the SSH terminals, so its id is found and the
  // refusals below are about access.
  ASSERT_EQ(core->sessions->size(), 1u);
  const std::string local_id = core->sessions->all().front()->id();
  EXPECT_EQ(call(agent.token, "session.get", {{"id", local_id}}).error().message,
            "This integration cannot access this SSH terminal.");
  // The desktop's own admin call is refused too, because session.* needs the shared-control record
  // that this shell lacks.
  EXPECT_EQ(admin_call("session.get", {{"id", local_id}}).error().code, "permission_denied");
  // An id that is not known at all gets a message of its own.
  EXPECT_EQ(call(agent.token, "session.get", {{"id", "missing"}}).error().message, "SSH terminal is unavailable.");
}

TEST_F(AgentTerminals, AGrantRevokedWhileAnOpenWaitsStopsIt) {
  if (!start()) GTEST_SKIP() << reason;
  // The open waits at its request gate, which the test holds.
  const std::string kind = rules::request_kind(agent.id);
  const std::string key = *rules::session_request_key({{"request_id", "req-1"}}).value();
  auto gate = kernel::keyed_gate(core->request_gates(), kind + ":" + key);
  auto held = gate->try_lock();
  ASSERT_TRUE(held);
  std::promise<Result> result;
  // Runs on the runtime while the test thread holds the gate. The lambda refers to locals of the
  // test, so the test waits for the result before they go.
  boost::asio::co_spawn(
      runtime.executor(),
      [&]() -> boost::asio::awaitable<void> {
        auto opening = core->call(agent.token, "session.open",
                                  {{"target", kHost}, {"kind", "ssh"}, {"mode", "shell"}, {"request_id", "req-1"}});
        result.set_value(co_await std::move(opening));
      },
      boost::asio::detached);
  auto outcome = result.get_future();
  // No answer after 300 ms shows that the open is held at the gate, so the grant is deleted in the
  // middle of the call and not before it.
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_TRUE(admin_call("grants.delete", {{"id", agent.id}}));
  held->unlock();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto failed = outcome.get();
  ASSERT_FALSE(failed);
  // The grant was valid when the call began, so it must have been checked again after the gate; no
  // terminal may be left over either.
  EXPECT_EQ(failed.error().code, "permission_denied");
  EXPECT_EQ(core->sessions->size(), 0u);
}

TEST_F(AgentTerminals, ARepeatedRequestIdAnswersTheFirstTerminal) {
  if (!start()) GTEST_SKIP() << reason;
  auto first = open(agent.token, {{"request_id", "once"}});
  ASSERT_TRUE(first) << first.error().debug();
  // A null title counts as no title, so this is the same request and gives the first terminal
  // again.
  auto second = open(agent.token, {{"request_id", "once"}, {"task_title", nullptr}});
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_EQ((*second)["session"]["id"], (*first)["session"]["id"]);
  EXPECT_EQ(core->sessions->size(), 1u);
  // The same id with another content is an error; it neither opens a terminal nor answers with the
  // first one.
  auto different = open(agent.token, {{"request_id", "once"}, {"task_id", "AB12CD"}});
  EXPECT_EQ(different.error().message, "This request id was used for a different terminal request.");

  // Once the terminal has ended and is gone, the id answers that; a day
  // after its end the record is dropped at the next keyed open.
  const std::string id = (*first)["session"]["id"];
  ASSERT_TRUE(call(agent.token, "session.close", {{"id", id}, {"generation", 0}}));
  const std::string kind = rules::request_kind(agent.id);
  const std::string key = *rules::session_request_key({{"request_id", "once"}}).value();
  // The end is written to the request record some time after the close, and the steps below need
  // it there.
  ASSERT_TRUE(eventually([&] {
    auto record = core->store().get<rules::OpenRequest>(kind, key);
    return record && *record && (*record)->ended_ms;
  }));
  // Takes the ended terminal away, so that the request record is all that is left of it.
  core::service::sessions::close_session(*core, id);
  // Not a new terminal: a client that repeats an old request must learn that its result is gone.
  EXPECT_EQ(open(agent.token, {{"request_id", "once"}}).error().code, "result_expired");
  auto record = *core->store().get<rules::OpenRequest>(kind, key).value();
  EXPECT_EQ(record.session_id, id);
  // Moves the end back by the whole time a record is kept, in place of waiting for it to pass.
  record.ended_ms = *record.ended_ms - rules::kOpenRequestKeptMs;
  ASSERT_TRUE(core->store().put(kind, key, record));
  // Uses another id, because it is the open itself that clears old records, for other ids as well.
  // Afterwards "once" is free and opens a new terminal.
  ASSERT_TRUE(open(agent.token, {{"request_id", "other"}}));
  EXPECT_FALSE(*core->store().get<rules::OpenRequest>(kind, key));
  auto reopened = open(agent.token, {{"request_id", "once"}});
  ASSERT_TRUE(reopened) << reopened.error().debug();
  EXPECT_NE((*reopened)["session"]["id"], id);
}

TEST_F(AgentTerminals, OnASharedDesktopTerminalBothWritesArriveWhole) {
  if (!start()) GTEST_SKIP() << reason;
  auto opened = open(admin);
  ASSERT_TRUE(opened) << opened.error().debug();
  const std::string id = (*opened)["session"]["id"];
  EXPECT_EQ((*opened)["shared_input"], true);
  const std::string file = (dir / "both").string();
  // Raw input, so that no line limit of the terminal cuts the writes; they
  // start only once the shell says raw mode is on.
  ASSERT_TRUE(type(admin, id, 0,
                   "stty raw -echo; echo RE\"\"ADY; head -c 120000 > '" + file + "'; stty sane; echo DO\"\"NE\r"));
  // Has to wait: text sent before raw mode is on would still go through the terminal's line
  // handling. The quotes in the command keep its echo from matching.
  ASSERT_NE(read_until(admin, id, "READY").find("READY"), std::string::npos);
  // Two writes of 60,000 bytes make up the 120,000 that head waits for, and a different letter for
  // each makes any mixing visible.
  const std::string desktop(60'000, 'D');
  const std::string agent_text(60'000, 'A');
  // The agent's write runs on the runtime while the test thread sends the desktop's, so the two
  // can overlap.
  std::promise<Result> from_agent;
  boost::asio::co_spawn(
      runtime.executor(),
      [&]() -> boost::asio::awaitable<void> {
        auto typing =
            core->call(agent.token, "session.input",
                       {{"id", id}, {"generation", 0}, {"data", text::base64::encode(std::string_view(agent_text))}});
        from_agent.set_value(co_await std::move(typing));
      },
      boost::asio::detached);
  // The desktop types through terminal.input here, which is given no generation, while the agent
  // goes through session.input.
  auto by_desktop =
      admin_call("terminal.input", {{"id", id}, {"data", text::base64::encode(std::string_view(desktop))}});
  ASSERT_TRUE(by_desktop) << by_desktop.error().debug();
  auto by_agent = from_agent.get_future().get();
  ASSERT_TRUE(by_agent) << by_agent.error().debug();
  // Printed only after head has taken its full count, so the file is complete when it is read
  // below.
  EXPECT_NE(read_until(admin, id, "DONE"), "");
  const std::string both = read_file(file);
  ASSERT_EQ(both.size(), 120'000u);
  // Either order will do; what must not happen is one write landing inside the other.
  EXPECT_TRUE(both == desktop + agent_text || both == agent_text + desktop);
}

TEST_F(AgentTerminals, AnAttachByRemoteSessionKeyReachesTmux) {
  if (const char* tool = MuxServers::missing_tool()) GTEST_SKIP() << tool << " is not installed";
  MuxServers mux(dir.path());
  // The extra sshd setting lets a login over SSH find the tmux server that mux.shell talks to.
  // Listing needs the "remote_sessions" capability, and opening the terminal needs "terminal".
  if (!start({mux.sshd_setting()}, {"terminal", "remote_sessions"})) GTEST_SKIP() << reason;
  ASSERT_EQ(mux.shell("tmux new-session -d -s work -x 80 -y 24 sh").exit_code, 0);
  auto listed = call(agent.token, "remote_sessions.list", {{"target", kHost}});
  ASSERT_TRUE(listed) << listed.error().debug();
  std::string key;
  // The list can name sessions of several backends, so the tmux one is picked out; the key stays
  // empty if there is none.
  for (const auto& session : (*listed)["sessions"])
    if (session["backend"] == "tmux") key = session["key"];
  ASSERT_FALSE(key.empty()) << listed->dump();
  auto opened = open(agent.token, {{"remote_session_key", key}});
  ASSERT_TRUE(opened) << opened.error().debug();
  const std::string id = (*opened)["session"]["id"];
  EXPECT_EQ((*opened)["session"]["remote_session_key"], key);
  ASSERT_TRUE(type(agent.token, id, 0, "echo MU\"\"X-$((40+2))\r"));
  EXPECT_NE(read_until(agent.token, id, "MUX-42"), "");
  // What was typed reached the tmux session itself.
  EXPECT_TRUE(
      eventually([&] { return mux.shell("tmux capture-pane -p -t work").output.find("MUX-42") != std::string::npos; }));
  // An overlong key is refused with the message for a bad request, before any session is looked
  // for under it.
  auto refused = open(agent.token, {{"remote_session_key", std::string(257, 'k')}});
  EXPECT_EQ(refused.error().message, "Open a remote session on a saved SSH host.");
}

}  // namespace
}  // namespace tarno::testing
