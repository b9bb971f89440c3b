// The task record and its checks, the listing's split, the notifications
// of tasks, the Codex pane questions and the installer's size.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/notifications/hub.hpp"
#include "tarno/core/remote_tasks/host.hpp"
#include "tarno/core/remote_tasks/notify.hpp"
#include "tarno/core/terminal/shell_integration.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::core::service::remote_tasks {
namespace {

using nlohmann::json;

// Baseline record that both `read_task` and `valid` accept, so a test can change one field and
// blame the result on it. The times lie 60 apart, which later shows up as the duration in the
// summary of a finished task.
json task_json(std::string id = "shell:" + std::string(32, 'b')) {
  return {{"id", id},           {"event_id", "e1"},    {"scope", "ssh:" + std::string(32, 'a')},
          {"pane", ""},         {"source", "shell"},   {"title", "make"},
          {"state", "running"}, {"request_id", ""},    {"started", 100},
          {"updated", 160},     {"exit_code", nullptr}};
}

// Goes through `read_task` so that the notification tests start from a record the reader built.
// State and exit code are set afterwards and are not checked again, so a test may combine them
// freely.
RemoteTask task(std::string state, std::optional<std::int32_t> code = std::nullopt) {
  auto read = read_task(task_json());
  EXPECT_TRUE(read);
  read->state = std::move(state);
  read->exit_code = code;
  return *read;
}

// Frames the tasks as the reader expects: a marker line, the JSON on one line, the second marker
// line, then the pane text as given. Callers supply the line ends of the pane lines themselves.
std::string listing(const json& tasks, std::string_view panes = "") {
  return "TARNO_TASKS_V1\n" + tasks.dump() + "\nTARNO_TMUX_CODEX_PANES_V1\n" + std::string(panes);
}

TEST(RemoteTaskReader, ObjectsAndArrays) {
  auto read = read_task(task_json());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(to_json(*read), task_json());

  // An unknown key is ignored, and an absent `exit_code` reads the same as null. `title`, further
  // down, has no such leniency.
  json unknown = task_json();
  unknown["pid"] = 4;
  unknown.erase("exit_code");
  read = read_task(unknown);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->exit_code);

  // In the array form the position alone names the field, so the order of this list is part of the
  // format and must not be rearranged. `exit_code` comes last, at index 10.
  json array = json::array();
  for (const char* name :
       {"id", "event_id", "scope", "pane", "source", "title", "state", "request_id", "started", "updated", "exit_code"})
    array.push_back(task_json()[name]);
  array[10] = -2;
  read = read_task(array);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->exit_code, -2);
  // Ten elements are refused, although the object form may leave out the exit code: the array
  // needs its full length.
  array.erase(10);
  EXPECT_FALSE(read_task(array));

  // Each value has the wrong type or range for its field: a negative or fractional time, a number
  // as id, and 4294967296 (2^32), which does not fit the 32-bit exit code.
  const std::pair<const char*, json> faults[] = {
      {"title", nullptr}, {"started", -1}, {"updated", 1.5}, {"exit_code", 4294967296LL}, {"id", 7},
  };
  for (const auto& [name, value] : faults) {
    json bad = task_json();
    bad[name] = value;
    EXPECT_FALSE(read_task(bad)) << name;
  }
  json missing = task_json();
  missing.erase("title");
  EXPECT_EQ(read_task(missing).error(), "missing field `title`");
  EXPECT_FALSE(read_task(json("text")));
}

TEST(RemoteTaskReader, Checks) {
  EXPECT_TRUE(valid(task("running")));
  // These records have the right types, so `read_task` must accept them and only `valid` turns
  // them down. The control characters cover a tab, DEL (0x7f) and U+0085, which takes two bytes in
  // UTF-8.
  const std::pair<const char*, json> invalid[] = {
      {"scope", "tmux:"},
      {"scope", "local:x"},
      {"scope", "ssh"},
      {"title", "make\tall"},
      {"title", "make\u0085"},
      {"pane", std::string(25, 'p')},
      {"id", std::string(161, 'i')},
      {"request_id", std::string(65, 'r')},
      {"source", "bash"},
      {"state", "done"},
      {"event_id", "e\x7f"},
  };
  for (const auto& [name, value] : invalid) {
    json bad = task_json();
    bad[name] = value;
    auto read = read_task(bad);
    ASSERT_TRUE(read) << name;
    EXPECT_FALSE(valid(*read)) << name << " " << value.dump();
  }
  // The other side of the checks: a title of 320 characters and a scope of the `screen:` form both
  // pass.
  json wide = task_json();
  wide["title"] = std::string(320, 't');
  wide["scope"] = "screen:12:Mon_Jan_1";
  EXPECT_TRUE(valid(*read_task(wide)));
}

