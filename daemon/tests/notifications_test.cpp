// The notification history through the real tarnod: local zsh terminals
// that print notification sequences (plain, inside tmux), the
// notifications.* methods as the desktop uses them, a restart that leaves
// the questions of the earlier run stale (rows read with the sqlite3 CLI),
// a history that cannot open, and the method timings under junk names.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "daemon_calls.hpp"
#include "tarno/testing/sqlite_cli.hpp"
#include "tarnod_fixture.hpp"
#include "terminal_streams.hpp"

namespace tarno::daemon::testing {
namespace {

using json = nlohmann::json;

bool have(const char* program) { return ::access(program, X_OK) == 0; }

// An empty result means no zsh was found; open_zsh then hands back an empty id and the tests skip.
std::string zsh_path() {
  for (const char* p : {"/bin/zsh", "/usr/bin/zsh"})
    if (have(p)) return p;
  return {};
}

// Runs a shell command line and returns its standard output.
std::string capture(const std::string& command) {
  // popen runs the command through sh, so paths in it must pass through quoted() first. A pipe
  // that cannot be opened gives an empty string, the exit status is dropped, and standard error is
  // caught only if the command redirects it.
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Single-quotes text for a shell. A quote inside closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A shell command that prints one agent event as the agents' hooks do.
std::string agent_event(const std::string& kind, const std::string& source, const std::string& summary) {
  // The JSON lands unescaped in a single-quoted printf format, so the texts passed in must hold no
  // single quote, percent sign, backslash or double quote (dump would put a backslash before that
  // one).
  const json event = {{"kind", kind}, {"source", source}, {"summary", summary}, {"run_id", "r"}};
  return "printf '\\e]777;notify;Tarno;tarno-v1:" + event.dump() + "\\a'";
}

class Notifications : public TarnodTest {
 protected:
  // The prompt must be in .zshrc before the first shell starts, since open_zsh waits for exactly
  // "z> ". If the daemon does not start, the fatal assertion keeps the test body from running, so
  // the helpers may dereference daemon unchecked.
  void SetUp() override {
    std::ofstream(dir.path() / ".zshrc") << "PROMPT='z> '\n";
    auto started = start();
    ASSERT_TRUE(started);
    daemon.emplace(std::move(*started));
  }
  void TearDown() override {
    // A tmux server detaches from the terminal that started it and would outlive the test. It is
    // reached through its socket, which still exists here because the fixture's members are
    // destroyed only after TearDown.
    if (tmux_used) (void)capture("tmux -S " + quoted((dir.path() / "tmux.sock").string()) + " kill-server 2>&1");
  }

  // Gives the whole answer, error included, for the tests that expect a refusal; result() is for
  // calls that should succeed.
  json call(std::string_view method, const json& params = json::object()) {
    return testing::answer(*daemon, method, params);
  }
  json result(std::string_view method, const json& params = json::object()) {
    return testing::result(*daemon, method, params);
  }
  json events(std::uint64_t after = 0) { return result("notifications.list", {{"after", after}})["events"]; }

  // The history once `done` holds for it; the last one read otherwise.
  json until(const std::function<bool(const json&)>& done, std::chrono::milliseconds limit = 15s) {
    // Running out of time is not a failure here: the caller gets the last list and must assert on
    // it. The history is read at least once, even with a limit of zero.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json listed = events();
    while (!done(listed) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      listed = events();
    }
    return listed;
  }
  // Returns the first match as a pointer into `list`, so the list must outlive it. The field has
  // to be a string wherever it is present, as value() throws on another type.
  static const json* find(const json& list, const std::string& key, const std::string& value) {
    for (const auto& e : list)
      if (e.value(key, "") == value) return &e;
    return nullptr;
  }

  // A local zsh terminal with its output stream, ready for input.
  std::string open_zsh(std::optional<Stream>& stream) {
    const std::string zsh = zsh_path();
    if (zsh.empty()) return {};
    // The shell setting has to be in place before the terminal opens. Waiting for the first prompt
    // afterwards matters because zsh may discard input typed before it is ready.
    result("settings.update", {{"shell", zsh}});
    const std::string id = open_terminal(*daemon, {{"target", "local"}}).value("id", "");
    EXPECT_FALSE(id.empty());
    stream = testing::attach(*daemon, id);
    EXPECT_TRUE(stream && stream->until_text("z> ")) << (stream ? stream->output : "");
    return id;
  }
  void type(const std::string& id, std::string_view text) { testing::type(*daemon, id, text); }

  std::string sqlite(const std::string& sql) {
    auto out = tarno::testing::sqlite_cli(data() / "notifications.sqlite", sql);
    if (!out) ADD_FAILURE() << out.error();
    return out.value_or("");
  }

  // Optional so that a test can end this daemon and start another on the same data; between
  // reset() and emplace() none of the helpers above may be called.
  std::optional<tarno::testing::Daemon> daemon;
  bool tmux_used = false;
};

TEST_F(Notifications, TerminalSequencesBecomeEvents) {
  std::optional<Stream> stream;
  const std::string id = open_zsh(stream);
  if (id.empty()) GTEST_SKIP() << "no zsh";
  type(id, "printf '\\e]9;Build done\\a'\n");
  type(id, "printf '\\e]777;notify;Deploy;All green\\a'\n");
  type(id, agent_event("input_required", "claude", "Which file?") + "\n");
  type(id, "sleep 2; printf '\\a'\n");

  // The shell runs the typed lines in order and the bell is the last of them, so once it is listed
  // the three earlier events should be there too.
  const json listed = until([&](const json& l) { return find(l, "kind", "bell") != nullptr; });
  const json* osc9 = find(listed, "summary", "Build done");
  ASSERT_NE(osc9, nullptr) << listed.dump();
  EXPECT_EQ((*osc9)["kind"], "attention");
  EXPECT_EQ((*osc9)["source"], "terminal");
  EXPECT_EQ((*osc9)["terminal_id"], id);
  EXPECT_EQ((*osc9)["target"], "local");
  EXPECT_EQ((*osc9)["delivery"], "queued");
  const json* notify = find(listed, "title", "Deploy");
  ASSERT_NE(notify, nullptr) << listed.dump();
  EXPECT_EQ((*notify)["summary"], "All green");
  const json* question = find(listed, "kind", "input_required");
  ASSERT_NE(question, nullptr) << listed.dump();
  // The source named in the event, "claude", is stored as "claude_hook", while kind and run_id
  // come through unchanged.
  EXPECT_EQ((*question)["source"], "claude_hook");
  EXPECT_EQ((*question)["run_id"], "r");
  EXPECT_EQ((*question)["pending"], true);
  EXPECT_EQ((*question)["instance_id"], result("hello")["instance_id"]);
  ASSERT_NE(find(listed, "kind", "bell"), nullptr);
  // The default is the wrong answer on purpose: an event without a "read" field fails the check as
  // well.
  EXPECT_EQ(find(listed, "kind", "bell")->value("read", true), false);

  // Only commands that ran 10 seconds or more are reported. Half a second
  // over the whole seconds leaves room for marks that arrive late under load.
  type(id, "sleep 9\n");
  type(id, "sleep 12.5\n");
  // The two sleeps take 21.5 seconds together, more than the usual 15-second limit, hence the 40
  // seconds.
  const json later = until([&](const json& l) { return find(l, "kind", "command_ended") != nullptr; }, 40s);
  const json* ended = find(later, "kind", "command_ended");
  ASSERT_NE(ended, nullptr) << later.dump();
  EXPECT_EQ((*ended)["summary"], "0:12");
  EXPECT_EQ((*ended)["source"], "shell");
  // The 9-second command ended before the longer one began, so an event for it would already be in
  // this list.
  int commands = 0;
  for (const auto& e : later) commands += e["kind"] == "command_ended";
  EXPECT_EQ(commands, 1) << later.dump();

  // Closing the terminal settles its question.
  EXPECT_EQ(result("terminal.close", {{"id", id}}), true);
  // Polled, so that the check does not depend on the question being settled by the time
  // terminal.close answers.
  const json closed = until([&](const json& l) {
    const json* q = find(l, "kind", "input_required");
    return q && (*q)["delivery"] == "closed";
  });
  ASSERT_NE(find(closed, "kind", "input_required"), nullptr);
  EXPECT_EQ(find(closed, "kind", "input_required")->value("pending", true), false) << closed.dump();
}

TEST_F(Notifications, InsideTmuxPassthroughArrivesAsWell) {
  if (!have("/usr/bin/tmux")) GTEST_SKIP() << "no tmux";
  std::optional<Stream> stream;
  const std::string id = open_zsh(stream);
  if (id.empty()) GTEST_SKIP() << "no zsh";
  // Set before the server starts, so that TearDown ends it even when an assertion below leaves the
  // test early.
  tmux_used = true;
  const auto conf = dir.path() / "tmux.conf";
  // With allow-passthrough off, tmux discards the wrapped sequences instead of forwarding them.
  std::ofstream(conf) << "set -g allow-passthrough on\nset -g status off\n";
  // Run by sh, whose printf need not know \e, so the script spells ESC and BEL in octal. Its
  // closing sleep keeps the session open while the test polls.
  const auto script = dir.path() / "inner.sh";
  // Inside tmux every sequence is wrapped in a tmux DCS with its ESC doubled.
  // tmux passes it on only to an attached client, hence the wait.
  std::ofstream(script) << "sleep 1\n"
                           "printf '\\033Ptmux;\\033\\033]9;From tmux\\007\\033\\\\'\n"
                           "printf '\\033Ptmux;\\033\\033]777;notify;Inner;Wrapped\\007\\033\\\\'\n"
                           "sleep 30\n";
  type(id, "tmux -S " + quoted((dir.path() / "tmux.sock").string()) + " -f " + quoted(conf.string()) +
               " new-session sh " + quoted(script.string()) + "\n");
  const json listed = until([&](const json& l) { return find(l, "title", "Inner") != nullptr; });
  const json* plain = find(listed, "summary", "From tmux");
  ASSERT_NE(plain, nullptr) << listed.dump();
  // The event belongs to the terminal that tmux's client runs in.
  EXPECT_EQ((*plain)["terminal_id"], id);
  ASSERT_NE(find(listed, "title", "Inner"), nullptr) << listed.dump();
  EXPECT_EQ(find(listed, "title", "Inner")->value("summary", ""), "Wrapped");
}

TEST_F(Notifications, AnOscNinetyNineQueryIsAnsweredIntoTheShell) {
  std::optional<Stream> stream;
  const std::string id = open_zsh(stream);
  if (id.empty()) GTEST_SKIP() << "no zsh";
  // The answer is read back raw up to its final backslash and printed with
  // its ESCs spelled out.
  const std::string reader =
      "stty -icanon -echo min 0 time 30; printf '%s'; R=; IFS= read -r -t 3 -d '\\' R; stty sane; print -r -- "
      "\"GOT[${R//$'\\e'/<ESC>}]\"\n";
  // `reader` is itself the snprintf format, and its one %s takes the query. The shell's printf
  // then expands the query's escapes, so `\e\\` ends it with ESC and a backslash. A line over 511
  // characters would be cut off.
  auto ask = [&](const std::string& query) {
    char line[512];
    std::snprintf(line, sizeof line, reader.c_str(), query.c_str());
    type(id, line);
  };
  ask("\\e]99;i=q-1:p=?;\\e\\\\");
  // read consumes the reply's final backslash as its delimiter, so the text ends in <ESC>; the
  // last bracket closes GOT[. The echoed command line cannot match, because it shows ${R there.
  EXPECT_TRUE(stream->until_text("GOT[<ESC>]99;i=q-1:p=?;p=title,body,close,?:o=always<ESC>]")) << stream->output;
  // zsh drops what is typed before its next prompt.
  const std::size_t seen = stream->output.find("GOT[");
  // The search starts at GOT[ because the output already holds the prompt from before the query.
  EXPECT_TRUE(stream->until([&](const std::string& out) { return out.find("z> ", seen) != std::string::npos; }));
  // An identifier with an ESC in it is not one: nothing is typed back.
  ask("\\e]99;i=a\\eb:p=?;\\e\\\\");
  // With no reply, read gives up after its 3 seconds and leaves R empty.
  EXPECT_TRUE(stream->until_text("GOT[]")) << stream->output;
  EXPECT_TRUE(events().empty());
}

TEST_F(Notifications, TheDesktopReadsMarksAndClearsTheHistory) {
  std::optional<Stream> stream;
  const std::string id = open_zsh(stream);
  if (id.empty()) GTEST_SKIP() << "no zsh";
  type(id, agent_event("permission_required", "codex", "Run rm?") + "; printf '\\e]9;one\\a'; printf '\\e]9;two\\a'\n");
  json listed = until([&](const json& l) { return l.size() == 3; });
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  // The cursor is the sequence of the newest event, so passing it back as `after` gives an empty
  // page and the same cursor.
  const std::uint64_t cursor = result("notifications.list")["cursor"];
  EXPECT_EQ(cursor, listed[2]["sequence"]);
  const json page = result("notifications.list", {{"after", cursor}});
  EXPECT_TRUE(page["events"].empty());
  EXPECT_EQ(page["cursor"], cursor);
  EXPECT_EQ(page["dropped"], 0);
  EXPECT_TRUE(page["storage_error"].is_null());
  // Odd limits are not refused: 0 still returns one event, and -3 returns all three.
  EXPECT_EQ(result("notifications.list", {{"limit", 0}})["events"].size(), 1u);
  EXPECT_EQ(result("notifications.list", {{"limit", -3}})["events"].size(), 3u);

  const std::string one = find(listed, "summary", "one")->value("id", "");
  const std::string asked = find(listed, "kind", "permission_required")->value("id", "");
  // A change wakes events.wait on the notifications version.
  const json before = result("events.wait", {{"instance_id", "other"}});
  // The wait blocks its connection, so it gets one of its own. The baseline was fetched under a
  // foreign instance id, which is answered without a change; the wait then starts from that
  // revision.
  auto waiter = daemon->connect();
  ASSERT_TRUE(waiter);
  ASSERT_TRUE(waiter->send_request(7, "events.wait",
                                   {{"instance_id", before["instance_id"]}, {"revision", before["revision"]}},
                                   &daemon->admin_token()));
  EXPECT_EQ(result("notifications.update", {{"id", one}, {"action", "read"}}), true);
  auto woke = waiter->read_response(10s);
  ASSERT_TRUE(woke);
  EXPECT_GT((*woke)["result"]["resources"]["notifications"], before["resources"]["notifications"]) << woke->dump();

  // Marking an event read gives it a sequence above the old cursor, so a reader that asks only for
  // news sees the change.
  const json changed = result("notifications.list", {{"after", cursor}})["events"];
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["id"], one);
  EXPECT_EQ(changed[0]["read"], true);

  // Far beyond the longest snooze. The stored time is cut to a day, 86,400,000 ms, after the
  // snooze call; the extra 60,000 allows a minute between the event's creation and that call. The
  // subtraction is unsigned, so a snoozed_until of 0 would wrap round and fail too.
  const std::uint64_t far = 4'000'000'000'000;
  EXPECT_EQ(result("notifications.update", {{"id", one}, {"action", "snooze"}, {"until", far}}), true);
  const json snoozed = *find(events(), "id", one);
  EXPECT_EQ(snoozed["delivery"], "queued");
  EXPECT_LT(snoozed["snoozed_until"].get<std::uint64_t>(), far);
  EXPECT_LE(snoozed["snoozed_until"].get<std::uint64_t>() - snoozed["created_at"].get<std::uint64_t>(),
            86'400'000u + 60'000u);
  EXPECT_EQ(result("notifications.update", {{"id", one}, {"action", "submitted"}}), true);
  EXPECT_EQ((*find(events(), "id", one))["delivery"], "submitted");

  struct Refusal {
    std::string method;
    json params;
    std::string message;
  };
  // An unknown method with the notifications prefix gets operation_failed, unlike the junk names
  // in the last test, which get method_not_found.
  const Refusal refusals[] = {
      {"notifications.update", {{"action", "read"}}, "Notification not found"},
      {"notifications.update", {{"id", one}, {"action", "archive"}}, "Invalid notification action"},
      {"notifications.delete", json::object(), "Unknown notification method"},
  };
  for (const auto& r : refusals) {
    const json got = call(r.method, r.params);
    EXPECT_EQ(got["error"]["code"], "operation_failed") << r.method << got.dump();
    EXPECT_EQ(got["error"]["message"], r.message) << r.method << got.dump();
  }

  // Clearing keeps what waits for the user, until it is resolved.
  EXPECT_EQ(result("notifications.clear"), true);
  listed = events();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], asked);
  EXPECT_EQ(result("notifications.update", {{"id", asked}, {"action", "resolve"}}), true);
  EXPECT_EQ(result("notifications.clear"), true);
  EXPECT_TRUE(events().empty());
}

TEST_F(Notifications, ATestIsRecordedWhileNotificationsAreOffAndTerminalSignalsAreNot) {
  std::optional<Stream> stream;
  const std::string id = open_zsh(stream);
  if (id.empty()) GTEST_SKIP() << "no zsh";
  result("settings.update", {{"notifications_enabled", false}});
  // The shell joins PRINTED""OFF into one word, so the awaited text matches the command's output
  // and not its echo. It follows the sequence, which the daemon has therefore received by then.
  type(id, "printf '\\e]9;quiet\\a'; echo PRINTED\"\"OFF\n");
  EXPECT_TRUE(stream->until_text("PRINTEDOFF"));
  EXPECT_EQ(result("notifications.test"), true);
  const json listed = until([](const json& l) { return !l.empty(); });
  // Exactly one event: the "quiet" sequence left none, although notifications.test was still
  // recorded.
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["source"], "test");
  EXPECT_EQ(listed[0]["kind"], "attention");
  EXPECT_EQ(listed[0]["title"], "Tarno");
  EXPECT_EQ(listed[0]["terminal_id"], "");
  EXPECT_EQ(listed[0]["target"], "local");

