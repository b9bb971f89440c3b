// mcp.redis through Core::call, in process, on a real redis-server: what
// the handler itself does with the arguments that no catalog record lets
// through (a string database or limit, a database on a write), the order of
// its checks, and the refusals of a grant that may only read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core_fixture.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/redis_server.hpp"
#include "tarno/text/base64.hpp"

namespace {

using tarno::testing::Json;
using tarno::testing::RedisServer;
using tarno::testing::Result;

// Each test talks to its own redis-server through three doors: call() with a grant's token as the
// agent, admin_call() as the desktop, and cli() past the core altogether, to prepare data and to
// see what really reached the server.
class McpRedisCalls : public tarno::testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    auto started = RedisServer::start({});
    // Without a server to start, the tests are skipped and not failed. The skip also leaves SetUp,
    // so nothing below runs with a null server.
    if (!started) GTEST_SKIP() << started.error();
    server = std::move(*started);
    enable_mcp();
    // Saved as the desktop, because the grants in these tests hold no right to manage profiles.
    // The port is the one the server reports.
    auto saved =
        admin_call("redis.profile.save",
                   {{"profile", {{"id", ""}, {"name", "cache"}, {"address", "127.0.0.1"}, {"port", server->port()}}}});
    ASSERT_TRUE(saved) << saved.error().message;
    profile = (*saved)["id"];
  }

  // A failed ASSERT leaves only this helper; the calling test goes on with its next step.
  void expect_error(const Result& result, const std::string& code, const std::string& message) {
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, message);
  }
  // Strips the line ends that the command prints after a reply, so "two\n" compares equal to
  // "two". A value that itself ends in a line break would lose it too.
  std::string cli(const std::vector<std::string>& args) {
    auto got = server->cli(args);
    EXPECT_TRUE(got) << got.error();
    std::string out = got ? *got : std::string();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // Keys and values travel to the handler in base64, while cli() takes them plain.
  static std::string b64(std::string_view text) { return tarno::text::base64::encode(text); }

  std::unique_ptr<RedisServer> server;
  // The bare profile id. A grant lists the same profile as "redis:" followed by this id.
  std::string profile;
};