TEST(RemoteTaskListing, SplitsOrFailsWhole) {
  auto read = parse_listing(listing(json::array({task_json()}), "1|2|$3|%4|open\n"), 0);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->enabled);
  ASSERT_EQ(read->tasks.size(), 1u);
  EXPECT_EQ(read->panes, "1|2|$3|%4|open\n");

  // Without the tasks marker the listing still succeeds, but with `enabled` false and no tasks. A
  // host without tracking is thus told apart from a failed read.
  read = parse_listing("TARNO_TMUX_CODEX_PANES_V1\n", 0);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->enabled);
  EXPECT_TRUE(read->tasks.empty());

  // One task more than a listing may hold. Removing the last one at the end of this test leaves
  // 160, which is accepted, so the limit is exactly 160.
  json many = json::array();
  for (int i = 0; i < 161; ++i) many.push_back(task_json("shell:" + std::to_string(i)));
  json tab = task_json();
  tab["title"] = "a\tb";
  json tmux = task_json();
  tmux["scope"] = "tmux:";
  // Each row breaks one thing: a non-zero status with a good text, a missing second marker or one
  // without its newline, text after the array, unfinished JSON, an object in place of the array,
  // too many tasks, a bad record, a repeated key. The row with `tab` also holds a good task, which
  // must not be returned alone.
  const std::pair<std::string, int> failing[] = {
      {listing(json::array()), 70},
      {listing(json::array()), 71},
      {"TARNO_TASKS_V1\n[]\n", 0},
      {"TARNO_TASKS_V1\n[]\nTARNO_TMUX_CODEX_PANES_V1", 0},
      {"TARNO_TASKS_V1\n[] x\nTARNO_TMUX_CODEX_PANES_V1\n", 0},
      {"TARNO_TASKS_V1\n{\nTARNO_TMUX_CODEX_PANES_V1\n", 0},
      {"TARNO_TASKS_V1\n{}\nTARNO_TMUX_CODEX_PANES_V1\n", 0},
      {listing(many), 0},
      {listing(json::array({task_json(), tab})), 0},
      {listing(json::array({tmux})), 0},
      {"TARNO_TASKS_V1\n[{\"id\":\"a\",\"id\":\"b\"}]\nTARNO_TMUX_CODEX_PANES_V1\n", 0},
  };
  for (const auto& [text, status] : failing) {
    auto failed = parse_listing(text, status);
    ASSERT_FALSE(failed) << text;
    // The cause is not passed on: each of these failures gives the same code and message.
    EXPECT_EQ(failed.error().code, "remote_tasks_read_failed");
    EXPECT_EQ(failed.error().message, "Task status not synced");
  }
  many.erase(160);
  EXPECT_TRUE(parse_listing(listing(many), 0));
}

