// The notification hub's recording rules, its history database and its
// list, update and clear, on a clock the tests move by hand.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "raw_sqlite.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/notifications/hub.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::core::notifications {
namespace {

using testing::RawSqlite;

constexpr std::uint64_t kStart = 1'800'000'000'000;  // ms since the epoch
// 24 × 3,600 × 1,000, in the milliseconds the clock counts in.
constexpr std::uint64_t kDay = 86'400'000;

// Fills the fields most tests need. Run, event, import and notification identifiers stay empty
// unless a test sets them, and rules that depend on them then do not apply.
Signal signal(std::string kind, std::string title = {}, std::string summary = {}, std::string source = "terminal") {
  Signal s;
  s.source = std::move(source);
  s.kind = std::move(kind);
  s.title = std::move(title);
  s.summary = std::move(summary);
  return s;
}

// A clock moved by the test, which can also hold the recorder inside a
// recording until released.
struct ManualClock {
  // Atomic because advance() changes it without taking the mutex while the hub may be reading it.
  std::atomic<std::uint64_t> ms{kStart};
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
  // Readers now inside read(). The count goes up and down under the mutex, which is given up only
  // while blocked, so another thread sees it above zero only when a reader has been stopped by the
  // hold.
  int waiting = 0;

  std::uint64_t read() {
    std::unique_lock lock(mutex);
    ++waiting;
    released.wait(lock, [&] { return !held; });
    --waiting;
    return ms.load();
  }
  // Until a reader waits on the held clock.
  void until_waited_on() {
    // Polls, because a reader that blocks notifies nobody. It loops without end if no reader
    // comes, so call hold() and submit something first.
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (waiting > 0) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void hold() {
    std::lock_guard lock(mutex);
    held = true;
  }
  void release() {
    {
      // The flag changes under the mutex, so a reader between its check and its sleep cannot miss
      // the wake-up. Notifying after the unlock lets the woken reader take the mutex at once.
      std::lock_guard lock(mutex);
      held = false;
    }
    released.notify_all();
  }
};

// Gives each test its own directory, clock and event source. A test that resets its hub and calls
// open() again gets the same database file, which is how a restart is played.
class Hub : public ::testing::Test {
 protected:
  std::shared_ptr<NotificationHub> open(const std::string& instance = "run-1") {
    // The callback keeps a pointer to the fixture, so the hub must not read the clock after the
    // fixture is gone.
    auto hub = NotificationHub::open(dir.path(), instance, events, [this] { return clock.read(); });
    EXPECT_TRUE(hub) << (hub ? "" : hub.error().message());
    return hub ? *hub : nullptr;
  }
  std::vector<NotificationEvent> events_of(NotificationHub& hub) {
    // submit() only queues a signal. Without the flush the list could miss signals that are still
    // on their way. The limit of 2,000 matches the full history.
    hub.flush();
    return hub.list(0, 2000).events;
  }
  void advance(std::uint64_t ms) { clock.ms += ms; }

  tarno::testing::TempDir dir;
  ManualClock clock;
  std::shared_ptr<events::ResourceEvents> events = std::make_shared<events::ResourceEvents>();
};

TEST_F(Hub, FinishedCommandsAreKeptFromTheConfiguredSecondsOn) {
  struct Case {
    std::int64_t setting;
    std::string summary;
    bool recorded;
  };
  // The summary is the exit code, a colon and the seconds. With a setting of 10, "0:9" is dropped
  // and "0:10" kept, so the bound is inclusive. A setting of 0 records none, even after 100 s.
  // Seconds that are absent, empty or not a number drop the signal, while a plus sign or a further
  // field does no harm.
  const Case cases[] = {
      {10, "0:9", false}, {10, "0:10", true}, {10, "1:+12", true}, {9, "0:9", true},     {0, "0:100", false},
      {10, "0", false},   {10, "0:x", false}, {10, "0:", false},   {10, "0:12:7", true},
  };
  auto hub = open();
  for (const auto& c : cases) {
    hub->configure({{"notification_command_seconds", c.setting}});
    // Empties the history so that the count below belongs to this case alone.
    hub->clear();
    hub->submit("t", "local", signal("command_ended", "make", c.summary, "shell"));
    EXPECT_EQ(events_of(*hub).size(), c.recorded ? 1u : 0u) << c.setting << " " << c.summary;
  }
  hub->configure({{"notification_command_seconds", -1}});  // not a count: the default
  hub->clear();
  hub->submit("t", "local", signal("command_ended", "make test", "0:10", "shell"));
  EXPECT_EQ(events_of(*hub).size(), 1u);
}

TEST_F(Hub, DuplicatesWithinTwoSecondsAreOneAndAnEventIdHoldsForAWeek) {
  auto hub = open();
  hub->submit("t", "local", signal("attention", "", "Build done"));
  hub->flush();
  advance(1000);
  hub->submit("t", "local", signal("attention", "", "Build done"));
  EXPECT_EQ(events_of(*hub).size(), 1u);
  // Now 3,000 ms after the recorded event and 2,000 ms after the dropped repeat, so the same text
  // counts as new.
  advance(2000);
  hub->submit("t", "local", signal("attention", "", "Build done"));
  EXPECT_EQ(events_of(*hub).size(), 2u);

  Signal once = signal("attention", "", "a", "claude_hook");
  once.event_id = "e1";
  hub->submit("t", "local", once);
  hub->flush();
  advance(6 * kDay);
  // The summary changes so that the rule about equal text cannot be what drops the signal; only
  // the event id is left to do it. Six days also keep the earlier events within the history, so
  // the count stays at 3.
  once.summary = "b";
  hub->submit("t", "local", once);
  EXPECT_EQ(events_of(*hub).size(), 3u);
}

TEST_F(Hub, AgentRunsSettleTheirEarlierEvents) {
  auto hub = open();
  Signal turn = signal("turn_ended", "Done", "", "claude_hook");
  turn.run_id = "r";
  hub->submit("t", "local", turn);
  Signal question = signal("input_required", "Question", "", "claude_hook");
  question.run_id = "r";
  hub->submit("t", "local", question);
  auto listed = events_of(*hub);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[1].pending);

