// The answers of the operation-log methods over a real journal: paging
// limits and cursors, headers, frame reads and the recording switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tarno/core/operation_log/journal.hpp"
#include "tarno/core/service/operation_log_methods.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/json/write.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

namespace ol = tarno::core::operation_log;
namespace methods = ol::methods;
using tarno::json::Value;
using tarno::testing::TempDir;

// Calls the recording-log answer functions with JSON parameters and checks the JSON, or the error
// code and message, that comes back. The list, get and read tests first write finished recordings
// straight into the journal's store, so their answers come from rows that no longer change. The
// last test attaches live recorders to terminal sessions instead, switches one of them, and reads
// its frames back once the journal has stopped. Start times count up from one base, so a recording
// with a higher number is newer.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// The fixed part is 24 characters and the padded number 12, which with the closing zero fills the
// 37 bytes. Zero padding also makes the text order of the ids follow n.
std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

ol::Entry entry(int n) {
  ol::Entry e;
  e.id = uuid(n);
  e.target = "host";
  e.title = "t" + std::to_string(n);
  e.actor = ol::Actor::desktop();
  e.started_ms = kNow + static_cast<std::uint64_t>(n);
  e.cols = 80;
  e.rows = 24;
  e.enabled = true;
  return e;
}

// The journal's initializer uses the directory and the runtime's executor, so both must be
// declared before it. Reverse destruction then lets go of the fixture's journal pointer while the
// two still exist.
struct MethodsTest : ::testing::Test {
  TempDir dir;
  tarno::kernel::Runtime runtime{{.workers = 1}};
  std::shared_ptr<ol::Journal> journal = *ol::Journal::open(dir.path(), nullptr, runtime.executor());

  // `n` recordings, each with the frames given; the newest is number n.
  void record(int n, const std::vector<ol::Frame>& frames = {}) {
    // Each recording goes through the store in two steps: an insert creates its row, then a commit
    // adds the frames and marks it finished. A failing ASSERT leaves this helper but not the test
    // that called it.
    for (int i = 1; i <= n; ++i) {
      ol::Entry e = entry(i);
      ASSERT_TRUE(journal->store().insert(e));
      // Frame numbers belong to one recording, so each one starts with a fresh chunk.
      ol::Chunk chunk;
      for (const auto& f : frames) ASSERT_TRUE(chunk.append(f));
      e.live = false;
      ASSERT_TRUE(journal->store().commit(e, chunk));
    }
  }

  std::vector<std::string> listed(const Value& answer) {
    std::vector<std::string> ids;
    for (const auto& e : answer["entries"]) ids.push_back(e["id"]);
    return ids;
  }
};

TEST_F(MethodsTest, ListLimits) {
  record(3);
  // `more` says whether a cursor for a further page is expected. Limit 3 over three recordings
  // fills the page and still gives none, so a full page alone does not promise more. Limit 0 is
  // raised to 1, while -1 falls back to the default like the text "2".
  const struct {
    Value params;
    std::size_t entries;
    bool more;
  } cases[] = {
      {Value::object(), 3, false},   {{{"limit", 0}}, 1, true},
      {{{"limit", 2}}, 2, true},     {{{"limit", 3}}, 3, false},
      {{{"limit", 1000}}, 3, false}, {{{"limit", "2"}}, 3, false},  // not a number: the default
      {{{"limit", -1}}, 3, false},   {{{"before", nullptr}}, 3, false},
  };
  for (const auto& c : cases) {
    auto answer = methods::list(*journal, c.params);
    ASSERT_TRUE(answer) << c.params.dump();
    EXPECT_EQ((*answer)["entries"].size(), c.entries) << c.params.dump();
    EXPECT_EQ(!(*answer)["next_cursor"].is_null(), c.more) << c.params.dump();
  }
}

TEST_F(MethodsTest, ListPagesWithTheNextCursor) {
  record(5);
  std::vector<std::string> all;
  Value params = {{"limit", 2}};
  for (int pages = 0;; ++pages) {
    // Five recordings in pages of two end on the third page, when `pages` is 2. The bound stops
    // the loop if a cursor ever fails to advance.
    ASSERT_LT(pages, 4);
    auto answer = methods::list(*journal, params);
    ASSERT_TRUE(answer);
    for (const auto& id : listed(*answer)) all.push_back(id);
    if ((*answer)["next_cursor"].is_null()) break;
    // The cursor names the last entry already delivered, and the next page starts after it. That
    // is why the collected ids hold no repeats.
    EXPECT_EQ((*answer)["next_cursor"]["id"], all.back());
    params["before"] = (*answer)["next_cursor"];
  }
  EXPECT_EQ(all, (std::vector{uuid(5), uuid(4), uuid(3), uuid(2), uuid(1)}));

  // The array form of a cursor, and cursors that do not read.
  auto from_array = methods::list(*journal, {{"before", {kNow + 3, uuid(3)}}});
  ASSERT_TRUE(from_array);
  // The cursor's own recording, number 3, is left out of the answer.
  EXPECT_EQ(listed(*from_array), (std::vector{uuid(2), uuid(1)}));
  // One cursor lacks its start time, one is no object, and one has the start time as text. Each is
  // refused, whereas a null `before` counts as no cursor.
  for (const Value& bad : {Value{{"id", uuid(3)}}, Value("x"), Value{{"started_ms", "1"}, {"id", "a"}}}) {
    auto refused = methods::list(*journal, {{"before", bad}});
    ASSERT_FALSE(refused) << bad.dump();
    EXPECT_EQ(refused.error().code, "invalid_input");
    EXPECT_EQ(refused.error().message, "Invalid recording list cursor.");
  }
}