TEST(RemoteTaskNotification, KindsSummariesAndIds) {
  // The summary "0:60" is the exit code and the run time, 160 - 100. `created_at` is the update
  // time in milliseconds, 160 * 1000, and the event id carries the state, so two states of one
  // event stay distinct.
  const auto completed = task("completed", 0).notification("host-1");
  EXPECT_EQ(completed.terminal_key, "remote-task:host-1:ssh:" + std::string(32, 'a'));
  EXPECT_EQ(completed.signal.kind, "command_ended");
  EXPECT_EQ(completed.signal.summary, "0:60");
  EXPECT_EQ(completed.signal.source, "shell");
  EXPECT_EQ(completed.signal.event_id, "e1:completed");
  EXPECT_EQ(completed.signal.run_id, "shell:" + std::string(32, 'b'));
  EXPECT_EQ(completed.signal.created_at, 160'000u);
  // Pinned in full, so that a change in how the import id is derived fails here.
  EXPECT_EQ(completed.signal.import_id, "remote-task:637190fc846e4e2f668bd75b67ae2e9f540b8acc96bd5df074e8a1ed2ff5bcb5");
  EXPECT_EQ(completed.signal.identifier, "");
  EXPECT_FALSE(completed.signal.reply);

  // A failed task gives its exit code alone, without the run time a completed one has. Negative
  // codes keep their sign.
  const auto failed = task("failed", 2).notification("h");
  EXPECT_EQ(failed.signal.kind, "turn_failed");
  EXPECT_EQ(failed.signal.summary, "2");
  EXPECT_EQ(task("failed", -2).notification("h").signal.summary, "-2");

  // `idle` and `unknown` both become `session_end`; the other states here keep their name as the
  // kind. None of them has a summary.
  const std::pair<const char*, const char*> kinds[] = {
      {"idle", "session_end"},        {"unknown", "session_end"}, {"running", "running"},
      {"interrupted", "interrupted"}, {"attention", "attention"}, {"turn_ended", "turn_ended"},
  };
  for (const auto& [state, kind] : kinds) {
    const auto made = task(state).notification("h");
    EXPECT_EQ(made.signal.kind, kind) << state;
    EXPECT_EQ(made.signal.summary, "") << state;
  }
  // Here the start (500) lies after the update (160). The run time becomes 0, neither negative nor
  // wrapped round to a huge number.
  RemoteTask backwards = task("completed", 1);
  backwards.started = 500;
  EXPECT_EQ(backwards.notification("h").signal.summary, "1:0");

  // Tasks that wait for an answer carry no creation time, whatever their `updated` says. The
  // agents' sources gain a `_hook` suffix, whereas `shell` stayed as it was.
  RemoteTask question = task("input_required");
  question.source = "codex";
  EXPECT_FALSE(question.notification("h").signal.created_at);
  EXPECT_EQ(question.notification("h").signal.source, "codex_hook");
  question.source = "claude";
  question.state = "permission_required";
  EXPECT_FALSE(question.notification("h").signal.created_at);
  EXPECT_EQ(question.notification("h").signal.source, "claude_hook");

  // A tenth of the largest 64-bit value times 1000 would overflow, so the time in milliseconds
  // stops at the maximum.
  RemoteTask late = task("running");
  late.updated = std::numeric_limits<std::uint64_t>::max() / 10;
  EXPECT_EQ(late.notification("h").signal.created_at, std::numeric_limits<std::uint64_t>::max());
}

TEST(CodexPanes, Lines) {
  // A leading plus sign is accepted on the first number and is gone from the scope, so "+41" and
  // "41" name the same session.
  auto pane = parse_pane_line("+41|1700000000|$2|%7|waiting");
  ASSERT_TRUE(pane);
  EXPECT_EQ(codex_pane(*pane), std::make_pair(std::string("tmux:41:1700000000:$2"), std::string("%7")));
  // A line needs exactly five fields, the `$` and `%` prefixes and a known status. The numbers may
  // not be empty or negative, the first must fit 32 bits (4294967296 is one too high), and a plus
  // sign after `$` is refused.
  for (std::string_view bad :
       {"41|17|$2|%7|waiting|x", "41|17|2|%7|waiting", "41|17|$2|7|open", "41|17|$2|%7|busy", "41|17|$2|%7",
        "-1|17|$2|%7|open", "4294967296|17|$2|%7|open", "41|17|$+2|%7|open", "41||$2|%7|open", ""})
    EXPECT_FALSE(parse_pane_line(bad)) << bad;
}

TEST(MuxQuestions, QuestionLifecycle) {
  MuxQuestions questions;
  std::vector<RemoteTask> tasks;
  // The same pane twice, once with a carriage return, gives one question. `update` appends to
  // `tasks` and returns the questions that ended, none so far.
  EXPECT_TRUE(questions.update("h", tasks, "1|2|$3|%4|waiting\r\n1|2|$3|%4|waiting\n", 50).empty());
  ASSERT_EQ(tasks.size(), 1u);
  const RemoteTask first = tasks[0];
  EXPECT_TRUE(first.id.starts_with("codex-tmux:"));
  EXPECT_EQ(first.id.size(), 11u + 36u);
  EXPECT_EQ(first.state, "input_required");
  EXPECT_EQ(first.event_id, "action-required");
  EXPECT_EQ(first.scope, "tmux:1:2:$3");
  EXPECT_EQ(first.pane, "%4");
  EXPECT_EQ(first.title, "Codex");
  EXPECT_EQ(first.started, 50u);
  EXPECT_TRUE(valid(first));

  tasks.clear();
  // The pane still waits at time 90, and the task must equal the first in full: same id, and
  // `started` still 50. A question made anew on each listing would fail here.
  EXPECT_TRUE(questions.update("h", tasks, "1|2|$3|%4|waiting\n", 90).empty());
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0], first);

  // Another host keeps its own.
  std::vector<RemoteTask> other;
  // An empty pane text ends the questions of the host it is given for, so this would clear those
  // of `h` if they were not kept by host.
  questions.update("g", other, "", 90);
  EXPECT_EQ(questions.current("h").size(), 1u);

  tasks.clear();
  // Once the pane works, its question is returned as ended and a plain running task takes its
  // place. That task's id is built from scope and pane, so it stays the same between listings, and
  // its start is given as 0.
  auto gone = questions.update("h", tasks, "1|2|$3|%4|working\n", 95);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].id, first.id);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, "codex-open:tmux:1:2:$3:%4");
  EXPECT_EQ(tasks[0].state, "running");
  EXPECT_EQ(tasks[0].started, 0u);
  EXPECT_EQ(tasks[0].updated, 95u);
  EXPECT_TRUE(questions.current("h").empty());
}

