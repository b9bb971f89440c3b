// Sessions: the registry with its limit and reuse, the buffer's eviction
// and counters.
#include "fixture.hpp"

namespace tarno::core::logs {
namespace {

using Batch = std::deque<std::pair<std::string, bool>>;

// Each pair is a line's text and a flag, false throughout. The payload is n * size bytes, the sum
// that the byte limit cases below rely on.
Batch lines_of(std::size_t n, std::size_t size) {
  Batch batch;
  for (std::size_t i = 0; i < n; ++i) batch.emplace_back(std::string(size, 'x'), false);
  return batch;
}

TEST_F(LogsTest, RegistryReuseAndLimit) {
  const Source s = saved("/a.log");
  auto first = logs->add_session(s.id, "w1", false, root);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->second);
  auto same = logs->add_session(s.id, "w1", false, root);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->second);
  EXPECT_EQ(same->first, first->first);
  // The lookup takes the same three keys as add_session. With the flag flipped it finds nothing,
  // because the flag is part of the key.
  EXPECT_EQ(logs->active(s.id, "w1", false), first->first);
  EXPECT_EQ(logs->active(s.id, "w1", true), nullptr);
  EXPECT_NE(logs->add_session(s.id, "w2", false, root)->first, first->first);
  EXPECT_NE(logs->add_session(s.id, "w1", true, root)->first, first->first);
  const LogScope scope{"grant", kHost, "/a.log", "/a.log"};
  auto agent = logs->add_scoped_session(s.id, scope, false, root);
  ASSERT_TRUE(agent && agent->second);
  EXPECT_EQ(logs->add_scoped_session(s.id, scope, false, root)->first, agent->first);
  // Dropping authorized_path alone makes a different scope, so it gets its own session. Both
  // sessions still count as owned by "grant".
  LogScope other = scope;
  other.authorized_path.reset();
  EXPECT_NE(logs->add_scoped_session(s.id, other, false, root)->first, agent->first);
  EXPECT_EQ(logs->owned_sessions("grant").size(), 2u);
  // Five sessions are open here: w1, w2, w1 with the flag set, and two scoped ones. w10 to w16 add
  // seven, which makes twelve.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(logs->add_session(s.id, "w" + std::to_string(10 + i), false, root));
  // Twelve open: a new one is refused, an open one is reused.
  auto thirteenth = logs->add_session(s.id, "w99", false, root);
  ASSERT_FALSE(thirteenth);
  EXPECT_EQ(thirteenth.error().code, "resource_limit");
  EXPECT_EQ(key_of(thirteenth.error()), "log.error.session_limit");
  auto reopened = logs->add_session(s.id, "w1", false, root);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->second);
  // The registry is still full at this point, so the source is looked up before the limit is
  // applied.
  EXPECT_EQ(logs->add_session("missing", "w1", false, root).error().code, "log_source_missing");

  // Closing an unknown id is harmless. Closing a real one cancels its token and frees the slot
  // that w99 takes below.
  logs->close("unknown");
  logs->close(first->first->id);
  EXPECT_TRUE(first->first->cancel.is_cancelled());
  EXPECT_EQ(logs->session(first->first->id).error().code, "log_session_closed");
  EXPECT_TRUE(logs->add_session(s.id, "w99", false, root));
  // Sessions end with the core's token.
  root.cancel();
  EXPECT_TRUE(agent->first->cancel.is_cancelled());
}

TEST(LogSessions, FreshStatusAndStateChanges) {
  Session session("id", "src", std::nullopt, std::nullopt, false, {});
  EXPECT_EQ(session.status(), json::Value::parse(R"({"fault":null,"generation":1,"id":"id","latest":0,)"
                                                 R"("rows_retained":0,"source_id":"src","state":"connecting"})"));
  EXPECT_EQ(session.summary(), json::Value::parse(R"({"id":"id","source_id":"src"})"));
  // state() returns the state it replaces. The second "live" changes nothing, so two calls raise
  // the generation from 1 to 2.
  EXPECT_STREQ(session.state("live", nullptr), "connecting");
  EXPECT_STREQ(session.state("live", nullptr), "live");
  EXPECT_EQ(session.status()["generation"], 2);
  session.state("blocked", "log.error.authentication");
  EXPECT_EQ(session.status()["fault"], "log.error.authentication");
  EXPECT_EQ(session.status()["generation"], 3);
}

