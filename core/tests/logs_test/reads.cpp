// Reads: the window, gaps, budgets, filters, spans, compact rows, the
// formatted-text cache and the long-poll.
#include <chrono>
#include <thread>

#include "fixture.hpp"
#include "tarno/kernel/runtime.hpp"

namespace tarno::core::logs {
namespace {

using Batch = std::deque<std::pair<std::string, bool>>;
using Clock = std::chrono::steady_clock;

// Tests in this fixture drive a session by hand: open() saves a source and adds a session for it,
// push() or Session::lines() feeds the buffer, and read() asks for a page. Expected ids and counts
// follow from what was pushed, starting at 1 in a new session.
class LogReads : public LogsTest {
 protected:
  // The source is saved first because the session is added by the id that saving returns. The
  // saved record replaces the fixture's source, so after several calls source.id belongs to the
  // last one opened.
  SharedSession open(const std::string& path, bool large = false, std::string parser = "auto",
                     std::string target = "local") {
    Source s;
    s.target = std::move(target);
    s.path = path;
    s.parser = std::move(parser);
    auto done = logs->save_source(*store, s);
    EXPECT_TRUE(done) << (done ? "" : done.error().message);
    source = *done;
    auto session = logs->add_session(done->id, "w", large, root);
    EXPECT_TRUE(session);
    return session->first;
  }
  // Adds n copies of one text as a single batch. Ids go on counting across calls on the same
  // session: 2 lines and then 1 more give ids 1, 2 and 3.
  static void push(Session& session, std::size_t n, const std::string& text) {
    Batch batch;
    for (std::size_t i = 0; i < n; ++i) batch.emplace_back(text, false);
    session.lines(std::move(batch), 0, false);
  }
  json::Value read(Session& session, ReadOptions options = {}) {
    auto reply = logs->read(session, options);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
    return reply ? *reply : json::Value();
  }
  Source source;
};

// The cursor is exclusive: after(2) asks for id 3 and later.
ReadOptions after(std::uint64_t n) {
  ReadOptions o;
  o.after = n;
  return o;
}

TEST_F(LogReads, WindowCursorAndGaps) {
  auto session = open("/a.log");
  push(*session, 10, "line");
  auto reply = read(*session);
  EXPECT_EQ(reply["rows"].size(), 10u);
  EXPECT_EQ(reply["rows"][0]["id"], 1);
  EXPECT_EQ(reply["next"], 10);
  EXPECT_EQ(reply["gap"], false);
  EXPECT_EQ(reply["first"], 1);
  EXPECT_EQ(reply["latest"], 10);
  EXPECT_EQ(reply["revision"], logs->revision());
  EXPECT_EQ(reply["source"]["id"], source.id);
  // A cursor past the end, 50 against a latest id of 10, is no error: there are no rows, and next
  // comes back as 10 to bring the client into range.
  reply = read(*session, after(50));
  EXPECT_TRUE(reply["rows"].empty());
  EXPECT_EQ(reply["next"], 10);

  auto evicted = open("/b.log");
  // Of 8,000 lines the first one still held is 4001, so this session keeps 4,000. A cursor at 100
  // has lost 101 to 4000 and gets a gap; a cursor at 0 has seen nothing yet, so no gap is
  // reported. The page of 128 rows then ends at 4001 + 128 - 1 = 4128.
  push(*evicted, 8000, "x");
  reply = read(*evicted, after(100));
  EXPECT_EQ(reply["rows"][0]["id"], 4001);
  EXPECT_EQ(reply["gap"], true);
  reply = read(*evicted, after(0));
  EXPECT_EQ(reply["rows"][0]["id"], 4001);
  EXPECT_EQ(reply["gap"], false);
  EXPECT_EQ(reply["rows"].size(), 128u);
  EXPECT_EQ(reply["next"], 4128);

  auto history = open("/c.log", true);
  {
    // The flag is set by hand, under the buffer's mutex, so that a read from 0 reports a gap
    // without relying on eviction. The inner block releases the lock before the session is used
    // again.
    std::lock_guard lock(history->buffer_mutex);
    history->buffer.dropped = true;
  }
  push(*history, 3000, "y");
  reply = read(*history, after(0));
  EXPECT_EQ(reply["gap"], true);
  EXPECT_EQ(reply["rows"].size(), 2048u);
  // Clearing must reset dropped as well, or the emptied buffer would go on reporting a gap.
  history->clear();
  EXPECT_EQ(read(*history, after(0))["gap"], false);
}

TEST_F(LogReads, RawWindowAndReplyBudgets) {
  auto session = open("/a.log", false, "text");
  // Six of these rows carry 6 * 16,384 = 98,304 bytes and a seventh would make 114,688. Ten rows
  // are far below the 128-row page, so it is the byte budget that ends this reply.
  push(*session, 10, std::string(16384, 'z'));
  auto reply = read(*session);
  EXPECT_EQ(reply["rows"].size(), 6u);
  EXPECT_EQ(reply["next"], 6);
  // One line longer than the window is still read alone.
  auto big = open("/b.log", false, "text");
  // If an oversized line were held back, next could not move past it and the client would be stuck
  // on the same page. The second line shows that the exception covers one row: next stops at 1.
  push(*big, 2, std::string(200000, 'q'));
  reply = read(*big);
  EXPECT_EQ(reply["rows"].size(), 1u);
  EXPECT_EQ(reply["next"], 1);

  auto compact = open("/c.log", false, "text");
  push(*compact, 3, std::string(2000, 'c'));
  push(*compact, 10, "short");
  // Ids 1 to 3 are long and 4 to 13 short, so this page of five has three rows cut to 1,024 bytes
  // and two whole ones.
  reply = read(*compact, ReadOptions::compact({}, 5));
  ASSERT_EQ(reply["rows"].size(), 5u);
  EXPECT_EQ(reply["rows"][0]["text"].get<std::string>().size(), 1024u);
  EXPECT_EQ(reply["rows"][0]["truncated"], true);
  EXPECT_EQ(reply["rows"][4]["truncated"], false);
  EXPECT_FALSE(reply["rows"][0].contains("span"));
  EXPECT_FALSE(reply["rows"][0].contains("level_span"));
  EXPECT_EQ(reply["next"], 5);
  // The limit is clamped to 1 through 20, so a request for 0 can still make progress.
  EXPECT_EQ(ReadOptions::compact({}, 0).limit, 1u);
  EXPECT_EQ(ReadOptions::compact({}, 99).limit, 20u);
  // The compact budget of 8 KiB stops a page of 1 KiB rows early.
  push(*compact, 20, std::string(1500, 'd'));
  // The 20 new lines have ids 14 to 33, hence the cursor at 13. Cut to 1,024 bytes, eight of them
  // already fill 8,192, so the check accepts 7 or 8 rows, depending on what is counted besides the
  // text.
  reply = read(*compact, ReadOptions::compact(after(13), 20));
  EXPECT_LT(reply["rows"].size(), 9u);
  EXPECT_GE(reply["rows"].size(), 7u);
}

TEST_F(LogReads, LevelFilterSpansAndEvents) {
  auto session = open("/a.log");
  Batch batch;
  // ERRORS and the later lower-case error would both mislead a plain substring search. The span
  // must mark the level itself: the timestamp takes 20 bytes and two spaces follow, so ERROR is at
  // 22 to 27 of the formatted text.
  batch.emplace_back("2024-05-01T10:00:00Z ERROR ERRORS here, error there", false);
  batch.emplace_back("2024-05-01T10:00:01Z INFO fine", false);
  session->lines(std::move(batch), 0, false);
  session->event("rotated");
  ReadOptions options;
  options.level = "ERROR";
  auto reply = read(*session, options);
  ASSERT_EQ(reply["rows"].size(), 2u);
  // This refers into reply, so its checks have to come before reply is assigned again.
  const auto& row = reply["rows"][0];
  EXPECT_EQ(row["text"], "2024-05-01T10:00:00Z  ERROR  ERRORS here, error there");
  EXPECT_EQ(row["level"], "ERROR");
  EXPECT_EQ(row["level_span"], json::Value::parse(R"({"end":27,"start":22})"));
  EXPECT_EQ(reply["rows"][1]["kind"], "rotated");
  EXPECT_EQ(reply["rows"][1]["text"], "");
  EXPECT_TRUE(reply["rows"][1].contains("timestamp_ms"));
  EXPECT_EQ(reply["next"], 3);
  // Raw display returns the line as received, with single spaces, but the level is still worked
  // out by the parser.
  options.display = DisplayMode::raw;
  reply = read(*session, options);
  EXPECT_EQ(reply["rows"][0]["text"], "2024-05-01T10:00:00Z ERROR ERRORS here, error there");
  EXPECT_EQ(reply["rows"][0]["level"], "ERROR");

  auto text = open("/t.log", false, "text");
  // The text parser assigns no level, so the ERROR filter still set in options drops all three
  // lines although they contain the word. The event row passes the filter.
  push(*text, 3, "2024-05-01T10:00:00Z ERROR x");
  text->event("truncated");
  reply = read(*text, options);
  ASSERT_EQ(reply["rows"].size(), 1u);
  EXPECT_EQ(reply["rows"][0]["kind"], "truncated");
  options.level.clear();
  reply = read(*text, options);
  EXPECT_EQ(reply["rows"][0]["level"], nullptr);

  ReadOptions search;
  // A query marks rows and does not drop them: the second line has no match for ERR but is
  // returned with an empty span list. Case is ignored, so all three spellings in the first line
  // are marked.
  search.query = "ERR";
  auto plain = open("/q.log", false, "text");
  Batch q;
  q.emplace_back("err Err eRR", false);
  q.emplace_back("a.b axb", false);
  std::string thirty;
  // Thirty matches against the 24 spans a row may carry; the rest stay unmarked.
  for (int i = 0; i < 30; ++i) thirty += "err ";
  q.emplace_back(thirty, false);
  plain->lines(std::move(q), 0, false);
  reply = read(*plain, search);
  EXPECT_EQ(reply["rows"][0]["span"],
            json::Value::parse(R"([{"end":3,"start":0},{"end":7,"start":4},{"end":11,"start":8}])"));
  EXPECT_EQ(reply["rows"][1]["span"], json::Value::array());
  EXPECT_EQ(reply["rows"][2]["span"].size(), 24u);
  // The dot is literal. As a regular expression, a.b would have marked axb too.
  search.query = "a.b";
  reply = read(*plain, search);
  EXPECT_EQ(reply["rows"][1]["span"], json::Value::parse(R"([{"end":3,"start":0}])"));

  search.query = std::string(513, 'q');
  auto refused = logs->read(*plain, search);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_input");
  EXPECT_EQ(key_of(refused.error()), "log.error.query");
  // The query is emptied so that the 257-byte tag alone causes the refusal, which uses the same
  // key as a long query.
  search.query.clear();
  search.tag = std::string(257, 't');
  EXPECT_EQ(key_of(logs->read(*plain, search).error()), "log.error.query");
}

// A small parser for the tag test. In "tag=Other x" the space is at 9, so the tag is the 5 bytes
// from 4 and the message is "x". Other lines keep their whole text as the message and get no tag.
android::LogcatEntry tagged(std::string_view line) {
  android::LogcatEntry entry;
  entry.line = std::string(line);
  entry.message = std::string(line);
  if (line.starts_with("tag=")) {
    const auto space = line.find(' ');
    entry.tag = std::string(line.substr(4, space - 4));
    entry.priority = android::LogPriority::info;
    entry.message = std::string(line.substr(space + 1));
  }
  return entry;
}

TEST_F(LogReads, TagFilterOnAndroidOnly) {
  // The parser hook is process-wide, so it is set before any line is formatted and removed at the
  // end, where later tests would otherwise inherit it.
  format::set_threadtime_parser_for_testing(&tagged);
  auto device = open("/logcat", false, "auto", kDevice);
  Batch batch;
  batch.emplace_back("tag=ActivityManager started", false);
  batch.emplace_back("tag=Other x", false);
  batch.emplace_back("not threadtime", false);
  device->lines(std::move(batch), 0, false);
  ReadOptions options;
  options.tag = "activity";
  auto reply = read(*device, options);
  ASSERT_EQ(reply["rows"].size(), 1u);
  // The text starts with two spaces because tagged() sets no timestamp and the empty field is
  // still joined.
  EXPECT_EQ(reply["rows"][0]["text"], "  INFO  ActivityManager  started");
  // One row is returned but next is 3: the cursor moves past filtered lines too, or the next poll
  // would go through them again.
  EXPECT_EQ(reply["next"], 3);
  auto file = open("/f.log");
  push(*file, 2, "not threadtime");
  EXPECT_EQ(read(*file, options)["rows"].size(), 2u);
  format::set_threadtime_parser_for_testing(nullptr);
}

TEST_F(LogReads, FormattedCacheFollowsTheRevision) {
  auto session = open("/a.log");
  push(*session, 1, "2024-05-01T10:00:00Z INFO hello");
  EXPECT_EQ(read(*session)["rows"][0]["text"], "2024-05-01T10:00:00Z  INFO  hello");
  auto made = logs->save_parser(
      *store, parser("mine", "%{TIMESTAMP_ISO8601:t} %{WORD:level} %{GREEDYDATA:m}", "<%{m}>"), source.id, false);
  ASSERT_TRUE(made);
  // No line was pushed in between. The same buffered line now has the new parser's text, so the
  // text from the first read was not reused.
  auto reply = read(*session);
  EXPECT_EQ(reply["rows"][0]["text"], "<hello>");
  EXPECT_EQ(reply["revision"], logs->revision());
  // A source gone from the catalog cannot be read.
  ASSERT_TRUE(logs->delete_source(*store, source.id, std::nullopt));
  EXPECT_EQ(logs->read(*session, {}).error().code, "log_source_missing");
}

TEST_F(LogReads, LongPoll) {
  kernel::Runtime runtime;
  auto session = open("/a.log");
  push(*session, 2, "x");
  // Copies the latest id, generation and revision from a fresh read, so a wait with them has
  // nothing to report yet. Call it again before each scenario: earlier ones move these values, and
  // a stale one would end the wait at once and prove nothing.
  const auto caught_up = [&] {
    ReadOptions o;
    const auto reply = read(*session);
    o.after = reply["latest"];
    o.generation = reply["generation"].get<std::uint64_t>();
    o.revision = reply["revision"].get<std::uint64_t>();
    o.wait_ms = 30000;
    return o;
  };
  // No stamps: no wait.
  ReadOptions unstamped;
  unstamped.wait_ms = 30000;
  auto start = Clock::now();
  runtime.run_until(logs->wait(session, unstamped));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // Behind: no wait.
  auto behind = caught_up();
  behind.after = 0;
  start = Clock::now();
  runtime.run_until(logs->wait(session, behind));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

  // A push ends the wait.
  auto options = caught_up();
  // The delay gives the wait time to begin before the push, so that the push is what ends it.
  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    push(*session, 1, "new");
  });
  start = Clock::now();
  runtime.run_until(logs->wait(session, options));
  pusher.join();
  // Six seconds is below the 8-second cap checked at the end, so a wait that merely ran out would
  // fail here.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  auto reply = read(*session, options);
  ASSERT_EQ(reply["rows"].size(), 1u);
  EXPECT_EQ(reply["rows"][0]["text"], "new");

