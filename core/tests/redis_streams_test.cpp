// The stream and pub/sub pieces of the Redis client that need no server:
// entry ids and range bounds, entries of XRANGE and XREAD replies, the
// summary view, XINFO objects, the message feed's bounds and polls, and the
// console's shell-style word splitting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/core/redis/commands.hpp"
#include "tarno/core/redis/feed.hpp"
#include "tarno/core/redis/streams.hpp"
#include "tarno/text/base64.hpp"

namespace {

namespace commands = tarno::core::redis::commands;
using Json = nlohmann::json;
using tarno::core::redis::wire::Reply;

Reply b(std::string s) { return Reply::of_bytes(std::move(s)); }
Reply arr(std::vector<Reply> items) { return Reply::of_array(std::move(items)); }

TEST(RedisStreamIds, IdsAndBoundsAreCheckedStrictly) {
  EXPECT_EQ(commands::id_components("12-3"), (std::pair<std::uint64_t, std::uint64_t>{12, 3}));
  EXPECT_EQ(commands::id_components("18446744073709551615-0")->first, 18446744073709551615ull);
  for (const char* bad : {"5", "5-", "-5", "1-2-3", "a-1", "", "18446744073709551616-0"})
    EXPECT_FALSE(commands::id_components(bad)) << bad;

  for (const char* good : {"-", "+", "(5", "5", "5-3", "(5-3", "0-0"}) EXPECT_TRUE(commands::valid_range(good)) << good;
  for (const char* bad : {"(", "(-", "(+", "", "5-", "1-2-3", "now", "((5"})
    EXPECT_FALSE(commands::valid_range(bad)) << bad;

  EXPECT_EQ(commands::stream_id({{"start", "$"}}, "start", {"$"}), "$");
  EXPECT_EQ(commands::stream_id({{"entry", "0-0"}}, "entry", {}), "0-0");
  const Json refused[] = {Json{{"entry", "$"}},
                          Json{{"entry", "5"}},
                          Json{{"entry", "-"}},
                          Json{{"entry", 5}},
                          Json{{"entry", std::string(25, '1') + "-" + std::string(23, '1')}},
                          Json::object()};
  for (const auto& params : refused)
    EXPECT_EQ(commands::stream_id(params, "entry", {}).error().code, "invalid_input") << params;
  // 48 bytes is the limit; the same id with one more digit is refused.
  const std::string at_limit = std::string(19, '1') + "-" + std::string(19, '1');
  EXPECT_TRUE(commands::stream_id({{"entry", at_limit}}, "entry", {}));
  EXPECT_FALSE(commands::stream_id({{"entry", "0000000000" + at_limit}}, "entry", {}));
}

TEST(RedisStreamEntries, RepliesBecomeEntriesAndSummaries) {
  const Reply range = arr({arr({b("1-1"), arr({b("a"), b("x"), b("b"), b("y")})}), arr({b("1-2"), Reply::nil()}),
                           arr({b("2-0"), arr({b("odd"), b("1"), b("left")})}), b("not an entry")});
  const Json rows = commands::rows(range.array, "");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Json{{"id", "1-1"},
                           {"stream", ""},
                           {"time_ms", 1},
                           {"missing", false},
                           {"fields",
                            {{{"ordinal", 0},
                              {"label", {{"bytes", "YQ=="}, {"display", "a"}}},
                              {"value", {{"bytes", "eA=="}, {"display", "x"}}}},
                             {{"ordinal", 1},
                              {"label", {{"bytes", "Yg=="}, {"display", "b"}}},
                              {"value", {{"bytes", "eQ=="}, {"display", "y"}}}}}}}));
  EXPECT_EQ(rows[1]["missing"], true);
  EXPECT_TRUE(rows[1]["fields"].empty());
  EXPECT_EQ(rows[2]["fields"].size(), 1u);

  const Reply read = arr({arr({b("s1"), arr({arr({b("1-0"), arr({b("f"), b("v")})}), arr({b("2-0"), arr({})})})}),
                          arr({b("s2"), arr({arr({b("bad id"), arr({})})})})});
  const Json entries = commands::reads(read);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["stream"], "s1");
  EXPECT_EQ(entries[1]["stream"], "s1");
  EXPECT_EQ(entries[2]["stream"], "s2");
  EXPECT_TRUE(entries[2]["time_ms"].is_null());
  EXPECT_TRUE(commands::reads(Reply::nil()).empty());

  std::vector<Reply> wide;
  for (int i = 0; i < 10; ++i) {
    wide.push_back(b(i == 0 ? std::string(70, 'n') : i == 1 ? std::string(63, 'n') + "\xC3\xA9" : "f"));
    wide.push_back(b(std::string(static_cast<std::size_t>(i), 'v')));
  }
  const Json summary = commands::stream_summaries(commands::rows({arr({b("5-1"), arr(std::move(wide))})}, ""));
  ASSERT_EQ(summary["items"].size(), 1u);
  const Json& item = summary["items"][0];
  EXPECT_EQ(item["field_count"], 10);
  ASSERT_EQ(item["fields"].size(), 6u);
  EXPECT_EQ(item["fields"][0]["name"], std::string(64, 'n'));
  EXPECT_EQ(item["fields"][1]["name"], std::string(63, 'n'));
  EXPECT_EQ(item["fields"][5], (Json{{"name", "f"}, {"ordinal", 5}, {"bytes", 5}}));
  EXPECT_EQ(summary["next_end"], "(5-1");
  EXPECT_EQ(commands::stream_summaries(Json::array()), (Json{{"items", Json::array()}, {"next_end", nullptr}}));

  const Reply info = arr({b("name"), b("g1"), b("pending"), Reply::of_integer(2), b("name"), b("g2"),
                          b("last-delivered-id"), b("\xFF"), b("first-entry"), Reply::nil()});
  EXPECT_EQ(commands::info_object(info),
            (Json{{"name", "g2"}, {"pending", 2}, {"last-delivered-id", ""}, {"first-entry", nullptr}}));
}

