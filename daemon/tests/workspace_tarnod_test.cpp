// The desktop's workspace through the real tarnod: the first layout and
// revision-checked commands, terminal tabs that open, reconnect in place and
// close, Redis and database tabs, a persistent tmux session opened into a
// running SSH shell's tab and handed back on close, and what a restart and
// a spoiled stored layout leave.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon_calls.hpp"
#include "tarno/testing/sqlite_cli.hpp"
#include "mux_host_fixture.hpp"
#include "running_tarnod.hpp"
#include "tarno/json/json.hpp"
#include "tarno/testing/redis_server.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The window `id` of a layout, null when there is none.
json window_of(const json& layout, const std::string& id) {
  // Returns a copy, so callers can pass a temporary such as layout() and keep the window after it
  // is gone. The copy goes stale at the next change, which is why the tests fetch it again after
  // each step.
  for (const auto& w : layout["windows"])
    if (w["id"] == id) return w;
  return nullptr;
}

// Looks a tab up by the session it shows, not by its own id, because a reconnect keeps the tab id
// and changes the session id. The window must be an object: indexing a const null json by key
// throws.
json tab_of(const json& window, const std::string& session_id) {
  for (const auto& t : window["tabs"])
    if (t["session_id"] == session_id) return t;
  return nullptr;
}

// Helpers over the workspace calls. command() sends whatever revision and instance it is given and
// hands back the raw answer, for tests that expect a refusal; apply() is for setup steps that must
// succeed.
class WorkspaceTarnod : public RunningTarnodTest {
 protected:
  json layout() { return result("workspace.snapshot"); }
  // Revision and instance are json rather than typed values so that a test can send a float, a
  // string or a negative number.
  json command(const json& operation, const json& revision, const json& instance) {
    return answer("workspace.command",
                  {{"operation", operation}, {"instance_id", instance}, {"expected_revision", revision}});
  }
  // A command against the current layout; its result.
  json apply(const json& operation) {
    // Revision and instance id come from one snapshot, so they describe the same state of the same
    // run.
    const json now = layout();
    const json got = command(operation, now["revision"], now["instance_id"]);
    // A function that returns a value cannot use the ASSERT macros, so a refusal is recorded here
    // and the caller gets null.
    EXPECT_TRUE(got.contains("result")) << got.dump();
    return got.value("result", json());
  }
};

TEST_F(WorkspaceTarnod, FirstLayoutAndRevisionChecks) {
  const json first = layout();
  EXPECT_EQ(first["revision"], 0);
  ASSERT_EQ(first["windows"].size(), 1u);
  const json& main = first["windows"][0];
  EXPECT_EQ(main["id"], "main");
  for (const char* key : {"show_hosts", "show_files", "host_width", "file_width", "follow"})
    EXPECT_TRUE(main["view"].contains(key)) << key;
  // The keys above are only a sample. This count pins the whole view, so adding or dropping a view
  // field has to change it too.
  EXPECT_EQ(main["view"].size(), 14u);
  const json instance = first["instance_id"];

  // A well-formed operation shared by the stale cases and the final commit, so only revision and
  // instance decide the outcome.
  const json park = {{"kind", "park_window"}, {"window_id", "main"}};
  struct Case {
    json revision;
    json instance;
  };
  // The layout stands at revision 0. The first case has the right number but the wrong instance,
  // the second is one ahead, and the rest are a float, a string and a negative number. They all
  // count as a conflict, not as malformed input.
  const Case stale[] = {{0, "an-earlier-run"}, {1, instance}, {3.0, instance}, {"3", instance}, {-1, instance}};
  for (const auto& c : stale) {
    const json got = command(park, c.revision, c.instance);
    EXPECT_EQ(got["error"].value("code", ""), "workspace_conflict") << got.dump();
    EXPECT_EQ(got["error"].value("message", ""), "The workspace changed. Synchronize it before continuing.");
  }
  // Both revision and instance are wrong here as well, yet the answer names the missing field: the
  // operation is read before the revision is compared.
  const json unreadable = command({{"kind", "park_window"}}, 7, "an-earlier-run");
  EXPECT_EQ(unreadable["error"].value("code", ""), "invalid_input") << unreadable.dump();
  EXPECT_EQ(unreadable["error"].value("message", ""), "missing field `window_id`");

  // Revision 0 is still accepted after the refusals above, so none of them changed the layout. The
  // commit moves it from 0 to 1.
  const json committed = command(park, 0, instance);
  ASSERT_TRUE(committed.contains("result")) << committed.dump();
  EXPECT_EQ(committed["result"]["revision"], 1);
  EXPECT_EQ(layout()["revision"], 1);
  EXPECT_EQ(layout()["windows"][0]["parked"], true);
}

