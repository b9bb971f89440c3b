// Terminals in persistent sessions through the real tarnod against OpenSSH
// on loopback, whose sessions keep their tmux and screen servers in the
// test's own socket directories: terminal.open with the key of a tmux
// session the test started opens that session (typed input reaches it, text
// sent with tmux send-keys shows in the stream); with create_remote_session
// it creates one first; remote_sessions.list shows what the host runs; a key
// the host does not list fails.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "mux_host_fixture.hpp"
#include "terminal_streams.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;

class RemoteSessionTerminal : public MuxHostTest {
 protected:
  void SetUp() override {
    if (!start_host()) GTEST_SKIP() << skip_reason();
  }

  void type(const std::string& id, std::string_view text) { testing::type(*daemon, id, text); }
  std::optional<Stream> attach(const std::string& id) { return testing::attach(*daemon, id); }
};

TEST_F(RemoteSessionTerminal, OpensTheTmuxSessionOfAKey) {
  auto started = host_shell("tmux new-session -d -s 'build box' -x 100 -y 30 sh");
  ASSERT_EQ(started.exit_code, 0) << started.output;
  json listed;
  ASSERT_TRUE(eventually([&] {
    listed = sessions();
    return listed.size() == 1;
  })) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "build box");
  EXPECT_EQ(listed[0]["backend"], "tmux");
  const std::string key = listed[0]["key"];

  const json opened = open_terminal(*daemon, {{"target", host_id}, {"remote_session_key", key}}, kCall);
  const std::string id = opened.value("id", "");
  ASSERT_FALSE(id.empty()) << opened.dump();
  EXPECT_EQ(opened["remote_session_key"], key);
  EXPECT_EQ(opened["title"], "build box");
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  // The session's own name, typed in and printed by tmux in that session.
  type(id, "tmux display -p 'SESSION=#S'\r");
  EXPECT_TRUE(stream->until_text("SESSION=build box")) << stream->output;
  // What the host sends into the session shows in the terminal.
  ASSERT_EQ(host_shell("tmux send-keys -t '=build box:' 'echo SENT-$((6*7))' Enter").exit_code, 0);
  EXPECT_TRUE(stream->until_text("SENT-42")) << stream->output;
  EXPECT_EQ(result("remote_sessions.list", {{"target", host_id}})["sessions"][0]["attached"], true);

  // Closing the terminal leaves the session running on the host.
  EXPECT_EQ(result("terminal.close", {{"id", id}}), true);
  EXPECT_TRUE(eventually([&] { return sessions()[0]["attached"] == false; }));
  EXPECT_EQ(sessions().size(), 1u);
}

TEST_F(RemoteSessionTerminal, CreatesASessionAndOpensIt) {
  const json opened = open_terminal(*daemon, {{"target", host_id}, {"create_remote_session", true}}, kCall);
  const std::string id = opened.value("id", "");
  ASSERT_FALSE(id.empty()) << opened.dump();
  EXPECT_EQ(opened["title"], "tarno-1");
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  type(id, "echo MA\"\"DE-$((40+2))\r");
  EXPECT_TRUE(stream->until_text("MADE-42")) << stream->output;
  auto names = host_shell("tmux list-sessions -F '#{session_name}'");
  EXPECT_EQ(names.output, "tarno-1\n");
  const json listed = sessions();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["key"], opened["remote_session_key"]);

  // A second creation takes the next name.
  const json second = open_terminal(*daemon, {{"target", host_id}, {"create_remote_session", true}}, kCall);
  EXPECT_EQ(second["title"], "tarno-2") << second.dump();
  EXPECT_EQ(result("terminal.close", {{"id", id}}), true);
  EXPECT_EQ(result("terminal.close", {{"id", second.value("id", "")}}), true);
}

TEST_F(RemoteSessionTerminal, RefusesKeysTheHostDoesNotListAndMixedRequests) {
  struct Case {
    json params;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {{{"remote_session_key", "tmux:1:1:$0"}},
       "remote_session_missing",
       "This remote session has ended or is no longer available."},
      {{{"remote_session_key", "nothing"}},
       "remote_session_missing",
       "This remote session has ended or is no longer available."},
      {{{"remote_session_key", "tmux:1:1:$0"}, {"create_remote_session", true}},
       "invalid_input",
       "Open a remote session on a saved SSH host."},
      {{{"remote_session_key", "tmux:1:1:$0"}, {"terminal_profile_id", "p"}},
       "invalid_input",
       "Open a remote session on a saved SSH host."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    json params = c.params;
    params["target"] = host_id;
    const json got = answer("terminal.open", params);
    EXPECT_EQ(got["error"].value("code", ""), c.code) << got.dump();
    EXPECT_EQ(got["error"].value("message", ""), c.message) << got.dump();
  }
  const json local = answer("terminal.open", {{"target", "local"}, {"create_remote_session", true}});
  EXPECT_EQ(local["error"].value("code", ""), "invalid_input") << local.dump();
}

}  // namespace
}  // namespace tarno::daemon::testing