TEST(MuxQuestions, JournalKnowsThePane) {
  MuxQuestions questions;
  std::vector<RemoteTask> tasks;
  questions.update("h", tasks, "1|2|$3|%4|waiting\n", 1);
  // Same scope and pane as the question raised above, but coming from the listing's tasks. The one
  // element returned below is the pane's question, now ended.
  RemoteTask journal = task("input_required");
  journal.source = "codex";
  journal.scope = "tmux:1:2:$3";
  journal.pane = "%4";
  tasks = {journal};
  // The journal's own question replaces the pane's.
  EXPECT_EQ(questions.update("h", tasks, "1|2|$3|%4|waiting\n", 2).size(), 1u);
  EXPECT_EQ(tasks.size(), 1u);

  // The last value tells whether a pane task is added beside the journal's. A journal at `idle` or
  // `unknown` does not account for a Codex that is open in the pane, so the count goes to 2; in
  // the other states the journal's task stands for the pane.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"running", "working", false},
      {"idle", "working", true},
      {"unknown", "open", true},
      {"turn_ended", "open", false},
      {"permission_required", "working", false},
  };
  for (const auto& [state, status, open] : cases) {
    journal.state = state;
    tasks = {journal};
    questions.update("h", tasks, std::string("1|2|$3|%4|") + status + "\n", 3);
    EXPECT_EQ(tasks.size(), open ? 2u : 1u) << state << " " << status;
  }
  // A shell task in the same pane does not stand for Codex, even while running. The pane line
  // appears twice but adds one task: 1 + 1 = 2.
  journal.state = "running";
  journal.source = "shell";
  tasks = {journal};
  questions.update("h", tasks, "1|2|$3|%4|working\n1|2|$3|%4|working\n", 3);
  EXPECT_EQ(tasks.size(), 2u);
}

TEST(MuxQuestions, ReadsAtMost128Lines) {
  MuxQuestions questions;
  std::string panes;
  // Panes %0 to %128, one more than is read. The last line is dropped without an error, so the
  // final task is for %127.
  for (int i = 0; i < 129; ++i) panes += "1|2|$3|%" + std::to_string(i) + "|waiting\n";
  std::vector<RemoteTask> tasks;
  questions.update("h", tasks, panes, 1);
  ASSERT_EQ(tasks.size(), 128u);
  EXPECT_EQ(tasks.back().pane, "%127");
}

// The hub of a test, on its own data directory; `instance` names the run.
struct Hub {
  std::shared_ptr<notifications::NotificationHub> hub;
  explicit Hub(const std::filesystem::path& dir, std::string instance) {
    auto opened =
        notifications::NotificationHub::open(dir, std::move(instance), std::make_shared<events::ResourceEvents>());
    EXPECT_TRUE(opened);
    hub = *opened;
  }
  std::vector<protocol::notifications::NotificationEvent> events() {
    // Flushes first, so that events submitted just before are in the list.
    hub->flush();
    return hub->list(0, 2000).events;
  }
};

