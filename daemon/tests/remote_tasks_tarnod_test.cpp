// remote_tasks.enable and remote_tasks.list through the real tarnod against
// OpenSSH on loopback. Each test's host sessions get a home directory of
// their own and a PATH of links the test controls (so python3 can be taken
// away), with the fake Codex and Claude Code on it; tmux servers live in the
// test's directory.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "mux_host_fixture.hpp"
#include "tarno/testing/control_client.hpp"
#include "tarno/testing/eventually.hpp"
#include "terminal_streams.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Builds a throwaway host account, then checks what task listings say about commands and agents
// run in it. Rows reach the journal, tasks.sqlite under .tarno-tasks-v1, through the shell hooks,
// the agent adapter or direct collector.py calls, and remote_tasks.list reads them back. The
// helpers also edit that database behind the collector's back to plant rows or spoil them. Tests
// that need journal rows must call enable() first, and the database exists only after a first
// collector write, so sqlite() has to come after one. Typed commands are recorded asynchronously,
// so their results are polled for.
class RemoteTasks : public MuxHostTest {
 protected:
  // The directories, links and startup files have to be in place before start_host(), because the
  // environment passed to it points HOME and PATH at them.
  void SetUp() override {
    home = dir / "home";
    bin = dir / "bin";
    fs::create_directories(home);
    fs::create_directories(bin);
    // A tool found in neither directory is left out without an error, so a test that needs it
    // fails later, on the host, and not here.
    for (const char* tool :
         {"sh",    "bash",   "zsh",     "awk",      "ps",    "locale", "head",    "tr",    "sleep", "cat", "mkdir",
          "chmod", "mktemp", "rm",      "mv",       "env",   "tmux",   "python3", "ls",    "kill",  "id",  "uname",
          "sed",   "grep",   "dirname", "basename", "touch", "stat",   "true",    "false", "tty",   "stty"})
      for (const char* place : {"/usr/bin/", "/bin/"})
        if (fs::exists(std::string(place) + tool)) {
          // The break after the first hit matters: where a tool exists under both /usr/bin and
          // /bin, a second create_symlink on the same name would throw.
          fs::create_symlink(std::string(place) + tool, bin / tool);
          break;
        }
    for (const char* agent : {"codex", "claude"}) fs::create_symlink(fs::path(FAKE_AGENTS_DIR) / agent, bin / agent);
    // A fixed prompt gives the tests something to wait for: they look for '$' in the pane before
    // typing.
    std::ofstream(home / ".bashrc") << "PS1='$ '\n";
    // Login shells start from the system profile's PATH.
    std::ofstream(home / ".bash_profile") << "PATH=" << bin.string() << ":$PATH\n. \"$HOME/.bashrc\"\n";
    // A skip raised in SetUp also keeps the test body from running, so the bodies may take a
    // started host for granted.
    if (!start_host(" HOME=" + home.string() + " PATH=" + bin.string() + " SHELL=/bin/bash"))
      GTEST_SKIP() << skip_reason();
  }

  // Returns the whole answer, with either "result" or "error" in it, so that one helper serves
  // both the successes and the refusals.
  json enable() { return answer("remote_tasks.enable", {{"target", host_id}}); }
  json list() { return answer("remote_tasks.list", {{"target", host_id}}); }
  // A failed listing is reported as a non-fatal failure and read as no tasks. Inside eventually()
  // this means that one failed poll fails the test, even if a later poll gets what it waits for.
  json tasks() {
    const json got = list();
    EXPECT_TRUE(got.contains("result")) << got.dump() << "\n" << journal();
    return got.contains("result") ? got["result"].value("tasks", json::array()) : json::array();
  }
  // What the journal lists on the host, for failure messages.
  std::string journal() {
    // Python is named by its absolute path, so this still works after a test has taken python3 out
    // of bin. The exit status is echoed into the text because only the output is returned.
    const auto run = host_shell("HOME=" + home.string() + " /usr/bin/python3 " +
                                (home / ".tarno-tasks-v1" / "collector.py").string() + " list 2>&1; echo status $?");
    return run.output;
  }