  // "running" is not an event of its own, as the list stays at two. It settles what the run left
  // behind: the question stops waiting, and the finished turn is no longer to be delivered.
  Signal running = signal("running", "", "", "claude_hook");
  running.run_id = "r";
  hub->submit("t", "local", running);
  listed = events_of(*hub);
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& e : listed) {
    EXPECT_FALSE(e.pending) << e.kind;
    EXPECT_EQ(e.delivery, e.kind == "turn_ended" ? "suppressed" : "queued") << e.kind;
  }

  // Another run, another terminal: untouched.
  question.run_id = "other";
  // Same title, same terminal and an unmoved clock, yet it is recorded: a different run id keeps
  // it from being a duplicate.
  hub->submit("t", "local", question);
  hub->submit("u", "local", signal("input_required", "Q", "", "claude_hook"));
  turn.title = "Done again";
  hub->submit("t", "local", turn);
  listed = events_of(*hub);
  ASSERT_EQ(listed.size(), 5u);
  // Still waiting are the question of run "other" and the one in terminal "u". The new turn of run
  // "r" settles neither.
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const auto& e) { return e.pending; }), 2);

  // A terminal that ends closes what still waits there.
  hub->submit("u", "local", signal("disconnected", "Tarno", "1", "runtime"));
  listed = events_of(*hub);
  const auto closed =
      std::find_if(listed.begin(), listed.end(), [](const auto& e) { return e.terminal_id == "u" && e.title == "Q"; });
  ASSERT_NE(closed, listed.end());
  EXPECT_FALSE(closed->pending);
  EXPECT_EQ(closed->delivery, "closed");
}

TEST_F(Hub, HookEventsAndBellsOfTheSameMomentAreOne) {
  auto hub = open();
  hub->submit("t", "local", signal("bell"));
  hub->flush();
  advance(1000);
  // The hook's event tells more than the bell 1,000 ms before it, so the bell is marked read and
  // suppressed after the fact. Both stay in the history.
  hub->submit("t", "local", signal("attention", "Claude", "needs you", "claude_hook"));
  auto listed = events_of(*hub);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].kind, "bell");
  EXPECT_TRUE(listed[0].read);
  EXPECT_EQ(listed[0].delivery, "suppressed");
  EXPECT_EQ(listed[1].kind, "attention");
  EXPECT_EQ(listed[1].delivery, "queued");

  advance(1000);
  // The reverse order: a bell soon after the hook's event is recorded as already read and
  // suppressed. The bell of the other terminal is queued as usual, so the rule works per terminal.
  hub->submit("t", "local", signal("bell"));
  hub->submit("other", "local", signal("bell"));
  listed = events_of(*hub);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_TRUE(listed[2].read);
  EXPECT_EQ(listed[2].delivery, "suppressed");
  EXPECT_EQ(listed[3].delivery, "queued");

  // The hook's event is now 1,000 + 1,600 = 2,600 ms old, and the plain notification that follows
  // is queued.
  advance(1600);
  hub->submit("t", "local", signal("attention", "", "later"));
  EXPECT_EQ(events_of(*hub).back().delivery, "queued");
}