TEST_F(MethodsTest, GetAnswersTheHeader) {
  record(1);
  auto answer = methods::get(*journal, {{"id", uuid(1)}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["title"], "t1");
  EXPECT_FALSE((*answer)["live"].get<bool>());
  // The commit stores the entry as given, and record() changes only `live`, so a finished
  // recording can still have no end time.
  EXPECT_TRUE((*answer)["ended_ms"].is_null());

  // The id is checked in stages: it must be a text, then have the form of an identifier, and only
  // then is it looked up. Each stage has its own error code or message.
  const struct {
    Value params;
    const char* code;
    const char* message;
  } refused[] = {
      {Value::object(), "invalid_input", "Missing field: id"},
      {{{"id", 5}}, "invalid_input", "Missing field: id"},
      {{{"id", "nope"}}, "operation_failed", "Invalid recording identifier"},
      {{{"id", uuid(9)}}, "not_found", "The operation recording is unavailable."},
  };
  for (const auto& c : refused) {
    auto r = methods::get(*journal, c.params);
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(MethodsTest, ReadFollowsTheCursor) {
  // The three frames are numbered 0 to 2, so 3 is the cursor at the end.
  record(1, {{kNow, ol::Resize{120, 40}}, {kNow + 1, ol::Output{{'a', 'b', 'c'}}}, {kNow + 2, ol::End{}}});
  // A cursor is the number of the next frame to read: 2 leaves only the end frame, and 3 gives no
  // events and stays at 3. Negative or textual cursors read from the start.
  const struct {
    Value cursor;
    std::size_t events;
    std::uint64_t next;
  } cases[] = {{nullptr, 3, 3}, {0, 3, 3}, {-1, 3, 3}, {"2", 3, 3}, {2, 1, 3}, {3, 0, 3}};
  for (const auto& c : cases) {
    Value params = {{"id", uuid(1)}};
    // A null in the table means that the member is left out, not sent as null.
    if (!c.cursor.is_null()) params["cursor"] = c.cursor;
    auto answer = methods::read(*journal, params);
    ASSERT_TRUE(answer) << params.dump();
    EXPECT_EQ((*answer)["events"].size(), c.events) << params.dump();
    EXPECT_EQ((*answer)["cursor"], c.next) << params.dump();
  }
  auto whole = methods::read(*journal, {{"id", uuid(1)}});
  // Output bytes travel as Base64, so "abc" becomes "YWJj". The expected text also fixes the order
  // of the keys, which is alphabetical.
  EXPECT_EQ(tarno::json::write((*whole)["events"]),
            R"([{"cols":120,"kind":"resize","rows":40,"time_ms":1800000000000},)"
            R"({"data":"YWJj","kind":"output","time_ms":1800000000001},{"kind":"end","time_ms":1800000000002}])");
  auto beyond = methods::read(*journal, {{"id", uuid(1)}, {"cursor", 4}});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().code, "operation_failed");
  EXPECT_EQ(beyond.error().message, "Invalid recording cursor");
}

TEST_F(MethodsTest, RecordingSwitchesALiveTerminal) {
  boost::asio::io_context io;
  auto terminal = tarno::core::terminal::Session::create(io.get_executor(), "host", "web",
                                                         tarno::protocol::SessionKind::terminal, "host")
                      .session;
  auto execution = tarno::core::terminal::Session::create(io.get_executor(), "host", "ls",
                                                          tarno::protocol::SessionKind::execution, "host")
                       .session;
  // The terminal gets entry 1 and the execution entry 2, so the read at the end must ask for
  // uuid(1).
  for (auto* s : {terminal.get(), execution.get()})
    *s->recorder.lock() = ol::Journal::start(journal, entry(s == terminal.get() ? 1 : 2), true);
  auto unrecorded = tarno::core::terminal::Session::create(io.get_executor(), "host", "x",
                                                           tarno::protocol::SessionKind::terminal, "host")
                        .session;

  // The steps share one terminal, so each starts from the state the last one left. Without a
  // boolean `enabled` the call only reports: the text "true" leaves recording off.
  const struct {
    Value params;
    bool enabled;
  } steps[] = {
      {Value::object(), true},        {{{"enabled", true}}, true}, {{{"enabled", false}}, false},
      {{{"enabled", "true"}}, false}, {{{"enabled", true}}, true},
  };
  for (const auto& s : steps) {
    auto answer = methods::recording(*terminal, s.params);
    ASSERT_TRUE(answer) << s.params.dump();
    EXPECT_EQ(*answer, (Value{{"enabled", s.enabled}})) << s.params.dump();
  }
  // The execution has a recorder but is not a terminal, and the other session is a terminal
  // without a recorder. Both get the same refusal.
  for (auto* s : {execution.get(), unrecorded.get()}) {
    auto refused = methods::recording(*s, {{"enabled", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "disconnected");
    EXPECT_EQ(refused.error().message, "Terminal ended");
  }
  EXPECT_EQ(methods::unknown_action().code, "method_not_found");

  // The sessions give up their recorders before the journal is stopped, and the frames are read
  // only after that stop has completed.
  terminal->recorder.lock()->reset();
  execution->recorder.lock()->reset();
  ASSERT_TRUE(runtime.run_until(journal->stop(std::chrono::seconds(10))));
  auto page = journal->read(uuid(1), 0);
  ASSERT_TRUE(page);
  std::vector<std::string> kinds;
  for (const auto& f : page->frames) kinds.emplace_back(ol::kind_name(f.event));
  // Of the five steps only two changed the state, off and on again. Repeating the current state
  // wrote no frame.
  EXPECT_EQ(kinds, (std::vector<std::string>{"paused", "resumed"}));
}

}  // namespace