  // Code and message are compared exactly, so a change of wording in the daemon has to be made
  // here too.
  static void expect_error(const json& got, const std::string& code, const std::string& message) {
    EXPECT_EQ(got["error"].value("code", ""), code) << got.dump();
    EXPECT_EQ(got["error"].value("message", ""), message) << got.dump();
  }
  // lstat looks at the entry itself, so a symbolic link is not mistaken for the file it points to.
  // The mask drops the file type and leaves the permission bits.
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  // The old entry must go first: names in bin are links to system tools, and opening one for
  // writing would follow the link to the real program. The stream is a temporary, closed at the
  // end of its statement, so the script is complete before it is made executable.
  static void script(const fs::path& path, const std::string& body) {
    fs::remove(path);
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  // A tmux session of the host's server running `command` in its pane.
  void tmux_session(const std::string& name, const std::string& command) {
    // The command is wrapped in single quotes, so it must not contain one. If this is the first
    // session, tmux starts its server here with this HOME and PATH, and later panes inherit them.
    const auto run = host_shell("cd " + home.string() + " && HOME=" + home.string() + " PATH=" + bin.string() +
                                " tmux new-session -d -x 120 -y 30 -s " + name + " '" + command + "'");
    ASSERT_EQ(run.exit_code, 0) << run.output;
  }
  // With -l the text is typed literally and not read as key names, which is why Enter needs a
  // send-keys of its own. The escaped semicolon passes the shell and separates the two tmux
  // commands. The text must hold no single quote, so callers use double quotes, as in sh -c "exit
  // 130".
  void keys(const std::string& target, const std::string& text, bool enter = true) {
    const auto run = host_shell("tmux send-keys -t '" + target + "' -l '" + text + "'" +
                                (enter ? " \\; send-keys -t '" + target + "' Enter" : ""));
    ASSERT_EQ(run.exit_code, 0) << run.output;
  }
  // Captures the visible screen without its scrollback, so text that has scrolled away is not
  // found.
  std::string pane_text(const std::string& target) {
    return host_shell("tmux capture-pane -p -t '" + target + "'").output;
  }
  // Runs the sqlite3 tool directly on the file, which works because the host is this machine. The
  // SQL is one argument and needs no shell quoting. A failed ASSERT leaves this helper alone; a
  // caller that must stop has to check HasFatalFailure().
  void sqlite(const std::string& sql) {
    auto run = tarno::testing::run_command({"sqlite3", (home / ".tarno-tasks-v1" / "tasks.sqlite").string(), sql});
    ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->output : run.error());
  }
  // Returns the matching rows in listing order, so that a test can check for duplicates by size as
  // well as read the row.
  json with_title(const json& list, const std::string& title) {
    json out = json::array();
    for (const auto& task : list)
      if (task.value("title", "") == title) out.push_back(task);
    return out;
  }

  fs::path home;
  fs::path bin;
};