  result("settings.update", {{"notifications_enabled", true}});
  type(id, "printf '\\e]9;loud\\a'\n");
  // The list is a temporary, so the pointer is only compared within this statement and never kept.
  EXPECT_NE(find(until([&](const json& l) { return l.size() == 2; }), "summary", "loud"), nullptr);
}

TEST_F(Notifications, AfterARestartTheQuestionsOfTheEarlierRunAreStale) {
  if (!have("/usr/bin/sqlite3")) GTEST_SKIP() << "no sqlite3";
  std::optional<Stream> stream;
  const std::string id = open_zsh(stream);
  if (id.empty()) GTEST_SKIP() << "no zsh";
  type(id, agent_event("input_required", "claude", "Go on?") + "\n");
  ASSERT_EQ(until([](const json& l) { return !l.empty(); }).size(), 1u);
  const std::string first_run = result("hello")["instance_id"];
  // Killed, so that the terminal's end does not settle the question first.
  ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
  // The process must be gone before the database is read and a second daemon opens it.
  daemon->wait_exit(10s);
  daemon.reset();
  // json_extract turns true into 1 and false into 0. The question is still pending on disk, so it
  // is the next start that makes it stale.
  EXPECT_EQ(sqlite("SELECT json_extract(data,'$.pending')||' '||json_extract(data,'$.delivery')||' '||"
                   "json_extract(data,'$.instance_id') FROM events"),
            "1 queued " + first_run + "\n");

  auto again = tarno::testing::Daemon::start(options());
  ASSERT_TRUE(again) << again.error();
  daemon.emplace(std::move(*again));
  // Read once without polling: the old questions must already be stale when the new daemon first
  // answers.
  const json listed = events();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["pending"], false);
  EXPECT_EQ(listed[0]["delivery"], "stale");
  EXPECT_EQ(listed[0]["snoozed_until"], 0);
  EXPECT_EQ(listed[0]["instance_id"], first_run);
  // The change has to reach the file as well, not just the daemon's answers.
  EXPECT_EQ(sqlite("SELECT json_extract(data,'$.pending')||' '||json_extract(data,'$.delivery') FROM events"),
            "0 stale\n");
  EXPECT_EQ(sqlite("PRAGMA journal_mode"), "wal\n");
  // 2 is SQLite's incremental mode. It is stored in the database file, as WAL mode is, so the
  // separate CLI process sees what the daemon chose.
  EXPECT_EQ(sqlite("PRAGMA auto_vacuum"), "2\n");
}