TEST_F(McpRedisCalls, TheHandlerPinsWritesAndFixesPagesWhateverTheArguments) {
  const auto writer = save_grant(
      {{"name", "writer"}, {"hosts", {"redis:" + profile}}, {"capabilities", {"redis.read", "redis.write"}}});
  // A string database is dropped: the session opens on the profile's own.
  auto loose = call(writer.token, "mcp.redis.open", {{"profile_id", profile}, {"database", "2"}});
  ASSERT_TRUE(loose) << loose.error().message;
  EXPECT_EQ((*loose)["redis_database"], 0);
  // With a number, the database is taken. The rest of the test runs on this session, so database 2
  // is where its data has to turn up.
  auto opened = call(writer.token, "mcp.redis.open", {{"profile_id", profile}, {"database", 2}});
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ((*opened)["redis_database"], 2);
  const std::string id = (*opened)["id"];

  // Keys grp:100 to grp:129. Thirty is more than the largest page expected below, so a page of 20
  // is cut by the limit and not by a lack of keys.
  for (int i = 0; i < 30; ++i) cli({"-n", "2", "SET", "grp:" + std::to_string(100 + i), "v"});
  // Numbers are held between 1 and 20: 0 becomes 1, 100 becomes 20, 7 stays. Text, a negative
  // number or no limit at all gives the default of 10.
  const struct {
    Json limit;
    std::size_t items;
  } pages[] = {{0, 1}, {100, 20}, {"5", 10}, {nullptr, 10}, {-3, 10}, {7, 7}};
  for (const auto& page : pages) {
    // All three settings ask for something else than the handler gives. They are sent to show that
    // it overrides them instead of passing them on.
    Json params = {{"id", id}, {"flat", false}, {"incremental", false}, {"page_size", 500}};
    // A null in the table means that the field is left out, not that null is sent.
    if (!page.limit.is_null()) params["limit"] = page.limit;
    auto keys = call(writer.token, "mcp.redis.keys", params);
    ASSERT_TRUE(keys) << keys.error().message;
    EXPECT_EQ((*keys)["tree"].size(), page.items) << page.limit.dump();
    EXPECT_FALSE((*keys)["tree"][0].contains("children")) << "flat, " << page.limit.dump();
    EXPECT_TRUE((*keys).contains("scan_id")) << "incremental, " << page.limit.dump();
  }

  // The session is on database 2, while this call names 9 and the save below names 5. Both numbers
  // have to be without effect.
  ASSERT_TRUE(call(writer.token, "mcp.redis.writing", {{"id", id}, {"enabled", true}, {"database", 9}}));
  auto saved = call(writer.token, "mcp.redis.string.save",
                    {{"id", id}, {"key", b64("pinned")}, {"value", b64("two")}, {"create", true}, {"database", 5}});
  ASSERT_TRUE(saved) << saved.error().message;
  // Looked up past the core: the value is in the session's database and absent from the one the
  // save asked for.
  EXPECT_EQ(cli({"-n", "2", "GET", "pinned"}), "two");
  EXPECT_EQ(cli({"-n", "5", "EXISTS", "pinned"}), "0");
  auto inspected = call(writer.token, "mcp.redis.inspect", {{"id", id}, {"key", b64("pinned")}, {"memory", false}});
  ASSERT_TRUE(inspected) << inspected.error().message;
  // The request said memory false, and a number still comes back.
  EXPECT_TRUE((*inspected)["memory"].is_number_integer()) << inspected->dump();

  // 25 groups, paged here; pending pages end with the exclusive start.
  for (int i = 0; i < 3; ++i) cli({"-n", "2", "XADD", "s", "*", "n", std::to_string(i)});
  // Groups g100 to g124. The final 0 starts each group at the beginning of the stream; with "$"
  // the three entries added before would never be delivered to g100 below.
  for (int i = 0; i < 25; ++i) cli({"-n", "2", "XGROUP", "CREATE", "s", "g" + std::to_string(100 + i), "0"});
  // Offset and limit as sent, then the items and next_offset expected of 25 groups. From 20 only 5
  // are left, so there is no next page. 40 lies past the end and gives an empty page, not an
  // error. The text "3" counts as offset 0. A limit of 500 is cut to 20, and 5 + 20 = 25 reaches
  // the end exactly.
  const struct {
    Json offset, limit;
    std::size_t items;
    Json next;
  } groups[] = {{0, nullptr, 10, 10}, {20, nullptr, 5, nullptr}, {40, nullptr, 0, nullptr},
                {"3", 0, 1, 1},       {5, 500, 20, nullptr},     {24, 1, 1, nullptr}};
  for (const auto& g : groups) {
    Json params = {{"id", id}, {"key", b64("s")}, {"offset", g.offset}};
    if (!g.limit.is_null()) params["limit"] = g.limit;
    auto page = call(writer.token, "mcp.redis.stream.groups", params);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ((*page)["items"].size(), g.items) << params.dump();
    // The total counts all groups, whatever part of them the page shows, and stays 25 even past
    // the end.
    EXPECT_EQ((*page)["total"], 25) << params.dump();
    EXPECT_EQ((*page)["next_offset"], g.next) << params.dump();
    EXPECT_TRUE((*page)["next_start"].is_null());
  }
  // Consuming through the group makes the three entries pending for consumer c, which the pending
  // pages below depend on.
  auto consumed = call(writer.token, "mcp.redis.stream.consume",
                       {{"id", id}, {"key", b64("s")}, {"group", "g100"}, {"consumer", "c"}, {"count", 3}});
  ASSERT_TRUE(consumed) << consumed.error().message;
  // Fatal, because the third item is read next.
  ASSERT_EQ((*consumed)["items"].size(), 3u);
  const std::string last = (*consumed)["items"][2]["id"];
  // A leading "(" makes a bound exclusive in Redis ranges, so a range ending here leaves out the
  // entry already delivered.
  EXPECT_EQ((*consumed)["next_end"], "(" + last);
  auto middle =
      call(writer.token, "mcp.redis.stream.pending", {{"id", id}, {"key", b64("s")}, {"group", "g100"}, {"limit", 2}});
  ASSERT_TRUE(middle) << middle.error().message;
  // Two of the three pending entries fit the page. While entries remain, the caller goes on by
  // offset and gets no next_start.
  EXPECT_EQ((*middle)["next_offset"], 2);
  EXPECT_TRUE((*middle)["next_start"].is_null());
  auto end =
      call(writer.token, "mcp.redis.stream.pending", {{"id", id}, {"key", b64("s")}, {"group", "g100"}, {"offset", 2}});
  ASSERT_TRUE(end) << end.error().message;
  // The last page has no further offset to offer. It names its last entry as an exclusive start
  // instead, so a later query picks up behind it without repeating it.
  EXPECT_EQ((*end)["next_start"], "(" + last);
  auto none = call(writer.token, "mcp.redis.stream.pending", {{"id", id}, {"key", b64("s")}, {"group", "g101"}});
  ASSERT_TRUE(none) << none.error().message;
  // Nothing was consumed through g101, so there is no last entry from which a start could be made.
  EXPECT_TRUE((*none)["next_start"].is_null());
  EXPECT_EQ((*none)["total"], 0);
}

