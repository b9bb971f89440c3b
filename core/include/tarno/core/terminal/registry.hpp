#pragma once
// SessionRegistry: every registered terminal-like session of the core, by
// id, with the caller that registered it, and the per-agent admission
// quotas.
//
// Admission: before a session starts, its opener reserves one permit of the
// core's 128 session permits and, for an agent, one of that agent's 16; the
// session holds them until it ends. An agent's quota is kept only while one
// of its permits is held (a permit does not keep its semaphore, so the map
// holds it and drops it once all its permits are back), so an agent whose
// sessions have all ended starts again from 16.
//
// Ended sessions stay registered so that their output can still be read.
// The sweep drops those left to it (executions, and sessions marked
// `retain`): beyond the newest 256, after 900 seconds, and while their
// buffers hold more than 64 MiB together. Other ended sessions stay until
// their owner removes them.
//
// A session's buffers can hold megabytes, and the allocator keeps what they
// free for itself; so the sweep that finds sessions gone since the last one
// (removed or swept, and their last reference dropped) hands free memory
// back to the system.
//
// Thread-safe. The maps have blocking locks held only for memory work;
// `sessions` is taken before `owners`, and a session's own locks only
// inside them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarno/kernel/semaphore.hpp"

namespace tarno::core::terminal {

class Session;

inline constexpr std::size_t kAgentSessions = 16;
inline constexpr std::size_t kKeptEndedSessions = 256;
inline constexpr std::chrono::seconds kEndedSessionAge{900};
inline constexpr std::uint64_t kEndedSessionBytes = 67'108'864;  // 64 MiB

// The caller id of the desktop.
inline constexpr std::string_view kDesktopCaller = "admin";

class SessionRegistry {
 public:
  SessionRegistry() = default;
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // The permits of one admission, without waiting: one of `global` for the
  // desktop, and for an agent also one of its own quota (global first).
  // Nullopt when one is not free; nothing is held then.
  std::optional<std::vector<kernel::Permit>> reserve(kernel::Semaphore& global, std::string_view caller);

  // Under the registry's lock, so that a lookup sees the session together
  // with its owner: records the owner, runs `before_insert` (what must be in
  // place when the session becomes visible) and inserts the session,
  // replacing one registered under the same id.
  template <class F>
  void insert(std::shared_ptr<Session> session, std::string owner, F before_insert) {
    std::lock_guard sessions(sessions_mutex_);
    {
      std::lock_guard owners(owners_mutex_);
      owners_[session_id(*session)] = std::move(owner);
    }
    before_insert();
    sessions_[session_id(*session)] = std::move(session);
  }
  void insert(std::shared_ptr<Session> session, std::string owner) {
    insert(std::move(session), std::move(owner), [] {});
  }

  std::shared_ptr<Session> find(std::string_view id) const;
  std::optional<std::string> owner(std::string_view id) const;
  // Every registered session, in no particular order.
  std::vector<std::shared_ptr<Session>> all() const;
  std::size_t size() const;
  // Removes the session and its owner; the removed session, if there was one.
  std::shared_ptr<Session> remove(std::string_view id);

  // Drops the ended sessions that the retention rules give up at `now`;
  // the number removed.
  std::size_t sweep(std::chrono::steady_clock::time_point now);

 private:
  static const std::string& session_id(const Session& session);
  std::size_t drop_ended(std::chrono::steady_clock::time_point now);
  // Forgets the sessions of `leaving_` that are gone; how many were.
  std::size_t forget_gone();

  mutable std::mutex sessions_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
  // Sessions taken out of the map, until their last reference is dropped.
  std::vector<std::weak_ptr<Session>> leaving_;
  mutable std::mutex owners_mutex_;
  std::unordered_map<std::string, std::string> owners_;
  std::mutex quotas_mutex_;
  std::unordered_map<std::string, std::unique_ptr<kernel::Semaphore>> quotas_;
};

}  // namespace tarno::core::terminal
