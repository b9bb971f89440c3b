// mcp.logs and mcp.monitor through Core::call, in process: the order of
// the session checks before the action word, the names no catalog row
// sends, and the monitor's grant checks before any sample or process.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core_fixture.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace {

using tarno::testing::CoreTest;
using tarno::testing::Json;
using tarno::testing::Result;

constexpr const char* kHost = "5f0e4a5c-8f0e-4c57-9b1f-1c1d1e1f2021";
constexpr const char* kUnavailable = "The log session is unavailable.";
constexpr const char* kNotAuthorized = "This access configuration is not authorized for the target host or capability";

class McpLogsCalls : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
    tarno::protocol::HostProfile host;
    host.id = kHost;
    host.name = "logs";
    host.address = "192.0.2.1";
    host.username = "ops";
    ASSERT_TRUE(core->store().put("hosts", kHost, host));
  }

  void expect_error(const Result& result, const std::string& code, const std::string& message) {
    ASSERT_FALSE(result) << result->dump();
    EXPECT_EQ(result.error().code, code);
    EXPECT_EQ(result.error().message, message);
  }

  SavedGrant agent(Json capabilities) {
    return save_grant({{"name", "agent"}, {"hosts", {kHost}}, {"capabilities", std::move(capabilities)}});
  }
};

TEST_F(McpLogsCalls, SessionChecksComeBeforeTheActionWord) {
  const auto reader = agent({"logs.read", "sftp.read"});
  const auto other = agent({"logs.read", "sftp.read"});
  tarno::core::logs::Source source;
  source.target = kHost;
  source.path = "/var/log/app.log";
  auto saved = core->logs->save_source(core->store(), source);
  ASSERT_TRUE(saved) << saved.error().message;
  tarno::core::logs::LogScope scope{reader.id, kHost, saved->path, saved->path};
  auto added = core->logs->add_scoped_session(saved->id, scope, false, core->cancel());
  ASSERT_TRUE(added) << added.error().message;
  const std::string id = added->first->id;

  expect_error(call(reader.token, "mcp.logs.nothing", Json::object()), "invalid_input", "Missing field: id");
  expect_error(call(reader.token, "mcp.logs.nothing", {{"id", "gone"}}), "not_found", kUnavailable);
  expect_error(call(other.token, "mcp.logs.nothing", {{"id", id}}), "not_found", kUnavailable);
  expect_error(call(reader.token, "mcp.logs.nothing", {{"id", id}}), "unknown_action", "Unknown log action.");
  auto status = call(reader.token, "mcp.logs.get", {{"id", id}});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["id"], id);
  EXPECT_EQ((*status)["source_id"], saved->id);
  // An invalid display is the read options' refusal, before any wait.
  expect_error(call(reader.token, "mcp.logs.read", {{"id", id}, {"display", "html"}}), "invalid_input",
               "Invalid log filters or cursor.");
  expect_error(call(other.token, "mcp.logs.close", {{"id", id}}), "not_found", kUnavailable);
  auto closed = call(reader.token, "mcp.logs.close", {{"id", id}});
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(*closed, (Json{{"id", id}, {"state", "closed"}}));

  // The source checks: invisible without sftp.read, and unknown alike.
  const auto bare = agent({"logs.read", "logs.manage"});
  expect_error(call(bare.token, "mcp.logs.source.get", {{"id", saved->id}}), "not_found", kUnavailable);
  expect_error(call(reader.token, "mcp.logs.source.get", {{"id", "missing"}}), "not_found", kUnavailable);
  expect_error(call(reader.token, "mcp.logs.open", {{"source_id", "missing"}}), "log_source_missing",
               "The saved log source no longer exists.");
  auto details = call(reader.token, "mcp.logs.source.get", {{"id", saved->id}});
  ASSERT_TRUE(details) << details.error().message;
  // logs.manage is asked on the source's target before the revision.
  expect_error(
      call(reader.token, "mcp.logs.source.delete", {{"id", saved->id}, {"expected_revision", (*details)["revision"]}}),
      "permission_denied", kNotAuthorized);
  // The desktop is no agent.
  auto desktop = admin_call("mcp.logs.get", {{"id", id}});
  ASSERT_FALSE(desktop);
  EXPECT_EQ(desktop.error().code, "permission_denied");
}

