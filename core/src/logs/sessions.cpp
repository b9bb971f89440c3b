// The session registry of Logs, and the session's bounded buffer.
#include <re2/re2.h>

#include <chrono>
#include <utility>

#include "tarno/core/logs/errors.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::logs {

namespace {

// Keeps the registry of open log sessions and the bounded buffer in which each one collects lines
// and events. The reader writes through lines, event, state and clear, which change the buffer
// under buffer_mutex and notify waiters after releasing it. Ids in the buffer only rise, and the
// generation also counts changes that add no entry. The registry reuses a fitting session or
// creates one under sessions_mutex_, and close removes the session before cancelling it.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// Takes no lock itself: the Session methods call it with buffer_mutex held. The returned entry is
// shared, so a holder can go on using it after the buffer has dropped it.
SharedEntry Buffer::push(const char* kind, std::string text, bool truncated) {
  ++latest;
  ++generation;
  // Must come before the text is moved into the entry, or the count would miss it and the
  // subtraction below would go wrong.
  bytes += text.size();
  auto entry = std::make_shared<Entry>();
  entry->id = latest;
  entry->time_ms = now_ms();
  entry->kind = kind;
  entry->text = std::move(text);
  entry->truncated = truncated;
  entries.push_back(entry);
  const std::uint64_t max_bytes = large ? kMaxLargeBytes : kMaxBytes;
  const std::size_t max_entries = large ? kMaxLargeEntries : kMaxEntries;
  // Drops the oldest entries until both limits hold. An entry that is larger than the byte limit
  // by itself is dropped too, which leaves the buffer empty with bytes at 0.
  while (!entries.empty() && (bytes > max_bytes || entries.size() > max_entries)) {
    bytes -= entries.front()->text.size();
    entries.pop_front();
    dropped = true;
  }
  return entry;
}

// Returns up to n texts, newest first. Events are passed over and do not count towards n.
std::vector<std::string> Buffer::samples(std::size_t n) const {
  std::vector<std::string> out;
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < n; ++it)
    if (std::string_view((*it)->kind) == "line") out.push_back((*it)->text);
  return out;
}

Session::Session(std::string id_, std::string source_id_, std::optional<std::string> owner_,
                 std::optional<LogScope> scope_, bool large_, kernel::CancellationToken cancel_)
    : id(std::move(id_)),
      source_id(std::move(source_id_)),
      owner(std::move(owner_)),
      scope(std::move(scope_)),
      large(large_),
      cancel(std::move(cancel_)) {
  buffer.large = large;
}

Session::~Session() = default;

void Session::lines(std::deque<std::pair<std::string, bool>> batch, std::uint64_t skipped, bool gap) {
  if (!gap && batch.empty()) return;
  {
    std::lock_guard lock(buffer_mutex);
    if (gap) {
      buffer.dropped = true;
      // A gap may come without lines, so it raises the generation itself to make the change
      // visible.
      ++buffer.generation;
    }
    // Skipped lines use up ids as well: with latest at 10 and 3 skipped, the first line pushed
    // gets id 14.
    buffer.latest += skipped;
    for (auto& [text, truncated] : batch) buffer.push("line", std::move(text), truncated);
  }
  changed.notify_all();
}

void Session::event(const char* kind) {
  {
    std::lock_guard lock(buffer_mutex);
    buffer.push(kind, {}, false);
  }
  changed.notify_all();
}

// Returns the name that was in force before the call, which the reader uses to detect a
// transition. The buffer keeps the bare pointers, so name and fault must outlive the session, as
// string literals do.
const char* Session::state(const char* name, const char* fault) {
  const char* previous;
  bool moved = false;
  {
    std::lock_guard lock(buffer_mutex);
    previous = buffer.state;
    // Compares the text and not the pointers, and treats two nulls as equal. Repeating the same
    // state on each cycle therefore neither raises the generation nor wakes anybody.
    const bool same_fault = (fault == nullptr && buffer.fault == nullptr) ||
                            (fault != nullptr && buffer.fault != nullptr && std::string_view(fault) == buffer.fault);
    if (std::string_view(name) != buffer.state || !same_fault) {
      buffer.state = name;
      buffer.fault = fault;
      ++buffer.generation;
      moved = true;
    }
  }
  if (moved) changed.notify_all();
  return previous;
}

void Session::clear() {
  {
    std::lock_guard lock(buffer_mutex);
    // latest is left alone on purpose of the id order: entries pushed after a clear get new ids,
    // so none that a client has already seen comes back with other content.
    buffer.entries.clear();
    buffer.bytes = 0;
    buffer.dropped = false;
    ++buffer.generation;
  }
  changed.notify_all();
}

