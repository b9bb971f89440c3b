/*
 * Keeps the table of sessions and their owners, rations permits per caller, and drops ended
 * sessions by count, age and buffer size. A session taken out of the table is remembered as a weak
 * reference in `leaving_` until its last holder lets go. Code that needs both locks takes
 * `sessions_mutex_` before `owners_mutex_`; the reverse order could deadlock.
 */
#include "tarno/core/terminal/registry.hpp"

#include <algorithm>

#include "tarno/core/terminal/session.hpp"
#include "tarno/platform/memory.hpp"

namespace tarno::core::terminal {

const std::string& SessionRegistry::session_id(const Session& session) { return session.id(); }

// The desktop caller needs just the global permit; other callers also need one from their own
// quota. Nullopt means one of the two ran out.
std::optional<std::vector<kernel::Permit>> SessionRegistry::reserve(kernel::Semaphore& global,
                                                                    std::string_view caller) {
  auto first = global.try_acquire();
  if (!first) return std::nullopt;
  std::vector<kernel::Permit> permits;
  permits.push_back(std::move(*first));
  if (caller == kDesktopCaller) return permits;

  std::lock_guard lock(quotas_mutex_);
  // A quota with every permit back has no holder, so its semaphore can go, which keeps the map
  // from growing with each caller name. This runs before `quota` is bound, since erasing that
  // entry later would leave the reference dangling.
  std::erase_if(quotas_, [](const auto& entry) { return entry.second->available() == kAgentSessions; });
  auto& quota = quotas_[std::string(caller)];
  if (!quota) quota = std::make_unique<kernel::Semaphore>(kAgentSessions);
  auto own = quota->try_acquire();
  if (!own) return std::nullopt;  // the global permit goes back with `permits`
  permits.push_back(std::move(*own));
  return permits;
}

std::shared_ptr<Session> SessionRegistry::find(std::string_view id) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(std::string(id));
  return it == sessions_.end() ? nullptr : it->second;
}

std::optional<std::string> SessionRegistry::owner(std::string_view id) const {
  std::lock_guard lock(owners_mutex_);
  auto it = owners_.find(std::string(id));
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

// A snapshot: the shared pointers keep the sessions alive after the lock is released, even if they
// are removed meanwhile.
std::vector<std::shared_ptr<Session>> SessionRegistry::all() const {
  std::lock_guard lock(sessions_mutex_);
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) out.push_back(session);
  return out;
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

// An unknown id gives null, but its owner entry is erased all the same.
std::shared_ptr<Session> SessionRegistry::remove(std::string_view id) {
  std::shared_ptr<Session> removed;
  std::lock_guard sessions(sessions_mutex_);
  if (auto it = sessions_.find(std::string(id)); it != sessions_.end()) {
    removed = std::move(it->second);
    sessions_.erase(it);
    leaving_.push_back(removed);
  }
  std::lock_guard owners(owners_mutex_);
  owners_.erase(std::string(id));
  return removed;
}

std::size_t SessionRegistry::sweep(std::chrono::steady_clock::time_point now) {
  const std::size_t dropped = drop_ended(now);
  // Runs after `drop_ended` has returned and let go of its references, so sessions nobody else
  // holds count as gone in this same sweep.
  if (forget_gone() > 0) platform::release_free_memory();
  return dropped;
}

std::size_t SessionRegistry::forget_gone() {
  std::lock_guard sessions(sessions_mutex_);
  return std::erase_if(leaving_, [](const std::weak_ptr<Session>& session) { return session.expired(); });
}

std::size_t SessionRegistry::drop_ended(std::chrono::steady_clock::time_point now) {
  struct Candidate {
    std::string id;
    std::chrono::steady_clock::time_point ended;
    std::uint64_t bytes;
  };
  // Released after the locks: the last reference frees the buffers, which
  // takes the budget's lock.
  std::vector<std::shared_ptr<Session>> released;

  std::lock_guard sessions(sessions_mutex_);
  std::vector<Candidate> candidates;
  std::uint64_t total = 0;
  for (const auto& [id, session] : sessions_) {
    const auto ended = session->finished_at.copy();
    if (!ended) continue;
    if (session->kind() != protocol::SessionKind::execution && !session->retain.load()) continue;
    const std::uint64_t bytes =
        session->output.lock()->allocated_bytes() + session->error_output.lock()->allocated_bytes();
    total += bytes;
    candidates.push_back({id, *ended, bytes});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.ended < b.ended; });
  const std::size_t overflow = candidates.size() > kKeptEndedSessions ? candidates.size() - kKeptEndedSessions : 0;

  std::lock_guard owners(owners_mutex_);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    const bool old = std::chrono::duration_cast<std::chrono::seconds>(now - c.ended) >= kEndedSessionAge;
    // Oldest go first, and the total is checked again after each drop. With three sessions of 30
    // bytes and a limit of 50, the total goes 90, 60, 30, so the newest stays.
    if (i >= overflow && !old && total <= kEndedSessionBytes) continue;
    total -= std::min(total, c.bytes);
    auto it = sessions_.find(c.id);
    // Must come before the move below, which empties the table's pointer.
    leaving_.push_back(it->second);
    released.push_back(std::move(it->second));
    sessions_.erase(it);
    owners_.erase(c.id);
  }
  return released.size();
}

}  // namespace tarno::core::terminal
