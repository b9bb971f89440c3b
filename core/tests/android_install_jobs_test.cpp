// Agents' install jobs on a real Core, with a device reached through
// Debian's adb server: the fake device runs the scripted package manager.
// Receipts per grant, conflicts, request ids, cancellation in each of its
// outcomes, a restart, the grant check and mcp.wait.
#include <fcntl.h>

#include <thread>

#include "android_core_fixture.hpp"
#include "keldaron/client/client.hpp"
#include "keldaron/client/server.hpp"
#include "tarno/core/agent_files/agent_files.hpp"
#include "tarno/core/android/install_jobs.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/apk_writer.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarno/testing/fake_package_manager.hpp"

namespace tarno::testing {
namespace {

namespace android = core::service::android;
using namespace std::chrono_literals;

// Drives APK installs for agents whose device runs a scripted package manager. A start answers
// with a job id while the install goes on in the background, and the tests then follow the job by
// polling its status under the same grant. The package manager's log shows how far a job has come,
// and a held command stops it there. A hold has to be set before the start, and the log has to
// show the command before a cancellation is sent, or the job may be at another step.
bool logged(const FakePackageManager& tools, std::string_view prefix) {
  for (const auto& line : tools.log())
    if (line.starts_with(prefix)) return true;
  return false;
}

// Gives each test a device with the scripted package manager and two grants on it. Jobs are looked
// up by id together with a grant and its token, so the helpers take the grant to act as.
class AndroidInstallJobs : public AndroidCoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (!server_) GTEST_SKIP() << "needs Debian's adb server";
    tools = FakePackageManager::create();
    ASSERT_TRUE(tools);
    FakeAdbDevice::Options options;
    // Set before add_device gets the options, since this environment leads the device's shell
    // commands to the scripted tools.
    options.shell_environment = tools->environment();
    add_device(options);
    enable_mcp();
    // The two grants differ only in name, so whatever one sees and the other does not comes from
    // the grant itself, not from its hosts or capabilities.
    agent = save_grant({{"name", "agent"}, {"hosts", {target}}, {"capabilities", {"android.apps.write"}}});
    other = save_grant({{"name", "other"}, {"hosts", {target}}, {"capabilities", {"android.apps.write"}}});
  }
  void TearDown() override {
    // Null when SetUp skipped. Releasing every step a test may hold lets a job finish even if the
    // test returned early at a failed assertion, before the base class takes the core down.
    if (tools) {
      tools->release("create");
      tools->release("write");
      tools->release("commit");
    }
    AndroidCoreTest::TearDown();
  }

  // Looked up by token on each call, not kept in the fixture, so it also works on the core that is
  // there after reopen().
  protocol::Grant grant_of(const SavedGrant& saved) const { return core->grant(saved.token).value().value(); }

  // A staged APK of `package`, as the agent-files area hands it over.
  std::shared_ptr<core::agent_files::AgentArtifact> artifact(const std::string& package) {
    // The counter gives each call a file of its own (apk-1.apk, apk-2.apk), even for the same
    // package. The conflict checks rely on two such files being different installations.
    const auto path = dir.path() / ("apk-" + std::to_string(++artifacts_) + ".apk");
    EXPECT_TRUE(apk::write_apk(path, apk::manifest_for(package)));
    // The permit moves into the artifact together with the open descriptor. try_acquire does not
    // wait, and the 64 permits are more than a test here stages.
    auto permit = permits_.try_acquire();
    EXPECT_TRUE(permit);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return std::make_shared<core::agent_files::AgentArtifact>(std::move(*permit), path, fd);
  }

