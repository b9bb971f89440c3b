// Local terminals through the real tarnod: opened and typed into over the
// control socket, followed through stream.attach and session reads.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_calls.hpp"
#include "tarnod_fixture.hpp"
#include "terminal_streams.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::ControlClient;
using tarno::testing::StreamFrame;

bool have(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

std::string zsh_path() {
  for (const char* p : {"/bin/zsh", "/usr/bin/zsh"})
    if (have(p)) return p;
  return {};
}

// Gone and reaped: a zombie still answers kill(pid, 0).
bool reaped(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

class TerminalStreamTest : public TarnodTest {
 protected:
  void SetUp() override {
    // zsh reads the user's start-up files from HOME, which is the test's.
    std::ofstream(dir.path() / ".zshrc") << "PROMPT='z> '\n";
    auto started = start();
    ASSERT_TRUE(started);
    daemon.emplace(std::move(*started));
  }

  json call(std::string_view method, const json& params) { return testing::answer(*daemon, method, params); }
  json result(std::string_view method, const json& params) { return testing::result(*daemon, method, params); }

  // A new terminal running `shell`; its session id.
  std::string open(const std::string& shell) {
    result("settings.update", {{"shell", shell}});
    return open_terminal(*daemon, json::object()).value("id", "");
  }
  void type(const std::string& id, std::string_view text) { testing::type(*daemon, id, text); }
  json info(const std::string& id) { return result("exec.read", {{"id", id}})["session"]; }

  std::optional<Stream> attach(const std::string& id, std::uint64_t cursor = 0) {
    return testing::attach(*daemon, id, cursor);
  }

  // What a shell prints for `echo <tag>=$$=`, read from the stream.
  static pid_t shell_pid(Stream& stream, const std::string& tag) {
    const std::string prefix = tag + "=";
    std::string digits;
    stream.until([&](const std::string& out) {
      const auto at = out.find(prefix);
      if (at == std::string::npos) return false;
      const auto stop = out.find('=', at + prefix.size());
      if (stop == std::string::npos) return false;
      digits = out.substr(at + prefix.size(), stop - at - prefix.size());
      return true;
    });
    EXPECT_FALSE(digits.empty()) << stream.output;
    return digits.empty() ? -1 : std::stoi(digits);
  }

  std::optional<tarno::testing::Daemon> daemon;
};

TEST_F(TerminalStreamTest, EachShellPrintsExitsWithItsCodeAndIsReaped) {
  std::vector<std::string> shells = {"/bin/sh", "/bin/bash"};
  if (auto z = zsh_path(); !z.empty()) shells.push_back(z);
  for (const auto& shell : shells) {
    if (!have(shell)) continue;
    SCOPED_TRACE(shell);
    const std::string id = open(shell);
    ASSERT_FALSE(id.empty());
    auto stream = attach(id);
    ASSERT_TRUE(stream);
    // Tags are typed split by quotes, so that the echo of the line never matches.
    type(id, "echo PI\"\"D=$$=; printf 'MA''RK%s\\n' 42\n");
    const pid_t pid = shell_pid(*stream, "PID");
    EXPECT_TRUE(stream->until_text("MARK42"));
    type(id, "exit 3\n");
    auto end = stream->end();
    ASSERT_TRUE(end);
    ASSERT_EQ(end->kind, 3);
    const json last = json::parse(end->payload);
    EXPECT_EQ(last["id"], id);
    EXPECT_EQ(last["state"], "exited");
    EXPECT_EQ(last["exit_code"], 3);
    EXPECT_EQ(end->cursor, stream->cursor);
    EXPECT_TRUE(stream->client.wait_closed());
    EXPECT_FALSE(stream->gap);
    EXPECT_TRUE(stream->contiguous);
    EXPECT_TRUE(eventually([&] { return reaped(pid); }));
    // The ended terminal stays readable until the desktop closes it.
    EXPECT_EQ(info(id)["exit_code"], 3);
    EXPECT_EQ(result("terminal.close", {{"id", id}}), true);
    EXPECT_EQ(call("exec.read", {{"id", id}})["error"]["code"], "operation_failed");
  }
}

TEST_F(TerminalStreamTest, ZshReportsItsDirectoryAndTheExitOfACommand) {
  const std::string zsh = zsh_path();
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed (scripts/install-deps installs it)";
  const std::string id = open(zsh);
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(eventually([&] { return info(id)["idle"] == true; }));
  type(id, "cd /tmp\n");
  EXPECT_TRUE(eventually([&] { return info(id)["cwd"] == "/tmp"; })) << info(id).dump();
  type(id, "false\n");
  EXPECT_TRUE(stream->until_text("\x1b]133;D;1\x07")) << stream->output;
  type(id, "true\n");
  EXPECT_TRUE(stream->until_text("\x1b]133;D;0\x07"));
  // Typed by the daemon: the change of directory runs like a line entered. The
  // prompt's mark may trail the command's end, and until it comes the shell is busy.
  EXPECT_TRUE(eventually([&] {
    const json got = call("terminal.cd", {{"id", id}, {"path", "/"}});
    EXPECT_TRUE(got.contains("result") || got["error"]["code"] == "shell_busy") << got.dump();
    return got.value("result", json()) == true;
  }));
  EXPECT_TRUE(eventually([&] { return info(id)["cwd"] == "/"; })) << info(id).dump();
  EXPECT_EQ(result("terminal.close", {{"id", id}}), true);
  auto end = stream->end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, 3);
}

TEST_F(TerminalStreamTest, AThirdAttachmentIsRefusedAndTheFirstTwoStream) {
  const std::string id = open("/bin/sh");
  auto first = attach(id);
  auto second = attach(id);
  ASSERT_TRUE(first && second);
  // Both are streaming (a keep-alive at the latest) before the third asks.
  for (auto* s : {&*first, &*second}) {
    auto frame = s->client.read_frame(4s);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->kind == 1 || frame->kind == 5);
    s->take(*frame);
  }
  auto third = attach(id);
  ASSERT_TRUE(third);
  auto refused = third->end(5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, 4);
  EXPECT_EQ(refused->cursor, 0u);
  const json error = json::parse(refused->payload);
  EXPECT_EQ(error["code"], "resource_limit");
  EXPECT_EQ(error["message"], "Output stream limit reached; each session supports up to two attachments");
  EXPECT_TRUE(third->client.wait_closed());

  type(id, "echo DO\"\"NE\n");
  EXPECT_TRUE(first->until_text("DONE"));
  EXPECT_TRUE(second->until_text("DONE"));
  // A stream that goes away frees its attachment.
  second->client.close();
  EXPECT_TRUE(eventually(
      [&] {
        auto again = attach(id);
        if (!again) return false;
        auto frame = again->client.read_frame(3s);
        return frame && frame->kind != 4;
      },
      10s));
  result("terminal.close", {{"id", id}});
}

