// Persistent sessions on a host through a real sshd whose sessions keep
// their tmux and screen servers in the test's own socket directories:
// read_mux's limits, the inventory of sessions started on the host, the
// lookup by key, a missing key, creation and the attach of a terminal to
// what was found or created; a host with screen only; remote_sessions.list
// through Core::call.
#include <thread>

#include "ssh_host_fixture.hpp"
#include "tarno/core/service/remote_sessions.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/core/service/known_hosts.hpp"
#include "tarno/core/rpc/stopping.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/core/ssh_terminal/openers.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/mux_servers.hpp"
#include "tarno/testing/sshd.hpp"

namespace tarno::testing {
namespace {

namespace conn = core::service::connections;
namespace mux = core::service::remote_sessions;
namespace fs = std::filesystem;

// Fixture that starts no sshd in SetUp. A test calls connect() itself, because the sshd settings
// and host options differ between tests, and skips with `reason` when no connection comes back.
class MuxHost : public SshHostTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // A skip in SetUp keeps the test body from running, so no test sees `mux` while it is still
    // empty.
    if (const char* tool = MuxServers::missing_tool())
      GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    mux.emplace(dir.path());
  }

  // What the host's sessions run, here, with the host's socket directories.
  CommandResult host_shell(const std::string& script) { return mux->shell(script); }

  // The pooled connection to a fresh sshd whose sessions get the test's
  // socket directories (and `extra` further settings); none with `reason`
  // when sshd cannot start.
  core::ssh_terminal::ConnectionPtr connect(std::string extra = {}, json::Value options = json::Value::object()) {
    // `extra` is glued to the end of the same setting string, so it must start with a space, as "
    // PATH=..." does in the screen-only test.
    if (!start_sshd({mux->sshd_setting() + extra})) return nullptr;
    auto host = host_profile(kHost);
    // The given options replace the profile's whole options object and are not merged into it;
    // without an argument the host gets an empty object.
    host.options = std::move(options);
    return trusted_connection(host);
  }

  // `mux::` still means the namespace alias here although the fixture has a member called `mux`,
  // since a name before `::` is looked up only among namespaces and types.
  mux::MuxHost host(const core::ssh_terminal::ConnectionPtr& connection) { return {connection, std::nullopt}; }

  // Takes two steps: a session channel on the pooled connection, then a terminal that runs the
  // session's attach command over that channel. The key and name passed along are what the
  // terminal's snapshot later shows as remote_session_key and title. An error of either step is
  // returned unchanged.
  std::expected<core::ssh_terminal::SessionPtr, protocol::RpcError> attach(
      const core::ssh_terminal::ConnectionPtr& connection, const mux::RemoteSession& session) {
    auto channel = runtime.run_until(conn::open_ssh_session_channel(*core, std::nullopt, connection));
    if (!channel) return std::unexpected(channel.error());
    return runtime.run_until(core::ssh_terminal::open_mux_terminal(
        connection, std::move(*channel), session.attach_command(), session.key, session.name));
  }

  // Typing reaches the attached session, and the terminal then lets go.
  void expect_typing_reaches(const core::ssh_terminal::SessionPtr& session) {
    // The terminal echoes what is typed, so the line must not contain the text that is searched
    // for. The quotes and the sum are resolved only by a shell: MU""X-$((40+2)) becomes MUX-42.
    // The \r is the Enter key.
    const std::string line = "echo MU\"\"X-$((40+2))\r";
    ASSERT_TRUE(session->control.try_send(core::terminal::Input{tarno::Bytes(line.begin(), line.end())}));
    EXPECT_TRUE(eventually([&] { return output_of(*session).find("MUX-42") != std::string::npos; }))
        << output_of(*session);
    // Close is only queued here; the session ends later on the runtime, so the end is polled for
    // and not checked at once.
    ASSERT_TRUE(session->control.try_send(core::terminal::Close{}));
    EXPECT_TRUE(eventually([&] { return session->snapshot().ended(); }));
  }

  // The profile name, the `target` of the calls, the hosts of the grants and the key of the host
  // gate must all be this same text.
  static constexpr const char* kHost = "mux";
  // Optional because it is built only after the tool check. As a member of the derived class it is
  // destroyed before the base class parts, which gives the order named here.
  std::optional<MuxServers> mux;  // its servers end before the core stops
};