  // The package in the request is separate from the one in the APK's manifest, so a test can make
  // the two disagree.
  Result start(const SavedGrant& who, const std::shared_ptr<core::agent_files::AgentArtifact>& staged,
               const std::string& request_id, const std::string& package = "com.example.app") {
    Json params = {{"package", package}, {"path", staged->path.string()}, {"request_id", request_id}};
    return runtime.run_until(android::start_android_install(*core, grant_of(who), who.token, target, staged, params));
  }
  // A failed lookup becomes an object with only "error", so callers can compare a state or an
  // error code without unwrapping a result.
  Json status(const SavedGrant& who, const std::string& id) {
    auto job = android::android_install_job(*core, id, grant_of(who), who.token);
    if (!job) return Json{{"error", job.error().code}};
    return (*job)->status();
  }
  // Polls until the state is exactly this one; a failed lookup has no state and counts as not yet.
  // It suits states that last, since a passing one can be missed between two polls.
  bool reaches(const SavedGrant& who, const std::string& id, const std::string& state,
               std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return status(who, id).value("state", "") == state; }, limit);
  }

  std::unique_ptr<FakePackageManager> tools;
  SavedGrant agent, other;
  kernel::Semaphore permits_{64};
  int artifacts_ = 0;
};

TEST_F(AndroidInstallJobs, RequestIdsFindTheirJobAgain) {
  auto staged = artifact("com.example.app");
  const Result first = start(agent, staged, "req-1");
  ASSERT_TRUE(first) << first.error().message;
  // Pins the number of members in the answer, so an added or dropped field fails here.
  EXPECT_EQ(first->size(), 7u);
  const std::string id = first->value("id", "");
  EXPECT_EQ(first->value("target", ""), target);
  ASSERT_TRUE(reaches(agent, id, "completed"));
  EXPECT_EQ(status(agent, id).value("bytes", 0), std::filesystem::file_size(staged->path));
  EXPECT_EQ(status(agent, id)["total_bytes"], std::filesystem::file_size(staged->path));
  EXPECT_EQ(status(agent, id)["error_code"], nullptr);

  // The same grant, id and file find the finished job: the answer carries its present state, and
  // the log below must still show a single install-create.
  const Result again = start(agent, staged, "req-1");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->value("id", ""), id);
  EXPECT_EQ(again->value("state", ""), "completed");
  std::size_t creates = 0;
  for (const auto& line : tools->log()) creates += line.starts_with("install-create") ? 1 : 0;
  EXPECT_EQ(creates, 1u);
  // Replace, never downgrade.
  EXPECT_TRUE(logged(*tools, "install-create -r -S "));

  // Same package and request id but another staged file, which is enough to be a different
  // installation.
  auto moved = artifact("com.example.app");
  const Result conflict = start(agent, moved, "req-1");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, "request_conflict");
  EXPECT_EQ(conflict.error().message, "The request ID belongs to a different APK installation.");

  // Another grant has a receipt space of its own, and sees nothing of this one's jobs.
  const Result theirs = start(other, moved, "req-1");
  ASSERT_TRUE(theirs) << theirs.error().message;
  EXPECT_NE(theirs->value("id", ""), id);
  // The same code as for a job that is gone after a restart, so the answer does not tell the other
  // grant that the job exists.
  EXPECT_EQ(status(other, id).value("error", ""), "result_expired");
  const auto cancelled = android::cancel_android_install(*core, id, grant_of(other), other.token);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "The APK installation result is unavailable.");
  // Only the first start made a job: the repeat found it again and the conflict added none.
  EXPECT_EQ(android::android_install_jobs(*core, grant_of(agent), agent.token).size(), 1u);

  // Both ends of the length rule: 128 bytes pass, while 129 and none are refused.
  for (const auto& [request, ok] : std::vector<std::pair<std::string, bool>>{
           {std::string(128, 'r'), true}, {std::string(129, 'r'), false}, {"", false}}) {
    const Result got = start(agent, artifact("com.example.app"), request);
    EXPECT_EQ(got.has_value(), ok) << request.size();
    if (!ok) {
      EXPECT_EQ(got.error().message, "Provide an installation request ID of 1 to 128 bytes.");
    }
  }

  // The manifest says com.other.app while the request names the default com.example.app.
  const Result changed = start(agent, artifact("com.other.app"), "req-2");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "The APK package changed. Inspect the file again.");
  const Result bad = start(agent, artifact("com.example.app"), "req-3", "a..b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid Android package name.");

  // A grant without the capability is refused before anything is stored.
  auto reader = save_grant({{"name", "reader"}, {"hosts", {target}}, {"capabilities", {"android.apps.read"}}});
  const Result refused = start(reader, artifact("com.example.app"), "req-4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "permission_denied");

  // After a restart the receipt remains and the job is gone.
  ASSERT_TRUE(eventually([&] {
    // The start with the 128-byte id made a job that nothing has waited for yet; it has to end
    // before the core is reopened.
    for (const auto& job : android::android_install_jobs(*core, grant_of(agent), agent.token))
      if (job->state() == "running") return false;
    return true;
  }));
  reopen();
  // The request matches its stored receipt, so it is no conflict, but it does not install a second
  // time either. The other file below still conflicts, which shows that the receipt outlived the
  // restart.
  const Result after = start(agent, staged, "req-1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, "result_expired");
  EXPECT_EQ(after.error().message, "The APK installation result is unavailable.");
  const Result still = start(agent, moved, "req-1");
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().code, "request_conflict");
}

