#pragma once
// The records of the operation log: the header of one recording (Entry),
// who acts on it (Actor), the desktop tab of an SSH terminal (SshSession),
// an agent's task label (OperationTask) and a position in the list of
// recordings (ListCursor). Their JSON forms go to the desktop and to agents;
// their columns in the recordings database mirror Entry field for field.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tarno/core/terminal/actor.hpp"
#include "tarno/json/record.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::terminal {

// The terminal's actor is the operation log's actor; its JSON form lives here
// because only recordings write it.
constexpr auto json_record(json::tag<Actor>) {
  return json::record<Actor>("Actor", json::field("id", &Actor::id), json::field("name", &Actor::name));
}

}  // namespace tarno::core::terminal

namespace tarno::core::operation_log {

using terminal::Actor;

struct SshSession {
  std::string tab_id;
  std::string host_title;
  std::optional<std::string> remote_session_key;

  friend bool operator==(const SshSession&, const SshSession&) = default;
  friend constexpr auto json_record(json::tag<SshSession>) {
    return json::record<SshSession>("SshSession", json::field("tab_id", &SshSession::tab_id),
                                    json::field("host_title", &SshSession::host_title),
                                    json::field("remote_session_key", &SshSession::remote_session_key).omit_if_none());
  }
};

// The label an agent may give a terminal or an execution.
struct OperationTask {
  std::optional<std::string> task_id;
  std::optional<std::string> task_title;

  // The label with its title trimmed, or invalid_input: a task id is six
  // ASCII capitals and digits with at least one of each; a title needs a
  // task id, holds no control character and is 1 to 120 characters once
  // trimmed.
  std::expected<OperationTask, protocol::RpcError> validate() &&;

  friend bool operator==(const OperationTask&, const OperationTask&) = default;
};

struct Entry {
  std::string id;  // a UUID, the recorded session's id
  std::string target;
  std::string title;
  std::string endpoint;
  Actor actor;
  bool execution = false;
  std::optional<std::string> command;
  std::optional<std::string> task_id;
  std::optional<std::string> task_title;
  std::optional<SshSession> ssh_session;
  std::uint64_t started_ms = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool recorded = false;   // some output reached the writer within the size cap
  bool enabled = false;    // recording is switched on
  bool paused = false;     // the last switch was off; implies !enabled
  bool truncated = false;  // frames are missing
  std::optional<std::uint64_t> ended_ms;
  std::optional<std::int32_t> exit_code;
  bool live = false;  // the writer still runs

  friend bool operator==(const Entry&, const Entry&) = default;
  friend constexpr auto json_record(json::tag<Entry>) {
    return json::record<Entry>(
        "Entry", json::field("id", &Entry::id), json::field("target", &Entry::target),
        json::field("title", &Entry::title), json::field("endpoint", &Entry::endpoint),
        json::field("actor", &Entry::actor), json::field("execution", &Entry::execution),
        json::field("command", &Entry::command).omit_if_none(), json::field("task_id", &Entry::task_id).omit_if_none(),
        json::field("task_title", &Entry::task_title).omit_if_none(),
        json::field("ssh_session", &Entry::ssh_session).omit_if_none(), json::field("started_ms", &Entry::started_ms),
        json::field("cols", &Entry::cols), json::field("rows", &Entry::rows), json::field("recorded", &Entry::recorded),
        json::field("enabled", &Entry::enabled), json::field("paused", &Entry::paused),
        json::field("truncated", &Entry::truncated), json::field("ended_ms", &Entry::ended_ms),
        json::field("exit_code", &Entry::exit_code), json::field("live", &Entry::live));
  }
};

// A place in the list of recordings, newest first: by started_ms, then id,
// both descending. Read from {started_ms, id} (other members ignored) or
// from [started_ms, id].
struct ListCursor {
  std::uint64_t started_ms = 0;
  std::string id;

  static ListCursor from(const Entry& entry) { return {entry.started_ms, entry.id}; }

  friend bool operator==(const ListCursor&, const ListCursor&) = default;
  friend constexpr auto json_record(json::tag<ListCursor>) {
    return json::record<ListCursor>("ListCursor", json::field("started_ms", &ListCursor::started_ms),
                                    json::field("id", &ListCursor::id))
        .ignore_unknown();
  }
};

}  // namespace tarno::core::operation_log