TEST_F(Notifications, AHistoryThatCannotOpenIsKeptInMemory) {
  EXPECT_EQ(daemon->stop(), 0);
  daemon.reset();
  std::filesystem::remove(data() / "notifications.sqlite");
  // SQLite cannot open a directory as a database, and this holds for root too, whom file
  // permissions would not stop.
  std::filesystem::create_directory(data() / "notifications.sqlite");
  auto again = tarno::testing::Daemon::start(options());
  ASSERT_TRUE(again) << again.error();
  daemon.emplace(std::move(*again));
  EXPECT_EQ(result("notifications.test"), true);
  const json listed = until([](const json& l) { return !l.empty(); });
  EXPECT_EQ(listed.size(), 1u);
  const json page = result("notifications.list");
  ASSERT_TRUE(page["storage_error"].is_string()) << page.dump();
  const std::string error = page["storage_error"];
  EXPECT_TRUE(error.starts_with("Notification history unavailable; using memory: ")) << error;
  // Some reason must follow the fixed prefix.
  EXPECT_GT(error.size(), std::string_view("Notification history unavailable; using memory: ").size());
}

TEST_F(Notifications, JunkMethodNamesDoNotCrowdOutRealOnes) {
  for (int i = 0; i < 100; ++i) {
    std::string name = "junk.";
    // Builds 100 distinct names in letters, lowest digit first: 0 gives "a", 25 "z", 26 "aa", 27
    // "ba" and 99 "vc". The -1 makes the loop end after "z" and start two-letter names at 26.
    for (int n = i; n >= 0; n = n / 26 - 1) name += static_cast<char>('a' + n % 26);
    EXPECT_EQ(call(name)["error"]["code"], "method_not_found") << name;
  }
  result("hello");
  result("notifications.list");
  const json rpc = result("diagnostics")["metrics"]["rpc"];
  EXPECT_TRUE(rpc.contains("hello")) << rpc.dump();
  EXPECT_TRUE(rpc.contains("notifications.list")) << rpc.dump();
  ASSERT_TRUE(rpc.contains("invalid")) << rpc.dump();
  // The junk calls share the single entry "invalid"; at least 100, since other calls may be
  // counted there too.
  EXPECT_GE(rpc["invalid"]["samples"].get<int>(), 100);
  for (const auto& [name, _] : rpc.items()) EXPECT_FALSE(name.starts_with("junk.")) << name;
}

}  // namespace
}  // namespace tarno::daemon::testing
