/*
 * Starts real programs through spawn_process() and checks how they end, what they inherit and how
 * their streams are connected. Test bodies build ProcessOptions with command() or shell(), await
 * the spawn and then wait for the exit status; output_of() wraps that sequence for tests that just
 * compare the output. The state of a process is read from /proc, so these tests need Linux.
 * Processes end and are reaped in their own time, so such checks poll with eventually() instead of
 * looking once.
 */
#include "tarno/kernel/process.hpp"

#include "async_test.hpp"
#include "tarno/testing/temp_dir.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tarno::kernel {
namespace {

using namespace testing;

class ChildProcessTest : public AsyncTest {};

// argv[0] is also the program to start. The other options keep their defaults until the caller
// changes them.
ProcessOptions command(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  return o;
}

ProcessOptions shell(const std::string& script) { return command({"sh", "-c", script}); }

// Reads a pipe to its end, on the blocking pool.
awaitable<std::string> read_all(UniqueFd& fd) {
  // read() blocks, so it runs off the coroutine threads. The job gets the bare descriptor number,
  // so the UniqueFd must stay open until the job has been awaited.
  auto job = spawn_blocking([raw = fd.get()] {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(raw, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        // A signal can interrupt read() without anything being wrong, so that case is retried.
        // Other errors end the loop and keep what was read so far.
        if (errno == EINTR) continue;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  });
  auto r = co_await std::move(job);
  co_return r.value_or("");
}

awaitable<std::string> output_of(ProcessOptions options) {
  options.out = Stdio::pipe();
  auto child = co_await spawn_process(std::move(options));
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
  // GoogleTest's ASSERT macros contain a plain `return`, which a coroutine may not use, so each
  // EXPECT is followed by an explicit way out.
  if (!child) co_return "";
  // Reads to the end before waiting. A child with more output than the pipe holds would block in
  // write() and never exit if the wait came first.
  auto out = co_await read_all(child->stdout_pipe());
  co_await child->wait();
  co_return out;
}

// A process that no longer runs: gone from /proc, or a zombie of some other
// parent (a container's init may be slow to reap).
bool is_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain some, so the last one is looked
  // for. In "42 (sh) Z 1" it is at index 6 and the state letter at index 8.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

pid_t start_true_directly() {
  pid_t pid = -1;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  // posix_spawnp returns an error number instead of setting errno, and 0 means success. Failure is
  // reported as -1, which no real process has as its pid.
  return ::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

// A zombie keeps its /proc entry until it is reaped, so this turns false only after that, while
// is_dead() already accepts a zombie.
bool is_zombie_or_present(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST_F(ChildProcessTest, ExitCodesAndSignalsAreReported) {
  struct Case {
    const char* script;
    ExitStatus expected;
  };
  // `$$` is the shell's own pid, so the last script dies of the signal and must report a signal,
  // not an exit code.
  const Case cases[] = {
      {"exit 0", {.code = 0}},
      {"exit 3", {.code = 3}},
      {"kill -TERM $$", {.signal = SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto status = run([](std::string script) -> awaitable<ExitStatus> {
      auto child = co_await spawn_process(shell(script));
      if (!child) co_return ExitStatus{};
      co_return co_await child->wait();
    }(c.script));
    EXPECT_EQ(status, c.expected);
  }
}

TEST_F(ChildProcessTest, AChildThatEndsBeforeAnybodyWaitsKeepsItsStatus) {
  run([]() -> awaitable<void> {
    auto child = co_await spawn_process(shell("exit 7"));
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    const pid_t pid = child->pid();
    // Waits until the child has been reaped before anyone asks for its status, so the answers
    // below must come from a stored result.
    auto reaped = eventually([pid] { return !is_zombie_or_present(pid); });
    EXPECT_TRUE(co_await std::move(reaped)) << "the reaper leaves no zombie";
    const ExitStatus seven{.code = 7};
    EXPECT_EQ(child->try_wait(), seven);
    EXPECT_EQ(co_await child->wait(), seven);
    EXPECT_EQ(co_await child->wait(), seven) << "and again";
    EXPECT_FALSE(child->kill(SIGKILL)) << "never signal a pid that may have been reused";
  }());
}

TEST_F(ChildProcessTest, NoChildIsLeftAZombieWhoeverStartedIt) {
  run([]() -> awaitable<void> {
    std::vector<pid_t> pids;
    for (int i = 0; i < 4; ++i) {
      auto options = command({"true"});
      auto child = co_await spawn_process(std::move(options));
      if (child) pids.push_back(child->pid());
    }  // dropped unwaited
    // A child started behind the reaper's back, by plain posix_spawn.
    const pid_t foreign = start_true_directly();
    EXPECT_GT(foreign, 0);
    pids.push_back(foreign);
    for (pid_t pid : pids) {
      auto gone = eventually([pid] { return !is_zombie_or_present(pid); });
      EXPECT_TRUE(co_await std::move(gone)) << "pid " << pid << " left a zombie";
    }
    // The foreign child has been reaped by now, so this wait must find the remembered status.
    auto status = co_await ChildReaper::instance().wait(foreign);
    EXPECT_EQ(status, ExitStatus{.code = 0}) << "a status nobody waited for is remembered";
    // Pid 1 is not a child of the test, so the wait has to return empty instead of blocking.
    EXPECT_EQ(co_await ChildReaper::instance().wait(1), std::nullopt) << "not our child";
  }());
}

TEST_F(ChildProcessTest, KillingTheProcessGroupReachesGrandchildren) {
  run([]() -> awaitable<void> {
    // The shell prints the pid of its background sleep and then waits, so both are alive when the
    // group is killed.
    auto options = shell("sleep 30 & echo $!; wait");
    options.new_process_group = true;
    options.out = Stdio::pipe();
    auto child = co_await spawn_process(std::move(options));
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    // The pipe ends when the shell and its sleep are both gone; read the
    // first line only.
    auto job = spawn_blocking([fd = child->stdout_pipe().get()] {
      // Reads byte by byte up to the newline. Reading to the end of the pipe would last as long as
      // the sleep, which holds the write end too.
      std::string line;
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
      return line;
    });
    auto line = co_await std::move(job);
    // A job without a result becomes "0", which the next check rejects.
    const pid_t grandchild = std::stoi(line.value_or("0"));
    EXPECT_GT(grandchild, 0);
    EXPECT_TRUE(child->kill_group(SIGKILL));
    const ExitStatus killed{.signal = SIGKILL};
    EXPECT_EQ(co_await child->wait(), killed);
    auto dead = eventually([grandchild] { return is_dead(grandchild); });
    EXPECT_TRUE(co_await std::move(dead)) << "the grandchild survived the group kill";

    auto lone_options = command({"true"});
    auto lone = co_await spawn_process(std::move(lone_options));
    // Without new_process_group the child shares the test's own group, so a kill that went through
    // would hit the test itself.
    EXPECT_TRUE(lone && !lone->kill_group(SIGKILL)) << "a child without a group of its own has none to kill";
  }());
}

TEST_F(ChildProcessTest, FailingToStartIsAnErrorNotAnExit) {
  tarno::testing::TempDir dir;
  const auto plain = dir / "not-a-program";
  std::ofstream(plain) << "just text\n";
  // No execute bit is set for anyone, so starting the file fails with EACCES even when the tests
  // run as root.
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  run([](std::string plain) -> awaitable<void> {
    auto missing_options = command({"no-such-program-for-tarnod"});
    auto missing = co_await spawn_process(std::move(missing_options));
    EXPECT_FALSE(missing.has_value());
    if (!missing) {
      EXPECT_EQ(missing.error().error, ENOENT);
      EXPECT_EQ(missing.error().message, "failed to start `no-such-program-for-tarnod`: No such file or directory");
    }
    // The program exists here, so the failure can come from the directory alone and the message
    // must name it.
    auto options = command({"true"});
    options.cwd = "/no/such/directory";
    auto bad_dir = co_await spawn_process(std::move(options));
    EXPECT_FALSE(bad_dir.has_value());
    if (!bad_dir) {
      EXPECT_EQ(bad_dir.error().message,
                "failed to start `true`: cannot change to directory `/no/such/directory`: No such file or directory");
    }
    auto plain_file = command({plain});
    auto not_executable = co_await spawn_process(std::move(plain_file));
    EXPECT_FALSE(not_executable.has_value());
    if (!not_executable) {
      EXPECT_EQ(not_executable.error().error, EACCES);
    }
  }(plain.string()));
}

TEST_F(ChildProcessTest, EnvironmentAndDirectoryAreTheChildsOwn) {
  tarno::testing::TempDir dir;
  ::setenv("TARNO_TEST_KEEP", "kept", 1);
  ::setenv("TARNO_TEST_DROP", "dropped", 1);
  struct Case {
    bool clear;
    const char* expected;
  };
  // The fields are KEEP, DROP, FOO and the directory. An inherited environment gives "kept", a
  // cleared one "unset"; DROP is unset in both and FOO is "bar" in both.
  const Case cases[] = {{false, "kept|unset|bar|"}, {true, "unset|unset|bar|"}};
  for (const auto& c : cases) {
    // `${NAME-unset}` prints "unset" only for a variable that does not exist, so one that was
    // merely emptied would show as a difference.
    auto options = shell(R"sh(echo "${TARNO_TEST_KEEP-unset}|${TARNO_TEST_DROP-unset}|$FOO|$(pwd)")sh");
    options.clear_env = c.clear;
    // A value of nullopt removes the variable instead of setting it.
    options.env = {{"FOO", "bar"}, {"TARNO_TEST_DROP", std::nullopt}};
    options.cwd = dir.path();
    const auto out = run(output_of(std::move(options)));
    // The temporary directory may be reached through a symbolic link, so its resolved path is what
    // gets compared.
    EXPECT_EQ(out, c.expected + std::filesystem::canonical(dir.path()).string() + "\n") << "clear_env " << c.clear;
  }
}

TEST_F(ChildProcessTest, PipesCarryStdinAndStdout) {
  run([]() -> awaitable<void> {
    auto options = command({"cat"});
    options.in = Stdio::pipe();
    options.out = Stdio::pipe();
    options.err = Stdio::null();
    auto child = co_await spawn_process(std::move(options));
    EXPECT_TRUE(child.has_value());
    if (!child) co_return;
    const std::string text = "through the pipes\n";
    // The 18 bytes fit in the pipe's buffer, so this direct write on a coroutine thread does not
    // block.
    EXPECT_EQ(::write(child->stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    child->stdin_pipe().reset();  // end of file for cat
    // read_all() returns when cat exits, and cat exits because its stdin was closed above; with
    // that end still open this would hang.
    EXPECT_EQ(co_await read_all(child->stdout_pipe()), text);
    const ExitStatus success{.code = 0};
    EXPECT_EQ(co_await child->wait(), success);
  }());
}

TEST_F(ChildProcessTest, OnlyTheStandardStreamsAreInheritedUnlessAsked) {
  // F_DUPFD gives the lowest free descriptor from 100 up and leaves close-on-exec off, so an exec
  // alone would pass it on.
  const int leaked = ::fcntl(1, F_DUPFD, 100);  // no close-on-exec
  ASSERT_GE(leaked, 100);
  for (bool close_others : {true, false}) {
    auto options = shell("test -e /proc/self/fd/" + std::to_string(leaked) + " && echo open || echo closed");
    options.close_other_fds = close_others;
    EXPECT_EQ(run(output_of(std::move(options))), close_others ? "closed\n" : "open\n");
  }
  ::close(leaked);
}

TEST_F(ChildProcessTest, TheChildStartsWithDefaultSignals) {
  // The daemon blocks SIGCHLD and may ignore SIGPIPE; its children must not
  // inherit either.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  const auto out = run(output_of(command({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"})));
  // Restored before the comparison, so that later tests do not run with SIGPIPE ignored.
  std::signal(SIGPIPE, previous);
  // Each mask has one bit per signal, signal n at bit n-1. An inherited ignored SIGPIPE (13) would
  // show as 0000000000001000 in SigIgn.
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ChildProcessTest, ANewSessionGetsTheTerminalAsControllingTerminal) {
  // O_NOCTTY keeps the test process from acquiring the terminal as its own.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here: " << std::strerror(errno);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  // The slave side can be opened only after grantpt() and unlockpt() on the master.
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  auto options = command({"cat", "/proc/self/stat"});
  // stdin and stderr are the terminal, while output_of() makes stdout a pipe to read the result
  // from.
  options.in = Stdio::from_fd(slave);
  options.err = Stdio::from_fd(slave);
  options.controlling_terminal = slave;
  const auto out = run(output_of(std::move(options)));
  ::close(slave);
  ::close(master);
  // pid (comm) state ppid pgrp session tty_nr …
  std::istringstream fields(out.substr(out.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = 0;
  fields >> state >> ppid >> pgrp >> session >> tty;
  // stol stops at the first space, so it reads just the leading pid. For "812 (cat) R 700 812 812
  // ..." the pid, group and session are all 812.
  const long pid = std::stol(out);
  EXPECT_EQ(session, pid) << "the child leads a new session";
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(tty, 0) << "the child has a controlling terminal";
}

}  // namespace
}  // namespace tarno::kernel
