// Terminal recordings through the real tarnod against OpenSSH on loopback:
// what an SSH terminal records with the `recording` setting on, how
// operation_log.* and search.query find and replay it, that a local shell
// records nothing, and what a killed daemon leaves behind.
#include <signal.h>

#include <chrono>
#include <thread>

#include "ssh_terminal_fixture.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::daemon::testing {
namespace {

struct Replay {
  std::vector<json> events;
  std::string output;  // every output frame's bytes, in order
};

class Recording : public SshTerminalTest {
 protected:
  bool start_recording() {
    if (!start({})) return false;
    result("settings.update", {{"recording", true}});
    return true;
  }

  // The whole recording, read page by page from cursor 0.
  Replay replay(const std::string& id) {
    Replay r;
    std::uint64_t cursor = 0;
    for (int pages = 0; pages < 1000; ++pages) {
      const json page = result("operation_log.read", {{"id", id}, {"cursor", cursor}});
      if (!page.contains("events") || page["events"].empty()) break;
      for (const auto& event : page["events"]) {
        if (event["kind"] == "output") {
          auto bytes = text::base64::decode(event["data"].get<std::string>());
          if (bytes) r.output.append(bytes->begin(), bytes->end());
        }
        r.events.push_back(event);
      }
      cursor = page["cursor"].get<std::uint64_t>();
    }
    return r;
  }

  json entry(const std::string& id) { return result("operation_log.get", {{"id", id}}); }
};

std::vector<json> of_kind(const Replay& r, std::string_view kind) {
  std::vector<json> found;
  for (const auto& e : r.events)
    if (e["kind"] == kind) found.push_back(e);
  return found;
}

TEST_F(Recording, AnSshTerminalRecordsOutputInputMarksResizesAndItsEnd) {
  if (!start_recording()) GTEST_SKIP() << reason;
  const std::string id = open();
  ASSERT_FALSE(id.empty());
  auto stream = attach(id);
  ASSERT_TRUE(stream);

  // Three writes within 300 ms make one mark; one more after a pause,
  // another. The three go in one burst on one connection, so that a busy
  // machine does not spread them apart.
  {
    auto client = daemon->connect();
    ASSERT_TRUE(client);
    int n = 0;
    for (const char* piece : {"echo ON", "E\"\"-", "MARK\n"})
      ASSERT_TRUE(client->send_request(++n, "terminal.input", {{"id", id}, {"data", text::base64::encode(piece)}},
                                       &daemon->admin_token()));
    for (int i = 0; i < n; ++i) {
      auto typed = client->read_response();
      ASSERT_TRUE(typed);
      EXPECT_EQ((*typed)["result"], true) << typed->dump();
    }
  }
  EXPECT_TRUE(stream->until_text("ONE-MARK")) << stream->output;
  std::this_thread::sleep_for(400ms);
  type(id, "echo TW\"\"O-MARK\n");
  EXPECT_TRUE(stream->until_text("TWO-MARK")) << stream->output;

  EXPECT_EQ(result("terminal.resize", {{"id", id}, {"cols", 120}, {"rows", 40}}), true);
  std::this_thread::sleep_for(400ms);
  type(id, "head -c 40000 /dev/zero | tr '\\0' x; echo; echo BI\"\"G-DONE\n");
  EXPECT_TRUE(stream->until_text("BIG-DONE")) << stream->output.size();

  // Switched off, the output is not kept, and back on it is again.
  EXPECT_EQ(result("operation_log.recording", {{"id", id}, {"enabled", false}}), json({{"enabled", false}}));
  type(id, "echo HID\"\"DEN\n");
  EXPECT_TRUE(stream->until_text("HIDDEN")) << stream->output;
  EXPECT_EQ(result("operation_log.recording", {{"id", id}}), json({{"enabled", false}}));
  EXPECT_EQ(result("operation_log.recording", {{"id", id}, {"enabled", true}}), json({{"enabled", true}}));
  std::this_thread::sleep_for(400ms);
  type(id, "exit 3\n");
  ASSERT_TRUE(stream->end());

  ASSERT_TRUE(eventually([&] { return entry(id)["live"] == false; })) << entry(id).dump();
  const json header = entry(id);
  EXPECT_EQ(header["exit_code"], 3);
  EXPECT_EQ(header["truncated"], false);
  EXPECT_EQ(header["ssh_session"]["host_title"], "target");
  EXPECT_EQ(header["actor"]["id"], "admin");
  EXPECT_TRUE(header["endpoint"].get<std::string>().starts_with("root@127.0.0.1:")) << header.dump();

  const Replay r = replay(id);
  // Every frame in time order, the end last.
  for (std::size_t i = 1; i < r.events.size(); ++i) EXPECT_LE(r.events[i - 1]["time_ms"], r.events[i]["time_ms"]) << i;
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.back()["kind"], "end");