TEST(TaskNotifications, SubmittedOnceAndAgainWhenStale) {
  testing::TempDir dir;
  // Outlives both hubs, so the second run starts with the question still remembered. Only the
  // hub's own run changes.
  QuestionState state;
  {
    Hub hub(dir.path(), "run-1");
    RemoteTask failed = task("failed", 2);
    // The hub keeps a week of events.
    failed.updated = notifications::now() / 1000;
    // The second round sends the same listing again and must add no event. `tasks` is built afresh
    // because `record_listing` appends the pane's question to it.
    for (int round = 0; round < 2; ++round) {
      std::vector<RemoteTask> tasks = {failed};
      record_listing(state, hub.hub.get(), "h", tasks, "1|2|$3|%4|waiting\n");
      ASSERT_EQ(tasks.size(), 2u);
    }
    const auto events = hub.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, "turn_failed");
    EXPECT_EQ(events[1].kind, "input_required");
    EXPECT_TRUE(events[1].pending);
    EXPECT_EQ(events[1].terminal_id, "remote-task:h:tmux:1:2:$3");
  }
  // A new daemon run marks the question that waited as stale: it is raised
  // again, under the same id, while the pane still waits.
  Hub hub(dir.path(), "run-2");
  auto events = hub.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].delivery, "stale");
  std::vector<RemoteTask> tasks;
  record_listing(state, hub.hub.get(), "h", tasks, "1|2|$3|%4|waiting\n");
  events = hub.events();
  // Still two events: the question raised again takes the place of the stale one and does not
  // become a third.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].delivery, "stale");
  EXPECT_TRUE(events[1].pending);

  // The pane works again: the question ends once.
  tasks.clear();
  record_listing(state, hub.hub.get(), "h", tasks, "1|2|$3|%4|working\n");
  events = hub.events();
  // Found by its kind, so the check does not depend on its place in the list.
  const auto question = std::ranges::find_if(events, [](const auto& e) { return e.kind == "input_required"; });
  ASSERT_NE(question, events.end());
  EXPECT_FALSE(question->pending);
}

TEST(TaskNotifications, EndsOnlyForPendingRuns) {
  testing::TempDir dir;
  Hub hub(dir.path(), "run");
  // No question of this run is pending, so its interruption has nothing to end and leaves no
  // event.
  RemoteTask ended = task("interrupted", 130);
  ended.updated = notifications::now() / 1000;
  sync_task_notifications(*hub.hub, "h", {ended});
  EXPECT_TRUE(hub.events().empty());

  RemoteTask asking = task("permission_required");
  asking.source = "claude";
  // The question and the interruption below share this id, and that is what links them; their
  // event ids differ.
  asking.id = "claude:run:s";
  sync_task_notifications(*hub.hub, "h", {asking});
  ASSERT_EQ(hub.events().size(), 1u);
  EXPECT_TRUE(hub.events()[0].pending);
  asking.state = "interrupted";
  asking.event_id = "e2";
  // An interruption carries its update time, unlike the question before it, so the baseline's 160
  // seconds would put it far outside the week the hub keeps.
  asking.updated = notifications::now() / 1000;
  sync_task_notifications(*hub.hub, "h", {asking});
  const auto events = hub.events();
  const auto question = std::ranges::find_if(events, [](const auto& e) { return e.kind == "permission_required"; });
  ASSERT_NE(question, events.end());
  EXPECT_FALSE(question->pending);
}

TEST(TaskTrackingInstaller, FitsOneArgument) {
  const std::string launch = terminal::shell_integration::launch("host.example", kMuxToken, true);
  const std::string command = install_command(launch);
  // sshd hands the whole command to the login shell as one argument.
  EXPECT_LT(command.size(), 131072u);
  EXPECT_TRUE(command.starts_with("/bin/sh -c '"));
  // Here the quoted script closes and the next quoted argument opens. With `sh -c`, the word after
  // the script becomes `$0`, so the argument that follows `tarno` arrives as `$1`.
  EXPECT_NE(command.find("' tarno '"), std::string::npos);
  EXPECT_TRUE(collector_program().starts_with("#!/usr/bin/env python3\n"));
  EXPECT_FALSE(collector_program().ends_with("\n"));
  EXPECT_NE(shell_hooks().find("__tarno_task_start()"), std::string::npos);
  EXPECT_NE(agent_program().find("tarno-v1:"), std::string::npos);
}

}  // namespace
}  // namespace tarno::core::service::remote_tasks
