// Streams, pub/sub and the console of an open Redis session through the
// real tarnod, against a redis-server that redis-cli writes to meanwhile:
// consumer groups read, acknowledged and claimed; a stream followed live;
// subscriptions by channel and by pattern under bursts larger than the
// feed; the console's read-only commands; and the end of a subscription
// with its session.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "redis_fixture.hpp"
#include "tarno/testing/eventually.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::RedisServer;

// Strips the line end that redis-cli puts after its output, so an entry ID such as
// "1700000000000-0\n" can be compared with the same ID in a JSON answer. It removes every trailing
// \n and \r, so a value that itself ends in a line break would lose it.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Gives each test its own session on database 0, while the server stays up for the whole suite.
// Server state therefore carries over between tests unless it is undone: SetUp clears the keys,
// but a test that changes something else, such as the ACL rules, has to restore it itself.
class RedisStreams : public RedisTarnodTest {
 protected:
  static void SetUpTestSuite() { start_server(); }

  // A skip or a fatal failure in the base SetUp only returns from that function, so both are
  // tested again before the server or the daemon is used.
  void SetUp() override {
    RedisTarnodTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Keys from an earlier test would otherwise change results that depend on the whole server,
    // such as the DBSIZE of 5 expected by the console test.
    cli({"FLUSHALL"});
    id = open({{"database", 0}});
    ASSERT_FALSE(id.empty());
  }

  // Takes the parameters by value and adds the session's id to the copy, so callers can pass the
  // same object again. The id set here replaces one already in the parameters.
  json on(std::string_view method, json params = json::object()) {
    params["id"] = id;
    return result(method, params);
  }
  // The counterpart of on() for calls expected to fail: it gives the error code, or "ok" if the
  // call unexpectedly succeeds.
  std::string code_on(std::string_view method, json params = json::object()) {
    params["id"] = id;
    return code(method, params);
  }
  // A session method started now on another thread; its whole answer.
  std::future<json> later(std::string method, json params) {
    params["id"] = id;
    // The async policy matters: a deferred call would not start until get(), and blocked() would
    // wait in vain for its read. Method and parameters are moved into the lambda because the call
    // goes on after later() has returned. It also uses the fixture's daemon, so the future must be
    // finished before the fixture is destroyed.
    return std::async(std::launch::async, [this, method = std::move(method), params = std::move(params)] {
      auto got = daemon->call(method, params, std::chrono::seconds(30));
      // A call without an answer becomes an error object, so a caller's check for "result" fails
      // with readable text.
      return got ? *got : json{{"error", {{"code", "no answer"}}}};
    });
  }
  // Connections of the server blocked in a read, as XREAD with BLOCK is.
  std::size_t blocked() {
    // CLIENT LIST prints one line per connection. The search includes the spaces around "flags=b",
    // so it counts connections whose only flag is b; the redis-cli connection that asks is not
    // blocked and does not count itself.
    const std::string clients = cli({"CLIENT", "LIST"});
    std::size_t n = 0;
    for (std::size_t at = clients.find(" flags=b "); at != std::string::npos; at = clients.find(" flags=b ", at + 1))
      ++n;
    return n;
  }
  // Polls `check` on the subscription until it holds or 10 seconds pass.
  template <class F>
  json wait_for(std::string_view method, json params, F check) {
    // The call is made at least once and then about every 20 ms. The check runs again on the final
    // answer, so it must depend on nothing but that answer.
    const auto until = std::chrono::steady_clock::now() + tarno::testing::scaled(std::chrono::seconds(10));
    json got = on(method, params);
    while (!check(got) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = on(method, params);
    }
    // A timeout is reported here but does not end the test: the last answer is still returned, and
    // the caller goes on with it.
    EXPECT_TRUE(check(got)) << got.dump().substr(0, 400);
    return got;
  }
  // Counts subscriptions to this exact channel name; the server leaves pattern subscriptions out
  // of NUMSUB. The output is the channel on one line and the count on the next, as in
  // "closing\n1\n", so the part after the first line break is the number.
  std::string subscribers(const std::string& channel) {
    const std::string out = cli({"PUBSUB", "NUMSUB", channel});
    return trimmed(out.substr(out.find('\n') + 1));
  }