TEST_F(MuxHost, ReadMuxGivesOutputStatusAndItsFailures) {
  auto connection = connect();
  if (!connection) GTEST_SKIP() << reason;
  struct Case {
    std::string script;
    std::optional<std::uint32_t> status;  // none: fails with `error`
    std::size_t bytes = 0;
    std::string error;
  };
  // The limit is 262144 bytes (256 * 1024). Exactly that many pass and one more fails. 262143 on
  // standard output plus one on standard error also come to 262144 and pass. Exit status 3 is a
  // result and not a failure, while a shell that kills itself with a signal leaves no status to
  // report and so fails.
  const Case cases[] = {
      {"printf out; printf err >&2; exit 3", 3, 3},
      {"head -c 262144 /dev/zero | tr '\\0' a", 0, 262'144},
      {"head -c 262143 /dev/zero | tr '\\0' a; printf e >&2", 0, 262'143},
      {"head -c 262145 /dev/zero | tr '\\0' a", std::nullopt, 0, "Remote session response exceeded its limit"},
      {"kill -9 $$", std::nullopt, 0, "Remote command closed without an exit status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto read = runtime.run_until(mux::read_mux(*core, host(connection), mux::mux_shell(c.script)));
    // A case without a status expects a failure and has nothing further to compare, hence the
    // `continue` before `read` is dereferenced.
    if (!c.status) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().code, "operation_failed");
      EXPECT_EQ(read.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(read->exit_status, *c.status);
    EXPECT_EQ(read->standard_output.size(), c.bytes);
  }
  // The table compares only the size of standard output. This run checks the text and that the two
  // streams are kept apart.
  auto both = runtime.run_until(mux::read_mux(*core, host(connection), mux::mux_shell("printf out; printf err >&2")));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->standard_output, "out");
  EXPECT_EQ(both->standard_error, "err");
}

TEST_F(MuxHost, ReadMuxGivesUpAtTheHostsOperationTimeout) {
  // The host option sets a limit of 3 seconds, well short of the 9 seconds the command sleeps.
  auto connection = connect({}, {{"timeout", 3}});
  if (!connection) GTEST_SKIP() << reason;
  const auto start = std::chrono::steady_clock::now();
  auto read = runtime.run_until(mux::read_mux(*core, host(connection), mux::mux_shell("sleep 9")));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, "operation_failed");
  EXPECT_TRUE(read.error().message.starts_with("operation_timeout:")) << read.error().message;
  // The lower bound shows that the full 3 seconds were granted. The upper bound of 8 lies below
  // the 9 second sleep, so the call cannot have simply waited for the command to finish.
  EXPECT_GE(took, std::chrono::seconds(3));
  EXPECT_LT(took, std::chrono::seconds(8));
  // The connection serves the next command.
  auto next = runtime.run_until(mux::read_mux(*core, host(connection), mux::mux_shell("printf ok")));
  ASSERT_TRUE(next) << next.error().debug();
  EXPECT_EQ(next->standard_output, "ok");
}

TEST_F(MuxHost, ListsFindsAndAttachesSessionsStartedOnTheHost) {
  auto connection = connect();
  if (!connection) GTEST_SKIP() << reason;
  // Neither tool has a server yet.
  auto empty = runtime.run_until(mux::mux_inventory(*core, host(connection)));
  ASSERT_TRUE(empty) << empty.error().debug();
  // A host with the tools but no running server is a complete, empty answer and not an error. With
  // both tools present, tmux is the one chosen for creation.
  EXPECT_TRUE(empty->sessions.empty());
  EXPECT_TRUE(empty->available);
  EXPECT_FALSE(empty->incomplete);
  EXPECT_EQ(empty->create_backend, mux::Backend::tmux);

  // The names carry a space and a single quote on purpose, so listing, lookup and attaching have
  // to cope with both. Both sessions start detached, which is why the listing later shows
  // `attached` as false.
  auto started = host_shell("tmux new-session -d -s 'work one' -x 80 -y 24 sh && screen -dmS \"it's\" sh");
  ASSERT_EQ(started.exit_code, 0) << started.output;
  std::vector<mux::RemoteSession> sessions;
  // The two servers may appear at different moments, so the inventory is repeated until both
  // sessions are in it. A failed read counts as not yet and keeps the previous list.
  ASSERT_TRUE(eventually([&] {
    auto inventory = runtime.run_until(mux::mux_inventory(*core, host(connection)));
    if (inventory) sessions = inventory->sessions;
    return inventory && sessions.size() == 2;
  }));
  // The order is fixed although screen was started second: "it's" comes before "work one". The
  // later indexes 0 and 1 rely on this.
  EXPECT_EQ(sessions[0].name, "it's");
  EXPECT_EQ(sessions[0].backend, mux::Backend::screen);
  EXPECT_TRUE(sessions[0].key.starts_with("screen:")) << sessions[0].key;
  EXPECT_EQ(sessions[1].name, "work one");
  EXPECT_TRUE(sessions[1].key.starts_with("tmux:")) << sessions[1].key;

  // The listing through Core::call says the same.
  auto listed = admin_call("remote_sessions.list", {{"target", kHost}});
  ASSERT_TRUE(listed) << listed.error().debug();
  EXPECT_EQ((*listed)["available"], true);
  EXPECT_EQ((*listed)["incomplete"], false);
  ASSERT_EQ((*listed)["sessions"].size(), 2u) << listed->dump();
  // The whole object is compared, so an added, missing or renamed field fails the test as well as
  // a wrong value.
  EXPECT_EQ((*listed)["sessions"][1], Json({{"key", sessions[1].key},
                                            {"name", "work one"},
                                            {"attached", false},
                                            {"backend", "tmux"},
                                            {"activity", "idle"},
                                            {"input_ready", true}}));

  // Agents need the capability on the host.
  enable_mcp();
  struct Agent {
    Json hosts, capabilities;
    bool allowed;
  };
  // Each refused agent differs from the allowed one in a single point: the second has another
  // capability on the right host, the third the right capability on another host.
  const Agent agents[] = {
      {{kHost}, {"remote_sessions"}, true},
      {{kHost}, {"terminal"}, false},
      {{"elsewhere"}, {"remote_sessions"}, false},
  };
  for (const auto& agent : agents) {
    SCOPED_TRACE(agent.hosts.dump() + agent.capabilities.dump());
    auto grant = save_grant({{"name", "agent"}, {"hosts", agent.hosts}, {"capabilities", agent.capabilities}});
    auto seen = call(grant.token, "remote_sessions.list", {{"target", kHost}});
    EXPECT_EQ(seen.has_value(), agent.allowed) << (seen ? seen->dump() : seen.error().debug());
    if (seen) {
      EXPECT_EQ((*seen)["sessions"].size(), 2u);
    } else {
      EXPECT_EQ(seen.error().code, "permission_denied");
    }
  }
  auto unnamed = admin_call("remote_sessions.list", Json::object());
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message, "Missing field: target");

  // Each key from the inventory must lead back to the same session, and both tools go through the
  // same lookup, attach and typing.
  for (const auto& session : sessions) {
    SCOPED_TRACE(session.key);
    auto found = runtime.run_until(mux::find_mux(*core, host(connection), session.key));
    ASSERT_TRUE(found) << found.error().debug();
    EXPECT_EQ(found->name, session.name);
    EXPECT_EQ(found->handle, session.handle);
    auto terminal = attach(connection, *found);
    ASSERT_TRUE(terminal) << terminal.error().debug();
    const auto info = (*terminal)->snapshot();
    EXPECT_EQ(info.remote_session_key, session.key);
    EXPECT_EQ(info.title, session.name);
    expect_typing_reaches(*terminal);
  }

  // Keys the host does not list, of either kind or of neither.
  const std::string gone_tmux = sessions[1].key.substr(0, sessions[1].key.rfind('$')) + "$99";
  // A tmux key, a screen key and a key with an unknown prefix must all give the same error, so a
  // caller needs to handle just one.
  for (const std::string& key : {gone_tmux, std::string("screen:1:Mon_Dec_14_14:47:00_2026"), std::string("other:1")}) {
    SCOPED_TRACE(key);
    auto found = runtime.run_until(mux::find_mux(*core, host(connection), key));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, "remote_session_missing");
    EXPECT_EQ(found.error().message, "This remote session has ended or is no longer available.");
  }
}