// A read whose grant loses logs.read while it waits is refused by the
// session checks that follow the wait, before any line is read.
TEST_F(McpLogsCalls, ReadChecksTheGrantAgainAfterTheWait) {
  auto reader = agent({"logs.read", "sftp.read"});
  tarno::core::logs::Source source;
  source.target = kHost;
  source.path = "/var/log/app.log";
  auto saved = core->logs->save_source(core->store(), source);
  ASSERT_TRUE(saved) << saved.error().message;
  auto added = core->logs->add_scoped_session(
      saved->id, tarno::core::logs::LogScope{reader.id, kHost, saved->path, saved->path}, false, core->cancel());
  ASSERT_TRUE(added) << added.error().message;
  auto session = added->first;
  session->lines({{"first line", false}}, 0, false);
  auto first = call(reader.token, "mcp.logs.read", {{"id", session->id}});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ((*first)["rows"].size(), 1u);

  auto waiting = boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
                                       core->call(reader.token, "mcp.logs.read",
                                                  {{"id", session->id},
                                                   {"after", (*first)["latest"]},
                                                   {"generation", (*first)["generation"]},
                                                   {"revision", (*first)["revision"]},
                                                   {"wait_ms", 8000}}),
                                       boost::asio::use_future);
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  auto narrowed = admin_call(
      "grants.save",
      {{"grant", {{"id", reader.id}, {"name", "agent"}, {"hosts", {kHost}}, {"capabilities", {"sftp.read"}}}}});
  ASSERT_TRUE(narrowed) << narrowed.error().message;
  session->lines({{"second line", false}}, 0, false);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  expect_error(waiting.get(), "permission_denied", kNotAuthorized);
}

TEST_F(McpLogsCalls, MonitorChecksTheGrantAndServesOtherWordsAsTheSample) {
  const auto viewer = agent({"monitor.read"});
  // A host with no connection: every word but the three fails as the
  // sample does.
  auto sample = call(viewer.token, "mcp.monitor.sample", {{"target", kHost}});
  ASSERT_FALSE(sample);
  for (const char* word : {"mcp.monitor.anything", "mcp.monitor.", "mcp.monitor.sample.more"}) {
    auto other = call(viewer.token, word, {{"target", kHost}});
    ASSERT_FALSE(other) << word;
    EXPECT_EQ(other.error().code, sample.error().code) << word;
    EXPECT_EQ(other.error().message, sample.error().message) << word;
  }
  expect_error(call(viewer.token, "mcp.monitor.sample", Json::object()), "invalid_input", "Missing field: target");
  expect_error(call(viewer.token, "mcp.monitor.sample", {{"target", "local"}}), "permission_denied", kNotAuthorized);
  expect_error(call(viewer.token, "mcp.monitor.processes", {{"target", "h2"}}), "permission_denied", kNotAuthorized);
  // Without exec, refused before the request is even read.
  expect_error(call(viewer.token, "mcp.monitor.terminate", {{"target", kHost}}), "permission_denied", kNotAuthorized);
  const auto killer = agent({"monitor.read", "exec"});
  auto invalid = call(killer.token, "mcp.monitor.terminate", {{"target", kHost}});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, "invalid_input");
  // Releasing a viewer that never sampled, and again.
  for (int pass = 0; pass < 2; ++pass) {
    auto released = call(viewer.token, "mcp.monitor.release", {{"target", kHost}});
    ASSERT_TRUE(released) << released.error().message;
    EXPECT_EQ(*released, Json(true));
  }
}

}  // namespace