TEST_F(RemoteTasks, EnableInstallsAndReplaces) {
  // The missing field is reported before any host is contacted by name, as the request carries
  // none.
  expect_error(answer("remote_tasks.enable", json::object()), "invalid_input", "Missing field: target");
  expect_error(answer("remote_tasks.list", json::object()), "invalid_input", "Missing field: target");
  const json unknown = answer("remote_tasks.disable", {{"target", host_id}});
  EXPECT_EQ(unknown["error"].value("code", ""), "method_not_found") << unknown.dump();

  // value() with a null default makes an error answer compare unequal to true instead of throwing.
  // The enable() in the message is a second call, made only if the check fails.
  ASSERT_EQ(enable().value("result", json()), true) << enable().dump();
  const fs::path tracking = home / ".tarno-tasks-v1";
  EXPECT_EQ(mode(tracking), 0700u);
  // The files carry no execute permission: the Python programs are started by handing their path
  // to python3.
  for (const char* file : {"collector.py", "agent.py", "shell.sh", "launch.sh", "enabled"})
    EXPECT_EQ(mode(tracking / file), 0600u) << file;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tracking)) left.push_back(entry.path().filename());
  // The five files above and nothing else: no temporary is left behind, and enabling alone does
  // not create the database.
  EXPECT_EQ(left.size(), 5u);

  // Enabled without a database yet is a valid state and must list as empty, not as a failure.
  json listed = result("remote_tasks.list", {{"target", host_id}});
  EXPECT_EQ(listed, json({{"enabled", true}, {"tasks", json::array()}}));

  // A write makes the journal; a repeat replaces the programs and keeps it.
  auto write = host_shell("HOME=" + home.string() + " TARNO_TASK_SCOPE=ssh:" + std::string(32, 'a') +
                          " TARNO_TASK_SHELL=" + std::string(32, 'b') + " /usr/bin/python3 " +
                          (tracking / "collector.py").string() + " shell-start make");
  ASSERT_EQ(write.exit_code, 0) << write.output;
  // Damages an installed program so that the second enable has something to put right; an install
  // that skipped existing files would fail the first-line check below.
  std::ofstream(tracking / "collector.py") << "broken";
  ASSERT_EQ(enable().value("result", json()), true);
  std::ifstream replaced(tracking / "collector.py");
  std::string first_line;
  std::getline(replaced, first_line);
  EXPECT_EQ(first_line, "#!/usr/bin/env python3");
  const json kept = tasks();
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["title"], "make");
  // Only shell-start was called for this command and no end was recorded, so it still counts as
  // running.
  EXPECT_EQ(kept[0]["state"], "running");

  // Agents never reach the family.
  const json grant = result("grants.save", {{"grant",
                                             {{"id", ""},
                                              {"name", "agent"},
                                              {"hosts", {host_id}},
                                              {"capabilities", {"connections", "exec", "remote_sessions"}}}}});
  auto client = daemon->connect();
  ASSERT_TRUE(client);
  // The last name belongs to no method. With the UI's own access such a name got method_not_found
  // above; with a grant's token it gets permission_denied, so the refusal covers the prefix and
  // does not tell which methods exist.
  for (const char* method : {"remote_tasks.enable", "remote_tasks.list", "remote_tasks.other"}) {
    auto refused = client->call(method, {{"target", host_id}}, grant["token"].get<std::string>());
    ASSERT_TRUE(refused);
    expect_error(*refused, "permission_denied", "This action requires UI administration privileges");
  }
}

TEST_F(RemoteTasks, EnableRefusals) {
  fs::create_directories(dir / "elsewhere");
  // The tracking directory is replaced by a link to an empty directory elsewhere. Enable must
  // refuse and write nothing through the link, which the emptiness check confirms.
  fs::create_directory_symlink(dir / "elsewhere", home / ".tarno-tasks-v1");
  expect_error(enable(), "remote_tasks_install_failed", "Could not set up task tracking.");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  // Removes the link itself, not its target, so the Python checks below start without a tracking
  // directory.
  fs::remove(home / ".tarno-tasks-v1");

  fs::remove(bin / "python3");
  expect_error(enable(), "remote_tasks_install_failed", "This host needs Python 3.8 or later with SQLite.");
  // A python3 that fails the version and sqlite3 check.
  script(bin / "python3", "exit 1\n");
  expect_error(enable(), "remote_tasks_install_failed", "This host needs Python 3.8 or later with SQLite.");
  // Neither Python refusal left a directory, so a host that cannot run the collector stays as it
  // was.
  EXPECT_FALSE(fs::exists(home / ".tarno-tasks-v1"));
}

TEST_F(RemoteTasks, ListingFailsWhole) {
  ASSERT_EQ(enable().value("result", json()), true);
  // The values are given by position, so a change to the table's columns breaks this statement and
  // the similar one in the next test.
  const std::string row = "INSERT INTO tasks VALUES ('shell:x', 'e', 'ssh:" + std::string(32, 'a') +
                          "', '', 's', 'shell', 'make', 'completed', '', 1, 2, 0, 0, '')";
  // This write creates the database and its table, so it has to come before the INSERT.
  auto write = host_shell("HOME=" + home.string() + " TARNO_TASK_SCOPE=ssh:" + std::string(32, 'a') +
                          " TARNO_TASK_SHELL=" + std::string(32, 'b') + " /usr/bin/python3 " +
                          (home / ".tarno-tasks-v1" / "collector.py").string() + " shell-start make");
  ASSERT_EQ(write.exit_code, 0);
  sqlite(row);
  // The planted row lists well as it stands, which shows that the failures below come from the
  // changes made to it.
  EXPECT_EQ(tasks().size(), 2u);
  // A scope with nothing after its prefix. One bad row fails the whole listing; it is not dropped
  // silently.
  sqlite("UPDATE tasks SET scope = 'tmux:' WHERE id = 'shell:x'");
  expect_error(list(), "remote_tasks_read_failed", "Task status not synced");
  // char(9) puts a tab inside the title, between "ma" and "ke", and the listing is refused again.
  sqlite("UPDATE tasks SET scope = 'ssh:x', title = 'ma' || char(9) || 'ke' WHERE id = 'shell:x'");
  expect_error(list(), "remote_tasks_read_failed", "Task status not synced");
  sqlite("DELETE FROM tasks WHERE id = 'shell:x'");
  EXPECT_EQ(tasks().size(), 1u);
  // A process listing that fails (71) fails the listing too.
  fs::rename(bin / "ps", bin / "ps.real");
  // The real link was moved aside first, so it can be put back and the listing shown to recover.
  script(bin / "ps", "exit 1\n");
  expect_error(list(), "remote_tasks_read_failed", "Task status not synced");
  fs::remove(bin / "ps");
  fs::rename(bin / "ps.real", bin / "ps");
  EXPECT_EQ(tasks().size(), 1u);
  fs::remove(bin / "python3");
  // Without Python the listing is an error, not an empty list, so an unreadable journal cannot
  // pass for a host with no tasks.
  expect_error(list(), "remote_tasks_read_failed", "Task status not synced");
}