// The installer looks at the cancellation once the running command (here
// install-create, held) has returned, before it streams the file.
TEST_F(AndroidInstallJobs, CancelBeforeStreamingEndsCancelled) {
  tools->hold("create");
  const Result started = start(agent, artifact("com.example.app"), "req-c");
  ASSERT_TRUE(started) << started.error().message;
  const std::string id = started->value("id", "");
  // Once the command is in the log it is running and held, so the cancellation falls between the
  // session's creation and the streaming.
  ASSERT_TRUE(eventually([&] { return logged(*tools, "install-create"); }));
  const auto cancelled = android::cancel_android_install(*core, id, grant_of(agent), agent.token);
  ASSERT_TRUE(cancelled) << cancelled.error().message;
  // Cancelling only records the wish; the job reaches its final state after the held command
  // returns.
  EXPECT_EQ(cancelled->value("state", ""), "cancel_requested");
  tools->release("create");
  ASSERT_TRUE(reaches(agent, id, "cancelled")) << status(agent, id).dump();
  // A cancellation that was asked for is not an error. The session that install-create opened must
  // still be abandoned on the device, as checked next.
  EXPECT_EQ(status(agent, id)["error_code"], nullptr);
  EXPECT_TRUE(eventually([&] { return logged(*tools, "install-abandon"); }));
  // Cancelling a finished job changes nothing.
  EXPECT_EQ(android::cancel_android_install(*core, id, grant_of(agent), agent.token).value().value("state", ""),
            "cancelled");
}

TEST_F(AndroidInstallJobs, CancelDuringAHangingCommitIsOutcomeUnknownAfterFiveSeconds) {
  // With the commit under way the device may or may not install the package, so the job cannot end
  // as plainly cancelled. The hold stays until TearDown.
  tools->hold("commit");
  const Result started = start(agent, artifact("com.example.app"), "req-h");
  ASSERT_TRUE(started) << started.error().message;
  const std::string id = started->value("id", "");
  ASSERT_TRUE(eventually([&] { return logged(*tools, "install-commit"); }));
  // Taken before the cancellation, so the time measured covers the whole wait of five seconds;
  // slow polling can only lengthen it. The 20 seconds that reaches() allows leave room for it.
  const auto from = std::chrono::steady_clock::now();
  ASSERT_TRUE(android::cancel_android_install(*core, id, grant_of(agent), agent.token));
  EXPECT_EQ(status(agent, id).value("state", ""), "cancel_requested");
  ASSERT_TRUE(reaches(agent, id, "outcome_unknown"));
  EXPECT_GE(std::chrono::steady_clock::now() - from, 5s);
  EXPECT_EQ(status(agent, id)["error_code"], "result_unknown");
}