TEST_F(MuxHost, CreatesTheFirstFreeNameAndAttachesToIt) {
  auto connection = connect();
  if (!connection) GTEST_SKIP() << reason;
  // One name is taken in each tool. tarno-3 is therefore the first free name only if the sessions
  // of tmux and screen are counted together.
  auto started = host_shell("tmux new-session -d -s tarno-1 sh && screen -dmS tarno-2 sh");
  ASSERT_EQ(started.exit_code, 0) << started.output;
  ASSERT_TRUE(eventually([&] {
    auto inventory = runtime.run_until(mux::mux_inventory(*core, host(connection)));
    return inventory && inventory->sessions.size() == 2;
  }));
  int hooked = 0;
  // The hook is a coroutine that refers to the local counter. That works because run_until returns
  // only when the creation is done, while `hooked` is still in scope.
  auto created = runtime.run_until(mux::create_mux(
      *core, host(connection), [&hooked]() -> boost::asio::awaitable<std::expected<void, protocol::RpcError>> {
        ++hooked;
        co_return std::expected<void, protocol::RpcError>{};
      }));
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(created->name, "tarno-3");
  EXPECT_EQ(created->backend, mux::Backend::tmux);
  // tmux is asked directly, so the check does not depend on the inventory code under test.
  auto tmux = host_shell("tmux list-sessions -F '#{session_name}'");
  EXPECT_NE(tmux.output.find("tarno-3"), std::string::npos) << tmux.output;

  auto found = runtime.run_until(mux::find_mux(*core, host(connection), created->key));
  ASSERT_TRUE(found) << found.error().debug();
  auto terminal = attach(connection, *found);
  ASSERT_TRUE(terminal) << terminal.error().debug();
  expect_typing_reaches(*terminal);

  // A hook that refuses stops the creation before the host is asked.
  auto refused = runtime.run_until(
      mux::create_mux(*core, host(connection), []() -> boost::asio::awaitable<std::expected<void, protocol::RpcError>> {
        co_return std::unexpected(protocol::RpcError("permission_denied", "no"));
      }));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "permission_denied");
  tmux = host_shell("tmux list-sessions -F '#{session_name}'");
  // tarno-1 to tarno-3 are in use, so tarno-4 is the name a creation would have taken; its absence
  // shows that nothing was started.
  EXPECT_EQ(tmux.output.find("tarno-4"), std::string::npos) << tmux.output;
}