  // A catalog change ends it too.
  options = caught_up();
  std::thread changer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)logs->configure_source(*store, source.id, std::string("text"), std::nullopt);
  });
  start = Clock::now();
  runtime.run_until(logs->wait(session, options));
  changer.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
  EXPECT_NE(read(*session)["revision"], *options.revision);

  // Closing the session ends it.
  options = caught_up();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    logs->close(session->id);
  });
  start = Clock::now();
  runtime.run_until(logs->wait(session, options));
  closer.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));

  // Nothing happens: the wait ends after at most 8 seconds.
  auto quiet = open("/quiet.log");
  // caught_up() is bound to the session just closed, so the values for the new one are set by
  // hand. The revision is taken after open(), so that saving this source cannot make it stale.
  // wait_ms is still 30000, which shows that the cap overrides the request.
  options.after = 0;
  options.generation = 1;
  options.revision = logs->revision();
  start = Clock::now();
  runtime.run_until(logs->wait(quiet, options));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(7900));
  EXPECT_LT(waited, std::chrono::seconds(12));
}

TEST_F(LogReads, OptionsReader) {
  // The id key is no read option and is passed over here, and a null generation leaves that field
  // unset.
  auto read_options =
      json::read_text<ReadOptions>(R"({"id":"x","after":3,"query":"q","display":"raw","generation":null})");
  ASSERT_TRUE(read_options);
  EXPECT_EQ(read_options->after, 3u);
  EXPECT_EQ(read_options->display, DisplayMode::raw);
  EXPECT_FALSE(read_options->generation);
  // The array form is positional: level is the third value and wait_ms the eighth.
  auto array = json::read_text<ReadOptions>(R"([1,"","ERROR","",null,2,3,100])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->level, "ERROR");
  EXPECT_EQ(array->wait_ms, 100u);
  // Null is fine for generation but not for query. A number in quotes and an unknown display name
  // are refused as well.
  for (const char* bad : {R"({"after":"1"})", R"({"query":null})", R"({"display":"fancy"})"})
    EXPECT_FALSE(json::read_text<ReadOptions>(bad)) << bad;
}

}  // namespace
}  // namespace tarno::core::logs