// An install that ends by an exception has no known outcome, on the
// desktop's method as on an agent's job; nothing reaches the device.
TEST_F(AndroidInstallJobs, AnInstallEndedByAnExceptionHasNoKnownOutcome) {
  // Declared before the fault is set, so its destructor clears the hook even when an ASSERT
  // returns early. Otherwise the fault would stay for later tests in the process.
  struct Restore {
    ~Restore() { core::android::install::set_install_fault_for_testing(nullptr); }
  } restore;
  core::android::install::set_install_fault_for_testing([] { throw std::runtime_error("install fault"); });

  auto staged = artifact("com.example.app");
  const Result desktop = admin_call(
      "android.app.install", {{"id", device.id}, {"path", staged->path.string()}, {"package", "com.example.app"}});
  ASSERT_FALSE(desktop) << desktop->dump();
  EXPECT_EQ(desktop.error().code, "result_unknown");

  // The desktop call reports the fault as its own error, but an agent's start still succeeds: the
  // fault shows only in the job's state.
  const Result started = start(agent, staged, "req-x");
  ASSERT_TRUE(started) << started.error().message;
  const std::string id = started->value("id", "");
  ASSERT_TRUE(reaches(agent, id, "outcome_unknown")) << status(agent, id).dump();
  EXPECT_EQ(status(agent, id)["error_code"], "result_unknown");
  EXPECT_FALSE(logged(*tools, "install-create"));
}

TEST_F(AndroidInstallJobs, McpWaitAnswersWhenTheJobChanges) {
  tools->hold("write");
  const Result started = start(agent, artifact("com.example.app"), "req-w");
  ASSERT_TRUE(started) << started.error().message;
  const std::string id = started->value("id", "");

  // Without a cursor and with the write held, the wait runs out its 100 ms and answers with the
  // current state. Its cursor stands for that state, and the next wait answers on a change from
  // it.
  const Result now = call(agent.token, "mcp.wait", {{"kind", "android_install"}, {"id", id}, {"timeout_ms", 100}});
  ASSERT_TRUE(now) << now.error().message;
  EXPECT_EQ(now->value("state", ""), "running");
  EXPECT_EQ(now->value("timed_out", false), true);
  const std::string cursor = now->value("cursor", "");

  // Released from another thread because this one is blocked in the wait; the 300 ms let that wait
  // begin first.
  std::thread releasing([&] {
    std::this_thread::sleep_for(300ms);
    tools->release("write");
  });
  Result changed = call(agent.token, "mcp.wait",
                        {{"kind", "android_install"}, {"id", id}, {"cursor", cursor}, {"timeout_ms", 10'000}});
  // Progress may be seen before the end; wait on until the final state.
  for (int i = 0; i < 20 && changed && changed->value("state", "") == "running"; ++i)
    changed = call(
        agent.token, "mcp.wait",
        {{"kind", "android_install"}, {"id", id}, {"cursor", changed->value("cursor", "")}, {"timeout_ms", 10'000}});
  // Joined before the assertion: an early return would destroy a joinable thread, which ends the
  // process.
  releasing.join();
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(changed->value("state", ""), "completed");
  EXPECT_EQ(changed->value("timed_out", true), false);

  // Jobs belong to a grant, and an admin call comes with none.
  const Result admin_wait = admin_call("mcp.wait", {{"kind", "android_install"}, {"id", id}});
  ASSERT_FALSE(admin_wait);
  EXPECT_EQ(admin_wait.error().message, "Use a registered MCP credential.");
  const Result theirs = call(other.token, "mcp.wait", {{"kind", "android_install"}, {"id", id}});
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().code, "result_expired");
}

}  // namespace
}  // namespace tarno::testing