TEST(LogSessions, EvictionAndCounters) {
  {
    Session session("id", "src", std::nullopt, std::nullopt, false, {});
    // 40,010 bytes are far below the byte limit, so the row limit of 4,000 acts. Ids start at 1,
    // and losing one row leaves 2 as the first.
    session.lines(lines_of(4001, 10), 0, false);
    std::lock_guard lock(session.buffer_mutex);
    EXPECT_EQ(session.buffer.entries.size(), 4000u);
    EXPECT_EQ(session.buffer.first(), 2u);
    EXPECT_TRUE(session.buffer.dropped);
  }
  {
    Session session("id", "src", std::nullopt, std::nullopt, false, {});
    // 200 lines of 16,384 bytes exceed 2 MiB. 128 * 16,384 is exactly 2,097,152 and is kept, so 72
    // rows go and id 73 is first.
    session.lines(lines_of(200, 16384), 0, false);
    std::lock_guard lock(session.buffer_mutex);
    EXPECT_EQ(session.buffer.entries.size(), 128u);
    EXPECT_EQ(session.buffer.bytes, 2097152u);
    EXPECT_EQ(session.buffer.first(), 73u);
  }
  {
    Session session("id", "src", std::nullopt, std::nullopt, false, {});
    // Exactly 4,000 rows still fit, and nothing is marked as dropped.
    session.lines(lines_of(4000, 100), 0, false);
    std::lock_guard lock(session.buffer_mutex);
    EXPECT_EQ(session.buffer.entries.size(), 4000u);
    EXPECT_FALSE(session.buffer.dropped);
  }
  {
    Session session("id", "src", std::nullopt, std::nullopt, false, {});
    session.lines(lines_of(3, 10), 0, false);
    // One line of 3 MiB is over the byte limit by itself, so it pushes out the three older rows
    // and then goes too. latest still counts it as id 4.
    session.lines(lines_of(1, 3 * 1024 * 1024), 0, false);
    std::lock_guard lock(session.buffer_mutex);
    EXPECT_TRUE(session.buffer.entries.empty());
    EXPECT_EQ(session.buffer.latest, 4u);
    EXPECT_EQ(session.buffer.bytes, 0u);
    EXPECT_TRUE(session.buffer.dropped);
  }
  {
    // With the fifth argument true, the 4,000 row limit does not apply.
    Session session("id", "src", std::nullopt, std::nullopt, true, {});
    session.lines(lines_of(4001, 10), 0, false);
    std::lock_guard lock(session.buffer_mutex);
    EXPECT_EQ(session.buffer.entries.size(), 4001u);
  }
  Session session("id", "src", std::nullopt, std::nullopt, false, {});
  session.lines(lines_of(10, 1), 0, false);
  // The 5 counts lines lost before this batch, and they use up ids 11 to 15. The new line is
  // therefore 16.
  session.lines(lines_of(1, 1), 5, false);
  {
    std::lock_guard lock(session.buffer_mutex);
    EXPECT_EQ(session.buffer.entries.back()->id, 16u);
  }
  // The next steps compare with this value: an empty batch leaves it alone, an empty batch with
  // the last flag set adds one, and clear() adds another.
  const auto generation = session.status()["generation"].get<std::uint64_t>();
  session.lines({}, 0, false);
  EXPECT_EQ(session.status()["generation"], generation);
  session.lines({}, 0, true);
  EXPECT_EQ(session.status()["generation"], generation + 1);
  session.clear();
  EXPECT_EQ(session.status()["generation"], generation + 2);
  EXPECT_EQ(session.status()["rows_retained"], 0);
  session.event("rotated");
  {
    std::lock_guard lock(session.buffer_mutex);
    // clear() empties the rows but does not restart the ids, so the event follows 16.
    EXPECT_EQ(session.buffer.entries.back()->id, 17u);
    EXPECT_STREQ(session.buffer.entries.back()->kind, "rotated");
    EXPECT_FALSE(session.buffer.dropped);
  }
  session.lines(lines_of(2, 1), 0, false);
  std::lock_guard lock(session.buffer_mutex);
  // The buffer now holds the "rotated" event and two lines. The event is not among the samples.
  EXPECT_EQ(session.buffer.samples(20).size(), 2u);
}

}  // namespace
}  // namespace tarno::core::logs