  // The session opened by SetUp, sent with each call made through on(), code_on() and later().
  std::string id;
};

TEST_F(RedisStreams, AConsumerGroupIsReadAcknowledgedAndClaimed) {
  std::vector<std::string> ids;
  // The server picks the IDs, which increase with each XADD, so ids[0] to ids[2] are in stream
  // order for the items a, b and c.
  for (const char* item : {"a", "b", "c"}) ids.push_back(trimmed(cli({"XADD", "orders", "*", "item", item, "n", "1"})));
  const json key = b64("orders");
  const json db = {{"database", 0}};
  // Adds the key and database 0, the one the session was opened on. Naming another database is
  // refused, as the last row of the table below shows.
  auto with = [&](json params) {
    params.update(db);
    params["key"] = key;
    return params;
  };
  EXPECT_EQ(code_on("redis.stream.group_create", with({{"group", "g"}, {"start", "0"}})), "redis_read_only");
  // The session refuses to change data until this call. Writing then stays enabled for the rest of
  // the test, which the later add, ack, claim and group calls rely on.
  on("redis.writing", {{"enabled", true}});
  EXPECT_EQ(on("redis.stream.group_create", with({{"group", "g"}, {"start", "0-0"}})),
            (json{{"bytes", b64("OK")}, {"display", "OK"}}));
  // "$" starts the group after the newest entry, while "0-0" starts "g" before the first one, so
  // that "g" can still receive all three entries.
  EXPECT_EQ(on("redis.stream.group_create", with({{"group", "late"}, {"start", "$"}}))["display"], "OK");

  const json groups = on("redis.stream.groups", {{"key", key}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["name"], "g");
  EXPECT_EQ(groups[0]["last-delivered-id"], "0-0");

  // The count of 2 leaves one of the three entries. The next read, without a count, gets that one,
  // and the read after it finds nothing new even though nothing has been acknowledged yet.
  const json consumed = on("redis.stream.consume", with({{"group", "g"}, {"consumer", "c1"}, {"count", "2"}}));
  ASSERT_EQ(consumed.size(), 2u);
  EXPECT_EQ(consumed[0]["id"], ids[0]);
  EXPECT_EQ(consumed[0]["stream"], "orders");
  EXPECT_EQ(consumed[1]["fields"][0]["value"]["display"], "b");
  EXPECT_EQ(on("redis.stream.consume", with({{"group", "g"}, {"consumer", "c1"}})).size(), 1u);
  EXPECT_TRUE(on("redis.stream.consume", with({{"group", "g"}, {"consumer", "c1"}})).empty());

  json pending = on("redis.stream.pending", {{"key", key}, {"group", "g"}});
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[0]["id"], ids[0]);
  EXPECT_EQ(pending[0]["consumer"], "c1");
  EXPECT_EQ(pending[0]["deliveries"], 1);
  EXPECT_TRUE(pending[0]["idle"].is_number_integer());
  // An empty consumer name filters nothing, so all three entries are listed, whereas an unknown
  // name gives an empty list.
  EXPECT_EQ(on("redis.stream.pending", {{"key", key}, {"group", "g"}, {"consumer", ""}}).size(), 3u);
  EXPECT_TRUE(on("redis.stream.pending", {{"key", key}, {"group", "g"}, {"consumer", "nobody"}}).empty());
  // The start is inclusive: from ids[1] on, the entries ids[1] and ids[2] remain.
  EXPECT_EQ(on("redis.stream.pending", {{"key", key}, {"group", "g"}, {"start", ids[1]}}).size(), 2u);
  const json consumers = on("redis.stream.consumers", {{"key", key}, {"group", "g"}});
  ASSERT_EQ(consumers.size(), 1u);
  EXPECT_EQ(consumers[0]["name"], "c1");
  EXPECT_EQ(consumers[0]["pending"], 3);

  // The answer is the number of entries acknowledged. The second call gives 0 because the first
  // already took the entry off the pending list.
  EXPECT_EQ(on("redis.stream.ack", with({{"group", "g"}, {"entry", ids[0]}})), 1);
  EXPECT_EQ(on("redis.stream.ack", with({{"group", "g"}, {"entry", ids[0]}})), 0);
  // The claim below takes only entries idle for at least 5 ms. Without this pause the entry might
  // be too fresh and the claim could come back empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const json claimed =
      on("redis.stream.claim", with({{"group", "g"}, {"consumer", "c2"}, {"min_idle_ms", 5}, {"entry", ids[1]}}));
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0]["id"], ids[1]);
  EXPECT_EQ(claimed[0]["stream"], "");
  // ids[0] is acknowledged, so ids[1] now comes first. The claim moved it to c2 and counted as its
  // second delivery.
  pending = on("redis.stream.pending", {{"key", key}, {"group", "g"}});
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["consumer"], "c2");
  EXPECT_EQ(pending[0]["deliveries"], 2);

  // Entries newest first, pages of summaries, one field's window.
  const json history = on("redis.stream.history", {{"key", key}});
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["id"], ids[2]);
  // The leading "(" excludes the bound itself, so ending before the newest of three entries leaves
  // two.
  EXPECT_EQ(on("redis.stream.history", {{"key", key}, {"end", "(" + ids[2]}}).size(), 2u);
  // A limit of 0 still yields one row. Its next_end is that row's ID with "(" in front, so passing
  // it back continues with the two older entries without repeating the first.
  const json page = on("redis.stream.summaries", {{"key", key}, {"limit", 0}});
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["field_count"], 2);
  EXPECT_EQ(page["next_end"], "(" + ids[2]);
  EXPECT_EQ(on("redis.stream.summaries", {{"key", key}, {"end", page["next_end"]}, {"limit", 100}})["items"].size(),
            2u);
  const json field = on("redis.stream.field", {{"key", key}, {"entry", ids[1]}, {"field", 0}});
  EXPECT_EQ(field["text"], "b");
  EXPECT_EQ(field["field_name"], "item");
  EXPECT_EQ(field["total_bytes"], 1);

  // Values travel as base64 because the byte 0xFF is not valid UTF-8 and could not stand in a JSON
  // string. Reading the entry back through redis-cli shows that the raw byte reached the server.
  const json added =
      on("redis.stream.add",
         with({{"fields", {{{"name", "k1"}, {"value", b64("v1")}}, {{"name", "k2"}, {"value", b64("\xFF")}}}}}));
  const std::string added_id = added["display"];
  EXPECT_EQ(cli({"XRANGE", "orders", added_id, added_id}), added_id + "\nk1\nv1\nk2\n\xFF\n");

  // Sets up two rows of the table: an entry that no longer exists, for "not_found", and a key that
  // holds a string instead of a stream, for "redis_type".
  cli({"XDEL", "orders", ids[2]});
  cli({"SET", "plain", "x"});
  json too_many = json::array();
  for (int i = 0; i < 65; ++i) too_many.push_back({{"name", "f"}, {"value", b64("v")}});
  // Each row is a method with its parameters and the error code expected. The rows depend on the
  // state built above: group "g" exists, writing is enabled, and ids[1] has two fields, so field
  // index 5 is out of range.
  const std::pair<std::pair<std::string, json>, std::string> refused[] = {
      {{"redis.stream.history", {{"key", key}, {"start", "word"}}}, "invalid_input"},
      {{"redis.stream.field", {{"key", key}, {"entry", ids[2]}, {"field", 0}}}, "not_found"},
      {{"redis.stream.field", {{"key", key}, {"entry", ids[1]}, {"field", 5}}}, "invalid_input"},
      {{"redis.stream.field", {{"key", key}, {"entry", "-x"}, {"field", 0}}}, "invalid_input"},
      {{"redis.stream.add", with({{"fields", json::array()}})}, "invalid_input"},
      {{"redis.stream.add", with({{"fields", too_many}})}, "invalid_input"},
      {{"redis.stream.group_create", with({{"group", "g"}, {"start", "$"}})}, "redis_existing_group"},
      {{"redis.stream.group_create", with({{"group", "h"}, {"start", "5"}})}, "invalid_input"},
      {{"redis.stream.consume", with({{"group", "none"}, {"consumer", "c"}})}, "redis_missing_group"},
      {{"redis.stream.ack", with({{"group", "g"}, {"entry", "$"}})}, "invalid_input"},
      {{"redis.stream.consume", with({{"group", "g"}, {"consumer", "c"}, {"count", 0}})}, "invalid_input"},
      {{"redis.stream.consume", with({{"group", "g"}, {"consumer", "c"}, {"count", 65}})}, "invalid_input"},
      {{"redis.stream.claim", with({{"group", "g"}, {"consumer", "c"}, {"min_idle_ms", 0}, {"entry", ids[1]}})},
       "invalid_input"},
      {{"redis.stream.consumers", {{"key", key}, {"group", "none"}}}, "redis_missing_group"},
      {{"redis.stream.groups", {{"key", b64("plain")}}}, "redis_type"},
      {{"redis.stream.groups", {{"key", b64("missing")}}}, "redis_command"},
      {{"redis.stream.pending", {{"key", key}, {"group", "g"}, {"database", 3}}}, "redis_database_changed"},
  };
  for (const auto& [call, expected] : refused)
    EXPECT_EQ(code_on(call.first, call.second), expected) << call.first << " " << call.second.dump().substr(0, 120);
}