// The layout answers go out as their text; the lines must stay what the
// daemon has always written: compact, members in key order at every depth.
TEST_F(WorkspaceTarnod, AnswerLinesAreCompactInKeyOrder) {
  const json first = layout();
  // The quote in the window id forces escaping in the answer line, the nested pin map gives a
  // deeper level of keys, and 300.25 has an exact binary form, so it can be compared with equality
  // below.
  const json create = {{"kind", "create_window"},
                       {"window_id", "w\"1"},
                       {"view", {{"page", "files"}, {"file_width", 300.25}, {"other_file_pins", {{"h", "/p"}}}}}};
  // A client of its own, because the fixture's helpers return parsed json and this test needs the
  // raw line.
  auto client = daemon->connect();
  ASSERT_TRUE(client) << client.error().message;
  struct Case {
    const char* method;
    json params;
  };
  // The order matters: the command uses the revision read above and creates the window, and the
  // snapshot then has to show that same layout.
  const Case cases[] = {
      {"workspace.command",
       {{"operation", create}, {"instance_id", first["instance_id"]}, {"expected_revision", first["revision"]}}},
      {"workspace.snapshot", json::object()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client->send_request(7, c.method, c.params, &daemon->admin_token()));
    auto line = client->read_line();
    ASSERT_TRUE(line) << line.error().message;
    // With exceptions off, a line that does not parse gives a discarded value. It contains no
    // result, so the check below fails and prints the line.
    const json parsed = json::parse(*line, nullptr, false);
    ASSERT_TRUE(parsed.contains("result")) << *line;
    // nlohmann::json keeps object members sorted by key, so parsing forgets the order they arrived
    // in. Writing the parsed value back matches the line only if the daemon already sent that
    // order and spacing. The 7 is the request id sent above.
    EXPECT_EQ(*line, R"({"id":7,"result":)" + tarno::json::write(parsed["result"]) + "}") << c.method;
    // The command answers with the whole layout, equal to what a snapshot gives right after it.
    EXPECT_EQ(parsed["result"], layout()) << c.method;
  }
  const json window = window_of(layout(), "w\"1");
  EXPECT_EQ(window["view"]["file_width"], 300.25);
  EXPECT_EQ(window["view"]["other_file_pins"], json({{"h", "/p"}}));
}

