#pragma once
// spawn_process(): starts a child process that the ChildReaper reaps.
//
//   ProcessOptions options;
//   options.argv = {"git", "status"};
//   options.out = Stdio::pipe();
//   auto child = co_await spawn_process(std::move(options));
//   … read child->stdout_pipe() …
//   ExitStatus status = co_await child->wait();
//
// The child starts with default signal dispositions, no blocked signals, and,
// unless told otherwise, no file descriptors beyond 0, 1 and 2. Failing to
// start (no such program, a bad directory, …) is reported as a SpawnError, not
// as a child that exits with 127.
//
// Destroying a Child does not kill the process; the reaper still reaps it.
#include "tarno/kernel/child_reaper.hpp"
#include "tarno/kernel/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <csignal>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarno::kernel {

// What one of the child's standard streams is connected to.
struct Stdio {
  enum class Kind { inherit, null, pipe, fd };
  Kind kind = Kind::inherit;
  int fd = -1;  // for Kind::fd; stays the caller's

  static Stdio inherit() { return {}; }
  static Stdio null() { return {Kind::null, -1}; }
  static Stdio pipe() { return {Kind::pipe, -1}; }
  static Stdio from_fd(int fd) { return {Kind::fd, fd}; }
};

struct ProcessOptions {
  // argv[0] names the program; without a slash it is looked up in PATH (the
  // child's, as set below, else the daemon's).
  std::vector<std::string> argv;
  // Applied in order to the daemon's environment (or to an empty one with
  // clear_env): a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool clear_env = false;
  std::filesystem::path cwd;  // empty: the daemon's
  Stdio in, out, err;
  bool new_process_group = false;
  // Starts a new session with this terminal as its controlling terminal (for
  // a PTY's slave side; pass it as the stdio too).
  std::optional<int> controlling_terminal;
  bool close_other_fds = true;
};

struct SpawnError {
  int error = 0;  // errno
  std::string message;
};

namespace detail {
struct ChildEntry;
}

class Child {
 public:
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  ~Child();

  pid_t pid() const { return pid_; }
  // The daemon's ends of the pipes asked for with Stdio::pipe().
  UniqueFd& stdin_pipe() { return pipes_[0]; }
  UniqueFd& stdout_pipe() { return pipes_[1]; }
  UniqueFd& stderr_pipe() { return pipes_[2]; }

  // Waits for the child to end; may be awaited again afterwards.
  boost::asio::awaitable<ExitStatus> wait() const;
  std::optional<ExitStatus> try_wait() const;

  // Sends `signal` to the child; false once it has been reaped (its pid may
  // then belong to another process) or when kill fails.
  bool kill(int signal = SIGKILL) const;
  // Sends `signal` to the child's process group; only for a child that leads
  // one (new_process_group or controlling_terminal).
  bool kill_group(int signal = SIGKILL) const;

 private:
  friend std::expected<Child, SpawnError> spawn_process_blocking(const ProcessOptions& options);
  Child() = default;

  std::shared_ptr<detail::ChildEntry> entry_;
  pid_t pid_ = -1;
  bool leads_group_ = false;
  UniqueFd pipes_[3];
};

// Runs spawn_process_blocking on the blocking pool.
boost::asio::awaitable<std::expected<Child, SpawnError>> spawn_process(ProcessOptions options);

// Forks and execs on the calling thread, which it blocks until the program
// has started (or failed to); not for a worker thread.
std::expected<Child, SpawnError> spawn_process_blocking(const ProcessOptions& options);

}  // namespace tarno::kernel
