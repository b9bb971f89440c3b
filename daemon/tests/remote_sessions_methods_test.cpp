// remote_sessions.create, .rename, .end and the listing's activity through
// the real tarnod against OpenSSH on loopback, whose sessions keep their
// tmux and screen servers in the test's own socket directories. The host's
// PATH starts with wrappers that fail tmux's new-session or pad ps's listing
// while a flag file of the test exists.
#include <filesystem>
#include <fstream>

#include "mux_host_fixture.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/storage/store.hpp"
#include "terminal_streams.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarno::testing::MuxServers;

// Creates, renames, ends and lists persistent sessions through the daemon, and compares its
// answers with what tmux reports on the host. SetUp puts wrapper scripts for tmux and ps ahead of
// the real tools on the host's PATH. A test then calls flag() to make creation fail or the process
// listing overflow while the daemon runs. Sessions are followed by the key the daemon gives them,
// since names can change. Changes started directly on the host may show late, so tests poll with
// eventually() before relying on them.
class RemoteSessionMethods : public MuxHostTest {
 protected:
  void SetUp() override {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const std::string flags = (dir / "flags").string();
    fs::create_directories(flags);
    // The real path of ps is looked up here because the wrapper must call it by that path. A plain
    // ps would find the wrapper again, which comes first on the PATH.
    auto ps = tarno::testing::run_command({"/bin/sh", "-c", "command -v ps"});
    ASSERT_TRUE(ps && ps->exit_code == 0);
    // The spaces around $* let the pattern match new-session as a whole argument, even in first or
    // last place. Other commands go to the real tmux unchanged.
    script(bin / "tmux", "case \" $* \" in *\" new-session \"*) [ -f " + flags +
                             "/fail-create ] && { echo refused >&2; exit 1; } ;; esac\nexec /usr/bin/tmux \"$@\"\n");
    // The substr drops the newline after the path. The closing exit 0 is needed because the flag
    // test returns 1 when the file is absent, which would make each normal listing look failed.
    script(bin / "ps", ps->output.substr(0, ps->output.find('\n')) + " \"$@\"\n[ -f " + flags +
                           "/many ] && awk 'BEGIN { for (i = 0; i < 2049; i++) print \"x\" }'\nexit 0\n");
    if (!start_host(" PATH=" + bin.string() + ":/usr/bin:/bin")) GTEST_SKIP() << skip_reason();
  }

  // The temporary stream closes at the end of its statement, so the script is complete before it
  // becomes executable.
  static void script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  // Only the file's existence counts. Clearing a flag that isn't set does no harm.
  void flag(const std::string& name, bool on) {
    const fs::path path = dir / "flags" / name;
    if (on) {
      std::ofstream(path).put('\n');
    } else {
      fs::remove(path);
    }
  }

  json create(const std::string& request_id, const std::string& target = {}) {
    return answer("remote_sessions.create",
                  {{"target", target.empty() ? host_id : target}, {"request_id", request_id}});
  }
  // Errors are folded into the output, so a failing tmux shows up in the comparison. Screen
  // sessions never appear here.
  std::string tmux_names() { return host_shell("tmux list-sessions -F '#{session_name}' 2>&1 | sort").output; }
  // The listed session named `name`; null when there is none.
  json listed(const std::string& name) {
    // Each call asks for a fresh listing. If tmux and screen both hold the name, the first entry
    // wins.
    for (const auto& session : sessions())
      if (session.value("name", "") == name) return session;
    return nullptr;
  }
  void expect_error(const json& got, const std::string& code, const std::string& message) {
    EXPECT_EQ(got["error"].value("code", ""), code) << got.dump();
    EXPECT_EQ(got["error"].value("message", ""), message) << got.dump();
  }
};

