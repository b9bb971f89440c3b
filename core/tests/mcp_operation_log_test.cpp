// Agents' executions in the operation log: what the recording keeps of the
// command, and a grant revoked while a page is being read.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "ssh_host_fixture.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/operation_log/journal.hpp"
#include "tarno/testing/eventually.hpp"

namespace tarno::testing {
namespace {

using namespace std::chrono_literals;

class McpOperationLog : public SshHostTest {
 protected:
  bool start_host() {
    if (!start_sshd()) return false;
    enable_mcp();
    return trusted_connection(host_profile(kHost)) != nullptr;
  }

  void set_recording(bool on) { ASSERT_TRUE(admin_call("settings.update", {{"recording", on}})); }

  // Runs `command` as the agent to its end and gives its finished recording.
  std::optional<core::operation_log::Entry> recorded(const std::string& token, const std::string& command) {
    auto started = call(token, "exec.start", {{"target", kHost}, {"command", command}, {"cwd", "/tmp"}});
    EXPECT_TRUE(started) << started.error().message;
    if (!started) return std::nullopt;
    const std::string id = (*started)["execution_id"];
    std::optional<core::operation_log::Entry> entry;
    EXPECT_TRUE(eventually(
        [&] {
          auto found = core->operation_log->entry(id);
          if (found && *found && !(*found)->live) entry = **found;
          return entry.has_value();
        },
        15s));
    return entry;
  }

  static constexpr const char* kHost = "target";
};

TEST_F(McpOperationLog, TheCommandIsKeptToFourKilobytesAtACharacterBoundary) {
  if (!start_host()) GTEST_SKIP() << reason;
  const auto agent = save_grant({{"name", "Agent"}, {"hosts", {kHost}}, {"capabilities", {"exec"}}});
  set_recording(true);
  // A shell comment carries the length.
  const auto command = [](std::size_t bytes) { return "true #" + std::string(bytes - 6, 'x'); };
  struct Case {
    std::string command;
    std::string kept;
  };
  const Case cases[] = {
      {"true", "true"},
      {command(5000), command(4096) + "\u2026"},
      // The two bytes of é straddle byte 4,096: the cut falls before it.
      {command(4095) + "\u00e9" + "xx", command(4095) + "\u2026"},
      {command(4094) + "\u00e9", command(4094) + "\u00e9"},
  };
  for (const Case& c : cases) {
    auto entry = recorded(agent.token, c.command);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->command, c.kept) << c.command.size();
    EXPECT_TRUE(entry->execution);
    EXPECT_TRUE(entry->enabled);
    EXPECT_EQ(entry->exit_code, 0);
    EXPECT_EQ(entry->actor.id, agent.id);
  }

  set_recording(false);
  auto off = recorded(agent.token, "printf quiet");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->command);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->recorded);
}

TEST_F(McpOperationLog, AGrantRevokedDuringAReadGetsTheRevocationNotThePage) {
  if (!start_host()) GTEST_SKIP() << reason;
  const auto agent =
      save_grant({{"name", "Agent"}, {"hosts", {kHost}}, {"capabilities", {"exec", "operation_log.read"}}});
  set_recording(true);
  auto entry = recorded(agent.token, "printf page");
  ASSERT_TRUE(entry);
  const Json params = {{"target", kHost}, {"id", entry->id}};
  ASSERT_TRUE(call(agent.token, "mcp.operation_log.read", params));

  // The read waits for a blocking permit while the grant goes. All four are
  // held, also those of jobs still finishing from the calls before.
  std::vector<kernel::BlockingGate::Hold> held;
  ASSERT_TRUE(eventually(
      [&] {
        while (auto place = core::blocking::detail::run_gate().try_hold()) held.push_back(std::move(*place));
        return held.size() == 4;
      },
      10s));
  auto reading =
      boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
                            core->call(agent.token, "mcp.operation_log.read", params), boost::asio::use_future);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(reading.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(admin_call("grants.delete", {{"id", agent.id}}));
  held.clear();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  const auto answer = reading.get();
  ASSERT_FALSE(answer) << answer->dump();
  EXPECT_EQ(answer.error().code, "permission_denied");
  EXPECT_NE(answer.error().message, "This integration cannot access this SSH terminal.");
}

}  // namespace
}  // namespace tarno::testing