TEST_F(McpRedisCalls, SessionChecksComeFirstThenTheWriteCapability) {
  // The two grants have the same target and capability. What sets them apart is that only reader
  // opens the session, so a refusal of other is about the session and not about rights.
  const auto reader =
      save_grant({{"name", "reader"}, {"hosts", {"redis:" + profile}}, {"capabilities", {"redis.read"}}});
  const auto other = save_grant({{"name", "other"}, {"hosts", {"redis:" + profile}}, {"capabilities", {"redis.read"}}});
  auto opened = call(reader.token, "mcp.redis.open", {{"profile_id", profile}});
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string id = (*opened)["id"];

  // These three calls fix the order of the checks for an action that does not exist: a missing id
  // is reported first, then an unknown session, and only with a session of one's own does the
  // unknown action show.
  expect_error(call(reader.token, "mcp.redis.nothing", Json::object()), "invalid_input", "Missing field: id");
  expect_error(call(reader.token, "mcp.redis.nothing", {{"id", id}}), "unknown_action", "Unknown Redis action.");
  expect_error(call(reader.token, "mcp.redis.nothing", {{"id", "gone"}}), "not_found",
               "The session is unavailable for handoff.");
  // open has no session to check yet, so the first thing it misses is the profile.
  expect_error(call(reader.token, "mcp.redis.open", Json::object()), "invalid_input", "Missing field: profile_id");
  // Every method here is asked twice. The session's own grant gets as far as the capability check
  // and lacks redis.write; the other grant is stopped before that and is told only that the
  // session is unavailable.
  for (const char* method : {"mcp.redis.writing", "mcp.redis.string.save", "mcp.redis.key.ttl", "mcp.redis.key.delete",
                             "mcp.redis.list.push", "mcp.redis.list.pop", "mcp.redis.pubsub.publish",
                             "mcp.redis.stream.add", "mcp.redis.stream.group_create", "mcp.redis.stream.ack",
                             "mcp.redis.stream.claim", "mcp.redis.stream.consume"}) {
    // The same fields go to all the methods, with no regard for what each one needs, because the
    // refusal is expected before a method looks at its own arguments.
    expect_error(call(reader.token, method, {{"id", id}, {"key", b64("k")}, {"enabled", true}}), "permission_denied",
                 "This access configuration is not authorized for the target host or capability");
    expect_error(call(other.token, method, {{"id", id}}), "not_found", "The session is unavailable for handoff.");
  }
  // The agent's profile commands need profiles.manage.
  expect_error(call(reader.token, "mcp.redis.profile.get", {{"id", profile}}), "permission_denied",
               "Connection profile management requires its own grant.");
  // The desktop reads one profile no more than it did.
  EXPECT_EQ(admin_call("redis.profile.get", {{"id", profile}}).error().code, "method_not_found");

  auto closed = call(reader.token, "mcp.redis.close", {{"id", id}});
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(*closed, true);
  // After the close the id gets the same answer as one that never existed.
  expect_error(call(reader.token, "mcp.redis.keys", {{"id", id}}), "not_found",
               "The session is unavailable for handoff.");
}

