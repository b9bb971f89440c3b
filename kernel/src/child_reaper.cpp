#include "tarno/kernel/child_reaper.hpp"

#include "reaper_state.hpp"
#include "tarno/kernel/runtime.hpp"
#include "threads.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace tarno::kernel {

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core_dumped = WCOREDUMP(status);
  }
  return s;
}

namespace detail {

namespace {

constexpr std::size_t kMaxUnclaimed = 1024;

// The pass that catches a SIGCHLD swallowed by a thread that does not block it.
constexpr long kPollNanoseconds = 200'000'000;

[[noreturn]] void run_reaper(ReaperState* state) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  for (;;) {
    timespec period{0, kPollNanoseconds};
    (void)sigtimedwait(&set, nullptr, &period);
    state->reap();
  }
}

}  // namespace

std::shared_ptr<ChildEntry> ReaperState::track_locked(pid_t pid) {
  // A status kept under this pid belongs to an earlier process: this one was
  // tracked before it could end.
  unclaimed.erase(pid);
  auto entry = std::make_shared<ChildEntry>(pid);
  tracked[pid] = entry;
  return entry;
}

void ReaperState::reap() {
  std::vector<std::shared_ptr<ChildEntry>> ended;
  {
    std::lock_guard lk(mutex);
    for (;;) {
      int status = 0;
      const pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid <= 0) break;  // none ended, no children, or EINTR: the next pass retries
      const ExitStatus exit = ExitStatus::from_wait_status(status);
      if (auto it = tracked.find(pid); it != tracked.end()) {
        auto entry = std::move(it->second);
        tracked.erase(it);
        entry->status = exit;
        ended.push_back(std::move(entry));
      } else {
        if (unclaimed.size() >= kMaxUnclaimed) {
          unclaimed.erase(unclaimed_order.front());
          unclaimed_order.pop_front();
        }
        if (unclaimed.insert_or_assign(pid, exit).second) unclaimed_order.push_back(pid);
      }
    }
  }
  for (auto& entry : ended) entry->exited.notify_all();
}

ReaperState& reaper() {
  static ReaperState* const state = [] {
    block_child_signal();
    // With SIGCHLD ignored the kernel reaps children itself and waitpid sees none.
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(SIGCHLD, &dfl, nullptr);
    }
    auto* s = new ReaperState;  // lives as long as the process
    start_thread([s] { run_reaper(s); }).detach();
    return s;
  }();
  return *state;
}

namespace {

boost::asio::awaitable<std::optional<ExitStatus>> wait_entry(std::shared_ptr<ChildEntry> entry) {
  auto& state = reaper();
  for (;;) {
    auto listener = entry->exited.listen();
    {
      std::lock_guard lk(state.mutex);
      if (entry->status) co_return entry->status;
    }
    co_await listener.wait();
  }
}

}  // namespace

boost::asio::awaitable<ExitStatus> wait_child(std::shared_ptr<ChildEntry> entry) {
  co_return *co_await wait_entry(std::move(entry));
}

}  // namespace detail

ChildReaper& ChildReaper::instance() {
  static ChildReaper reaper;
  detail::reaper();
  return reaper;
}

boost::asio::awaitable<std::optional<ExitStatus>> ChildReaper::wait(pid_t pid) {
  auto& state = detail::reaper();
  std::shared_ptr<detail::ChildEntry> entry;
  {
    std::lock_guard lk(state.mutex);
    if (auto it = state.unclaimed.find(pid); it != state.unclaimed.end()) {
      ExitStatus s = it->second;
      state.unclaimed.erase(it);
      std::erase(state.unclaimed_order, pid);
      co_return s;
    }
    if (auto it = state.tracked.find(pid); it != state.tracked.end()) {
      entry = it->second;
    } else {
      // Not known yet: reap it here if it has ended, else track it. The lock
      // keeps the reaper from taking it in between.
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) co_return ExitStatus::from_wait_status(status);
      if (r < 0) co_return std::nullopt;  // not our child
      entry = state.track_locked(pid);
    }
  }
  co_return co_await detail::wait_entry(std::move(entry));
}

}  // namespace tarno::kernel