TEST_F(WorkspaceTarnod, TerminalTabsOpenReconnectAndClose) {
  result("settings.update", {{"shell", "/bin/sh"}});
  const json one = open_terminal(*daemon, {{"target", "local"}});
  const json two = open_terminal(*daemon, {{"target", "local"}});
  ASSERT_TRUE(one.is_object() && two.is_object());
  json main = window_of(layout(), "main");
  ASSERT_EQ(main["tabs"].size(), 2u);
  const json tab = tab_of(main, two["id"]);
  ASSERT_TRUE(tab.is_object()) << main.dump();
  // The tab opened last becomes the active one.
  EXPECT_EQ(main["active_tab_id"], tab["id"]);
  EXPECT_EQ(tab["target"], "local");
  EXPECT_EQ(tab["title"], two["title"]);

  // The second tab in the right pane, focused; its terminal goes down and a
  // replacement takes the same tab, pane and focus.
  const json first_tab = tab_of(main, one["id"]);
  apply({{"kind", "select_tab"},
         {"window_id", "main"},
         {"tab_id", tab["id"]},
         {"split_tab_id", first_tab["id"]},
         {"right_tab_ids", {tab["id"]}}});
  // Naming a session to replace is refused while that session runs, so the disconnect has to come
  // first.
  const json running = answer("terminal.open", {{"target", "local"}, {"replace_session_id", two["id"]}});
  EXPECT_EQ(running["error"].value("message", ""), "The terminal is still running and does not need reconnection");
  ASSERT_EQ(result("terminal.disconnect", {{"id", two["id"]}}), true);
  // Read after the disconnect, so that the check for exactly one more revision below covers the
  // reopening alone.
  const json before = layout()["revision"];
  // The result is a plain boolean without the new session's id, so the id is taken from the
  // focused session below.
  EXPECT_EQ(result("terminal.open", {{"target", "local"}, {"replace_session_id", two["id"]}}), false);
  main = window_of(layout(), "main");
  const std::string replacement = daemon->focused_session();
  ASSERT_FALSE(replacement.empty());
  EXPECT_NE(replacement, two["id"]);
  const json again = tab_of(main, replacement);
  EXPECT_EQ(again["id"], tab["id"]);
  // The tab keeps its place as well: it was second and stays at index 1.
  EXPECT_EQ(main["tabs"][1]["id"], tab["id"]);
  EXPECT_EQ(main["right_tab_ids"], json::array({tab["id"]}));
  EXPECT_EQ(main["active_tab_id"], tab["id"]);
  EXPECT_EQ(layout()["revision"], before.get<std::uint64_t>() + 1);
  // The replaced session is gone under its old id, unlike the SSH shell in the tmux test, which
  // can still be read.
  EXPECT_EQ(answer("exec.read", {{"id", two["id"]}})["error"].value("code", ""), "operation_failed");

  EXPECT_EQ(result("terminal.close", {{"id", replacement}}), true);
  main = window_of(layout(), "main");
  ASSERT_EQ(main["tabs"].size(), 1u);
  // Closing the active tab moves the focus to the one that is left and empties the right pane.
  EXPECT_EQ(main["active_tab_id"], first_tab["id"]);
  EXPECT_EQ(main["right_tab_ids"], json::array());
  EXPECT_EQ(result("terminal.close", {{"id", one["id"]}}), true);
  EXPECT_TRUE(window_of(layout(), "main")["tabs"].empty());

  // A window that does not exist refuses the opening before anything runs.
  const json missing = answer("terminal.open", {{"target", "local"}, {"window_id", "nowhere"}});
  EXPECT_EQ(missing["error"].value("code", ""), "workspace_conflict");
  EXPECT_EQ(missing["error"].value("message", ""), "Window not found");
}

