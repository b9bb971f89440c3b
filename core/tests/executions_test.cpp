// Command executions through Core::call: the command line and its
// signature, the ExecStart reader, local runs with their two streams, stop
// and time limits, de-duplication with its namespaces, and what agents may
// see of executions on a loopback sshd.
#include <signal.h>

#include <chrono>
#include <thread>

#include "core_fixture.hpp"
#include "ssh_host_fixture.hpp"
#include "tarno/core/config/executable_command.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/service/executions.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/exec_start.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::testing {
namespace {

using namespace std::chrono_literals;
namespace executions = core::service::executions;

// The error's code or message, "ok" for a success.
std::string code_of(const Result& r) { return r ? "ok" : r.error().code; }
std::string message_of(const Result& r) { return r ? "ok" : r.error().message; }

TEST(ExecutableCommand, QuotesTheDirectoryAndExportsInNameOrder) {
  // The map lists B first, yet A is exported first. A quote inside a value closes the quoted text,
  // adds an escaped quote and opens it again, so it's becomes 'it'\''s'.
  auto line = core::config::executable_command("make test", "/srv/app", {{"B", "x y"}, {"A", "it's"}});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "cd -- '/srv/app' && export A='it'\\''s'; export B='x y'; make test");
  // The literal pins the signature's exact form. Dedupe records keep a signature to compare later
  // requests with, so a change of its input or hash would make stored records stop matching.
  EXPECT_EQ(executions::request_signature("local", *line, std::nullopt),
            "3da9c5db6eb7aaaf8aee88e8aaf2ba150fafdb7c00db02f2cc5821d528b7e364");
  // The caller goes into the kind as 64 hex digits and the namespace in clear, so each pair of
  // caller and namespace has its own set of records.
  EXPECT_EQ(executions::record_kind("admin", "legacy"),
            "dedupe:8c6976e5b5410415bde908bd4dee15dfb167a9c873fc4bb8a81f6f2ab448a918:legacy");

  struct Case {
    std::string name;
    bool valid;
  };
  // A name starts with an ASCII letter or underscore and goes on with these or digits; the empty
  // name and the non-ASCII letter fail as well.
  const Case names[] = {{"_", true},    {"a1", true}, {"PATH", true}, {"1A", false},
                        {"A-B", false}, {"", false},  {"Ä", false}};
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    // The value holds a newline and a quote in each case, to show that values are quoted and only
    // the name decides whether the line is built.
    auto built = core::config::executable_command("true", "/", {{c.name, "v\n'"}});
    EXPECT_EQ(built.has_value(), c.valid);
    if (!built) {
      EXPECT_EQ(built.error().message, "Invalid environment variable name");
    }
  }
}