// An agent's Redis session that ended without a close is left to the
// registry's sweep; the desktop's stays for its tab.
TEST_F(McpRedisCalls, AnAgentsEndedSessionIsSwept) {
  const auto reader =
      save_grant({{"name", "reader"}, {"hosts", {"redis:" + profile}}, {"capabilities", {"redis.read"}}});
  auto opened = call(reader.token, "mcp.redis.open", {{"profile_id", profile}});
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string id = (*opened)["id"];
  // Opened on the same profile as the agent's session, so the two differ only in who opened them.
  auto desktop = admin_call("redis.open", {{"profile_id", profile}});
  ASSERT_TRUE(desktop) << desktop.error().message;
  const std::string desktop_id = (*desktop)["id"];
  for (const auto& one : {id, desktop_id}) {
    auto session = core->sessions->find(one);
    ASSERT_NE(session, nullptr);
    // The message goes straight to the session and not through mcp.redis.close, which would take
    // it out of the registry. The session ends but stays listed, and that is the state the sweep
    // is for.
    ASSERT_TRUE(session->control.try_send(tarno::core::terminal::Close{}));
    // The session ends on its own task, some time after the message is sent. Without this wait the
    // sweep could come upon a session that is still running.
    EXPECT_TRUE(tarno::testing::eventually([&] { return session->finished_at.copy().has_value(); }));
  }
  // The sweep is told what time it is, so the 901 seconds pass without any waiting.
  core->sessions->sweep(std::chrono::steady_clock::now() + std::chrono::seconds(901));
  EXPECT_EQ(core->sessions->find(id), nullptr);
  // Both sessions ended in the same way and met the same sweep, so the opener alone explains why
  // this one is still there.
  EXPECT_NE(core->sessions->find(desktop_id), nullptr);
  expect_error(call(reader.token, "mcp.redis.keys", {{"id", id}}), "not_found",
               "The session is unavailable for handoff.");
}

// Every completed change of control publishes the workspace once; a
// take-back of a session nobody holds, and every refusal, publish nothing
// and leave the holder as it was.
TEST_F(McpRedisCalls, HandoffPublishesOnlyChangesAndKeepsTheHolderOnRefusals) {
  const auto first = save_grant({{"name", "first"}, {"hosts", {"redis:" + profile}}, {"capabilities", {"redis.read"}}});
  const auto second =
      save_grant({{"name", "second"}, {"hosts", {"redis:" + profile}}, {"capabilities", {"redis.read"}}});
  // Has the capability but lists no target, so it cannot be given a session on this profile.
  const auto blind = save_grant({{"name", "blind"}, {"hosts", Json::array()}, {"capabilities", {"redis.read"}}});
  auto opened = admin_call("redis.open", {{"profile_id", profile}, {"database", 1}});
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string id = (*opened)["id"];
  auto session = core->sessions->find(id);
  ASSERT_NE(session, nullptr);
  // Reads the current version of the workspace. The test keeps its own count in step with it, so
  // one publication too many shows up as surely as one too few.
  auto workspace = [&] { return core->events().versions().workspace; };

  // Taken after the open, so whatever the opening published is not counted.
  std::uint64_t version = workspace();
  // A null grant_id takes control back to the desktop. Nobody holds the session yet, so the call
  // succeeds but changes nothing.
  auto back = admin_call("workspace.handoff", {{"id", id}, {"grant_id", nullptr}});
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, (Json{{"grant_id", nullptr}, {"id", id}}));
  EXPECT_EQ(workspace(), version);

  auto given = admin_call("workspace.handoff", {{"id", id}, {"grant_id", first.id}});
  ASSERT_TRUE(given) << given.error().message;
  EXPECT_EQ(*given, (Json{{"grant_id", first.id}, {"id", id}}));
  // The expected count is raised in the same step, so exactly one publication passes: two would
  // fail here.
  EXPECT_EQ(workspace(), ++version);
  EXPECT_EQ(session->handoff.holder, first.id);

  // Only the holder can release. A grant that does not hold the session gets the same answer as
  // for a session that does not exist.
  expect_error(call(second.token, "mcp.handoff.release", {{"id", id}}), "not_found",
               "The session is unavailable for handoff.");
  expect_error(admin_call("workspace.handoff", {{"id", id}, {"grant_id", blind.id}}), "not_found",
               "The session is unavailable for handoff.");
  // An unknown grant is answered just like one that cannot reach the target, so the message does
  // not tell which it was.
  expect_error(admin_call("workspace.handoff", {{"id", id}, {"grant_id", "no-such-grant"}}), "not_found",
               "The session is unavailable for handoff.");
  expect_error(call(first.token, "mcp.handoff.release", Json::object()), "invalid_input", "Missing field: id");
  expect_error(call(first.token, "workspace.handoff", {{"id", id}}), "permission_denied",
               "This action requires UI administration privileges");
  // Checked once for all five refusals above: first still holds the session and the workspace
  // version has not moved.
  EXPECT_EQ(session->handoff.holder, first.id);
  EXPECT_EQ(workspace(), version);

  // From one grant to another, then given back by the second.
  ASSERT_TRUE(admin_call("workspace.handoff", {{"id", id}, {"grant_id", second.id}}));
  // Passing control directly from first to second counts as one change, not as a take-back
  // followed by a handoff.
  EXPECT_EQ(workspace(), ++version);
  // The release names no grant: the token says who is giving the session back.
  auto released = call(second.token, "mcp.handoff.release", {{"id", id}});
  ASSERT_TRUE(released) << released.error().message;
  EXPECT_EQ(*released, true);
  EXPECT_FALSE(session->handoff.holder);
  EXPECT_EQ(workspace(), ++version);
  ASSERT_TRUE(admin_call("redis.close", {{"id", id}}));
}

