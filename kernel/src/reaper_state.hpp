#pragma once
#include "tarno/kernel/child_reaper.hpp"
#include "tarno/kernel/notify.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tarno::kernel::detail {

// A child somebody is interested in.
struct ChildEntry {
  explicit ChildEntry(pid_t pid) : pid(pid) {}
  const pid_t pid;
  std::optional<ExitStatus> status;  // guarded by the reaper's mutex
  Notify exited;
};

struct ReaperState {
  // Held while reaping, and by spawn_process across fork(), so that a child
  // cannot be reaped before it is tracked.
  std::mutex mutex;
  std::unordered_map<pid_t, std::shared_ptr<ChildEntry>> tracked;  // not reaped yet
  std::unordered_map<pid_t, ExitStatus> unclaimed;
  std::deque<pid_t> unclaimed_order;

  // The entry leaves `tracked` when the child is reaped; whoever holds it
  // then has the status.
  std::shared_ptr<ChildEntry> track_locked(pid_t pid);
  // Reaps every child that has ended.
  void reap();
};

// The reaper's state; starts the reaper thread on the first call.
ReaperState& reaper();

boost::asio::awaitable<ExitStatus> wait_child(std::shared_ptr<ChildEntry> entry);

}  // namespace tarno::kernel::detail
