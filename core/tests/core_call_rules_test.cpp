// What Core::call publishes through ResourceEvents after a request; the
// rules per method are held in method_entries_test.cpp.
#include <gtest/gtest.h>

#include <chrono>

#include "tarno/kernel/awaitable_operators.hpp"

#include "core_fixture.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/testing/eventually.hpp"

namespace {

using tarno::testing::CoreTest;
using tarno::testing::Json;

class CallPublishes : public CoreTest {};

TEST_F(CallPublishes, SuccessfulChangesPublishFailuresDoNot) {
  auto& events = core->events();
  const auto start = events.revision();
  ASSERT_TRUE(admin_call("settings.update", {{"font_size", 15}}));
  EXPECT_EQ(events.revision(), start + 1);
  EXPECT_EQ(events.versions().configuration, 1u);

  // Reads and refusals publish nothing.
  ASSERT_TRUE(admin_call("hosts.list"));
  ASSERT_TRUE(admin_call("identities.pending"));
  EXPECT_FALSE(admin_call("settings.update", {{"nope", 1}}));
  EXPECT_FALSE(admin_call("grants.delete", Json::object()));
  EXPECT_FALSE(call("", "grants.delete", {{"id", "x"}}));
  EXPECT_EQ(events.revision(), start + 1);

  ASSERT_TRUE(admin_call("grants.delete", {{"id", "x"}}));
  EXPECT_EQ(events.versions().configuration, 2u);
  EXPECT_EQ(events.versions().sessions, 0u);
}

TEST_F(CallPublishes, AWaiterSeesTheEventBeforeTheResponse) {
  const auto before = core->events().revision();
  auto updated = admin_call("settings.update", {{"font_size", 13}});
  ASSERT_TRUE(updated);
  // The revision has already moved when the response is handed back.
  EXPECT_GT(core->events().revision(), before);
  auto waited = runtime.run_until(core->events().wait(before, core->cancel()));
  EXPECT_EQ(waited, before + 1);
}

// A caller that goes away cancels its call, as the control socket does when
// its client hangs up: a change still runs to its end with its event, while a
// wait is dropped at once.
TEST_F(CallPublishes, ACallerThatLeavesDropsWaitsButNotChanges) {
  using namespace tarno::kernel::awaitable_operators;
  using namespace std::chrono_literals;
  const auto before = core->events().versions().configuration;
  auto left =
      runtime.run_until(core->call(admin, "settings.update", Json{{"font_size", 17}}) || tarno::kernel::sleep(0ms));
  (void)left;
  ASSERT_TRUE(tarno::testing::eventually([&] { return core->events().versions().configuration == before + 1; }, 5s));
  auto settings = core->settings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->at("font_size"), 17);

  const auto start = std::chrono::steady_clock::now();
  auto dropped = runtime.run_until(
      core->call(admin, "events.wait",
                 Json{{"instance_id", core->instance_id()}, {"revision", core->events().revision()}}) ||
      tarno::kernel::sleep(50ms));
  EXPECT_EQ(dropped.index(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