TEST(ExecStartRecord, ReadsObjectsAndArraysAndNamesWhatIsWrong) {
  // The array form gives the fields by position: target, command, cwd, env. The optional fields
  // after env may be left off the end.
  auto from_array = json::read<protocol::ExecStart>(Json::array({"local", "ls", "/", Json::object({{"A", "1"}})}));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->env.at("A"), "1");
  EXPECT_FALSE(from_array->timeout_seconds);

  struct Case {
    Json params;
    std::string error_part;
  };
  // Each entry breaks one rule. An env of null is refused although env may be left out, and the
  // two-element array is too short because cwd, the third field, is required.
  const Case bad[] = {
      {{{"target", "local"}, {"command", "ls"}, {"cwd", "/"}, {"timeout", 5}}, "unknown field `timeout`"},
      {Json::array({"local", "ls"}), "struct ExecStart with 9 elements"},
      {{{"target", "local"}, {"command", "ls"}, {"cwd", "/"}, {"env", nullptr}}, "invalid type: null, expected a map"},
      {{{"target", "local"}, {"command", "ls"}, {"cwd", "/"}, {"timeout_seconds", -1}}, "expected u64"},
      {{{"target", "local"}, {"command", "ls"}}, "missing field `cwd`"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.params.dump());
    auto read = json::read<protocol::ExecStart>(c.params);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
  }

  // The schema has to agree with the reader above: additionalProperties false matches the refused
  // unknown field, and the required list matches the missing-field error for cwd.
  const Json schema = json::root_schema<protocol::ExecStart>();
  EXPECT_EQ(schema["title"], "ExecStart");
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["required"], Json::array({"target", "command", "cwd"}));
  EXPECT_EQ(schema["properties"]["env"]["default"], Json::object());
  EXPECT_EQ(schema["properties"]["env"]["additionalProperties"], Json({{"type", "string"}}));
  EXPECT_EQ(schema["properties"]["timeout_seconds"]["format"], "uint64");
  EXPECT_EQ(schema["properties"]["task_id"]["description"],
            "Reuse the same six-character uppercase ASCII letter-and-digit ID for one task.");
  // A missing env stands for an empty map and so has a default; dedupe_key has no such value, and
  // the schema must not suggest one.
  EXPECT_FALSE(schema["properties"]["dedupe_key"].contains("default"));

  // An empty optional is written as null, not left out. The reader takes the positional form in
  // the same order and insists only on the signature.
  const auto record = executions::DedupeRecord{"abc", std::nullopt, "T1"};
  EXPECT_EQ(json::write(record), R"({"signature":"abc","execution_id":null,"task_id":"T1"})");
  EXPECT_EQ(json::read<executions::DedupeRecord>(Json::array({"abc", "id", nullptr}))->execution_id, "id");
  EXPECT_FALSE(json::read<executions::DedupeRecord>(Json{{"execution_id", "x"}}));
}

// Runs executions as the admin caller. The helpers report failures with EXPECT because the fatal
// ASSERT macros work only in functions returning void; a failed helper therefore hands back an
// empty value and the test goes on.
class Executions : public CoreTest {
 protected:
  // Takes the params by value to fill in target and cwd where a test leaves them out. A test that
  // sets its own, even a wrong one, keeps it.
  Result start(Json params) {
    if (!params.contains("target")) params["target"] = "local";
    if (!params.contains("cwd")) params["cwd"] = "/";
    return admin_call("exec.start", params);
  }
  std::string started(Json params) {
    auto answer = start(std::move(params));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? (*answer)["execution_id"].get<std::string>() : std::string();
  }
  Json get(const std::string& id) {
    auto got = admin_call("exec.get", {{"id", id}});
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : Json();
  }
  // exec.get once the execution has ended.
  Json ended(const std::string& id, std::chrono::milliseconds limit = 15s) {
    // Past the limit the last answer is returned still in a running state, so the caller's check
    // of the state fails instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Json now = get(id);
    // cancel_requested counts as running: the cancel has been accepted but the process has not
    // ended yet. A null answer from a failed get matches neither state and stops the loop.
    while (now["state"] == "running" || now["state"] == "cancel_requested") {
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
      now = get(id);
    }
    return now;
  }
  // Signal 0 only checks that the process exists. One that has ended but has not been reaped yet
  // still counts as alive.
  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }
};

TEST_F(Executions, ALocalCommandKeepsItsStreamsApartAndItsExitCode) {
  // Standard output gets "hi" with its newline, 3 bytes, and then 25 characters without one: 28
  // bytes in all. Standard error gets 4.
  const std::string id = started({{"command", "echo hi; echo err >&2; printf '0123456789abcdefghijklmno'; exit 3"}});
  const Json done = ended(id);
  EXPECT_EQ(done["state"], "exited");
  EXPECT_EQ(done["exit_code"], 3);
  EXPECT_EQ(done["stderr_bytes"], 4);
  EXPECT_EQ(done["read_action"], "exec.output");

  auto out = admin_call("exec.output", {{"id", id}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)["text"], "hi\n0123456789abcdefghijklmno");
  EXPECT_EQ((*out)["stream"], "stdout");
  // Without a stream the answer is stdout, as text. Asking for base64 moves the content from the
  // `text` field to `data`.
  auto err = admin_call("exec.output", {{"id", id}, {"stream", "stderr"}, {"encoding", "base64"}});
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["data"], text::base64::encode(std::string_view("err\n")));
  // The last 10 of the 28 bytes run from f to o. The cursor is the position after them, 28, so
  // there is nothing more to read.
  auto tail = admin_call("exec.output", {{"id", id}, {"tail", true}, {"limit", 10}});
  ASSERT_TRUE(tail);
  EXPECT_EQ((*tail)["text"], "fghijklmno");
  EXPECT_EQ((*tail)["cursor"], 28);
  EXPECT_EQ((*tail)["has_more"], false);
  EXPECT_EQ(message_of(admin_call("exec.output", {{"id", id}, {"stream", "both"}})), "Select stdout or stderr.");

  // exec.read returns both streams in one answer, in base64; `combined` is false because they were
  // captured separately.
  auto raw = admin_call("exec.read", {{"id", id}});
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["stderr"], text::base64::encode(std::string_view("err\n")));
  EXPECT_EQ((*raw)["combined"], false);

  // Releasing forgets the execution altogether: later calls with its id, a second release
  // included, no longer find it.
  EXPECT_EQ(admin_call("exec.release", {{"id", id}}).value(), Json({{"released", true}}));
  EXPECT_EQ(code_of(admin_call("exec.get", {{"id", id}})), "not_found");
  EXPECT_EQ(message_of(admin_call("exec.release", {{"id", id}})), "Session not found");
}