// An agent row whose id is over the listing's 160 bytes (a session id of
// 200 "é"), left by an earlier adapter: it fails the listing until the next
// journal write takes it away, and the other rows stay.
TEST_F(RemoteTasks, AnUnlistableRowCostsOnlyItself) {
  ASSERT_EQ(enable().value("result", json()), true);
  const std::string collector = (home / ".tarno-tasks-v1" / "collector.py").string();
  const std::string tracked = "HOME=" + home.string() + " TARNO_TASK_SCOPE=ssh:" + std::string(32, 'a') +
                              " TARNO_TASK_SHELL=" + std::string(32, 'b') + " /usr/bin/python3 " + collector;
  ASSERT_EQ(host_shell(tracked + " shell-start make").exit_code, 0);
  std::string long_id = "claude:" + std::string(32, 'c') + ":";
  // The prefix is 7 + 32 + 1 = 40 bytes and each "é" takes 2, so the id is 40 + 190 = 230 bytes
  // but just 135 characters. A limit counted in characters would let it through.
  for (int i = 0; i < 95; ++i) long_id += "\xC3\xA9";
  sqlite("INSERT INTO tasks VALUES ('" + long_id + "', 'e', 'ssh:" + std::string(32, 'a') +
         "', '', 's', 'claude', 'Claude Code', 'running', '', 1, 2, NULL, 0, '')");
  expect_error(list(), "remote_tasks_read_failed", "Task status not synced");
  // An unrelated command's start is the journal write that clears the row; no repair call is made.
  ASSERT_EQ(host_shell(tracked + " shell-start ls").exit_code, 0);
  const json kept = tasks();
  ASSERT_EQ(kept.size(), 2u) << kept.dump();
  EXPECT_EQ(with_title(kept, "make").size(), 1u);
  EXPECT_EQ(with_title(kept, "ls").size(), 1u);
}