TEST_F(RedisStreams, AFollowedStreamDeliversAppendedEntriesInOrder) {
  const json key = b64("events");
  // Nothing yet: the server holds the read for its second.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(on("redis.follow", {{"key", key}, {"after", "0-0"}}),
            (json{{"entries", json::array()}, {"possible_gap", false}}));
  // The limit is a little under the full second, so slight timer differences do not fail the test,
  // while a read answered at once would.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(900));

  std::vector<std::string> appended;
  // Appends from a second thread while this one follows. The pause is 150 ms after entries 0, 5,
  // 10 and 15 and 5 ms after the others, so the entries arrive in uneven bursts. Only the writer
  // runs redis-cli until it has been joined.
  auto writer = std::async(std::launch::async, [&] {
    std::vector<std::string> out;
    for (int i = 0; i < 20; ++i) {
      out.push_back(trimmed(cli({"XADD", "events", "*", "n", std::to_string(i)})));
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 5 == 0 ? 150 : 5));
    }
    return out;
  });
  std::vector<std::string> seen;
  std::vector<std::string> values;
  std::string after = "0-0";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.size() < 20 && std::chrono::steady_clock::now() < until) {
    const json read = on("redis.follow", {{"key", key}, {"after", after}});
    EXPECT_EQ(read["possible_gap"], false);
    for (const auto& entry : read["entries"]) {
      seen.push_back(entry["id"]);
      values.push_back(entry["fields"][0]["value"]["display"]);
      EXPECT_EQ(entry["stream"], "events");
    }
    // The last ID seen becomes the next cursor, and a read returns only entries after it. Until
    // the first entry arrives there is no last element to take, so the cursor stays at "0-0".
    if (!seen.empty()) after = seen.back();
  }
  // Joins the writer before comparing. Equal lists mean that no entry was lost, repeated or
  // reordered.
  appended = writer.get();
  EXPECT_EQ(seen, appended);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], std::to_string(i));

  // Entries trimmed away behind the cursor.
  cli({"XTRIM", "events", "MAXLEN", "5"});
  // Trimming leaves the entries with index 15 to 19, and this one makes six. A cursor at index 2
  // has lost the entries 3 to 14 behind it, so a gap is possible. A cursor at index 16 is still in
  // the stream and has missed nothing.
  cli({"XADD", "events", "*", "n", "late"});
  const json gap = on("redis.follow", {{"key", key}, {"after", appended[2]}});
  EXPECT_EQ(gap["possible_gap"], true);
  EXPECT_EQ(gap["entries"].size(), 6u);
  EXPECT_EQ(on("redis.follow", {{"key", key}, {"after", appended[16]}})["possible_gap"], false);
  // A read whose connection is lost while it waits is read again.
  const std::string newest = gap["entries"].back()["id"];
  auto waiting = later("redis.follow", {{"key", key}, {"after", newest}});
  // The read must already be waiting on the server when the connections are killed; otherwise the
  // kill could come before it and no retry would be tested.
  EXPECT_TRUE(tarno::testing::eventually([&] { return blocked() == 1; })) << cli({"CLIENT", "LIST"});
  // The follow read's connection and the idle command connection.
  EXPECT_NE(trimmed(cli({"CLIENT", "KILL", "TYPE", "normal"})), "0");
  // The retry keeps the cursor at the newest entry, so this one is delivered whether it is added
  // before or after the read is sent again.
  cli({"XADD", "events", "*", "n", "retried"});
  const json retried = waiting.get();
  ASSERT_TRUE(retried.contains("result")) << retried.dump();
  ASSERT_EQ(retried["result"]["entries"].size(), 1u);
  EXPECT_EQ(retried["result"]["entries"][0]["fields"][0]["value"]["display"], "retried");

  // The cursor must be a complete ID given as text. "$", which group_create accepts as a start, is
  // refused here, and so is "5" without its sequence part.
  for (const json& bad : {json("$"), json("5"), json("-"), json(5), json(std::string(49, '1'))})
    EXPECT_EQ(code_on("redis.follow", {{"key", key}, {"after", bad}}), "invalid_input") << bad;
  EXPECT_EQ(code_on("redis.follow", {{"key", "not base64"}, {"after", "0-0"}}), "invalid_input");
}

