/*
 * Runs real shells in local terminals and checks what their sessions report, then tests the
 * helpers that recognise zsh, write its start-up files and build directory commands. The fixture
 * prepares the environment once; its tests open a session on the fixture's runtime, type through
 * the control channel and look for marked text in the output buffer. Sessions change on other
 * threads, so results are polled with eventually or wait_for before dependent checks. Prefixes
 * must be new within a session, because the search starts at the oldest output each time.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tarno/core/terminal/local_shell.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace asio = boost::asio;
namespace terminal = tarno::core::terminal;
namespace stream = tarno::core::stream;
using tarno::protocol::SessionState;
using terminal::Session;
using terminal::ShellKind;
using namespace std::chrono_literals;

namespace {

using tarno::testing::eventually;

bool have(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

// An empty result means zsh is absent; callers then leave it out or skip the test.
std::string zsh_path() {
  for (const char* p : {"/bin/zsh", "/usr/bin/zsh"})
    if (have(p)) return p;
  return {};
}

// Signal 0 delivers nothing and only tests for existence. An exited child keeps its pid until it
// is waited for, so ESRCH shows that it was also reaped.
bool reaped(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }
// A negative pid addresses the whole process group; ESRCH means that no member is left.
bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) == -1 && errno == ESRCH; }

// Terminals run on a runtime of their own; the test thread only looks at
// the sessions, which are thread-safe.
class LocalShellTest : public ::testing::Test {
 protected:
  // Runs before the first fixture object exists, hence before its runtime's threads, because
  // setenv must not race with threads that read the environment. LANG and ZDOTDIR are removed so
  // the values the tests expect cannot come from the machine, and TARNO_AGENT_HELPER is set to
  // show that shells do not inherit it.
  static void SetUpTestSuite() {
    home_ = new tarno::testing::TempDir();
    // The user's own zsh start-up keeps history, so that zsh reports it.
    std::ofstream(home_->path() / ".zshrc") << "HISTFILE=$HOME/.zsh_history\nSAVEHIST=100\nPROMPT='z> '\n";
    ::setenv("HOME", home_->path().c_str(), 1);
    ::unsetenv("ZDOTDIR");
    ::unsetenv("LANG");
    ::setenv("TARNO_AGENT_HELPER", "/inherited/helper", 1);
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }

  // Blocks the test thread until the terminal is open. On failure it records the error and returns
  // null, so callers must assert the pointer before using it.
  std::shared_ptr<Session> open(const std::string& shell, std::string cwd = "/") {
    terminal::LocalShell options;
    options.shell = shell;
    options.working_directory = std::move(cwd);
    options.integration_directory = data_.path() / "shell";
    auto opened = runtime_.run_until(terminal::open_local(options));
    if (!opened) {
      ADD_FAILURE() << opened.error().report();
      return nullptr;
    }
    return *opened;
  }

  static std::string output(Session& s) {
    // Asks for up to 16 MiB from offset 0, that is, everything the buffer still holds.
    auto r = s.output.lock()->read(0, 1 << 24);
    return {r.bytes.begin(), r.bytes.end()};
  }

  static void type(Session& s, std::string_view text) {
    // A failed assertion leaves only this helper, not the calling test. No newline is added, so
    // the text must bring its own to be run.
    ASSERT_TRUE(s.control.try_send(terminal::Input{tarno::Bytes(text.begin(), text.end())}));
  }

  // Waits until `prefix`, then `end`, appear in the output and returns what
  // lies between. Typed commands write their prefixes split by quotes
  // (PID""":") so that the terminal's echo of the command never matches.
  static std::string wait_for(Session& s, const std::string& prefix, const std::string& end = "\r",
                              std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Reads the whole output again on each pass, so a match that arrives in several pieces is
      // still found.
      const std::string text = output(s);
      const std::size_t at = text.find(prefix);
      if (at != std::string::npos) {
        // Requiring the end keeps a half-arrived value from being returned: "PID:4711\r" yields
        // "4711" only once the \r is there. An empty end matches right behind the prefix and
        // yields an empty string.
        const std::size_t stop = text.find(end, at + prefix.size());
        if (stop != std::string::npos) return text.substr(at + prefix.size(), stop - at - prefix.size());
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no " << prefix << "…" << end << " in:\n" << output(s);
    return {};
  }

  static pid_t pid_after(Session& s, const std::string& prefix) {
    // The terminal turns the newline after the number into CR LF, so the default end "\r" stops
    // right behind the digits.
    const std::string digits = wait_for(s, prefix);
    return digits.empty() ? -1 : std::stoi(digits);
  }

  static bool wait_ended(Session& s, std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return s.ended.is_cancelled(); }, limit);
  }

  static inline tarno::testing::TempDir* home_ = nullptr;
  tarno::testing::TempDir data_;
  // Declared after data_ and therefore destroyed first, so the integration directory outlasts the
  // runtime that the terminals run on.
  tarno::kernel::Runtime runtime_{{.workers = 2}};
};

TEST_F(LocalShellTest, ShellsRunTypeAndExitWithTheirCode) {
  std::vector<std::string> shells = {"/bin/sh", "/bin/bash"};
  if (auto z = zsh_path(); !z.empty()) shells.push_back(z);
  for (const auto& shell : shells) {
    if (!have(shell)) continue;
    SCOPED_TRACE(shell);
    auto session = open(shell);
    ASSERT_TRUE(session);
    const auto info = session->snapshot();
    EXPECT_EQ(info.target, "local");
    EXPECT_EQ(info.title, "This Mac");
    ASSERT_TRUE(info.title_message.has_value());
    EXPECT_EQ(info.title_message->key, "ui.this.mac.8b4c1c5f");
    EXPECT_EQ(info.title_message->fallback, "This Mac");

    // The shell prints PID: and MARK42, while the echoed command line contains PID"": and MARK%s,
    // so only real output matches.
    type(*session, "echo PID\"\":$$; printf 'MARK%s\\n' 42\n");
    const pid_t pid = pid_after(*session, "PID:");
    wait_for(*session, "MARK42", "");
    type(*session, "exit 3\n");
    ASSERT_TRUE(wait_ended(*session));
    const auto end = session->snapshot();
    EXPECT_EQ(end.state, SessionState::exited);
    EXPECT_EQ(end.exit_code, 3);
    // Checked without polling: by the time ended is signalled, the child must already have been
    // waited for.
    EXPECT_TRUE(reaped(pid));
    // The stop token is cancelled even though the shell exited by itself.
    EXPECT_TRUE(session->stop.is_cancelled());
    // The I/O task is gone, so the channel no longer takes messages.
    EXPECT_TRUE(eventually([&] { return session->control.is_closed(); }, 2s));
  }
}

TEST_F(LocalShellTest, ZshReportsDirectoryCommandsAndHistory) {
  const std::string zsh = zsh_path();
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed (scripts/install-deps installs it)";
  auto session = open(zsh, home_->path().string());
  ASSERT_TRUE(session);
  // Waits for the first prompt, since the directory is checked right after it without polling.
  EXPECT_TRUE(eventually([&] { return session->snapshot().idle; }));
  EXPECT_EQ(session->snapshot().cwd, home_->path().string());

  type(*session, "cd /tmp\n");
  EXPECT_TRUE(eventually([&] { return session->snapshot().cwd == "/tmp" && session->snapshot().idle; }));
  type(*session, "false\n");
  // false exits with 1, which the end mark carries. The sequences stay in the output buffer, so
  // they can be searched for as raw text.
  wait_for(*session, "\x1b]133;D;1\x07", "");
  wait_for(*session, "\x1b]633;TarnoCommand;/tmp;false\x07", "");
  // The path comes from the HISTFILE line in the .zshrc written by the suite's setup.
  EXPECT_EQ(session->shell_history_source(),
            (stream::ShellHistory{stream::HistoryShell::zsh, (home_->path() / ".zsh_history").string()}));
  EXPECT_FALSE(session->shell_command_running());

  const std::string dir = (data_.path() / "shell").string();
  // ${NAME-unset} prints "unset" only for a variable that does not exist, so an empty one would be
  // noticed. The history token must be gone by the time commands run, otherwise each program
  // started from the shell would inherit it.
  type(*session,
       "echo "
       "\"Z\"\"=$ZDOTDIR|$TARNO_INTEGRATION_DIR|$TARNO_USER_ZDOTDIR|${TARNO_SHELL_HISTORY_TOKEN-unset}|$TERM|$"
       "COLORTERM|$LANG|$LC_CTYPE|${TARNO_AGENT_HELPER-unset}=\"\n");
  // ZDOTDIR points to the integration directory, and the user's own falls back to HOME because the
  // setup removed ZDOTDIR. An LC_CTYPE in the test's environment is expected to pass through
  // unchanged.
  EXPECT_EQ(wait_for(*session, "Z=", "="),
            dir + "|" + dir + "|" + home_->path().string() + "|unset|xterm-256color|truecolor|en_US.UTF-8|" +
                (std::getenv("LC_CTYPE") ? std::getenv("LC_CTYPE") : "en_US.UTF-8") + "|unset");
  // With ZDOTDIR redirected, zsh looks for all its personal start-up files there, so each of them
  // has to exist.
  for (const char* name : {".zshenv", ".zprofile", ".zlogin", ".zlogout", ".zshrc"})
    EXPECT_TRUE(std::filesystem::is_regular_file(data_.path() / "shell" / name)) << name;

  type(*session, "sleep 5\n");
  EXPECT_TRUE(eventually([&] { return session->shell_command_running(); }));
  EXPECT_FALSE(session->snapshot().idle);
  // Sent while sleep still runs, so the session has to end with a command in the foreground.
  session->control.try_send(terminal::Close{});
  EXPECT_TRUE(wait_ended(*session));
}

TEST_F(LocalShellTest, BashGetsTheEnvironmentButNoIntegration) {
  if (!have("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  auto session = open("/bin/bash");
  ASSERT_TRUE(session);
  type(*session,
       "echo "
       "\"E\"\"=$TERM|$COLORTERM|$LANG|${ZDOTDIR-unset}|${TARNO_USER_ZDOTDIR-unset}|${TARNO_INTEGRATION_DIR-unset}|${"
       "TARNO_SHELL_HISTORY_TOKEN-unset}|${TARNO_AGENT_HELPER-unset}|$0=\"\n");
  // The variables of the zsh integration must be absent, and $0 shows that bash was started under
  // its plain path.
  EXPECT_EQ(wait_for(*session, "E=", "="),
            "xterm-256color|truecolor|en_US.UTF-8|unset|unset|unset|unset|unset|/bin/bash");
  // Whatever it prints, a shell without a history token reports no history.
  type(*session, "printf '\\033]633;TarnoHistory;;bash;/tmp/h\\007\\033]7;file://local/tmp\\007'; echo DO\"\"NE\n");
  // DONE is printed after both sequences, so waiting for it puts the checks behind them.
  wait_for(*session, "DONE", "");
  EXPECT_EQ(session->shell_history_source(), std::nullopt);
  // The directory report from the same printf was accepted, which shows that the sequences were
  // parsed and the history alone was refused.
  EXPECT_EQ(session->snapshot().cwd, "/tmp");
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "shell"));
  type(*session, "exit\n");
  EXPECT_TRUE(wait_ended(*session));
  EXPECT_EQ(session->snapshot().exit_code, 0);
}

TEST_F(LocalShellTest, CloseEndsTheWholeProcessGroupAndTheForegroundJob) {
  if (!have("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  auto session = open("/bin/bash");
  ASSERT_TRUE(session);
  type(*session, "echo PID\"\":$$\n");
  const pid_t shell = pid_after(*session, "PID:");
  // A foreground job that ignores the hang-up the terminal's end sends.
  type(*session, "sh -c 'trap \"\" HUP; echo FG\"\":$$; exec sleep 1000'\n");
  // An interactive bash puts each job in a process group of its own, so this pid is also the
  // group's id. It stays valid after exec, and the ignored HUP is inherited by sleep.
  const pid_t job = pid_after(*session, "FG:");
  // Without this check, a group that never existed would pass as ended below.
  ASSERT_FALSE(group_gone(job));

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(session->control.try_send(terminal::Close{}));
  ASSERT_TRUE(wait_ended(*session, 5s));
  // The wait allows 5 s while the limit is 2 s, so a slow close fails here and the checks below
  // still run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  const auto info = session->snapshot();
  EXPECT_EQ(info.state, SessionState::exited);
  EXPECT_EQ(info.exit_code, 1);  // killed
  // The job is a child of the shell, not of this process, so it can linger briefly after the
  // session has ended; hence the polling.
  EXPECT_TRUE(eventually([&] { return group_gone(job) && group_gone(shell) && reaped(shell); }, 3s));
}

TEST_F(LocalShellTest, StopTokenEndsTheTerminal) {
  auto session = open("/bin/sh");
  ASSERT_TRUE(session);
  type(*session, "echo PID\"\":$$\n");
  const pid_t shell = pid_after(*session, "PID:");
  // Cancels the token without a control message; the outcome must be the same exit code 1 and an
  // empty process group as with Close.
  session->stop.cancel();
  ASSERT_TRUE(wait_ended(*session, 5s));
  EXPECT_EQ(session->snapshot().exit_code, 1);
  EXPECT_TRUE(reaped(shell));
  EXPECT_TRUE(group_gone(shell));
}

TEST_F(LocalShellTest, ResizeReachesThePtyAndTheInfo) {
  auto session = open("/bin/sh");
  ASSERT_TRUE(session);
  type(*session, "echo \"S\"\"=$(stty size)=\"\n");
  // stty prints rows before columns, so a new terminal has 100 columns and 30 rows. Resize takes
  // the columns first, and {120, 40} therefore reads back as "40 120".
  EXPECT_EQ(wait_for(*session, "S=", "="), "30 100");
  ASSERT_TRUE(session->control.try_send(terminal::Resize{120, 40}));
  type(*session, "echo \"T\"\"=$(stty size)=\"\n");
  EXPECT_EQ(wait_for(*session, "T=", "="), "40 120");
  EXPECT_EQ(session->snapshot().cols, 120);
  EXPECT_EQ(session->snapshot().rows, 40);

  auto [reply, answered] = tarno::kernel::channel<std::monostate>(1);
  // The reply carries no value; its arrival alone shows that the message was handled.
  ASSERT_TRUE(session->control.try_send(terminal::Barrier{reply}));
  EXPECT_TRUE(eventually([&] { return answered.try_recv().has_value(); }, 5s));
  // Input attributed to an actor is not for local terminals.
  ASSERT_TRUE(session->control.try_send(
      terminal::ActorInput{tarno::Bytes{'e', 'c', 'h', 'o', ' ', 'X', 'Y', '\n'}, {"g", ""}}));
  // Typed after the actor's input on the same channel, so once AFTER appears, the missing XY means
  // that the input was dropped and not merely late.
  type(*session, "echo AF\"\"TER\n");
  wait_for(*session, "AFTER", "");
  EXPECT_EQ(output(*session).find("XY"), std::string::npos);
  type(*session, "exit\n");
  EXPECT_TRUE(wait_ended(*session));
}

// More than the ring holds goes by; a reader that keeps up gets every byte
// in order, one that looks only at the end sees a gap and then intact bytes.
// The shell writes five parts of about 1.2 MB and waits for a line after
// each; the test types it once the reader has seen the part's end, so the
// reader keeps up however busy the machine is.
TEST_F(LocalShellTest, NoOutputIsLostForAReaderThatKeepsUp) {
  auto session = open("/bin/sh");
  ASSERT_TRUE(session);
  constexpr int kParts = 5, kPerPart = 140'000;
  // The 700,000 numbers have 4,088,895 digits, and with CR LF on each line that makes 5,488,895
  // bytes.
  constexpr int kLast = kParts * kPerPart;  // about 5 MB of lines
  std::mutex guard;                         // over followed
  std::string followed;
  bool gap = false;
  const auto seen = [&](const std::string& text) {
    std::lock_guard lock(guard);
    return followed.find(text) != std::string::npos;
  };
  auto follow = [&]() -> asio::awaitable<void> {
    std::uint64_t cursor = 0;
    for (;;) {
      // The listener is taken before the read, so output that arrives between the read and the
      // wait still wakes it. In the opposite order that notification could be missed.
      auto listener = session->output_changed.listen();
      auto r = session->output.lock()->read(cursor, 65'536);
      gap = gap || r.gap;
      cursor = r.next;
      {
        std::lock_guard lock(guard);
        followed.append(r.bytes.begin(), r.bytes.end());
      }
      // Reads until nothing is left before it looks for the end or waits, so a burst larger than
      // 65,536 bytes is drained at once.
      if (!r.bytes.empty()) continue;
      if (seen("\r\nSEQ-END")) co_return;  // not the echo of the typed line
      auto waited = co_await tarno::kernel::with_timeout(std::chrono::seconds(20), listener.wait());
      // After 20 s of silence the reader gives up; the missing text then fails the checks below
      // instead of hanging the test.
      if (!waited) co_return;
    }
  };
  // Set when the coroutine has finished, after its last write to gap and followed, so the test
  // thread may use both without the lock once this reads true.
  std::atomic<bool> done{false};
  asio::co_spawn(runtime_.executor(), follow(), [&](std::exception_ptr) { done = true; });
  // Echo is turned off so that the newlines typed between parts do not mix with the numbers. For
  // s=1 the loop prints 140001 to 280000, then the marker, and blocks in read.
  type(*session, "stty -echo; for s in 0 1 2 3 4; do seq $((s*" + std::to_string(kPerPart) + "+1)) $((s*" +
                     std::to_string(kPerPart) + "+" + std::to_string(kPerPart) +
                     ")); echo PART-$s; read x; done; echo SEQ-END\n");
  for (int part = 0; part < kParts; ++part) {
    // The line breaks on both sides make the reader wait for the whole marker line.
    const std::string end = "\r\nPART-" + std::to_string(part) + "\r\n";
    ASSERT_TRUE(eventually([&] { return seen(end); }, 60s)) << "part " << part;
    type(*session, "\n");
  }
  ASSERT_TRUE(eventually([&] { return done.load(); }, 60s));
  EXPECT_FALSE(gap);
  for (int part = 0; part < kParts; ++part) {
    const std::string end = "PART-" + std::to_string(part) + "\r\n";
    const std::size_t at = followed.find("\r\n" + end);
    ASSERT_NE(at, std::string::npos);
    // Erasing from at + 2 keeps the line break of the number before: "140000\r\nPART-0\r\n140001"
    // becomes "140000\r\n140001".
    followed.erase(at + 2, end.size());
  }
  // Skips the prompt and the echoed command that precede the numbers.
  const std::size_t first = followed.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(first, std::string::npos);
  std::string expected;
  for (int i = 1; i <= kLast; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(followed.compare(first, expected.size(), expected), 0);
  // Confirms that more passed through than the ring holds; otherwise the lack of a gap would prove
  // nothing.
  EXPECT_GT(session->output.lock()->total(), stream::kStandardOutputCapacity);

  // A reader that did not follow: the gap, then whole lines from there on.
  auto late = session->output.lock()->read(0, 1 << 24);
  EXPECT_TRUE(late.gap);
  const std::string tail(late.bytes.begin(), late.bytes.end());
  // The oldest byte still held can lie inside a line, so parsing starts behind the first line
  // break.
  const std::size_t line = tail.find("\r\n");
  ASSERT_NE(line, std::string::npos);
  int previous = -1;
  bool consecutive = true;
  std::size_t at = line + 2;
  // The step at = nl + 2 also runs on continue, so marker lines are passed over without touching
  // previous.
  for (std::size_t nl; (nl = tail.find("\r\n", at)) != std::string::npos && consecutive; at = nl + 2) {
    const std::string number = tail.substr(at, nl - at);
    if (number == "SEQ-END") break;
    if (number.starts_with("PART-")) continue;
    const int n = std::stoi(number);
    // The first number has no predecessor and is accepted as it is; from then on each must be one
    // higher.
    consecutive = previous < 0 || n == previous + 1;
    previous = n;
  }
  EXPECT_TRUE(consecutive);
  // Rules out a tail that is consecutive but stops early.
  EXPECT_EQ(previous, kLast);
  type(*session, "exit\n");
  EXPECT_TRUE(wait_ended(*session));
}

TEST_F(LocalShellTest, AWorkingDirectoryThatDoesNotExistFailsTheOpening) {
  terminal::LocalShell options;
  options.shell = "/bin/sh";
  options.working_directory = (data_.path() / "missing").string();
  options.integration_directory = data_.path() / "shell";
  auto opened = runtime_.run_until(terminal::open_local(options));
  ASSERT_FALSE(opened);
  // The message must name the directory, so the user can tell what was not found.
  EXPECT_NE(opened.error().message().find("missing"), std::string::npos) << opened.error().report();

  // The directory is valid again, which leaves the missing shell as the only cause of failure.
  options.working_directory = "/";
  options.shell = (data_.path() / "no-such-shell").string();
  EXPECT_FALSE(runtime_.run_until(terminal::open_local(options)));
}

TEST(LocalShell, PrepareZshWritesTheStartUpFiles) {
  tarno::testing::TempDir dir;
  const auto target = dir / "deep" / "shell";
  ASSERT_TRUE(terminal::prepare_zsh(target));
  // Puts wrong content in place, so the second call must overwrite the file and not keep it
  // because it exists.
  std::ofstream(target / ".zshrc") << "stale";
  ASSERT_TRUE(terminal::prepare_zsh(target));  // replaced
  std::ifstream rc(target / ".zshrc");
  std::string first;
  std::getline(rc, first);
  EXPECT_EQ(first, "__tarno_encode() {");
  std::ifstream login(target / ".zlogout");
  std::string line;
  std::getline(login, line);
  // The integration's file hands over to the user's own, which zsh would otherwise not read
  // because ZDOTDIR points elsewhere.
  EXPECT_EQ(line, "if [[ -r \"$TARNO_USER_ZDOTDIR/.zlogout\" ]]; then source \"$TARNO_USER_ZDOTDIR/.zlogout\"; fi");

  std::ofstream(dir / "file") << "x";
  // A regular file cannot be a parent directory; this must come back as a failed result.
  EXPECT_FALSE(terminal::prepare_zsh(dir / "file" / "sub"));
}

// The name is compared exactly with the last path component, so zsh5 is not zsh. The helper lies
// in ../Helpers for a bundle's Contents/MacOS directory and beside the program otherwise.
TEST(LocalShell, ShellAndHelperNames) {
  EXPECT_TRUE(terminal::is_zsh("/bin/zsh"));
  EXPECT_TRUE(terminal::is_zsh("/opt/homebrew/bin/zsh"));
  EXPECT_TRUE(terminal::is_zsh("zsh"));
  EXPECT_FALSE(terminal::is_zsh("/bin/zsh5"));
  EXPECT_FALSE(terminal::is_zsh("sh"));
  EXPECT_EQ(terminal::agent_helper_path("/Applications/Tarno.app/Contents/MacOS"),
            std::filesystem::path("/Applications/Tarno.app/Contents/MacOS/../Helpers/tarno"));
  EXPECT_EQ(terminal::agent_helper_path("/usr/local/bin"), std::filesystem::path("/usr/local/bin/tarno"));
}

TEST(LocalShell, DirectoryCommands) {
  // Each shell needs its own quoting. POSIX closes the quote, escapes the apostrophe and reopens
  // it; PowerShell doubles it, and the curly ones too, since it accepts those as quotes. The
  // command prompt gets pushd for a network share, because cd cannot enter one, and refuses % and
  // !, which it can expand even inside quotes. A bare D: becomes D:\, as D: alone means the
  // current directory on that drive.
  const struct {
    const char* path;
    ShellKind kind;
    const char* command;  // or the message key of the refusal
    bool ok;
  } cases[] = {
      {"/Users/a b", ShellKind::posix, "cd -- '/Users/a b'", true},
      {"/tmp/it's", ShellKind::posix, "cd -- '/tmp/it'\\''s'", true},
      {"relative", ShellKind::posix, "core.an.absolute.path.is.required.c5969c48", false},
      {"", ShellKind::posix, "core.an.absolute.path.is.required.c5969c48", false},
      {"/C:/Users", ShellKind::powershell, "Set-Location -LiteralPath 'C:\\Users'", true},
      {"C:/it's \xe2\x80\x98q\xe2\x80\x99", ShellKind::powershell,
       "Set-Location -LiteralPath 'C:\\it''s \xe2\x80\x98\xe2\x80\x98q\xe2\x80\x99\xe2\x80\x99'", true},
      {"D:", ShellKind::command_prompt, "cd /d \"D:\\\"", true},
      {"//srv/share", ShellKind::command_prompt, "pushd \"\\\\srv\\share\"", true},
      {"C:/100%", ShellKind::command_prompt, "core.invalid.path.4db45e95", false},
      {"C:/a!b", ShellKind::command_prompt, "core.invalid.path.4db45e95", false},
      {"/tmp/a\tb", ShellKind::posix, "core.the.path.contains.control.characters.0ec50bc6", false},
      {"C:/a\tb", ShellKind::powershell, "core.the.path.contains.control.characters.0ec50bc6", false},
      {"C:/a\xc2\x85", ShellKind::command_prompt, "core.the.path.contains.control.characters.0ec50bc6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = terminal::directory_command(c.path, c.kind);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.command);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().code, "invalid_input");
      // Refusals are compared by message key, so the wording can change without breaking the
      // table.
      EXPECT_EQ(r.error().data["i18n"]["key"], c.command);
    }
  }
}

// A drive letter and colon must end the path or be followed by a separator, so C: and /c: match
// but /C:x does not. Two leading separators of either kind also count.
TEST(LocalShell, CouldBeWindowsPath) {
  for (const char* yes : {"/c:", "C:\\x", "c:", "C:/", "//srv", "\\\\srv"})
    EXPECT_TRUE(terminal::could_be_windows_path(yes)) << yes;
  for (const char* no : {"/home", "/", "C", "/C:x", "1:/x", ""})
    EXPECT_FALSE(terminal::could_be_windows_path(no)) << no;
}

}  // namespace