TEST_F(Hub, TheHistoryKeepsTwoThousandEventsForSevenDays) {
  auto hub = open();
  for (int i = 0; i < 2001; ++i) {
    // The clock stands still here, so the running number in the summary is what keeps these from
    // being duplicates of each other.
    hub->submit("t", "local", signal("attention", "", std::to_string(i)));
    if (i % 100 == 99) hub->flush();  // within the channel's 256 slots
  }
  auto page = (hub->flush(), hub->list(0, 5000));
  ASSERT_EQ(page.events.size(), 2000u);
  // Event "0" was pushed out by the 2,001st, which leaves "1" as the oldest and counts one as
  // dropped.
  EXPECT_EQ(page.events.front().summary, "1");
  EXPECT_EQ(page.dropped, 1u);
  // Lets go of the hub before the file is read directly. The checks below show that the oldest
  // event left the database as well as the memory.
  hub.reset();

  RawSqlite raw(dir.path() / "notifications.sqlite");
  EXPECT_EQ(raw.column("SELECT count(*) FROM events"), std::vector<std::string>{"2000"});
  EXPECT_EQ(raw.column("SELECT count(*) FROM events WHERE json_extract(data,'$.summary')='0'"),
            std::vector<std::string>{"0"});

  hub = open();
  // All stored events are now exactly seven days old, and recording the next one removes them.
  advance(7 * kDay);
  hub->submit("t", "local", signal("attention", "", "a week on"));
  page = (hub->flush(), hub->list(0, 2000));
  ASSERT_EQ(page.events.size(), 1u);
  EXPECT_EQ(page.events[0].summary, "a week on");
  EXPECT_EQ(page.dropped, 1u);  // the 2,001st pushed one out before the week-old ones went
}

TEST_F(Hub, ListIsAChangeFeed) {
  auto hub = open();
  for (const char* s : {"a", "b", "c"}) hub->submit("t", "local", signal("attention", "", s));
  hub->flush();
  // The cursor is the sequence number of the last event returned. A reader passes it back to get
  // only what changed since.
  const auto all = hub->list(0, 2000);
  ASSERT_EQ(all.events.size(), 3u);
  EXPECT_EQ(all.cursor, all.events.back().sequence);
  EXPECT_FALSE(all.storage_error);

  const auto none = hub->list(all.cursor, 2000);
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.cursor, all.cursor);
  // A limit of 0 is raised to 1, so a reader always makes progress when there is something to
  // read.
  EXPECT_EQ(hub->list(0, 0).events.size(), 1u);

  // An update gives the event a new, higher sequence number, so it passes the old cursor and is
  // listed again under the same id. Readers must therefore replace by id and not append.
  ASSERT_TRUE(hub->update(all.events[0].id, "read", 0));
  const auto changed = hub->list(all.cursor, 2000);
  ASSERT_EQ(changed.events.size(), 1u);
  EXPECT_EQ(changed.events[0].id, all.events[0].id);
  EXPECT_TRUE(changed.events[0].read);
  EXPECT_GT(changed.cursor, all.cursor);
}