// A serial console whose I/O task never reaches the barrier: the handoff
// gives up after its three seconds and changes nothing; once the console
// has ended it cannot be handed over, and a release by its holder passes
// the drain at once.
TEST_F(McpRedisCalls, ATerminalDrainGivesUpAfterThreeSecondsAndAnEndedOneNeedsNone) {
  // Both grants list the console, but only consoles may use a serial shell, so readers fails on
  // the capability alone.
  const auto consoles =
      save_grant({{"name", "consoles"}, {"hosts", {"serial:bench"}}, {"capabilities", {"serial.shell"}}});
  const auto readers = save_grant({{"name", "readers"}, {"hosts", {"serial:bench"}}, {"capabilities", {"redis.read"}}});
  auto created = tarno::core::terminal::Session::create(runtime.executor(), "serial:bench", "bench",
                                                        tarno::protocol::SessionKind::terminal, "");
  auto session = created.session;
  // Registered by hand, as a session opened by the desktop, so that workspace.handoff can find it.
  core->sessions->insert(session, "admin");
  const std::string id = session->id();

  // Refused with not_found and not session_busy, so eligibility is settled before the drain. The
  // clock starts only after this call.
  expect_error(admin_call("workspace.handoff", {{"id", id}, {"grant_id", readers.id}}), "not_found",
               "The session is unavailable for handoff.");
  const auto began = std::chrono::steady_clock::now();
  expect_error(admin_call("workspace.handoff", {{"id", id}, {"grant_id", consoles.id}}), "session_busy",
               "Wait for the current operation to finish before changing control.");
  const auto waited = std::chrono::steady_clock::now() - began;
  // The lower bound leaves 100 ms for timer tolerance under the three seconds. The upper one is
  // wide, so that a busy machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::seconds(10));
  // The holder may be set only after a drain that succeeded; otherwise the agent would hold a
  // console whose earlier input is still under way.
  EXPECT_FALSE(session->handoff.holder);

  session->finish(0);
  // The same request that was busy a moment ago is now not_found, as the session has ended.
  expect_error(admin_call("workspace.handoff", {{"id", id}, {"grant_id", consoles.id}}), "not_found",
               "The session is unavailable for handoff.");
  // Set directly, because an ended console can no longer be handed over by a call. This is the
  // state of one that ended while an agent held it.
  session->handoff.holder = consoles.id;
  auto released = call(consoles.token, "mcp.handoff.release", {{"id", id}});
  ASSERT_TRUE(released) << released.error().message;
  // The console's task still answers no barrier, so a release that waited for one would have come
  // back as session_busy.
  EXPECT_FALSE(session->handoff.holder);
}

}  // namespace