TEST_F(Executions, StartsAreCheckedBeforeAnythingRuns) {
  struct Case {
    Json params;
    std::string message;
  };
  // start() supplies the target and, where absent, the directory, so each case has one thing
  // wrong. "~/x" is refused because the directory must already be absolute; no home directory is
  // filled in.
  const Case cases[] = {
      {{{"command", "true"}, {"cwd", "tmp"}}, "An absolute working directory and a nonempty command are required"},
      {{{"command", "true"}, {"cwd", "~/x"}}, "An absolute working directory and a nonempty command are required"},
      {{{"command", ""}}, "An absolute working directory and a nonempty command are required"},
      {{{"command", "true"}, {"dedupe_key", ""}}, "The deduplication identifier must contain 1–256 bytes"},
      {{{"command", "true"}, {"dedupe_key", std::string(257, 'k')}},
       "The deduplication identifier must contain 1–256 bytes"},
      {{{"command", "true"}, {"env", {{"1A", "x"}}}}, "Invalid environment variable name"},
      {{{"command", "true"}, {"task_id", "abc"}},
       "task_id must contain six ASCII characters with both uppercase letters and digits."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto answer = start(c.params);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "invalid_input");
    EXPECT_EQ(answer.error().message, c.message);
  }
  // 256 bytes is the longest key accepted; the table above has 257 refused.
  EXPECT_TRUE(start({{"command", "true"}, {"dedupe_key", std::string(256, 'k')}}));
}