TEST_F(Hub, UpdateMarksSnoozesResolvesAndDelivers) {
  auto hub = open();
  hub->submit("t", "local", signal("input_required", "Q", "", "claude_hook"));
  const std::string id = events_of(*hub).at(0).id;

  struct Case {
    std::string action;
    std::uint64_t until;
    bool read, pending;
    std::uint64_t snoozed;
    std::string delivery;
  };
  // The rows act on one event in this order, so each expects what the earlier ones left behind.
  // Marking it read keeps "submitted", and snoozing sets the delivery back to "queued". A snooze
  // of 30 days is cut to one day, and that time then stays through "failed", "resolve" and
  // "suppressed".
  const Case cases[] = {
      {"submitted", 0, false, true, 0, "submitted"},
      {"read", 0, true, true, 0, "submitted"},
      {"snooze", kStart + 60'000, true, true, kStart + 60'000, "queued"},
      {"snooze", kStart + 30 * kDay, true, true, kStart + kDay, "queued"},
      {"failed", 0, true, true, kStart + kDay, "failed"},
      {"resolve", 0, true, false, kStart + kDay, "failed"},
      {"suppressed", 0, true, false, kStart + kDay, "suppressed"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(hub->update(id, c.action, c.until)) << c.action;
    const auto e = hub->list(0, 10).events.at(0);
    EXPECT_EQ(e.read, c.read) << c.action;
    EXPECT_EQ(e.pending, c.pending) << c.action;
    EXPECT_EQ(e.snoozed_until, c.snoozed) << c.action;
    EXPECT_EQ(e.delivery, c.delivery) << c.action;
  }
  EXPECT_EQ(hub->update("nope", "read", 0).error().message(), "Notification not found");
  EXPECT_EQ(hub->update(id, "archive", 0).error().message(), "Invalid notification action");
}

TEST_F(Hub, AFailedSaveIsReportedAndShownAsItIs) {
  auto hub = open();
  hub->submit("t", "local", signal("attention", "", "a"));
  const auto before = events_of(*hub).at(0);

  RawSqlite raw(dir.path() / "notifications.sqlite");
  // An exclusive transaction on a second connection keeps the hub from writing, so its saves fail
  // with SQLite's "locked" message.
  raw.exec("BEGIN EXCLUSIVE");
  // update: the error, and the history as it was.
  auto updated = hub->update(before.id, "read", 0);
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().message().find("locked"), std::string::npos) << updated.error().message();
  // The whole event is compared, its sequence number included: a failed update must leave nothing
  // changed in memory.
  EXPECT_EQ(hub->list(0, 10).events.at(0), before);
  // A recording: kept in memory, the failure in storage_error.
  hub->submit("t", "local", signal("attention", "", "b"));
  auto page = (hub->flush(), hub->list(0, 10));
  EXPECT_EQ(page.events.size(), 2u);
  ASSERT_TRUE(page.storage_error);
  EXPECT_NE(page.storage_error->find("locked"), std::string::npos);
  // Ends the lock. The next recording that can be saved also clears the storage error.
  raw.exec("ROLLBACK");

  hub->submit("t", "local", signal("attention", "", "c"));
  page = (hub->flush(), hub->list(0, 10));
  EXPECT_EQ(page.events.size(), 3u);
  EXPECT_FALSE(page.storage_error);
}

TEST_F(Hub, ClearKeepsWhatWaitsForTheUser) {
  auto hub = open();
  hub->submit("t", "local", signal("attention", "", "a"));
  hub->submit("t", "local", signal("permission_required", "Allow?", "", "codex_hook"));
  // The summary of an overflow signal is a number of lost signals, which is added to the page's
  // dropped count.
  hub->submit("t", "local", signal("overflow", "", "4"));
  hub->flush();
  ASSERT_TRUE(hub->clear());
  const auto page = hub->list(0, 10);
  ASSERT_EQ(page.events.size(), 1u);
  EXPECT_EQ(page.events[0].kind, "permission_required");
  // The 4 comes from the overflow signal. Clearing neither resets that count nor adds the removed
  // events to it.
  EXPECT_EQ(page.dropped, 4u);
  hub.reset();
  RawSqlite raw(dir.path() / "notifications.sqlite");
  EXPECT_EQ(raw.column("SELECT json_extract(data,'$.kind') FROM events"),
            std::vector<std::string>{"permission_required"});
}