TEST_F(TerminalStreamTest, AReaderThatKeepsUpLosesNothing) {
  const std::string id = open("/bin/sh");
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  // Far more than the ring holds, read while it is written. The shell writes
  // it in batches well under the ring and waits for a line after each, which
  // is typed once the batch has been read whole: however slowly a loaded
  // machine runs this reader, it is never more than a batch behind.
  constexpr int kBatch = 100'000;
  constexpr int kBatches = 4;
  constexpr int kLines = kBatch * kBatches;
  const std::string n = std::to_string(kBatch);
  type(id, "stty -echo; i=0; while [ $i -lt " + std::to_string(kBatches) + " ]; do seq $((i*" + n + "+1)) $((i*" + n +
               "+" + n + ")); read x; i=$((i+1)); done; echo EN\"\"D\n");
  for (int batch = 1; batch <= kBatches; ++batch) {
    ASSERT_TRUE(stream->until_text(std::to_string(batch * kBatch) + "\r\n", 60s)) << "batch " << batch;
    type(id, "\n");
  }
  ASSERT_TRUE(stream->until_text("END\r\n", 60s));
  EXPECT_FALSE(stream->gap);
  EXPECT_TRUE(stream->contiguous);
  const std::string& out = stream->output;
  // The shell may print its prompt after the echo of the typed line, so the
  // first line is found by its successor: only line 1 ends in 1 before "2".
  std::size_t at = out.find("1\r\n2\r\n");
  ASSERT_NE(at, std::string::npos);
  for (int i = 1; i <= kLines; ++i) {
    const std::string line = std::to_string(i) + "\r\n";
    ASSERT_EQ(out.compare(at, line.size(), line), 0) << "line " << i;
    at += line.size();
  }
  // A late reader from the start is told what it missed.
  auto late = attach(id, 0);
  ASSERT_TRUE(late);
  auto frame = late->client.read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, 2);
  EXPECT_GE(frame->cursor + 2'097'152, stream->cursor);
  result("terminal.close", {{"id", id}});
}

TEST_F(TerminalStreamTest, ClosingEndsTheShellsProcessGroup) {
  const std::string id = open("/bin/sh");
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  type(id, "echo PI\"\"D=$$=; set +m; sleep 300 & echo B\"\"G=$!=\n");
  const pid_t shell = shell_pid(*stream, "PID");
  const pid_t job = shell_pid(*stream, "BG");
  EXPECT_EQ(::getpgid(job), shell);
  EXPECT_EQ(result("terminal.close", {{"id", id}}), true);
  auto end = stream->end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, 3);
  EXPECT_EQ(json::parse(end->payload)["state"], "exited");
  EXPECT_TRUE(eventually([&] { return reaped(shell); }, 5s));
  EXPECT_TRUE(eventually([&] { return ::kill(job, 0) == -1; }, 5s));
}

TEST_F(TerminalStreamTest, TheDaemonStopsItsShellsWhenItStops) {
  const std::string id = open("/bin/sh");
  auto stream = attach(id);
  ASSERT_TRUE(stream);
  type(id, "echo PI\"\"D=$$=\n");
  const pid_t shell = shell_pid(*stream, "PID");
  EXPECT_EQ(daemon->stop(), 0);
  EXPECT_TRUE(eventually([&] { return reaped(shell); }, 5s));
}

}  // namespace
}  // namespace tarno::daemon::testing