TEST_F(RemoteSessionMethods, CreatesOncePerRequestId) {
  expect_error(answer("remote_sessions.create", {{"target", host_id}}), "invalid_input",
               "Provide a request_id to create a persistent session.");
  expect_error(create(""), "invalid_input", "Invalid session request id.");
  expect_error(create(std::string(129, 'r')), "invalid_input", "Invalid session request id.");

  const json first = create("r1");
  ASSERT_TRUE(first.contains("result")) << first.dump();
  ASSERT_EQ(first["result"].value("name", ""), "tarno-1") << first.dump();
  EXPECT_EQ(first["result"]["backend"], "tmux");
  EXPECT_EQ(tmux_names(), "tarno-1\n");
  EXPECT_EQ(listed("tarno-1")["key"], first["result"]["key"]);

  // The repeat answers the same session and creates nothing.
  const json again = create("r1");
  EXPECT_EQ(again["result"]["key"], first["result"]["key"]) << again.dump();
  EXPECT_EQ(tmux_names(), "tarno-1\n");
  // This is the same machine saved under a second host id. A request id is bound to the saved
  // host, so r1 is refused here.
  const std::string other = save_host("same server").value("id", "");
  expect_error(create("r1", other), "invalid_input", "This request_id was used for a different host.");

  // Names: tarno-1 held by tmux and by screen counts once, tarno-3 is taken.
  ASSERT_EQ(host_shell("tmux new-session -d -s tarno-3 sh && screen -dmS tarno-1 sh").exit_code, 0);
  // The screen command returns before its session is up, so the test waits for tarno-1 twice and
  // tarno-3. The lowest free number is then 2, whereas counting sessions would give 4.
  ASSERT_TRUE(eventually([&] { return sessions().size() == 3; }));
  const json named = create("r2");
  ASSERT_TRUE(named.contains("result")) << named.dump();
  EXPECT_EQ(named["result"].value("name", ""), "tarno-2") << named.dump();

  // A creation whose command failed is never run again under its id.
  flag("fail-create", true);
  // The failed attempt still uses up r3. With the wrapper working again, the repeat answers
  // result_expired and no tarno-4 appears, because the daemon can't know whether the first command
  // took effect.
  expect_error(create("r3"), "remote_session_create_failed",
               "Could not confirm creation. Refresh the session list before retrying.");
  flag("fail-create", false);
  expect_error(create("r3"), "result_expired",
               "Creation could not be confirmed. List the host's persistent sessions before creating another.");
  EXPECT_EQ(tmux_names(), "tarno-1\ntarno-2\ntarno-3\n");

  // A confirmed session that has ended since is missing.
  ASSERT_EQ(host_shell("tmux kill-session -t tarno-2").exit_code, 0);
  // The receipt of r2 names a session that is gone, so the repeat reports that and does not create
  // a replacement.
  expect_error(create("r2"), "remote_session_missing", "This remote session has ended or is no longer available.");
}

TEST_F(RemoteSessionMethods, RenamesAndEndsTmuxAndScreenSessions) {
  const json created = create("r1")["result"];
  const std::string key = created.value("key", "");
  ASSERT_FALSE(key.empty());
  // A terminal is kept open on the session so that the rename can be seen to reach its title.
  const json terminal = open_terminal(*daemon, {{"target", host_id}, {"remote_session_key", key}}, kCall);
  const std::string terminal_id = terminal.value("id", "");
  ASSERT_FALSE(terminal_id.empty()) << terminal.dump();

  auto rename = [&](const std::string& session, const json& name) {
    return answer("remote_sessions.rename", {{"target", host_id}, {"key", session}, {"name", name}});
  };
  // Outer spaces are trimmed before the name is used. The key stays the same, so callers may keep
  // it across renames.
  EXPECT_EQ(rename(key, "  build  ")["result"], true);
  EXPECT_EQ(tmux_names(), "build\n");
  EXPECT_EQ(listed("build")["key"], key);
  const json read = result("exec.read", {{"id", terminal_id}});
  EXPECT_EQ(read["session"]["title"], "build") << read.dump();

  // The blank name fails because nothing is left after trimming. The last one is 65 bytes, one
  // over the limit, and the 64-byte name below is accepted.
  for (const std::string& name :
       {std::string("-x"), std::string("a.b"), std::string("a:b"), std::string("a/b"), std::string("a;b"),
        std::string(""), std::string("   "), std::string("a\tb"), std::string(65, 'n')}) {
    SCOPED_TRACE(name);
    expect_error(rename(key, name), "invalid_input", "Enter a valid session name up to 64 bytes.");
  }
  EXPECT_EQ(rename(key, std::string(64, 'n'))["result"], true);
  EXPECT_EQ(tmux_names(), std::string(64, 'n') + "\n");
  // Only the part after the last $ changes, as in tmux:1:1:$0 becoming tmux:1:1:$99. The key stays
  // well formed but names no session. The bad name sent with it shows that the missing session is
  // reported first.
  const std::string gone = key.substr(0, key.rfind('$')) + "$99";
  expect_error(rename(gone, "-x"), "remote_session_missing",
               "This remote session has ended or is no longer available.");
  expect_error(answer("remote_sessions.rename", {{"target", host_id}, {"key", key}}), "invalid_input",
               "Missing field: name");

  EXPECT_EQ(answer("remote_sessions.end", {{"target", host_id}, {"key", key}})["result"], true);
  EXPECT_EQ(sessions(), json::array());
  expect_error(answer("remote_sessions.end", {{"target", host_id}, {"key", key}}), "remote_session_missing",
               "This remote session has ended or is no longer available.");
  (void)answer("terminal.close", {{"id", terminal_id}});

  // The same for a screen session.
  ASSERT_EQ(host_shell("screen -dmS scr sh").exit_code, 0);
  json screen;
  // The predicate also stores the entry it finds, so screen holds the key once the wait succeeds.
  ASSERT_TRUE(eventually([&] { return !(screen = listed("scr")).is_null(); }));
  EXPECT_EQ(rename(screen["key"], " scr two ")["result"], true);
  EXPECT_EQ(listed("scr two")["key"], screen["key"]);
  EXPECT_EQ(answer("remote_sessions.end", {{"target", host_id}, {"key", screen["key"]}})["result"], true);
  EXPECT_TRUE(eventually([&] { return sessions().empty(); }));
}