TEST_F(Executions, CancelEndsTheWholeGroupAndTimeLimitsStopCommands) {
  // The shell and its child both go.
  const std::string id = started({{"command", "sleep 600 & echo $!; wait"}});
  Json out;
  // Polls for up to about 4 seconds until the id has been printed. A failed call becomes a null
  // Json without `text`, which simply means another try.
  for (int i = 0; i < 200 && (!out.contains("text") || out["text"] == ""); ++i) {
    std::this_thread::sleep_for(20ms);
    out = admin_call("exec.output", {{"id", id}}).value_or(Json());
  }
  const pid_t child = std::stoi(out["text"].get<std::string>());
  // A running execution cannot be released; it has to end first, here through the cancel below.
  auto early = admin_call("exec.release", {{"id", id}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, "execution_running");
  auto cancelled = admin_call("exec.cancel", {{"id", id}});
  ASSERT_TRUE(cancelled);
  // The cancel answers before the process is gone. The final state, disconnected, shows up only in
  // a later exec.get.
  EXPECT_EQ((*cancelled)["state"], "cancel_requested");
  EXPECT_EQ(ended(id)["state"], "disconnected");
  // The child's disappearance may trail the shell's end, so it gets a little time.
  EXPECT_TRUE(eventually([&] { return !alive(child); }, 2s));

  // TERM is ignored, so KILL follows about 500 ms later.
  const std::string stubborn = started({{"command", "trap '' TERM; echo READY; while :; do sleep 0.05; done"}});
  // READY is printed after the trap is set. Cancelling before any output could deliver TERM to a
  // shell that does not ignore it yet, and no KILL would be needed.
  ASSERT_TRUE(eventually([&] { return get(stubborn)["stdout_bytes"] != 0; }, 10s));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(admin_call("exec.cancel", {{"id", stubborn}}));
  EXPECT_EQ(ended(stubborn)["state"], "disconnected");
  const auto took = std::chrono::steady_clock::now() - asked;
  // The lower bound shows that the command was given its time after TERM; an immediate KILL would
  // end it much sooner.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);

  // A time limit of 0 counts as one second.
  const auto began = std::chrono::steady_clock::now();
  const std::string limited = started({{"command", "sleep 30"}, {"timeout_seconds", 0}});
  EXPECT_EQ(ended(limited)["state"], "disconnected");
  const auto ran = std::chrono::steady_clock::now() - began;
  // At least 900 ms means that 0 does not stop the command at once; under 5 seconds, against a
  // sleep of 30, means that it does not lift the limit either.
  EXPECT_GE(ran, 900ms);
  EXPECT_LT(ran, 5s);

  // A background child keeps the pipes: the shell's code still counts.
  const std::string leftover = started({{"command", "sleep 30 & exit 4"}});
  const Json left = ended(leftover, 10s);
  EXPECT_EQ(left["state"], "exited");
  EXPECT_EQ(left["exit_code"], 4);
}

TEST_F(Executions, ADedupeKeyRunsOnceAndNeverAgain) {
  // The half-second sleep lets the repeats below arrive while the first run is normally still
  // going.
  const Json request = {{"command", "sleep 0.5; echo once"}, {"dedupe_key", "job-1"}, {"task_id", "ABC123"}};
  auto first = start(request);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["reused"], false);
  const std::string id = (*first)["execution_id"];

  // The same request under the same key starts nothing; it gets the id of the first execution with
  // `reused` set.
  auto again = start(request);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Json({{"execution_id", id}, {"reused", true}}));
  // The title is not part of what is compared, so a request that differs only in it still counts
  // as the same one.
  Json titled = request;
  titled["task_title"] = "Another title";
  EXPECT_EQ((*start(titled))["execution_id"], id);

  // The directory, the time limit, the environment and the task id are each compared. The last
  // entry only drops the task id and is still another request.
  const Json other_requests[] = {
      {{"command", "sleep 0.5; echo once"}, {"dedupe_key", "job-1"}, {"task_id", "ABC123"}, {"cwd", "/tmp"}},
      {{"command", "sleep 0.5; echo once"}, {"dedupe_key", "job-1"}, {"task_id", "ABC123"}, {"timeout_seconds", 9}},
      {{"command", "sleep 0.5; echo once"}, {"dedupe_key", "job-1"}, {"task_id", "ABC123"}, {"env", {{"A", "1"}}}},
      {{"command", "sleep 0.5; echo once"}, {"dedupe_key", "job-1"}},
  };
  for (const auto& other : other_requests) {
    SCOPED_TRACE(other.dump());
    EXPECT_EQ(message_of(start(other)), "This deduplication identifier was used for another request");
  }
  // Repeats and refusals take up no room: after all the starts above, one key is used.
  auto status = admin_call("exec.dedupe_status", Json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, Json({{"limit", 10000}, {"namespace", "legacy"}, {"used", 1}}));

  EXPECT_EQ(ended(id)["state"], "exited");
  ASSERT_TRUE(admin_call("exec.release", {{"id", id}}));
  // The release dropped the result but not the key. The core can no longer hand out the result and
  // does not run the command again, so it says that the result has expired.
  auto expired = start(request);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code, "result_expired");

  // Nothing ran in a directory that does not exist, so the key is free again.
  const Json missing = {{"command", "true"}, {"dedupe_key", "job-2"}, {"cwd", "/no/such/directory"}};
  auto failed = start(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "operation_failed");
  // The same error twice shows that the first failure left no record: a kept key would not have
  // led to a second attempt.
  EXPECT_EQ(code_of(start(missing)), "operation_failed");
}