  EXPECT_NE(r.output.find("ONE-MARK"), std::string::npos);
  EXPECT_NE(r.output.find("TWO-MARK"), std::string::npos);
  EXPECT_NE(r.output.find(std::string(40'000, 'x')), std::string::npos);
  EXPECT_EQ(r.output.find("HIDDEN"), std::string::npos);
  for (const auto& out : of_kind(r, "output"))
    EXPECT_LE(text::base64::decode(out["data"].get<std::string>())->size(), 16'384u);

  // The three quick writes, the later echo, the big command and the exit.
  const auto marks = of_kind(r, "input");
  EXPECT_EQ(marks.size(), 4u) << json(marks).dump();
  for (std::size_t i = 1; i < marks.size(); ++i)
    EXPECT_GE(marks[i]["time_ms"].get<std::int64_t>() - marks[i - 1]["time_ms"].get<std::int64_t>(), 300);
  const auto resizes = of_kind(r, "resize");
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(resizes[0]["cols"], 120);
  EXPECT_EQ(resizes[0]["rows"], 40);
  EXPECT_EQ(of_kind(r, "paused").size(), 1u);
  EXPECT_EQ(of_kind(r, "resumed").size(), 1u);

  // Listed, and found by three letters of its host's title.
  const json listed = result("operation_log.list", {{"limit", 10}});
  ASSERT_EQ(listed["entries"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["entries"][0]["id"], id);
  EXPECT_TRUE(listed["next_cursor"].is_null());
  const json hits = result("search.query", {{"query", "arg"}})["hits"];
  const auto recording = std::find_if(hits.begin(), hits.end(), [](const json& h) { return h["kind"] == "recording"; });
  ASSERT_NE(recording, hits.end()) << hits.dump();
  EXPECT_EQ((*recording)["id"], id);
  EXPECT_EQ((*recording)["title"], "target");
}

TEST_F(Recording, ALocalShellLeavesNoRecording) {
  if (!start_recording()) GTEST_SKIP() << reason;
  const std::string id = open_terminal(*daemon, {{"target", "local"}}).value("id", "");
  ASSERT_FALSE(id.empty());
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  type(id, "echo LO\"\"CAL\n");
  EXPECT_TRUE(stream->until_text("LOCAL")) << stream->output;
  EXPECT_EQ(answer("operation_log.recording", {{"id", id}})["error"]["code"], "disconnected");
  EXPECT_EQ(result("terminal.close", {{"id", id}}), true);
  EXPECT_TRUE(result("operation_log.list", json::object())["entries"].empty());
  EXPECT_EQ(answer("operation_log.get", {{"id", id}})["error"]["code"], "not_found");
}

TEST_F(Recording, AfterAKilledDaemonTheRecordingIsFinishedTruncatedAndKeepsWhatWasCommitted) {
  if (!start_recording()) GTEST_SKIP() << reason;
  const std::string id = open();
  ASSERT_FALSE(id.empty());
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  type(id, "echo KE\"\"PT\n");
  EXPECT_TRUE(stream->until_text("KEPT")) << stream->output;
  // Well past the 200 ms commit window.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(entry(id)["live"], true);

  ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
  daemon->wait_exit(10s);
  daemon.reset();
  auto again = tarno::testing::Daemon::start(options());
  ASSERT_TRUE(again) << again.error();
  daemon.emplace(std::move(*again));

  const json header = entry(id);
  EXPECT_EQ(header["live"], false) << header.dump();
  EXPECT_EQ(header["truncated"], true) << header.dump();
  EXPECT_NE(replay(id).output.find("KEPT"), std::string::npos);
}

TEST_F(Recording, ACleanStopFinishesALiveRecordingWhole) {
  if (!start_recording()) GTEST_SKIP() << reason;
  const std::string id = open();
  ASSERT_FALSE(id.empty());
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  type(id, "echo LA\"\"ST\n");
  EXPECT_TRUE(stream->until_text("LAST")) << stream->output;

  // Stopped at once, inside the commit window of that output.
  EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
  auto again = tarno::testing::Daemon::start(options());
  ASSERT_TRUE(again) << again.error();
  daemon.emplace(std::move(*again));

  const json header = entry(id);
  EXPECT_EQ(header["live"], false) << header.dump();
  EXPECT_EQ(header["truncated"], false) << header.dump();
  const Replay r = replay(id);
  EXPECT_NE(r.output.find("LAST"), std::string::npos);
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events.back()["kind"], "end");
}

}  // namespace
}  // namespace tarno::daemon::testing