TEST_F(RemoteTasks, DaemonMadeTmuxSessionRecordsCommands) {
  ASSERT_EQ(enable().value("result", json()), true);
  const json created = result("remote_sessions.create", {{"target", host_id}, {"request_id", "tasks-1"}});
  ASSERT_EQ(created.value("name", ""), "tarno-1") << created.dump();
  const std::string pane = "tarno-1";
  // Keys typed before the shell shows its prompt could arrive before its hooks are set up.
  ASSERT_TRUE(tarno::testing::eventually([&] { return pane_text(pane).find('$') != std::string::npos; }, 20s))
      << pane_text(pane);
  // Seven lines are typed but five rows are expected: the background job "sleep 0 &" and the "
  // true" with a leading space are not recorded.
  for (const char* line :
       {"true", "false", "sh -c \"exit 130\"", "sleep 0 &", " true", "/usr/bin/env true", "echo done-$((40+2))"})
    keys(pane, line);
  json listed;
  // The echo is typed last, so once its row is completed the earlier ones have been through the
  // journal too.
  ASSERT_TRUE(tarno::testing::eventually(
      [&] {
        listed = tasks();
        return listed.size() >= 5 && with_title(listed, "echo").size() == 1 &&
               with_title(listed, "echo")[0]["state"] == "completed";
      },
      30s))
      << listed.dump() << pane_text(pane);
  std::vector<std::tuple<std::string, std::string, json>> got;
  // The listing has the newest task first; walking it backwards gives the order of typing.
  for (auto it = listed.rbegin(); it != listed.rend(); ++it)
    got.emplace_back((*it)["title"], (*it)["state"], (*it)["exit_code"]);
  // Titles are the command's base name without arguments, so /usr/bin/env true becomes "env". Exit
  // status 0 gives completed, 1 gives failed, and 130, the shell's 128 + 2 for SIGINT, gives
  // interrupted.
  const std::vector<std::tuple<std::string, std::string, json>> expected = {{"true", "completed", 0},
                                                                            {"false", "failed", 1},
                                                                            {"sh", "interrupted", 130},
                                                                            {"env", "completed", 0},
                                                                            {"echo", "completed", 0}};
  EXPECT_EQ(got, expected) << listed.dump();
  const std::string key = created["key"];  // tmux:<pid>:<$id>:<created> in the key's own order
  for (const auto& task : listed) {
    EXPECT_TRUE(task["scope"].get<std::string>().starts_with("tmux:")) << task.dump();
    // tmux pane ids start with '%'.
    EXPECT_EQ(task["pane"].get<std::string>().front(), '%');
    EXPECT_EQ(task["source"], "shell");
  }

  // The shell killed under a running command leaves it unknown.
  keys(pane, "sleep 300");
  // Exactly one row is a sound test here because the earlier "sleep 0 &" left none.
  ASSERT_TRUE(tarno::testing::eventually([&] { return with_title(tasks(), "sleep").size() == 1; }, 20s));
  const auto pid = host_shell("tmux display-message -p -t " + pane + " '#{pane_pid}'").output;
  // The children of the pane's process are killed with it. The output ends in a newline, which is
  // cut off so that the pid can stand inside a command line.
  const auto shells = host_shell("ps -o pid= --ppid " + pid.substr(0, pid.find('\n'))).output;
  // SIGKILL gives the shell no chance to run a hook or trap, so no end is recorded and the listing
  // itself has to notice that the shell is gone.
  host_shell("kill -9 " + pid.substr(0, pid.find('\n')) + " " + shells);
  ASSERT_TRUE(tarno::testing::eventually(
      [&] {
        const json sleeping = with_title(tasks(), "sleep");
        return sleeping.size() == 1 && sleeping[0]["state"] == "unknown";
      },
      20s))
      << tasks().dump();
}

TEST_F(RemoteTasks, CodexPaneQuestions) {
  // Not enabled: no journal, and the Codex panes are still reported.
  tmux_session("agent", "FAKE_AGENT_TITLES=1 exec codex");
  json listed;
  ASSERT_TRUE(tarno::testing::eventually(
      [&] {
        // Calls the method directly, not through tasks(), because the "enabled" field is checked
        // as well.
        listed = result("remote_tasks.list", {{"target", host_id}});
        return listed["tasks"].size() == 1;
      },
      20s))
      << listed.dump();
  EXPECT_EQ(listed["enabled"], false);
  EXPECT_EQ(listed["tasks"][0]["state"], "idle");
  EXPECT_TRUE(listed["tasks"][0]["id"].get<std::string>().starts_with("codex-open:tmux:"));

  keys("agent", "title [ ! ] Action Required");
  ASSERT_TRUE(tarno::testing::eventually(
      [&] {
        listed = tasks();
        return listed.size() == 1 && listed[0]["state"] == "input_required";
      },
      20s))
      << listed.dump();
  // A question gets an id of another kind than the open pane had. It is kept to be matched with
  // the hub's run_id below.
  const std::string question = listed[0]["id"];
  EXPECT_TRUE(question.starts_with("codex-tmux:"));
  // Listing again must give the same id; a new one on each poll would make one question look like
  // many.
  EXPECT_EQ(tasks()[0]["id"], question);

  keys("agent", "title Working | busy");
  ASSERT_TRUE(tarno::testing::eventually(
      [&] {
        listed = tasks();
        return listed.size() == 1 && listed[0]["state"] == "running";
      },
      20s))
      << listed.dump();
  // With the question over, the row goes back to the open pane's kind of id.
  EXPECT_TRUE(listed[0]["id"].get<std::string>().starts_with("codex-open:"));

  // The hub got the question once and its end once.
  json events;
  ASSERT_TRUE(tarno::testing::eventually(
      [&] {
        // Waits for the question's event to be no longer pending. An event without that field
        // counts as pending, so it cannot end the wait early.
        events = result("notifications.list", {{"after", 0}})["events"];
        for (const auto& event : events)
          if (event.value("run_id", "") == question && !event.value("pending", true)) return true;
        return false;
      },
      20s))
      << events.dump();
  // One event in total: the end of the question updates the event that announced it and does not
  // add a second one.
  int asked = 0;
  for (const auto& event : events)
    if (event.value("run_id", "") == question) {
      ++asked;
      EXPECT_EQ(event["kind"], "input_required");
      EXPECT_EQ(event["source"], "codex_hook");
      EXPECT_TRUE(event["terminal_id"].get<std::string>().starts_with("remote-task:" + host_id + ":tmux:"));
    }
  EXPECT_EQ(asked, 1) << events.dump();
}

