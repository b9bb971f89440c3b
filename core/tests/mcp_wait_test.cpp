// mcp.wait on an execution of this machine: the budget, the cursor, the
// refusals and a core that stops during a wait.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

#include "core_fixture.hpp"

namespace tarno::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Adds one helper to the core fixture, so that a test can start a real job on this machine and
// hand its id to mcp.wait.
class McpWait : public CoreTest {
 protected:
  // A failed start is recorded as a test failure but does not stop the test. The empty string
  // returned then keeps the missing result from being read.
  std::string start(const std::string& command) {
    auto started = admin_call("exec.start", {{"target", "local"}, {"command", command}, {"cwd", "/"}});
    EXPECT_TRUE(started) << started.error().message;
    return started ? (*started)["execution_id"].get<std::string>() : std::string();
  }
};

// The 30 second job has to stay running through every wait before its cancel. The waits on it add
// up to a few seconds, and the wait on the quick job adds 10 at most.
TEST_F(McpWait, BudgetsCursorsAndEnds) {
  const std::string slow = start("sleep 30");
  struct Budget {
    // Held as Json because the table also passes a fraction and a null, which an integer field
    // could not carry.
    Json timeout_ms;
    std::chrono::milliseconds at_least, below;
  };
  // Zero asks for an immediate answer. A negative, fractional or null budget is expected to wait
  // about a second, with 50 ms of slack below and 1.5 s above for a slow machine.
  const Budget budgets[] = {{0, 0ms, 500ms}, {-5, 950ms, 2500ms}, {2.5, 950ms, 2500ms}, {nullptr, 950ms, 2500ms}};
  for (const Budget& b : budgets) {
    const auto begun = Clock::now();
    auto answer = admin_call("mcp.wait", {{"kind", "execution"}, {"id", slow}, {"timeout_ms", b.timeout_ms}});
    const auto took = Clock::now() - begun;
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["timed_out"], true) << b.timeout_ms;
    EXPECT_EQ((*answer)["state"], "running");
    EXPECT_GE(took, b.at_least) << b.timeout_ms;
    EXPECT_LT(took, b.below) << b.timeout_ms;
  }

  // With the cursor of the last answer, an unchanged running job waits; a
  // stale cursor answers at once.
  auto seen = admin_call("mcp.wait", {{"kind", "execution"}, {"id", slow}, {"timeout_ms", 0}});
  ASSERT_TRUE(seen);
  const std::string cursor = (*seen)["cursor"];
  EXPECT_EQ(cursor.size(), 64u);
  auto same = admin_call("mcp.wait", {{"kind", "execution"}, {"id", slow}, {"cursor", cursor}, {"timeout_ms", 300}});
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["cursor"], cursor);
  EXPECT_EQ((*same)["timed_out"], true);
  const auto begun = Clock::now();
  // The 5 s budget is far above the 1 s limit checked below, so a wait that ignored the stale
  // cursor would fail on time as well as on timed_out.
  auto stale = admin_call("mcp.wait", {{"kind", "execution"}, {"id", slow}, {"cursor", "old"}, {"timeout_ms", 5000}});
  ASSERT_TRUE(stale);
  EXPECT_EQ((*stale)["timed_out"], false);
  EXPECT_LT(Clock::now() - begun, 1s);

  // Without a cursor a job's wait lasts until it ends.
  const std::string quick = start("sleep 0.3; exit 4");
  // The job ends after about 0.3 s, so the 10 s budget is only a ceiling. Exit code 4 shows that
  // the job's own status comes back.
  auto ended = admin_call("mcp.wait", {{"kind", "execution"}, {"id", quick}, {"timeout_ms", 10000}});
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["state"], "exited");
  EXPECT_EQ((*ended)["exit_code"], 4);
  EXPECT_EQ((*ended)["timed_out"], false);
  // Ends the long job, which would otherwise still be sleeping when the test is over.
  ASSERT_TRUE(admin_call("exec.cancel", {{"id", slow}}));
}

// No job is started here, since each row is refused for its fields, its kind or its caller. A
// transfer and a database query get permission_denied for the admin caller, while an unknown kind
// gets invalid_input.
TEST_F(McpWait, Refusals) {
  struct Refusal {
    Json params;
    const char* code;
    const char* message;
  };
  const Refusal refusals[] = {
      {{{"id", "x"}}, "invalid_input", "Missing field: kind"},
      {{{"kind", "execution"}}, "invalid_input", "Missing field: id"},
      {{{"kind", "printer"}, {"id", "x"}}, "invalid_input", "Wait on an execution, database query, or SSH session."},
      {{{"kind", "transfer"}, {"id", "x"}}, "permission_denied", "Use a registered MCP credential."},
      {{{"kind", "database_query"}, {"id", "x"}}, "permission_denied", "Use a registered MCP credential."},
  };
  for (const Refusal& r : refusals) {
    auto answer = admin_call("mcp.wait", r.params);
    ASSERT_FALSE(answer) << r.params;
    EXPECT_EQ(answer.error().code, r.code) << r.params;
    EXPECT_EQ(answer.error().message, r.message) << r.params;
  }
}

TEST_F(McpWait, AStoppingCoreEndsTheWait) {
  const std::string slow = start("sleep 30");
  auto seen = admin_call("mcp.wait", {{"kind", "execution"}, {"id", slow}, {"timeout_ms", 0}});
  ASSERT_TRUE(seen);
  // The future lets the call wait on the runtime's executor while this thread goes on to stop the
  // core. A plain admin_call would block here until the wait was over.
  auto waiting = boost::asio::co_spawn(
      runtime.executor(),
      core->call(admin, "mcp.wait",
                 {{"kind", "execution"}, {"id", slow}, {"cursor", (*seen)["cursor"]}, {"timeout_ms", 10000}}),
      boost::asio::use_future);
  // Still pending after 300 ms, so the answer below cannot be one that was given before the stop.
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(admin_call("service.stop"));
  // Two seconds is well inside the 10 s budget, so an answer by now comes from the stop and not
  // from a timeout.
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  const auto answer = waiting.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "service_stopping");
  EXPECT_EQ(answer.error().message, "Tarno is stopping.");
}

}  // namespace
}  // namespace tarno::testing