TEST_F(Hub, ARestartTurnsQuestionsOfTheEarlierRunStaleAndImportsOnce) {
  auto hub = open("run-1");
  hub->submit("t", "local", signal("input_required", "Q", "", "claude_hook"));
  Signal outcome = signal("turn_ended", "Task done", "0:60", "remote_task");
  // Marks an outcome that may be handed in again later, even by another run, and must be recorded
  // once.
  outcome.import_id = "remote-task:abc";
  hub->submit("remote-task:h:s", "h", outcome);
  hub->flush();
  hub->submit("remote-task:h:s", "h", outcome);
  ASSERT_EQ(events_of(*hub).size(), 2u);
  hub.reset();

  // A different instance id makes the stored question one of an earlier run. It is kept in the
  // list, but no longer waits for an answer.
  hub = open("run-2");
  const auto page = hub->list(0, 10);
  ASSERT_EQ(page.events.size(), 2u);
  const auto& question = page.events[0];
  EXPECT_EQ(question.kind, "input_required");
  EXPECT_FALSE(question.pending);
  EXPECT_EQ(question.snoozed_until, 0u);
  EXPECT_EQ(question.delivery, "stale");
  advance(10'000);  // past the duplicate window, so only the import rule holds
  hub->submit("remote-task:h:s", "h", outcome);
  EXPECT_EQ(events_of(*hub).size(), 2u);

  // New events continue the sequence of the earlier run.
  hub->submit("t", "local", signal("attention", "", "next"));
  const auto listed = events_of(*hub);
  // Were the numbers to start over, a reader holding a cursor from before the restart would miss
  // the new events.
  EXPECT_GT(listed.back().sequence, page.cursor);
  EXPECT_EQ(listed.back().instance_id, "run-2");
}

TEST_F(Hub, AHistoryThatCannotOpenLivesInMemory) {
  // A directory where the database file belongs makes SQLite fail to open it. The hub must still
  // come up and record in memory.
  std::filesystem::create_directory(dir.path() / "notifications.sqlite");
  auto hub = open();
  hub->submit("t", "local", signal("attention", "", "a"));
  const auto page = (hub->flush(), hub->list(0, 10));
  EXPECT_EQ(page.events.size(), 1u);
  ASSERT_TRUE(page.storage_error);
  EXPECT_TRUE(page.storage_error->starts_with(kUnavailable)) << *page.storage_error;
  // Longer than the fixed prefix, so the message also gives a cause.
  EXPECT_GT(page.storage_error->size(), kUnavailable.size());
}

TEST_F(Hub, DamagedRowsAreSkippedAtLoad) {
  // Opening once and closing creates the database and its table, so that rows can be put in by
  // hand.
  open().reset();
  {
    RawSqlite raw(dir.path() / "notifications.sqlite");
    // Three kinds of damage: text that is not JSON, JSON without the fields of an event, and a
    // blob instead of text.
    raw.exec("INSERT INTO events VALUES('x',5,'{not json')");
    raw.exec("INSERT INTO events VALUES('y',6,'{\"id\":\"y\"}')");
    raw.exec("INSERT INTO events VALUES('z',7,x'00ff')");
  }
  auto hub = open();
  EXPECT_TRUE(hub->list(0, 10).events.empty());
  hub->submit("t", "local", signal("attention", "", "a"));
  EXPECT_EQ(events_of(*hub).size(), 1u);
}

TEST_F(Hub, SettingsFilterTerminalSignalsButNotTests) {
  auto hub = open();
  hub->configure({{"notifications_enabled", false}});
  hub->submit("t", "local", signal("bell"));
  // Recorded although notifications are off: signals whose source is "test" pass the setting.
  hub->submit("", "local", signal("attention", "Tarno", "", "test"));
  auto listed = events_of(*hub);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].source, "test");
  hub->configure({{"notifications_enabled", "no"}});  // not a boolean: on
  hub->submit("t", "local", signal("bell"));
  EXPECT_EQ(events_of(*hub).size(), 2u);
}

TEST_F(Hub, AFullChannelParksTheStatesOfRuns) {
  auto hub = open();
  clock.hold();
  hub->submit("t", "local", signal("attention", "", "first"));  // taken, then held inside the recording
  clock.until_waited_on();                                      // the queue is empty again
  // The recorder is stuck in the clock, so these meet a queue that only fills. submit() has to
  // return even when it is full, since the release comes after this loop.
  for (int i = 0; i < 300; ++i) hub->submit("t", "local", signal("attention", "", "fill " + std::to_string(i)));
  Signal question = signal("input_required", "Q", "", "claude_hook");
  question.run_id = "r";
  // The queue is full by now, but the state of a run is set aside instead of lost. The plain
  // signal after it has no such place.
  hub->submit("t", "local", question);
  hub->submit("t", "local", signal("attention", "", "lost"));
  clock.release();

  const auto page = (hub->flush(), hub->list(0, 2000));
  // The first, 256 queued, and the parked question.
  EXPECT_EQ(page.events.size(), 258u);
  // 44 fillers found no slot, and 2 more are counted, so 46. That is one more than the 45 signals
  // missing from the page (303 submitted, 258 listed), so the count is not simply the number of
  // missing events.
  EXPECT_EQ(page.dropped, 300u - 256u + 2u);
  EXPECT_TRUE(
      std::any_of(page.events.begin(), page.events.end(), [](const auto& e) { return e.kind == "input_required"; }));
  EXPECT_FALSE(std::any_of(page.events.begin(), page.events.end(), [](const auto& e) { return e.summary == "lost"; }));
}

TEST_F(Hub, OscNinetyNineClosesItsOwnNotification) {
  auto hub = open();
  Signal shown = signal("attention", "Title", "Body");
  shown.identifier = "job-1";
  hub->submit("t", "local", shown);
  Signal close = signal("close");
  close.identifier = "job-1";
  hub->submit("t", "local", close);
  const auto listed = events_of(*hub);
  ASSERT_EQ(listed.size(), 1u);
  // The event's id is built from the terminal and the notification's own identifier, so a later
  // close can find it. The close adds no event; it marks the shown one read and closed.
  EXPECT_EQ(listed[0].id, "kitty:t:job-1");
  EXPECT_TRUE(listed[0].read);
  EXPECT_EQ(listed[0].delivery, "closed");
}

}  // namespace
}  // namespace tarno::core::notifications
