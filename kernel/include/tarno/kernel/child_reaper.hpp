#pragma once
// ChildReaper: the one owner of SIGCHLD in the process.
//
// Started on first use, a thread of its own waits for SIGCHLD and reaps every
// child that has ended with waitpid(-1, WNOHANG), so no child of the daemon is
// ever left a zombie, whoever started it. An exit status that nobody waits for
// yet is kept (the most recent 1024 of them), so a child that ends before its
// waiter asks is not lost. Children started by spawn_process() are tracked
// from the moment they exist; their status is kept for as long as their
// Child object lives.
//
// This only works when SIGCHLD is blocked in every other thread (see
// runtime.hpp); a thread that does not block it may swallow the signal, and
// the reaper then only notices the child at its next periodic pass (a few
// tenths of a second later). Code that reaps children itself (waitpid on a
// pid, or a library that does) races the reaper and should not be used.
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <optional>

namespace tarno::kernel {

// How a child ended.
struct ExitStatus {
  std::optional<int> code;    // it exited with this code
  std::optional<int> signal;  // this signal ended it
  bool core_dumped = false;

  bool success() const { return code == 0; }
  static ExitStatus from_wait_status(int status);
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class ChildReaper {
 public:
  // Starts the reaper thread on the first call.
  static ChildReaper& instance();

  // The exit status of child `pid`, waiting for it to end; also when it was
  // reaped before this call. nullopt when `pid` is not a child of this
  // process (or its status has been taken already).
  boost::asio::awaitable<std::optional<ExitStatus>> wait(pid_t pid);

 private:
  ChildReaper() = default;
};

}  // namespace tarno::kernel