// Holds the host's gate so that a call gets stuck between its first permission check and its work,
// deletes the grant meanwhile, then lets the call go on. No sshd is started, as the refusal must
// come before the host is needed.
TEST_F(MuxHost, AGrantRevokedWhileTheCallWaitsForTheHostIsRefused) {
  enable_mcp();
  struct Case {
    const char* method;
    Json params;
    const char* capability;
  };
  // Each grant gets exactly the capability its method asks for, so the first check passes and the
  // later refusal can come only from the deleted grant.
  const Case cases[] = {
      {"remote_sessions.list", {{"target", kHost}}, "remote_sessions"},
      {"remote_sessions.create", {{"target", kHost}, {"request_id", "r1"}}, "remote_sessions"},
      {"remote_sessions.end", {{"target", kHost}, {"key", "tmux:1:1:$0"}}, "remote_sessions.manage"},
  };
  auto gate = kernel::keyed_gate(core->host_gates(), kHost);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto grant = save_grant({{"name", "agent"}, {"hosts", {kHost}}, {"capabilities", {c.capability}}});
    auto held = gate->try_lock();
    ASSERT_TRUE(held);
    // Written by the calling thread and read here only after join(), so it needs no lock.
    std::optional<Result> seen;
    std::thread calling([&] { seen = call(grant.token, c.method, c.params); });
    // The call passed its first check and waits for the gate.
    const bool waiting = eventually([&] { return gate.use_count() > 1; });
    // An EXPECT and not an ASSERT: returning from the test while the thread is still joinable
    // would end the whole process. For the same reason `waiting` is asserted only after the join.
    EXPECT_TRUE(admin_call("grants.delete", {{"id", grant.id}}));
    // The gate must open after the grant is gone; the other way round the call could pass while
    // its grant is still valid.
    held.reset();
    calling.join();
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(seen);
    ASSERT_FALSE(*seen);
    EXPECT_EQ(seen->error().code, "permission_denied");
  }
  // Without a request id a creation is refused before it waits for the host.
  auto held = gate->try_lock();
  ASSERT_TRUE(held);
  auto unnamed = admin_call("remote_sessions.create", {{"target", kHost}});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().message, "Provide a request_id to create a persistent session.");
}