TEST_F(Executions, NamespacesRotateOnlyWhenAskedPlainlyAndNotUnderARunningExecution) {
  // A full namespace refuses one more key.
  const std::string kind = executions::record_kind("admin", "legacy");
  // Writes the records straight into the store, since filling the namespace through exec.start
  // would mean 10,000 real commands. Their signature and execution id are mere placeholders.
  std::vector<std::pair<std::string, executions::DedupeRecord>> seeds;
  for (int i = 0; i < 10'000; ++i)
    seeds.emplace_back("seed-" + std::to_string(i), executions::DedupeRecord{"s", "x", {}});
  ASSERT_TRUE(core->store().put_many(kind, seeds));
  auto full = start({{"command", "true"}, {"dedupe_key", "one-more"}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, "resource_limit");

  // This start has no dedupe key and so succeeds although the namespace is full.
  const std::string running = started({{"command", "sleep 30"}});
  // Rotation needs the name of the current namespace and the boolean true; the string "true" does
  // not count. These requests get invalid_input even while an execution runs, so the params are
  // judged before that.
  const Json refusals[] = {
      {{"expected_namespace", "legacy"}, {"acknowledge_unknown_results", false}},
      {{"expected_namespace", "legacy"}, {"acknowledge_unknown_results", "true"}},
      {{"expected_namespace", "legacy"}},
      {{"expected_namespace", "other"}, {"acknowledge_unknown_results", true}},
  };
  for (const auto& params : refusals) {
    SCOPED_TRACE(params.dump());
    EXPECT_EQ(code_of(admin_call("exec.dedupe_rotate", params)), "invalid_input");
  }
  const Json plain = {{"expected_namespace", "legacy"}, {"acknowledge_unknown_results", true}};
  // Now the params are right and the running execution is what stands in the way.
  EXPECT_EQ(code_of(admin_call("exec.dedupe_rotate", plain)), "execution_running");
  ASSERT_TRUE(admin_call("exec.cancel", {{"id", running}}));
  // Rotating right after the cancel could still find the execution in cancel_requested, so wait
  // until it has really ended.
  ended(running);

  auto rotated = admin_call("exec.dedupe_rotate", plain);
  ASSERT_TRUE(rotated) << rotated.error().message;
  const std::string fresh = (*rotated)["namespace"];
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ((*rotated)["previous_namespace"], "legacy");
  EXPECT_EQ((*rotated)["used"], 0);
  // The rotation also deletes the records of the old namespace, all 10,000 of them.
  EXPECT_EQ(*core->store().count(kind), 0u);

  // The old generation is refused; the new one runs the old keys again.
  EXPECT_EQ(code_of(start({{"command", "true"}, {"dedupe_key", "seed-1"}})), "result_expired");
  // The same key was refused just above although its record is gone: after a rotation the caller
  // has to pass the new namespace to show that it knows old results are lost.
  auto rerun = start({{"command", "true"}, {"dedupe_key", "seed-1"}, {"dedupe_namespace", fresh}});
  ASSERT_TRUE(rerun) << rerun.error().message;
  EXPECT_EQ((*rerun)["reused"], false);
}

// ---- Agents, on a loopback sshd ----

class AgentExecutions : public SshHostTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
  }
  // Returns false instead of failing, so that a test can skip itself with `reason` on a machine
  // where the server cannot be set up.
  bool start_host() {
    if (!start_sshd()) return false;
    return trusted_connection(host_profile(kHost)) != nullptr;
  }
  static constexpr const char* kHost = "target";
};