TEST_F(RedisStreams, SubscriptionsReceiveWhatRedisCliPublishes) {
  EXPECT_EQ(code_on("redis.pubsub.poll"), "redis_disconnected");
  EXPECT_EQ(code_on("redis.pubsub.start", {{"channel", ""}}), "invalid_input");
  EXPECT_EQ(on("redis.pubsub.start", {{"channel", "news.*"}, {"pattern", true}}), true);
  const std::string first_id = on("redis.pubsub.get")["subscription_id"];
  EXPECT_EQ(first_id.size(), 36u);
  // The message on "other" does not match the pattern and must take no sequence number: the feed
  // ends at sequence 2 with two events.
  cli({"PUBLISH", "news.eu", "hello"});
  cli({"PUBLISH", "other", "unseen"});
  cli({"PUBLISH", "news.us", "\xFF"});
  // Messages reach the feed asynchronously, so the test polls until both have arrived.
  json polled = wait_for("redis.pubsub.poll", json::object(), [](const json& p) { return p["events"].size() == 2; });
  const json& event = polled["events"][0]["event"];
  EXPECT_EQ(event["channel"]["display"], "news.eu");
  EXPECT_EQ(event["pattern"]["display"], "news.*");
  EXPECT_EQ(event["value"]["bytes"], b64("hello"));
  // The bound has the size of a Unix time in milliseconds; a time in seconds would be far below
  // it.
  EXPECT_GT(event["time_ms"].get<std::uint64_t>(), 1'600'000'000'000u);
  EXPECT_EQ(polled["events"][1]["event"]["value"]["display"], "FF");
  EXPECT_EQ(polled["sequence"], 2);
  EXPECT_EQ(polled["dropped"], 0);
  EXPECT_EQ(polled["stopped"], false);

  // A text "true" is no pattern: the channel is taken literally.
  EXPECT_EQ(on("redis.pubsub.start", {{"channel", "news.*"}, {"pattern", "true"}}), true);
  // A new start replaces the running subscription and gets a new id. Requests that still name the
  // old one are answered "result_expired" and not served from the new feed.
  const std::string second_id = on("redis.pubsub.get")["subscription_id"];
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ(code_on("redis.pubsub.summaries", {{"subscription_id", first_id}}), "result_expired");
  // Sent ahead of the literal message: if "news.*" were still treated as a pattern, this one would
  // arrive too and the count of one event would fail.
  cli({"PUBLISH", "news.eu", "not for a channel"});
  cli({"PUBLISH", "news.*", "literal"});
  polled = wait_for("redis.pubsub.poll", json::object(), [](const json& p) { return !p["events"].empty(); });
  ASSERT_EQ(polled["events"].size(), 1u);
  EXPECT_EQ(polled["events"][0]["event"]["pattern"], nullptr);
  EXPECT_EQ(polled["events"][0]["event"]["value"]["display"], "literal");
  EXPECT_EQ(subscribers("news.*"), "1");

  // Offset and limit select part of the value: three characters from offset 2 of "literal" are
  // "ter", while total_bytes still gives the full 7.
  const json window =
      on("redis.pubsub.message", {{"subscription_id", second_id}, {"sequence", 1}, {"offset", 2}, {"limit", 3}});
  EXPECT_EQ(window["text"], "ter");
  EXPECT_EQ(window["total_bytes"], 7);
  EXPECT_EQ(window["sequence"], 1);
  EXPECT_EQ(window["subscription_id"], second_id);
  EXPECT_EQ(code_on("redis.pubsub.message", {{"sequence", 9}}), "result_expired");
  EXPECT_EQ(code_on("redis.pubsub.message", {{"sequence", "1"}}), "invalid_input");

  // Stopping twice succeeds both times, although polling without a subscription is an error.
  EXPECT_EQ(on("redis.pubsub.stop"), true);
  EXPECT_EQ(on("redis.pubsub.stop"), true);
  EXPECT_EQ(code_on("redis.pubsub.poll"), "redis_disconnected");
  EXPECT_EQ(code_on("redis.pubsub.get"), "redis_disconnected");
  // The server may notice the end of the subscription a little later than the daemon answers, so
  // the count is polled until it drops to 0.
  const auto until = std::chrono::steady_clock::now() + tarno::testing::scaled(std::chrono::seconds(10));
  while (subscribers("news.*") != "0" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(subscribers("news.*"), "0");
}

TEST_F(RedisStreams, TheFeedHoldsItsBoundsUnderABurstAndAcrossALostConnection) {
  EXPECT_EQ(on("redis.pubsub.start", {{"channel", "burst"}}), true);
  std::string burst;
  for (int i = 1; i <= 300; ++i) burst += RedisServer::resp({"PUBLISH", "burst", "m" + std::to_string(i)});
  // All 300 messages go through one pipe, so they arrive as a burst and not at the pace of
  // separate redis-cli runs.
  ASSERT_TRUE(server->pipe(burst));
  json info = wait_for("redis.pubsub.get", json::object(), [](const json& g) { return g["latest"] == 300; });
  // The feed keeps the newest 256 of the 300 messages, so 44 are gone and the oldest one left is
  // number 45.
  EXPECT_EQ(info["retained"], 256);
  // The 500 asked for is cut to 20 rows, numbers 45 to 64, which makes 64 the cursor for the next
  // page. "dropped" counts the 44 messages after the cursor 0 that can no longer be shown.
  json rows = on("redis.pubsub.summaries", {{"after", 0}, {"limit", 500}});
  ASSERT_EQ(rows["items"].size(), 20u);
  EXPECT_EQ(rows["items"][0],
            (json{{"sequence", 45}, {"channel", "burst"}, {"time_ms", rows["items"][0]["time_ms"]}, {"bytes", 3}}));
  EXPECT_EQ(rows["dropped"], 44);
  EXPECT_EQ(rows["next"], 64);
  EXPECT_EQ(on("redis.pubsub.summaries", {{"after", 10}, {"limit", 0}})["items"].size(), 1u);
  // With nothing newer than the cursor, next stays at 300, so a caller can pass it back unchanged.
  const json none = on("redis.pubsub.summaries", {{"after", 300}});
  EXPECT_TRUE(none["items"].empty());
  EXPECT_EQ(none["next"], 300);
  EXPECT_EQ(none["dropped"], 0);
  EXPECT_EQ(code_on("redis.pubsub.message", {{"sequence", 44}}), "result_expired");

  // An oversized message is dropped alone: what the feed kept stays.
  ASSERT_TRUE(server->pipe(RedisServer::resp({"PUBLISH", "burst", std::string(300'000, 'x')})));
  // The oversized message takes sequence 301 although it is not kept, which lets readers see that
  // something is missing.
  info = wait_for("redis.pubsub.get", json::object(), [](const json& g) { return g["latest"] == 301; });
  EXPECT_EQ(info["retained"], 256);
  cli({"PUBLISH", "burst", "after"});
  // After 300 the first event is 302, and the missing 301 is reported as one dropped. Storing 302
  // pushed out number 45, so the feed now begins at 46.
  json polled = wait_for("redis.pubsub.poll", {{"after", 300}}, [](const json& p) { return !p["events"].empty(); });
  EXPECT_EQ(polled["events"][0]["sequence"], 302);
  EXPECT_EQ(polled["dropped"], 1);
  EXPECT_EQ(on("redis.pubsub.poll", {{"after", 0}})["events"][0]["sequence"], 46);

  // A lost connection opens a gap, which closes once resubscribed.
  EXPECT_TRUE(info["gap_start_ms"].is_null());
  cli({"CLIENT", "KILL", "TYPE", "pubsub"});
  // A numeric gap_end_ms shows that the reader has subscribed again. The next publish has to wait
  // for that, because Redis does not store pub/sub messages for absent subscribers.
  info = wait_for("redis.pubsub.get", json::object(), [](const json& g) { return g["gap_end_ms"].is_number(); });
  EXPECT_LE(info["gap_start_ms"].get<std::uint64_t>(), info["gap_end_ms"].get<std::uint64_t>());
  EXPECT_EQ(info["stopped"], false);
  cli({"PUBLISH", "burst", "resumed"});
  polled = wait_for("redis.pubsub.poll", {{"after", 302}}, [](const json& p) { return !p["events"].empty(); });
  EXPECT_EQ(polled["events"][0]["event"]["value"]["display"], "resumed");

  // A message over the reply budget costs the connection, not the feed.
  const auto gap = info["gap_start_ms"];
  ASSERT_TRUE(server->pipe(RedisServer::resp({"PUBLISH", "burst", std::string(600'000, 'y')})));
  // The gap from the earlier kill is already closed, so testing the end alone would pass at once.
  // The start must differ as well, which shows that this is a new gap.
  info = wait_for("redis.pubsub.get", json::object(),
                  [&](const json& g) { return g["gap_start_ms"] != gap && g["gap_end_ms"].is_number(); });
  // Unlike the 300,000-byte message, this one gets no sequence number: the latest is still 303,
  // the "resumed" message.
  EXPECT_EQ(info["latest"], 303);
  EXPECT_EQ(info["retained"], 256);

  // Refused channels: a new subscription fails and the old one stays;
  // the old one's reader gives up after its three tries and stops.
  const std::string current = info["subscription_id"];
  // Takes all channel permissions from the default user, so that new subscriptions are refused.
  cli({"ACL", "SETUSER", "default", "resetchannels"});
  EXPECT_EQ(code_on("redis.pubsub.start", {{"channel", "other"}}), "redis_acl");
  EXPECT_EQ(on("redis.pubsub.get")["subscription_id"], current);
  cli({"CLIENT", "KILL", "TYPE", "pubsub"});
  info = wait_for("redis.pubsub.get", json::object(), [](const json& g) { return g["stopped"] == true; });
  // The server is shared and FLUSHALL does not reset ACL rules, so later tests could not subscribe
  // without this. No check between the two ACL calls may be fatal, or the restore would be
  // skipped.
  cli({"ACL", "SETUSER", "default", "allchannels"});
  // The reader never managed to subscribe again, so the last gap stays open. The stopped feed can
  // still be polled, unlike one ended with redis.pubsub.stop.
  EXPECT_TRUE(info["gap_end_ms"].is_null());
  EXPECT_EQ(info["latest"], 303);
  EXPECT_EQ(on("redis.pubsub.poll", {{"after", 302}})["stopped"], true);
}

TEST_F(RedisStreams, TheConsoleRunsReadOnlyCommandsAndRefusesTheRest) {
  cli({"SET", "a key", "spaced"});
  cli({"SET", "n", "7"});
  cli({"RPUSH", "l", "x"});
  // Brings the database to five keys, the DBSIZE expected below. "bin" is not valid UTF-8 and is
  // shown as hex; "wide" holds 20,000 two-byte characters, 40,000 bytes in all.
  ASSERT_TRUE(server->pipe(RedisServer::resp({"SET", "bin", "\xFF\xFE"}) + RedisServer::resp({"SET", "wide", [] {
                                                                                                std::string s;
                                                                                                for (int i = 0;
                                                                                                     i < 20'000; ++i)
                                                                                                  s += "\xC3\xA9";
                                                                                                return s;
                                                                                              }()})));
  std::string twelve_thousand;
  // The text shown for "wide" is cut at 12,000 characters, which are 24,000 bytes here, so the
  // limit counts characters and splits none of them.
  for (int i = 0; i < 12'000; ++i) twelve_thousand += "\xC3\xA9";
  const std::pair<std::string, json> shown[] = {
      {"get n", "7"},
      {"GET 'a key'", "spaced"},
      {"GET \"a key\"", "spaced"},
      {"get missing", "null"},
      {"STRLEN n", "1"},
      {"LLEN l", "1"},
      {"type l", "list"},
      {"GET bin", "FF FE"},
      {"DBSIZE", "5"},
      {"PING", "PONG"},
      {"GET wide", twelve_thousand},
  };
  for (const auto& [line, text] : shown) EXPECT_EQ(on("redis.console", {{"command", line}})["text"], text) << line;
  EXPECT_NE(on("redis.console", {{"command", "INFO server"}})["text"].get<std::string>().find("redis_version:"),
            std::string::npos);
  // Three kinds of refusal: commands the console does not run, lines that are malformed or have
  // too many arguments, and "GET l", which is allowed but fails on the server because "l" is a
  // list. The 4,097-character line is refused as input, not as an unknown command.
  const std::pair<std::string, std::string> refused[] = {
      {"SET n 8", "redis_console_command"},
      {"DEL n", "redis_console_command"},
      {"KEYS *", "redis_console_command"},
      {"GET n l", "invalid_input"},
      {"DBSIZE 0", "invalid_input"},
      {"GET 'open", "invalid_input"},
      {"   ", "invalid_input"},
      {"GET l", "redis_type"},
      {std::string(4'097, 'x'), "invalid_input"},
  };
  for (const auto& [line, code] : refused) EXPECT_EQ(code_on("redis.console", {{"command", line}}), code) << line;
  // Confirms that the refused SET and DEL left the value unchanged.
  EXPECT_EQ(cli({"GET", "n"}), "7\n");
  EXPECT_EQ(code_on("redis.console", {{"command", "PING"}, {"database", 2}}), "redis_database_changed");

  // Two follow reads wait their second on the server; a third caller is
  // refused rather than queued, and served once one of them is done.
  auto one = later("redis.follow", {{"key", b64("quiet")}, {"after", "0-0"}});
  auto two = later("redis.follow", {{"key", b64("quiet")}, {"after", "0-0"}});
  // Both reads must be blocked on the server before the limit is tested. The refusals that follow
  // have to be seen while the two still wait, which is about one second.
  const auto until = std::chrono::steady_clock::now() + tarno::testing::scaled(std::chrono::seconds(10));
  while (blocked() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(blocked(), 2u);
  EXPECT_EQ(code_on("redis.console", {{"command", "PING"}}), "resource_limit");
  EXPECT_EQ(code_on("redis.follow", {{"key", b64("quiet")}, {"after", "0-0"}}), "resource_limit");
  // The command connection is not held meanwhile.
  EXPECT_EQ(on("redis.status", {{"keyspace_only", true}})["databases"].size(), 1u);
  // Collecting both answers ends the two reads, so the last PING finds room again. It also shows
  // that the refused calls did not disturb them.
  EXPECT_TRUE(one.get().contains("result"));
  EXPECT_TRUE(two.get().contains("result"));
  EXPECT_EQ(on("redis.console", {{"command", "PING"}})["text"], "PONG");
}

TEST_F(RedisStreams, ClosingTheSessionEndsItsSubscription) {
  EXPECT_EQ(on("redis.pubsub.start", {{"channel", "closing"}}), true);
  // Checked once without polling: the subscription must already be in place on the server when
  // start answers.
  EXPECT_EQ(subscribers("closing"), "1");
  // Closes the session without stopping the subscription first, so a count that falls to 0 can
  // only come from the close.
  EXPECT_EQ(result("redis.close", {{"id", id}}), true);
  const auto until = std::chrono::steady_clock::now() + tarno::testing::scaled(std::chrono::seconds(10));
  while (subscribers("closing") != "0" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(subscribers("closing"), "0");
  EXPECT_EQ(code_on("redis.pubsub.poll"), "redis_disconnected");
}

}  // namespace
}  // namespace tarno::daemon::testing