TEST_F(MuxHost, EveryCallerHasItsOwnRequestIds) {
  auto connection = connect();
  if (!connection) GTEST_SKIP() << reason;
  enable_mcp();
  const Json capabilities = {"remote_sessions"};
  auto first = save_grant({{"name", "one"}, {"hosts", {kHost}}, {"capabilities", capabilities}});
  auto second = save_grant({{"name", "two"}, {"hosts", {kHost}}, {"capabilities", capabilities}});
  // Both grants send identical parameters, so only the caller can tell the two requests apart.
  const Json params = {{"target", kHost}, {"request_id", "same"}};
  auto one = call(first.token, "remote_sessions.create", params);
  ASSERT_TRUE(one) << one.error().debug();
  auto two = call(second.token, "remote_sessions.create", params);
  ASSERT_TRUE(two) << two.error().debug();
  EXPECT_NE((*one)["key"], (*two)["key"]);
  // Repeating a request id under the same grant gives back the session made the first time and
  // does not create another.
  auto again = call(first.token, "remote_sessions.create", params);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ((*again)["key"], (*one)["key"]);
  auto names = host_shell("tmux list-sessions -F '#{session_name}' | sort");
  // The exact list shows that three calls made two sessions. Sorting makes the text independent of
  // the order tmux lists them in.
  EXPECT_EQ(names.output, "tarno-1\ntarno-2\n");
  // Renaming and ending ask for the managing capability.
  auto renamed =
      call(first.token, "remote_sessions.rename", {{"target", kHost}, {"key", (*one)["key"]}, {"name", "x"}});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().code, "permission_denied");
  // This grant has only the managing capability and did not create the session, yet it may end it.
  auto manager = save_grant({{"name", "manager"}, {"hosts", {kHost}}, {"capabilities", {"remote_sessions.manage"}}});
  auto ended = call(manager.token, "remote_sessions.end", {{"target", kHost}, {"key", (*one)["key"]}});
  ASSERT_TRUE(ended) << ended.error().debug();
  EXPECT_EQ(*ended, true);
  names = host_shell("tmux list-sessions -F '#{session_name}'");
  // The first grant had received tarno-1, so the second one's tarno-2 must be all that remains.
  EXPECT_EQ(names.output, "tarno-2\n");
}

TEST_F(MuxHost, AScreenOnlyHostCreatesWithScreen) {
  // The host's PATH offers everything the scripts use except tmux.
  const fs::path bin = dir / "bin";
  MuxServers::link_tools_but_tmux(bin);
  // The leading space separates this from the socket directory setting it is appended to.
  auto connection = connect(" PATH=" + bin.string());
  if (!connection) GTEST_SKIP() << reason;
  auto inventory = runtime.run_until(mux::mux_inventory(*core, host(connection)));
  ASSERT_TRUE(inventory) << inventory.error().debug();
  EXPECT_EQ(inventory->create_backend, mux::Backend::screen);
  EXPECT_TRUE(inventory->available);

  // The hook is optional; null means that nothing is asked before the creation.
  auto created = runtime.run_until(mux::create_mux(*core, host(connection), nullptr));
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(created->name, "tarno-1");
  EXPECT_EQ(created->backend, mux::Backend::screen);
  // Attaches to the result of create_mux directly, without a lookup in between, so that result
  // must already hold a usable attach command.
  auto terminal = attach(connection, *created);
  ASSERT_TRUE(terminal) << terminal.error().debug();
  expect_typing_reaches(*terminal);
  // A tmux key on a host without tmux is missing, not a tmux error.
  auto found = runtime.run_until(mux::find_mux(*core, host(connection), "tmux:1:1:$0"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().code, "remote_session_missing");
}

}  // namespace
}  // namespace tarno::testing