TEST_F(RemoteSessionMethods, ListsWhatRunsInEachSession) {
  // The shells skip their startup files, so a user's configuration can't start processes that
  // would change the activity.
  const std::string started =
      "tmux new-session -d -s idle zsh -f && tmux new-session -d -s busy zsh -f && "
      "tmux new-session -d -s copy zsh -f && tmux copy-mode -t copy && screen -dmS two bash --norc";
  ASSERT_EQ(host_shell(started).exit_code, 0);
  // screen -dm returns before its session answers commands; the second
  // window is added once it does.
  ASSERT_TRUE(eventually([&] { return host_shell("screen -S two -X screen bash --norc").exit_code == 0; }));
  // The pause gives the shell time to start before the command is typed into it.
  ASSERT_EQ(host_shell("sleep 0.5; tmux send-keys -t busy 'sleep 30' Enter").exit_code, 0);
  struct Want {
    const char* name;
    const char* activity;
    bool ready;
  };
  // The copy session runs an idle shell but isn't ready, since typed keys would go to copy mode.
  // The session two has a pair of windows, both at an idle shell.
  const Want wanted[] = {
      {"idle", "idle", true}, {"busy", "running", false}, {"copy", "idle", false}, {"two", "idle", true}};
  json seen;
  const bool settled = eventually([&] {
    seen = sessions();
    for (const auto& want : wanted) {
      const auto session =
          std::find_if(seen.begin(), seen.end(), [&](const json& s) { return s.value("name", "") == want.name; });
      // The default for input_ready is the opposite of the wanted value, so a missing field counts
      // as a mismatch and the polling goes on.
      if (session == seen.end() || session->value("activity", "") != want.activity ||
          session->value("input_ready", !want.ready) != want.ready)
        return false;
    }
    return seen.size() == 4;
  });
  EXPECT_TRUE(settled) << seen.dump();

  // A process listing of 2,049 lines tells nothing about any session.
  flag("many", true);
  // The sessions themselves must still be listed; only the fields drawn from the process listing
  // are left out, not filled with a guess.
  seen = sessions();
  ASSERT_EQ(seen.size(), 4u) << seen.dump();
  for (const auto& session : seen) {
    EXPECT_FALSE(session.contains("activity")) << session.dump();
    EXPECT_FALSE(session.contains("input_ready")) << session.dump();
  }
}

// A caller's 10,000 receipts do not lock it out: the oldest confirmed one
// makes room.
TEST_F(RemoteSessionMethods, The10001stCreationOfACallerSucceeds) {
  // Receipts are stored under a kind that holds a hash of the caller's token, so the limit applies
  // to each caller separately. The string must match the daemon's own, or the creation would not
  // meet these receipts.
  const std::string kind = "remote_session_create:" + tarno::core::permissions::hash_token("admin");
  {
    // The inner scope closes this store before the daemon is asked to create anything.
    auto store = tarno::core::storage::Store::open(data() / "tarno.sqlite");
    ASSERT_TRUE(store) << store.error().message();
    std::vector<std::pair<std::string, json>> receipts;
    for (int i = 0; i < 10'000; ++i)
      receipts.emplace_back("old" + std::to_string(i),
                            json{{"target", host_id}, {"remote_session_key", "tmux:1:1:$" + std::to_string(i)}});
    ASSERT_TRUE(store->put_many<json>(kind, receipts));
  }
  const json created = create("fresh");
  ASSERT_TRUE(created.contains("result")) << created.dump();
  EXPECT_EQ(created["result"].value("name", ""), "tarno-1") << created.dump();
  auto store = tarno::core::storage::Store::open(data() / "tarno.sqlite");
  ASSERT_TRUE(store);
  // 10,000 receipts plus the new one minus one evicted leaves 10,000. Since old0 is gone and old1
  // remains, only the first one stored made room.
  EXPECT_EQ(*store->count(kind), 10'000u);
  EXPECT_FALSE(*store->get_text(kind, "old0"));
  EXPECT_TRUE(*store->get_text(kind, "old1"));
}

// This uses the base fixture because the derived SetUp would already start a host with the tmux
// wrapper on its PATH.
TEST_F(MuxHostTest, AScreenOnlyHostCreatesWithScreen) {
  const fs::path bin = dir / "screen-only";
  MuxServers::link_tools_but_tmux(bin);
  // The PATH holds this one directory and nothing else, so a tmux in /usr/bin can't be found.
  if (!start_host(" PATH=" + bin.string())) GTEST_SKIP() << skip_reason();
  const json created = answer("remote_sessions.create", {{"target", host_id}, {"request_id", "r1"}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  EXPECT_EQ(created["result"].value("name", ""), "tarno-1") << created.dump();
  EXPECT_EQ(created["result"]["backend"], "screen");
  const json listed = result("remote_sessions.list", {{"target", host_id}});
  EXPECT_EQ(listed["available"], true);
  ASSERT_EQ(listed["sessions"].size(), 1u) << listed.dump();
  // The key from the creation must match the listing for screen too, as the end request below
  // relies on it.
  EXPECT_EQ(listed["sessions"][0]["key"], created["result"]["key"]);
  EXPECT_EQ(answer("remote_sessions.end", {{"target", host_id}, {"key", created["result"]["key"]}})["result"], true);
}

}  // namespace
}  // namespace tarno::daemon::testing
