// Command executions through the real tarnod, on this machine and on a
// loopback OpenSSH host: both streams apart, the exit code, raw and compact
// reads, a de-duplicated repeat, cancellation, release and the namespace
// methods.
#include <chrono>
#include <thread>

#include "ssh_terminal_fixture.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::daemon::testing {
namespace {

class Executions : public SshTerminalTest {
 protected:
  json run_to_end(const json& start) {
    const json started = result("exec.start", start);
    const std::string id = started.value("execution_id", "");
    EXPECT_FALSE(id.empty()) << started.dump();
    EXPECT_EQ(started["reused"], false);
    json now;
    EXPECT_TRUE(eventually(
        [&] {
          now = result("exec.get", {{"id", id}});
          return now["state"] == "exited" || now["state"] == "disconnected";
        },
        20s))
        << now.dump();
    return now;
  }
};

TEST_F(Executions, RunLocallyAndOnAHostWithTheirStreamsApart) {
  if (!start({})) GTEST_SKIP() << reason;
  for (const std::string& target : {std::string("local"), host_id}) {
    SCOPED_TRACE(target);
    const json start = {{"target", target},
                        {"command", "echo hi; echo err >&2; exit 3"},
                        {"cwd", "/"},
                        {"dedupe_key", "job-" + target}};
    const json done = run_to_end(start);
    EXPECT_EQ(done["state"], "exited");
    EXPECT_EQ(done["exit_code"], 3);
    const std::string id = done["execution_id"];

    EXPECT_EQ(result("exec.output", {{"id", id}})["text"], "hi\n");
    EXPECT_EQ(result("exec.output", {{"id", id}, {"stream", "stderr"}, {"encoding", "base64"}})["data"],
              text::base64::encode(std::string_view("err\n")));
    const json raw = result("exec.read", {{"id", id}});
    EXPECT_EQ(raw["data"], text::base64::encode(std::string_view("hi\n")));
    EXPECT_EQ(raw["stderr"], text::base64::encode(std::string_view("err\n")));

    // The repeat answers the first execution while it is held.
    EXPECT_EQ(result("exec.start", start), json({{"execution_id", id}, {"reused", true}}));
    EXPECT_EQ(result("exec.cancel", {{"id", id}})["state"], "cancel_requested");
    EXPECT_EQ(result("exec.release", {{"id", id}}), json({{"released", true}}));
    EXPECT_EQ(answer("exec.start", start)["error"]["code"], "result_expired");
  }

  EXPECT_EQ(result("exec.dedupe_status", json::object()),
            json({{"limit", 10000}, {"namespace", "legacy"}, {"used", 2}}));
  const json rotated =
      result("exec.dedupe_rotate", {{"expected_namespace", "legacy"}, {"acknowledge_unknown_results", true}});
  EXPECT_EQ(rotated["previous_namespace"], "legacy");
  EXPECT_EQ(result("exec.dedupe_status", json::object())["used"], 0);
}

TEST_F(Executions, CancelStopsALongCommand) {
  if (!start({})) GTEST_SKIP() << reason;
  const json started = result("exec.start", {{"target", host_id}, {"command", "sleep 600"}, {"cwd", "/"}});
  const std::string id = started.value("execution_id", "");
  ASSERT_FALSE(id.empty()) << started.dump();
  EXPECT_EQ(answer("exec.release", {{"id", id}})["error"]["code"], "execution_running");
  EXPECT_EQ(result("exec.cancel", {{"id", id}})["message"],
            "Cancellation requested. Verify whether the remote process has ended.");
  EXPECT_TRUE(eventually([&] { return result("exec.get", {{"id", id}})["state"] == "disconnected"; }, 15s));
  EXPECT_EQ(result("exec.release", {{"id", id}}), json({{"released", true}}));
}

}  // namespace
}  // namespace tarno::daemon::testing
