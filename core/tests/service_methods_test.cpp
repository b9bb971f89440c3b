// The service's own methods through Core::call, and the stop of the core's
// resources at shut-down.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core_fixture.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/monitor/manager.hpp"
#include "tarno/core/rpc/stopping.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"

// GCC 12 misreads Asio's frame allocation when a coroutine's ramp is inlined
// into a test body; the new and delete do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarno::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ServiceMethods : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
    agent = save_grant({{"name", "agent"}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
  }
  SavedGrant agent;
};

TEST_F(ServiceMethods, HelloAnswersTheDesktopAndAgents) {
  for (const std::string* token : {&admin, &agent.token}) {
    auto hello = call(*token, "hello");
    ASSERT_TRUE(hello) << hello.error().message;
    EXPECT_EQ((*hello)["protocol"], 4);
    EXPECT_EQ((*hello)["version"], "0.4.0");
    EXPECT_EQ((*hello)["pid"], ::getpid());
    EXPECT_EQ((*hello)["instance_id"], core->instance_id());
    ASSERT_EQ((*hello)["capabilities"].size(), 25u);
  }
  EXPECT_EQ(call("", "hello").error().code, "permission_denied");
}

TEST_F(ServiceMethods, EventsWaitResynchronisesOtherRunsAndWaitsForThisOne) {
  const auto now = core->events().revision();
  // Another run, no instance, an instance that is no text: answered at once.
  for (const Json& params :
       {Json{{"instance_id", "other"}, {"revision", now}}, Json::object(), Json{{"instance_id", 7}}}) {
    const auto began = Clock::now();
    auto r = admin_call("events.wait", params);
    ASSERT_TRUE(r);
    EXPECT_TRUE((*r)["resync"]) << params;
    EXPECT_EQ((*r)["revision"], now);
    EXPECT_EQ((*r)["instance_id"], core->instance_id());
    EXPECT_TRUE((*r)["resources"].contains("sessions"));
    EXPECT_LT(Clock::now() - began, 1s);
  }

  // This run at the current revision: held until a change is published.
  std::thread publisher([this] {
    std::this_thread::sleep_for(300ms);
    core->events().publish_resource(core::events::ResourceKind::sessions);
  });
  const auto began = Clock::now();
  auto waited = admin_call("events.wait", {{"instance_id", core->instance_id()}, {"revision", now}});
  publisher.join();
  ASSERT_TRUE(waited);
  EXPECT_FALSE((*waited)["resync"]);
  EXPECT_EQ((*waited)["revision"], now + 1);
  EXPECT_GE(Clock::now() - began, 250ms);

  // A revision that is no unsigned integer counts as 0: an answer at once.
  for (const Json& revision : {Json(-1), Json(2.5), Json("1")}) {
    auto r = admin_call("events.wait", {{"instance_id", core->instance_id()}, {"revision", revision}});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["revision"], now + 1);
  }
  EXPECT_EQ(call(agent.token, "events.wait").error().code, "permission_denied");
}

TEST_F(ServiceMethods, DiagnosticsReportsTheServiceAndItsRecords) {
  auto r = admin_call("diagnostics");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["version"], "0.4.0");
  EXPECT_EQ((*r)["database"], "Available");
  EXPECT_EQ((*r)["data_directory"], data().string());
  EXPECT_EQ((*r)["cleanup_pending"], (data() / "transfer-cleanup" / "pending").string());
  EXPECT_EQ((*r)["startup_log"], (data() / "startup.log").string());
  EXPECT_EQ((*r)["connection_metrics"], Json::array());
  EXPECT_EQ((*r)["limits"].size(), 3u);
  EXPECT_EQ((*r)["resources"]["output_budget_bytes"], 134217728);
  EXPECT_EQ((*r)["resources"]["transfer_queue_used"], 0);
  EXPECT_EQ((*r)["capabilities"].size(), 25u);
  EXPECT_TRUE((*r)["metrics"].contains("rpc"));
  // The agent calls above left audit rows, the newest shown first.
  const auto audited = (*r)["resources"]["audit_records"].get<std::uint64_t>();
  EXPECT_EQ((*r)["audit"].size(), std::min<std::uint64_t>(audited, 100));
  EXPECT_EQ(call(agent.token, "diagnostics").error().code, "permission_denied");
}

TEST_F(ServiceMethods, ServiceStopCancelsTheCoreAndOnlyItPassesAfterwards) {
  auto refused = call(agent.token, "service.stop");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "permission_denied");
  EXPECT_FALSE(core->stopping());

  auto stopped = admin_call("service.stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, true);
  EXPECT_TRUE(core->cancel().is_cancelled());
  EXPECT_EQ(admin_call("hello").error().code, "service_stopping");
  EXPECT_TRUE(admin_call("service.stop"));
}

TEST_F(ServiceMethods, StoppingWaitsForTrackedWorkWithinItsDeadline) {
  // Nothing live: the stop returns at once.
  auto began = Clock::now();
  runtime.run_until(core::service::stopping::stop_resources(*core));
  EXPECT_LT(Clock::now() - began, 500ms);
  EXPECT_TRUE(core->stopping());
  EXPECT_TRUE(core->tasks().is_closed());
}

TEST_F(ServiceMethods, StoppingAbandonsWorkThatOutlastsTheDeadline) {
  std::atomic<bool> polite_done{false};
  // One task that ends when the core stops, one that ignores it.
  auto polite = [](kernel::CancellationToken stop, std::atomic<bool>& done) -> boost::asio::awaitable<void> {
    co_await stop.cancelled();
    done = true;
  };
  core->tasks().spawn(polite(core->cancel(), polite_done));
  auto began = Clock::now();
  runtime.run_until(core::service::stopping::stop_resources(*core));
  EXPECT_TRUE(polite_done);
  EXPECT_LT(Clock::now() - began, 1s);

  reopen();
  core->tasks().spawn(kernel::sleep(30s));
  began = Clock::now();
  runtime.run_until(core::service::stopping::stop_resources(*core));
  const auto took = Clock::now() - began;
  EXPECT_GE(took, core::service::stopping::kStopDeadline - 100ms);
  EXPECT_LT(took, core::service::stopping::kStopDeadline + 1s);
}

// A collector slow to give up and work that never ends share the one
// deadline: the stop is not the monitor's wait followed by the full wait
// for the rest.
TEST_F(ServiceMethods, StoppingKeepsOneDeadlineForMonitorsAndTheRest) {
  auto entry = std::make_shared<core::service::monitoring::Entry>("busy");
  {
    std::lock_guard lock(core->monitors->entries_mutex);
    core->monitors->entries["local"] = entry;
  }
  // A sample in progress holds the entry: its close waits the full second.
  auto held = entry->lock.try_lock();
  ASSERT_TRUE(held);
  core->tasks().spawn(kernel::sleep(30s));
  const auto began = Clock::now();
  runtime.run_until(core::service::stopping::stop_resources(*core));
  const auto took = Clock::now() - began;
  EXPECT_GE(took, core::service::stopping::kStopDeadline - 100ms);
  EXPECT_LT(took, core::service::stopping::kStopDeadline + 500ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(core->monitors->size(), 0u);
}

}  // namespace
}  // namespace tarno::testing