TEST_F(AgentExecutions, AgentsRunOnTheirHostsAndSeeOnlyTheirOwnExecutions) {
  if (!start_host()) GTEST_SKIP() << reason;
  // Both agents have the same host and the same capability, so whatever one cannot see is down to
  // who started the execution, not to missing rights.
  const auto agent = save_grant({{"name", "Agent"}, {"hosts", {kHost}}, {"capabilities", {"exec"}}});
  const auto other = save_grant({{"name", "Other"}, {"hosts", {kHost}}, {"capabilities", {"exec"}}});

  // The exec capability covers only the hosts of the grant, and the local machine is not among
  // them.
  auto local = call(agent.token, "exec.start", {{"target", "local"}, {"command", "true"}, {"cwd", "/"}});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().code, "permission_denied");

  auto started =
      call(agent.token, "exec.start",
           {{"target", kHost}, {"command", "echo remote; echo oops >&2; exit 5"}, {"cwd", "/"}, {"dedupe_key", "k"}});
  ASSERT_TRUE(started) << started.error().message;
  const std::string id = (*started)["execution_id"];
  ASSERT_TRUE(eventually([&] { return (*call(agent.token, "exec.get", {{"id", id}}))["state"] == "exited"; }, 15s));
  EXPECT_EQ((*call(agent.token, "exec.get", {{"id", id}}))["exit_code"], 5);
  EXPECT_EQ((*call(agent.token, "exec.output", {{"id", id}}))["text"], "remote\n");
  EXPECT_EQ((*call(agent.token, "exec.output", {{"id", id}, {"stream", "stderr"}}))["text"], "oops\n");

  // Another agent, and the desktop, do not see it; the desktop may read raw.
  EXPECT_EQ(code_of(call(other.token, "exec.output", {{"id", id}})), "not_found");
  // To the other agent the execution looks as if it did not exist, while exec.read is denied to it
  // outright.
  EXPECT_EQ(code_of(call(other.token, "exec.get", {{"id", id}})), "not_found");
  EXPECT_EQ(code_of(call(other.token, "exec.read", {{"id", id}})), "permission_denied");
  EXPECT_EQ(code_of(admin_call("exec.get", {{"id", id}})), "not_found");
  EXPECT_TRUE(admin_call("exec.read", {{"id", id}}));
  // The same key of another caller is its own.
  auto theirs =
      call(other.token, "exec.start", {{"target", kHost}, {"command", "true"}, {"cwd", "/"}, {"dedupe_key", "k"}});
  ASSERT_TRUE(theirs) << theirs.error().message;
  // The first agent already used the key "k". Nothing is reused here because dedupe records are
  // kept per caller, as record_kind shows.
  EXPECT_EQ((*theirs)["reused"], false);

  // The refused release must leave the execution in place, or its owner's release on the next line
  // would fail.
  EXPECT_EQ(code_of(call(other.token, "exec.release", {{"id", id}})), "permission_denied");
  EXPECT_TRUE(call(agent.token, "exec.release", {{"id", id}}));
}

TEST_F(AgentExecutions, AStoppedServerWithdrawsTheKeySoTheRetryRuns) {
  if (!start_host()) GTEST_SKIP() << reason;
  const auto agent = save_grant({{"name", "Agent"}, {"hosts", {kHost}}, {"capabilities", {"exec"}}});
  const Json request = {{"target", kHost}, {"command", "echo back"}, {"cwd", "/"}, {"dedupe_key", "retry"}};
  // The host was connected during start_host; from here on the start cannot reach it.
  sshd->kill(true);
  auto refused = call(agent.token, "exec.start", request);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(sshd->restart(false));
  // The request is identical, key included. Had the failed start kept its key, this one would be
  // answered from the record instead of running.
  auto retried = call(agent.token, "exec.start", request);
  ASSERT_TRUE(retried) << retried.error().message;
  EXPECT_EQ((*retried)["reused"], false);
}

TEST_F(AgentExecutions, AnAgentHoldsAtMostSixteenRunningExecutions) {
  if (!start_host()) GTEST_SKIP() << reason;
  const auto agent = save_grant({{"name", "Agent"}, {"hosts", {kHost}}, {"capabilities", {"exec"}}});
  // The sleep keeps the earlier executions running while the later ones start. Without a dedupe
  // key each call starts a new one; with a key the repeats would share one execution and never
  // reach the limit.
  const Json request = {{"target", kHost}, {"command", "sleep 30"}, {"cwd", "/"}};
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(call(agent.token, "exec.start", request)) << i;
  auto seventeenth = call(agent.token, "exec.start", request);
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().code, "resource_limit");
}

}  // namespace
}  // namespace tarno::testing