TEST_F(RemoteTasks, AgentsThroughTheAdapter) {
  ASSERT_EQ(enable().value("result", json()), true);
  const fs::path events = dir / "events.json";
  // Each entry pairs a hook's name with its payload. The sequence ends in Stop, which is why both
  // agents are expected at turn_ended.
  std::ofstream(events) << json::array({json::array({"SessionStart", json::object()}),
                                        json::array({"PermissionRequest", {{"tool_name", "shell"}, {"turn_id", "t"}}}),
                                        json::array({"UserPromptSubmit", json::object()}),
                                        json::array({"Stop", {{"turn_id", "t"}}})})
                               .dump();
  // A session the daemon makes starts its shell with the journal's hooks.
  const json created = result("remote_sessions.create", {{"target", host_id}, {"request_id", "agents-1"}});
  ASSERT_EQ(created.value("name", ""), "tarno-1") << created.dump();
  ASSERT_TRUE(tarno::testing::eventually([&] { return pane_text("tarno-1").find('$') != std::string::npos; }, 20s));
  // Exported in the pane's shell, so both agents inherit the variables in every run of the loop.
  keys("tarno-1", "export FAKE_AGENT_EVENTS=" + events.string() + " FAKE_AGENT_LOG=" + (dir / "agent.log").string());
  // A hook gives the journal 0.7 seconds and then falls back to the
  // terminal, as it should; on a busy machine a journal write can take
  // longer, and the runs go again on a journal without the agents' rows.
  const std::map<std::string, std::string> ended{{"Claude Code", "turn_ended"}, {"Codex", "turn_ended"}};
  json listed;
  std::map<std::string, std::string> agents;
  const auto deadline = std::chrono::steady_clock::now() + tarno::testing::scaled(60s);
  // The loop has no count limit; it ends on the expected states or, after a full run, once the
  // deadline has passed.
  for (int run = 1;; ++run) {
    const std::string done = "agents-" + std::to_string(run) + "-done";
    // The quotes in do""ne vanish when the shell runs the line: run 1 types agents-1-do""ne and
    // prints agents-1-done. The wait therefore matches the output and not the typed command, and
    // the run number keeps an earlier run's output from matching.
    keys("tarno-1", "codex; claude --resume x; echo agents-" + std::to_string(run) + "-do\"\"ne");
    ASSERT_TRUE(tarno::testing::eventually([&] { return pane_text("tarno-1").find(done) != std::string::npos; }, 30s))
        << pane_text("tarno-1");
    listed = tasks();
    agents.clear();
    for (const auto& task : listed)
      if (task["source"] != "shell") agents[task["title"]] = task["state"];
    // The deadline is tested before the rows are deleted, so the last run's rows are still there
    // for the failure message.
    if (agents == ended || std::chrono::steady_clock::now() > deadline) break;
    // Removes the agents' rows so that the next run is judged by its own; the shell's rows stay.
    sqlite("DELETE FROM tasks WHERE source != 'shell'");
    // A failed assertion inside sqlite() returns from that helper alone, so the test has to stop
    // itself here.
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(agents, ended) << listed.dump() << pane_text("tarno-1");
  std::ifstream log(dir / "agent.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  // The agents were typed by their plain names, so these arguments in their log show that the
  // adapter was put in between.
  EXPECT_NE(text.find("--plugin-dir"), std::string::npos) << text;
  EXPECT_NE(text.find("relay.sock"), std::string::npos) << text;
}

TEST_F(RemoteTasks, PlainSshTerminalAndJournalFreeAgents) {
  ASSERT_EQ(enable().value("result", json()), true);
  const std::string id = open_terminal(*daemon, {{"target", host_id}}, 60s).value("id", "");
  ASSERT_FALSE(id.empty());
  // Attached before anything is typed, so the stream sees the output that is waited for below.
  auto stream = attach(*daemon, id);
  ASSERT_TRUE(stream);
  const std::string key = result("exec.read", {{"id", id}})["session"].value("remote_task_key", "");
  ASSERT_TRUE(key.starts_with("ssh:")) << key;
  // The marker is split by quotes and its number computed, so MARK-42 appears in the output but
  // not in the echo of the typed line.
  for (const char* line : {"true\n", "false\n", "sh -c 'exit 130'\n", "sleep 0 &\n", " true\n", "/usr/bin/env true\n",
                           "echo MA\"\"RK-$((6*7))\n"})
    type(*daemon, id, line);
  ASSERT_TRUE(stream->until_text("MARK-42")) << stream->output;
  json listed;
  // The marker on the screen does not mean that the journal has the command's end yet, so the row
  // is polled for separately.
  ASSERT_TRUE(tarno::testing::eventually(
      [&] {
        listed = tasks();
        return with_title(listed, "echo").size() == 1 && with_title(listed, "echo")[0]["state"] == "completed";
      },
      30s))
      << listed.dump() << stream->output;
  std::vector<std::tuple<std::string, std::string, json>> got;
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    got.emplace_back((*it)["title"], (*it)["state"], (*it)["exit_code"]);
    // The journal's scope is the terminal's own task key.
    EXPECT_EQ((*it)["scope"], key);
    // A terminal outside tmux has no pane id, and the field is empty, not missing.
    EXPECT_EQ((*it)["pane"], "");
  }
  const std::vector<std::tuple<std::string, std::string, json>> expected = {{"true", "completed", 0},
                                                                            {"false", "failed", 1},
                                                                            {"sh", "interrupted", 130},
                                                                            {"env", "completed", 0},
                                                                            {"echo", "completed", 0}};
  EXPECT_EQ(got, expected) << listed.dump();

  // Outside the journal the agents' events reach the hub through the
  // terminal: Claude Code writes the adapter's sequence, the Codex relay
  // writes it to the terminal device.
  const fs::path events = dir / "ask.json";
  std::ofstream(events)
      << json::array({json::array({"PermissionRequest", {{"tool_name", "Bash"}, {"turn_id", "t"}}})}).dump();
  // Taking the two variables away cuts the adapter off from the journal though it is installed.
  // The agents run one after the other, and the split marker AGENTS-4 shows that both have
  // returned.
  type(*daemon, id,
       "env -u TARNO_TASK_COLLECTOR -u TARNO_TASK_SCOPE FAKE_AGENT_EVENTS=" + events.string() +
           " python3 ~/.tarno-tasks-v1/agent.py run claude; env -u TARNO_TASK_COLLECTOR -u TARNO_TASK_SCOPE "
           "FAKE_AGENT_EVENTS=" +
           events.string() + " python3 ~/.tarno-tasks-v1/agent.py run codex; echo AG\"\"ENTS-$((2*2))\n");
  ASSERT_TRUE(stream->until_text("AGENTS-4")) << stream->output;
  json hub;
  // Collects the sources of the permission requests for this terminal; the set must hold both
  // agents, and repeats do not matter.
  ASSERT_TRUE(tarno::testing::eventually(
      [&] {
        hub = result("notifications.list", {{"after", 0}})["events"];
        std::set<std::string> sources;
        for (const auto& event : hub)
          if (event.value("kind", "") == "permission_required" && event.value("terminal_id", "") == id)
            sources.insert(event.value("source", ""));
        return sources == std::set<std::string>{"claude_hook", "codex_hook"};
      },
      20s))
      << hub.dump() << stream->output;
  // The agents' events went to the hub alone: the journal still holds nothing but the shell's
  // rows.
  for (const auto& task : tasks()) EXPECT_EQ(task["source"], "shell") << task.dump();
}

}  // namespace
}  // namespace tarno::daemon::testing