commands::Message small(int i) { return {"ch", "m" + std::to_string(i), std::nullopt, 0}; }

TEST(RedisFeed, BoundsKeepTheNewestAndPollsCountWhatWasLost) {
  commands::Feed feed;
  for (int i = 1; i <= 300; ++i) feed.push(small(i), 10);
  ASSERT_EQ(feed.events.size(), 256u);
  EXPECT_EQ(feed.events.front().sequence, 45u);
  const Json first = feed.poll(0);
  ASSERT_EQ(first["events"].size(), 32u);
  EXPECT_EQ(first["events"][0]["sequence"], 45);
  EXPECT_EQ(first["events"][0]["event"]["value"]["bytes"], tarno::text::base64::encode("m45"));
  EXPECT_EQ(first["events"][0]["event"]["pattern"], nullptr);
  EXPECT_EQ(first["dropped"], 44);
  EXPECT_EQ(first["sequence"], 76);
  EXPECT_EQ(feed.poll(76)["events"][0]["sequence"], 77);
  EXPECT_EQ(feed.poll(76)["dropped"], 0);
  const Json caught_up = feed.poll(300);
  EXPECT_TRUE(caught_up["events"].empty());
  EXPECT_EQ(caught_up["dropped"], 0);
  EXPECT_EQ(caught_up["sequence"], 300);
  EXPECT_EQ(feed.poll(400)["sequence"], 400);

  // The byte bound: a 200,000-byte message makes room for the next one.
  commands::Feed large;
  large.push(small(1), 200'000);
  large.push(small(2), 200'000);
  ASSERT_EQ(large.events.size(), 1u);
  EXPECT_EQ(large.events.front().sequence, 2u);
  EXPECT_EQ(large.bytes, 200'000u);
}

TEST(RedisFeed, AnOversizedMessageIsDroppedAloneAndCounted) {
  commands::Feed feed;
  for (int i = 1; i <= 3; ++i) feed.push(small(i), 100'000);
  ASSERT_EQ(feed.events.size(), 2u);
  feed.push(small(4), 300'000);
  // The kept messages stay; only the oversized one is gone.
  ASSERT_EQ(feed.events.size(), 2u);
  EXPECT_EQ(feed.events.back().sequence, 3u);
  EXPECT_EQ(feed.sequence, 4u);
  feed.push(small(5), 10);
  const Json got = feed.poll(3);
  ASSERT_EQ(got["events"].size(), 1u);
  EXPECT_EQ(got["events"][0]["sequence"], 5);
  EXPECT_EQ(got["dropped"], 1);
  EXPECT_EQ(feed.poll(4)["dropped"], 0);
  // Exactly the limit still fits, alone.
  feed.push(small(6), commands::kFeedBytes);
  ASSERT_EQ(feed.events.size(), 1u);
  EXPECT_EQ(feed.events.front().sequence, 6u);
}

TEST(RedisConsoleWords, LinesSplitByShellQuoting) {
  using Words = std::vector<std::string>;
  const std::pair<std::string, Words> cases[] = {
      {"get key", {"get", "key"}},
      {"  GET   'a key'  ", {"GET", "a key"}},
      {R"(GET "a \"b\" \$c \d")", {"GET", R"(a "b" $c \d)"}},
      {R"(GET a\ b)", {"GET", "a b"}},
      {R"(GET 'it''s')", {"GET", "its"}},
      {R"(GET '')", {"GET", ""}},
      {"GET a\\\nb", {"GET", "ab"}},
      {"GET\tx'y z'\"w\"", {"GET", "xy zw"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& [line, words] : cases) {
    auto got = commands::shell_words(line);
    ASSERT_TRUE(got) << line;
    EXPECT_EQ(*got, words) << line;
  }
  for (const char* bad : {"GET 'open", "GET \"open", "GET trailing\\", "GET \"x\\\""})
    EXPECT_FALSE(commands::shell_words(bad)) << bad;
}

}  // namespace