// Builds two windows, w2 with a Redis tab and main with a local shell, then checks which parts a
// restart keeps and what happens when the stored layout cannot be used.
TEST_F(WorkspaceTarnod, RedisAndDatabaseTabsAndWhatARestartKeeps) {
  auto server = tarno::testing::RedisServer::start({});
  if (!server) GTEST_SKIP() << server.error();
  const json redis_profile =
      result("redis.profile.save",
             {{"profile", {{"id", ""}, {"name", "cache"}, {"address", "127.0.0.1"}, {"port", (*server)->port()}}}});
  const fs::path file = dir / "local.sqlite";
  ASSERT_EQ(shell_output("sqlite3 " + file.string() + " 'CREATE TABLE t(x)'"), "");
  const json db_profile = result("database.profile.save",
                                 {{"profile", {{"name", "Local"}, {"engine", "sqlite"}, {"file", file.string()}}}});

  apply({{"kind", "create_window"}, {"window_id", "w2"}});
  const json redis = result("redis.open", {{"profile_id", redis_profile["id"]}, {"window_id", "w2"}});
  // No window is named, so the tab lands in main.
  const json database = result("database.open", {{"profile_id", db_profile["id"]}});
  result("settings.update", {{"shell", "/bin/sh"}});
  // Left open on purpose: its tab is in main when the daemon restarts and must be gone afterwards.
  const json shell = open_terminal(*daemon, {{"target", "local"}});
  json now = layout();
  const json redis_tab = tab_of(window_of(now, "w2"), redis["id"]);
  ASSERT_TRUE(redis_tab.is_object()) << now.dump();
  EXPECT_EQ(redis_tab["target"], "redis:" + redis_profile["id"].get<std::string>());
  EXPECT_EQ(window_of(now, "w2")["active_tab_id"], redis_tab["id"]);
  const json db_tab = tab_of(window_of(now, "main"), database["id"]);
  ASSERT_TRUE(db_tab.is_object()) << now.dump();
  EXPECT_EQ(db_tab["target"], "database:" + db_profile["id"].get<std::string>());

  // Closing a session takes its tab; a live session's tab cannot be removed.
  EXPECT_EQ(result("database.close", {{"id", database["id"]}}), true);
  EXPECT_TRUE(tab_of(window_of(layout(), "main"), database["id"]).is_null());
  // A Redis tab reconnects only to the database it shows.
  const json pinned = result("redis.open", {{"profile_id", redis_profile["id"]}, {"window_id", "w2"}, {"database", 2}});
  const json pinned_tab = tab_of(window_of(layout(), "w2"), pinned["id"]);
  EXPECT_EQ(pinned_tab["redis_database"], 2);
  // Disconnecting leaves the tab in place, so its session id can still be named for replacement.
  EXPECT_EQ(result("redis.disconnect", {{"id", pinned["id"]}}), true);
  // Differs from the next call only in the database, 3 instead of 2, so that is what the refusal
  // rests on.
  const json moved = answer("redis.open", {{"profile_id", redis_profile["id"]},
                                           {"window_id", "w2"},
                                           {"database", 3},
                                           {"replace_session_id", pinned["id"]}});
  EXPECT_EQ(moved["error"].value("code", ""), "redis_database_changed") << moved.dump();
  const json other = result("redis.open", {{"profile_id", redis_profile["id"]},
                                           {"window_id", "w2"},
                                           {"database", 2},
                                           {"replace_session_id", pinned["id"]}});
  EXPECT_EQ(tab_of(window_of(layout(), "w2"), other["id"])["id"], pinned_tab["id"]);
  // Leaves w2 with only the first Redis tab, the one expected after the restart.
  EXPECT_EQ(result("redis.close", {{"id", other["id"]}}), true);
  EXPECT_TRUE(tab_of(window_of(layout(), "w2"), other["id"]).is_null());
  // Revision and instance are read afresh so that the refusal comes from the live session and not
  // from a conflict.
  now = layout();
  const json refused = command({{"kind", "remove_tab"}, {"window_id", "w2"}, {"tab_id", redis_tab["id"]}},
                               now["revision"], now["instance_id"]);
  EXPECT_EQ(refused["error"].value("message", ""), "Explicitly close the terminal session first");
  apply({{"kind", "park_window"}, {"window_id", "main"}});
  const json kept = layout();
  EXPECT_EQ(kept["windows"].size(), 2u);

  restart();
  const json adopted = layout();
  // The revision carries over a restart but the instance id does not. A client from the earlier
  // run may therefore hold a matching number and is still told to synchronize.
  EXPECT_NE(adopted["instance_id"], kept["instance_id"]);
  EXPECT_EQ(adopted["revision"], kept["revision"]);
  // Main was parked just before the restart and comes back unparked, while w2, which was not
  // parked by this test, comes back parked.
  EXPECT_EQ(window_of(adopted, "main")["parked"], false);
  EXPECT_TRUE(window_of(adopted, "main")["tabs"].empty()) << adopted.dump();
  const json w2 = window_of(adopted, "w2");
  EXPECT_EQ(w2["parked"], true);
  // The Redis tab keeps its id across the restart, whereas the local shell's tab in main is
  // dropped.
  ASSERT_EQ(w2["tabs"].size(), 1u) << w2.dump();
  EXPECT_EQ(w2["tabs"][0]["id"], redis_tab["id"]);
  (void)shell;

  // A stored layout spoiled behind the daemon's back is set aside; the
  // workspace starts over and terminals open again.
  ASSERT_EQ(daemon->stop(), 0);
  // The daemon is down before its database is edited, so the next launch is what reads the changed
  // row.
  daemon.reset();
  const std::string db = (data() / "tarno.sqlite").string();
  // After C++ and shell unescaping the stored text is {"instance_id":1}: valid JSON, but without
  // the windows and revision of a layout.
  ASSERT_EQ(shell_output("sqlite3 " + db +
                         " \"UPDATE metadata SET data='{\\\"instance_id\\\":1}' WHERE kind='workspace' AND "
                         "id='layout'\""),
            "");
  launch();
  const json fresh = layout();
  // Back to 0, where the ordinary restart above kept its revision.
  EXPECT_EQ(fresh["revision"], 0);
  EXPECT_EQ(window_of(fresh, "main")["tabs"], json::array());
  auto unreadable =
      tarno::testing::sqlite_cli(db, "SELECT data FROM metadata WHERE kind='workspace' AND id='layout.unreadable'");
  ASSERT_TRUE(unreadable) << unreadable.error();
  // The old text is kept as a JSON string, hence the outer quotes and escaped inner ones; the
  // newline ends the row in the command's output.
  EXPECT_EQ(*unreadable, "\"{\\\"instance_id\\\":1}\"\n");
  EXPECT_TRUE(open_terminal(*daemon, {{"target", "local"}}).is_object());
}

