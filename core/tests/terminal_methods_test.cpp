// The desktop's terminal methods on real local shells, through Core::call.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "core_fixture.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/proc.hpp"

namespace {

using tarno::testing::eventually;

using namespace std::chrono_literals;
using tarno::testing::Json;

bool have(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

// The two usual places are tried in order. An empty result is how the zsh test learns that it has
// to skip.
std::string zsh_path() {
  for (const char* p : {"/bin/zsh", "/usr/bin/zsh"})
    if (have(p)) return p;
  return {};
}

// Signal 0 delivers nothing and only asks whether the pid exists. A killed process that has not
// been reaped yet still exists, so callers poll this instead of asking once. A refusal for lack of
// permission (EPERM) counts as still there.
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// A child of `parent` running "sleep <arg>", or -1.
pid_t child_running(pid_t parent, const std::string& arg) {
  // Walks Linux's /proc. A process may vanish between the listing and the read; its stat file then
  // yields no numbers, ppid is not the parent, and the entry is passed over.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    pid_t ppid = 0;
    // The line starts "pid (name) state ppid", so four words reach the parent. For a sleep the
    // second word is "(sleep)".
    stat >> pid >> comm >> state >> ppid;
    if (ppid != parent) continue;
    const std::string args = tarno::testing::proc_text(entry.path() / "cmdline");
    // Arguments in cmdline each end with a NUL, so "sleep 301" reads as sleep, NUL, 301, NUL. The
    // length 6 is spelled out because a string built from the bare literal would stop at its NUL.
    // The match is exact: a "sleep 3010" does not pass for 301.
    if (args == std::string("sleep\0", 6) + arg + std::string(1, '\0')) return std::stoi(name);
  }
  return -1;
}

std::string base64(std::string_view bytes) { return tarno::text::base64::encode(bytes); }

// Text that does not decode gives an empty string, the same as no output, so a polling caller
// simply looks again.
std::string unbase64(const std::string& text) {
  auto bytes = tarno::text::base64::decode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Drives shells the way the desktop does: open() starts one and finds its id, type() sends
// keystrokes, and wait_for() polls the output until the shell has answered. The home directory is
// shared by the whole suite, so files that one test's shell writes there are visible to the next.
class TerminalMethodsTest : public tarno::testing::CoreTest {
 protected:
  // Runs once, before the first test of the suite. HOME is changed for the whole process, so
  // shells started later find this .zshrc and not the user's. ZDOTDIR has to go because zsh would
  // look there for its startup files instead of in HOME.
  static void SetUpTestSuite() {
    home_ = new tarno::testing::TempDir();
    // $HOME is written literally and expanded by zsh. INC_APPEND_HISTORY makes zsh write each
    // command to the file as it is entered, not when the shell exits, so the history file fills
    // while the terminal is still open.
    std::ofstream(home_->path() / ".zshrc") << "HISTFILE=$HOME/.zsh_history\nSAVEHIST=100\nsetopt INC_APPEND_HISTORY\n";
    ::setenv("HOME", home_->path().c_str(), 1);
    ::unsetenv("ZDOTDIR");
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  // Opens a terminal with `shell`; its session id.
  std::string open(const std::string& shell, Json params = Json::object()) {
    // The shell is chosen through the setting, so it must be stored before the open call. The
    // setting stays in force for later opens in the same test.
    auto set = admin_call("settings.update", {{"shell", shell}});
    EXPECT_TRUE(set) << set.error().message;
    auto opened = admin_call("terminal.open", std::move(params));
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return {};
    // The reply is a bare boolean without an id, which is why the new session is looked up through
    // the focused tab.
    EXPECT_TRUE(opened->is_boolean()) << opened->dump();
    const std::string id = focused_session();
    const Json info = read(id)["session"];
    EXPECT_EQ(info["target"], "local");
    EXPECT_EQ(info["kind"], "terminal");
    return id;
  }

  // The session of the focused tab of "main", where a new terminal goes.
  std::string focused_session() {
    auto layout = admin_call("workspace.snapshot");
    EXPECT_TRUE(layout) << layout.error().message;
    if (!layout) return {};
    const Json& main = (*layout)["windows"][0];
    // A layout with no tab matching the active id gives an empty string, which callers can check
    // with ASSERT_FALSE(id.empty()).
    for (const auto& tab : main["tabs"])
      if (tab["id"] == main["active_tab_id"]) return tab["session_id"];
    return {};
  }

  // ASSERT needs a function that returns void. A failure here leaves only this helper; the calling
  // test goes on.
  void type(const std::string& id, std::string_view text) {
    auto typed = admin_call("terminal.input", {{"id", id}, {"data", base64(text)}});
    ASSERT_TRUE(typed) << typed.error().message;
    EXPECT_EQ(*typed, true);
  }

  Json read(const std::string& id) {
    auto r = admin_call("exec.read", {{"id", id}});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : Json();
  }
  std::string output(const std::string& id) { return unbase64(read(id)["data"].get<std::string>()); }

  // What follows `prefix` up to `end`, once both are in the output.
  std::string wait_for(const std::string& id, const std::string& prefix, const std::string& end = "\r") {
    // Each poll searches the output from its start and takes the first match. The terminal also
    // echoes what is typed, so a test that waits for a word must split it with quotes in the
    // command, or the echo would match before the command has run. `end` is looked for only after
    // the prefix: with "PID=" and "=", the output "PID=123=" gives "123". The default "\r" is
    // there because a terminal ends output lines with "\r\n".
    std::string found;
    const bool seen = eventually([&] {
      const std::string text = output(id);
      const auto at = text.find(prefix);
      if (at == std::string::npos) return false;
      const auto stop = text.find(end, at + prefix.size());
      if (stop == std::string::npos) return false;
      found = text.substr(at + prefix.size(), stop - at - prefix.size());
      return true;
    });
    EXPECT_TRUE(seen) << "no " << prefix << " in " << output(id);
    return found;
  }
  Json info(const std::string& id) { return read(id)["session"]; }

  static inline tarno::testing::TempDir* home_ = nullptr;
};

TEST_F(TerminalMethodsTest, ALocalShellTypesReadsAndExitsWithItsCode) {
  const std::string id = open("/bin/sh");
  ASSERT_FALSE(id.empty());
  const Json first = read(id);
  EXPECT_EQ(first["combined"], true);
  EXPECT_EQ(first["session"]["title"], "This Mac");
  // The shell joins 'MA' and 'RK' into one word, while the echoed command still shows the quotes
  // between them. So "MARK42" can only come from printf.
  type(id, "printf 'MA''RK%s\\n' 42\n");
  wait_for(id, "MARK42", "\n");
  type(id, "exit 3\n");
  ASSERT_TRUE(eventually([&] { return info(id)["state"] == "exited"; }));
  EXPECT_EQ(info(id)["exit_code"], 3);
  // Ended shells of the desktop stay until it closes them.
  tarno::core::service::sessions::maintain_resources(*core, std::chrono::steady_clock::now() + 1h);
  // Maintenance was just handed a time one hour ahead, so this read shows that age alone does not
  // drop an ended session. Only the close below makes the id unknown.
  EXPECT_TRUE(admin_call("exec.read", {{"id", id}}));
  ASSERT_TRUE(admin_call("terminal.close", {{"id", id}}));
  EXPECT_EQ(admin_call("exec.read", {{"id", id}}).error().code, "operation_failed");
}

// An id the registry does not hold fails as its lookup does, the same for
// every method that names a session.
TEST_F(TerminalMethodsTest, AnUnknownSessionFailsAsTheLookupDoes) {
  for (const char* method :
       {"exec.read", "exec.cancel", "exec.release", "terminal.input", "terminal.close", "terminal.disconnect"}) {
    // The data field is there for terminal.input, which otherwise could fail for the missing field
    // and not for the session.
    auto refused = admin_call(method, {{"id", "no-such-session"}, {"data", ""}});
    ASSERT_FALSE(refused) << method;
    EXPECT_EQ(refused.error().code, "operation_failed") << method;
    EXPECT_EQ(refused.error().message, "Session not found") << method;
  }
}

TEST_F(TerminalMethodsTest, InputChunkLimits) {
  const std::string id = open("/bin/sh");
  // A long comment line: the shell reads it and does nothing.
  const std::string big = "#" + std::string(65'535, 'x');
  // One '#' and 65,535 x make 65,536 bytes, and the newline makes 65,537. Both sizes encode to
  // 87,384 base64 characters, yet only the longer one is refused below, so the limit counts
  // decoded bytes and 65,536 itself still passes. terminal.submit takes the length that
  // terminal.input refuses.
  auto refused = admin_call("terminal.input", {{"id", id}, {"data", base64(big + "\n")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_input");
  EXPECT_EQ(refused.error().message, "Input chunk is too large");
  EXPECT_TRUE(admin_call("terminal.submit", {{"id", id}, {"data", base64(big + "\n")}}));
  EXPECT_TRUE(admin_call("terminal.input", {{"id", id}, {"data", base64(big)}}));

  // The space and the '!' are outside the base64 alphabet. Undecodable data fails as
  // operation_failed, unlike a chunk that is too large, which is invalid_input.
  auto bad = admin_call("terminal.input", {{"id", id}, {"data", "not base64!"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "operation_failed");
  EXPECT_EQ(admin_call("terminal.input", {{"id", id}}).error().message, "Missing field: data");
  EXPECT_EQ(admin_call("terminal.input", {{"id", "nope"}, {"data", ""}}).error().code, "operation_failed");
  admin_call("terminal.close", {{"id", id}});
}

TEST_F(TerminalMethodsTest, ResizeBoundsAndDefaults) {
  const std::string id = open("/bin/sh");
  struct Case {
    Json params;
    int cols, rows;
  };
  // Numbers out of range are pulled to the nearest bound: 1 column becomes 2, 5000 rows become
  // 1000. A missing field gives the default of 100 by 30, and so do a negative number and a number
  // sent as a string; -5 is not pulled up to 2. None of these makes the call fail.
  const Case cases[] = {
      {{{"cols", 1}, {"rows", 5000}}, 2, 1000},
      {Json::object(), 100, 30},
      {{{"cols", 120}, {"rows", 40}}, 120, 40},
      {{{"cols", -5}, {"rows", "40"}}, 100, 30},
  };
  for (const auto& c : cases) {
    Json params = c.params;
    params["id"] = id;
    ASSERT_TRUE(admin_call("terminal.resize", params)) << params.dump();
    EXPECT_TRUE(eventually([&] {
      const Json now = info(id);
      return now["cols"] == c.cols && now["rows"] == c.rows;
    })) << params.dump()
        << " gave " << info(id).dump();
  }
  // stty prints rows before columns, so the size that the last case left, 100 columns by 30 rows,
  // reads "30 100". This asks the shell's own terminal, where the loop above asked only the
  // session's record.
  type(id, "stty size | sed 's/^/SI''ZE /'\n");
  EXPECT_EQ(wait_for(id, "SIZE "), "30 100");
  admin_call("terminal.close", {{"id", id}});
}

TEST_F(TerminalMethodsTest, ChangeOfDirectoryIsTypedAndRuns) {
  if (!have("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  const std::string id = open("/bin/bash");
  const auto relative = admin_call("terminal.cd", {{"id", id}, {"path", "tmp"}});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "An absolute path is required");
  ASSERT_TRUE(admin_call("terminal.cd", {{"id", id}, {"path", "/tmp"}}));
  // $PWD still expands inside double quotes, and the split "D""IR" keeps the echoed line from
  // matching. The shell reads its input in order, so the cd typed before this has run by the time
  // echo does.
  type(id, "echo \"D\"\"IR:$PWD:\"\n");
  EXPECT_EQ(wait_for(id, "DIR:", ":"), "/tmp");
  admin_call("terminal.close", {{"id", id}});
}

TEST_F(TerminalMethodsTest, ZshFollowsTheDirectoryAndGivesItsHistory) {
  const std::string zsh = zsh_path();
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  const std::string id = open(zsh, {{"cwd", home_->path().string()}});
  // The shell has to reach its first prompt before terminal.cd, which is refused while the shell
  // is busy.
  ASSERT_TRUE(eventually([&] { return info(id)["idle"] == true; }));
  EXPECT_EQ(info(id)["cwd"], home_->path().string());
  ASSERT_TRUE(admin_call("terminal.cd", {{"id", id}, {"path", "/tmp"}}));
  EXPECT_TRUE(eventually([&] { return info(id)["cwd"] == "/tmp"; }));

  type(id, "echo one-two-three\n");
  // The words are not split here, so the echoed command line can already satisfy this wait. The
  // history poll after it is what the test rests on.
  wait_for(id, "one-two-three", "\n");
  EXPECT_TRUE(eventually([&] {
    auto history = admin_call("terminal.command_history", {{"id", id}});
    // The history may be null and not a list, so anything but a list means asking again.
    if (!history || !history->is_array()) return false;
    for (const auto& command : *history)
      if (command == "echo one-two-three") return true;
    return false;
  }));

  // Busy with a command, the shell is not typed into.
  type(id, "sleep 30\n");
  // Without this wait the cd could arrive before sleep has started, while the shell still counts
  // as idle, and would be accepted.
  ASSERT_TRUE(eventually([&] { return info(id)["idle"] == false; }));
  auto busy = admin_call("terminal.cd", {{"id", id}, {"path", "/"}});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "shell_busy");
  admin_call("terminal.close", {{"id", id}});
}

TEST_F(TerminalMethodsTest, AShellWithoutIntegrationHasNoHistory) {
  const std::string id = open("/bin/sh");
  // The call succeeds with null, so a caller has to expect null as well as a list.
  EXPECT_EQ(*admin_call("terminal.command_history", {{"id", id}}), nullptr);
  admin_call("terminal.close", {{"id", id}});
}

TEST_F(TerminalMethodsTest, ClosingEndsTheShellsGroupAndItsForegroundJob) {
  const std::string id = open("/bin/sh");
  // Without job control a background job stays in the shell's group; with
  // it, the command in the foreground has a group of its own.
  type(id, "echo PI\"\"D=$$=; set +m; sleep 302 & echo BG\"\"=$!=\n");
  // $$ is the shell's pid and $! that of its last background job. The "=" after each number marks
  // its end, since more output may follow.
  const pid_t shell = std::stoi(wait_for(id, "PID=", "="));
  const pid_t background = std::stoi(wait_for(id, "BG=", "="));
  EXPECT_EQ(::getpgid(background), shell);
  type(id, "set -m; sleep 301\n");
  // The shell is waiting for this sleep and cannot print its pid, so the pid is found through
  // /proc by the shell's pid and the unusual argument 301.
  pid_t foreground = -1;
  ASSERT_TRUE(eventually([&] { return (foreground = child_running(shell, "301")) > 0; }));
  // A signal to the shell's group alone would miss this job. That is what makes the check on all
  // three pids below worth having.
  EXPECT_NE(::getpgid(foreground), shell);

  // Taken before the close, because afterwards the id no longer resolves. The pointer keeps the
  // session readable, so its end and exit code can still be checked.
  auto session = tarno::core::service::sessions::session(*core, id).value();
  ASSERT_TRUE(admin_call("terminal.close", {{"id", id}}));
  EXPECT_TRUE(eventually([&] { return session->ended.is_cancelled(); }, 5s));
  EXPECT_EQ(session->snapshot().exit_code, 1);  // killed
  for (pid_t pid : {shell, background, foreground}) EXPECT_TRUE(eventually([&] { return gone(pid); }, 5s)) << pid;
}

TEST_F(TerminalMethodsTest, DisconnectAndCancelStopButKeepTheSession) {
  for (const char* method : {"terminal.disconnect", "exec.cancel"}) {
    SCOPED_TRACE(method);
    const std::string id = open("/bin/sh");
    auto stopped = admin_call(method, {{"id", id}});
    ASSERT_TRUE(stopped) << stopped.error().message;
    // Disconnect has ended the shell by the time it returns, so the state is read once. Cancel
    // only reports that the request was made, so its end has to be polled for.
    if (std::string_view(method) == "exec.cancel") {
      EXPECT_EQ((*stopped)["state"], "cancel_requested");
      EXPECT_TRUE(eventually([&] { return info(id)["state"] == "exited"; }));
    } else {
      EXPECT_EQ(*stopped, true);
      EXPECT_EQ(info(id)["state"], "exited");
    }
    // Disconnecting a session that has already exited still succeeds.
    EXPECT_EQ(*admin_call("terminal.disconnect", {{"id", id}}), true);
    admin_call("terminal.close", {{"id", id}});
  }
}

TEST_F(TerminalMethodsTest, OpeningRefusals) {
  auto remote = admin_call("terminal.open", {{"create_remote_session", true}});
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().code, "invalid_input");
  EXPECT_EQ(remote.error().message, "Open a remote session on a saved SSH host.");
  auto profile = admin_call("terminal.open", {{"terminal_profile_id", "p1"}});
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message, "Check the SSH session name, directory and startup command.");
  // Refused before anything is reserved.
  EXPECT_EQ(core->session_permits->available(), 128u);

  // A shell that cannot start leaves nothing reserved.
  ASSERT_TRUE(admin_call("settings.update", {{"shell", "/nonexistent/shell"}}));
  // The shell setting is accepted although the path does not exist; the failure comes only on
  // opening. A permit count below 128 afterwards would mean that the failed start had kept its
  // place.
  auto failed = admin_call("terminal.open");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "operation_failed");
  EXPECT_EQ(core->session_permits->available(), 128u);
  EXPECT_EQ(core->sessions->size(), 0u);
}

TEST_F(TerminalMethodsTest, ANewTerminalReplacesTheOneItIsOpenedFor) {
  const std::string old = open("/bin/sh");
  // Held from before the replacement, since the old id stops resolving and its end could not be
  // observed otherwise.
  auto replaced = tarno::core::service::sessions::session(*core, old).value();
  // A terminal that still runs needs no replacement.
  auto running = admin_call("terminal.open", {{"replace_session_id", old}});
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message, "The terminal is still running and does not need reconnection");
  EXPECT_TRUE(admin_call("exec.read", {{"id", old}}));
  // Ending the old shell is what makes it replaceable. Its session stays registered until the next
  // open names it.
  ASSERT_TRUE(admin_call("terminal.disconnect", {{"id", old}}));
  const std::string id = open("/bin/sh", {{"replace_session_id", old}});
  ASSERT_FALSE(id.empty());
  EXPECT_NE(id, old);
  EXPECT_EQ(admin_call("exec.read", {{"id", old}}).error().code, "operation_failed");
  EXPECT_TRUE(eventually([&] { return replaced->ended.is_cancelled(); }, 5s));
  EXPECT_TRUE(admin_call("exec.read", {{"id", id}}));
  admin_call("terminal.close", {{"id", id}});
}

}  // namespace