json::Value Session::status() const {
  // One lock for all the fields, so state, fault and counters belong to the same moment.
  std::lock_guard lock(buffer_mutex);
  return json::Value{{"id", id},
                     {"source_id", source_id},
                     {"state", buffer.state},
                     {"fault", buffer.fault ? json::Value(buffer.fault) : json::Value(nullptr)},
                     {"rows_retained", buffer.entries.size()},
                     {"latest", buffer.latest},
                     {"generation", buffer.generation}};
}

json::Value Session::summary() const { return json::Value{{"id", id}, {"source_id", source_id}}; }

Logs::Result<std::pair<SharedSession, bool>> Logs::add_session_with_scope(std::string_view source_id,
                                                                          std::optional<std::string> owner, bool large,
                                                                          const kernel::CancellationToken& parent,
                                                                          std::optional<LogScope> scope) {
  // config_mutex_ is taken before sessions_mutex_ and both are held to the end. Code that needs
  // both has to keep this order, or two threads could block each other.
  std::unique_lock config_lock(config_mutex_);
  if (auto ok = current(config_lock); !ok) return std::unexpected(std::move(ok.error()));
  const auto& sources = config_.catalog.sources;
  if (std::none_of(sources.begin(), sources.end(), [&](const Source& s) { return s.id == source_id; }))
    return std::unexpected(log_error("log_source_missing", "log.error.source_missing"));
  std::lock_guard sessions_lock(sessions_mutex_);
  for (const auto& [id, session] : sessions_) {
    if (session->source_id != source_id || session->large != large) continue;
    // An owner gets its own session of this source and size back, and the false tells the caller
    // that it already existed. A call without an owner can only match by an equal scope; with
    // neither of them a new session is made.
    if (owner && session->owner == owner) return std::pair{session, false};
    if (!owner && scope && session->scope == scope) return std::pair{session, false};
  }
  // Tested after the search, so an existing session is still handed out when the registry is full.
  if (sessions_.size() >= kMaxSessions) return std::unexpected(log_error("resource_limit", "log.error.session_limit"));
  // The session gets a child token, so close cancels that one and not the parent it was given.
  auto session = std::make_shared<Session>(platform::uuid_v4_string(), std::string(source_id), std::move(owner),
                                           std::move(scope), large, parent.child());
  sessions_.emplace(session->id, session);
  return std::pair{std::move(session), true};
}

Logs::Result<std::pair<SharedSession, bool>> Logs::add_session(std::string_view source_id,
                                                               std::optional<std::string> owner, bool large,
                                                               const kernel::CancellationToken& parent) {
  return add_session_with_scope(source_id, std::move(owner), large, parent, std::nullopt);
}

Logs::Result<std::pair<SharedSession, bool>> Logs::add_scoped_session(std::string_view source_id, LogScope scope,
                                                                      bool large,
                                                                      const kernel::CancellationToken& parent) {
  return add_session_with_scope(source_id, std::nullopt, large, parent, std::move(scope));
}

// Gives null when nothing matches. Sessions without an owner are not considered, whatever owner is
// asked for.
SharedSession Logs::active(std::string_view source_id, std::string_view owner, bool large) {
  std::lock_guard lock(sessions_mutex_);
  for (const auto& [id, session] : sessions_)
    if (session->source_id == source_id && session->owner && *session->owner == owner && session->large == large)
      return session;
  return nullptr;
}

Logs::Result<SharedSession> Logs::session(std::string_view id) {
  std::lock_guard lock(sessions_mutex_);
  if (const auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  return std::unexpected(log_error("log_session_closed", "log.error.session_closed"));
}

void Logs::close(std::string_view id) {
  SharedSession session;
  {
    std::lock_guard lock(sessions_mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    // Taken out under the lock but cancelled after it, so whatever the cancellation sets off can
    // use the registry without a deadlock. The local pointer keeps the session alive until then. A
    // second close of the same id finds nothing and returns.
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->cancel.cancel();
}

// Returns shared pointers collected under the lock, so the caller can close each one afterwards;
// close takes the same mutex.
std::vector<SharedSession> Logs::owned_sessions(std::string_view grant_id) {
  std::vector<SharedSession> out;
  std::lock_guard lock(sessions_mutex_);
  for (const auto& [id, session] : sessions_)
    if (session->scope && session->scope->grant_id == grant_id) out.push_back(session);
  return out;
}

}  // namespace tarno::core::logs