class WorkspaceMuxTarnod : public MuxHostTest {};

TEST_F(WorkspaceMuxTarnod, APersistentSessionInAShellTabHandsTheTabBack) {
  if (!start_host()) GTEST_SKIP() << skip_reason();
  const json shell = open_terminal(*daemon, {{"target", host_id}}, kCall);
  ASSERT_TRUE(shell.is_object());
  // The tab id is the fixed point of this test: the session behind the tab changes several times,
  // and the id must not.
  const std::string tab_id = window_of(result("workspace.snapshot", json::object()), "main")["active_tab_id"];

  // The shell keeps running under the tab while tmux shows in it.
  const json placed = result(
      "terminal.open", {{"target", host_id}, {"create_remote_session", true}, {"replace_session_id", shell["id"]}});
  // True here, while the plain reconnect of a local terminal answers false.
  EXPECT_EQ(placed, true);
  json main = window_of(result("workspace.snapshot", json::object()), "main");
  ASSERT_EQ(main["tabs"].size(), 1u) << main.dump();
  const json tab = main["tabs"][0];
  EXPECT_EQ(tab["id"], tab_id);
  // The tab now shows a new session, and remote_session_key marks it as bound to a persistent one.
  EXPECT_NE(tab["session_id"], shell["id"]);
  EXPECT_TRUE(tab.contains("remote_session_key")) << tab.dump();
  EXPECT_TRUE(answer("exec.read", {{"id", shell["id"]}}).contains("result"));

  // Closes the session now in the tab, not the shell. Since the shell still runs, the tab goes
  // back to it instead of disappearing, and the key is removed.
  EXPECT_EQ(result("terminal.close", {{"id", tab["session_id"]}}), true);
  main = window_of(result("workspace.snapshot", json::object()), "main");
  ASSERT_EQ(main["tabs"].size(), 1u);
  EXPECT_EQ(main["tabs"][0]["id"], tab_id);
  EXPECT_EQ(main["tabs"][0]["session_id"], shell["id"]);
  EXPECT_FALSE(main["tabs"][0].contains("remote_session_key"));

  // A tab bound to a persistent session survives a restart.
  const json opened = result(
      "terminal.open", {{"target", host_id}, {"create_remote_session", true}, {"replace_session_id", shell["id"]}});
  EXPECT_EQ(opened, true);
  // Stopped while the tab is bound to the tmux session, so the layout that the next run loads
  // holds that binding.
  ASSERT_EQ(daemon->stop(), 0) << daemon->stderr_text();
  daemon.reset();
  // Started with the fixture's options again, after the old object is released, so one daemon at a
  // time is held.
  auto again = Daemon::start(options());
  ASSERT_TRUE(again) << again.error();
  daemon.emplace(std::move(*again));
  main = window_of(result("workspace.snapshot", json::object()), "main");
  ASSERT_EQ(main["tabs"].size(), 1u) << main.dump();
  EXPECT_EQ(main["tabs"][0]["id"], tab_id);
  // The binding is kept along with the tab, in contrast to a local shell's tab, which a restart
  // drops.
  EXPECT_TRUE(main["tabs"][0].contains("remote_session_key"));
}

}  // namespace
}  // namespace tarno::daemon::testing
