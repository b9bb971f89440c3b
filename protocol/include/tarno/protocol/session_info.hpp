#pragma once
// The public record of one terminal session: what every list, event and
// reply shows of it.
//
// JSON in declaration order. The optional descriptive members (title
// message, Redis database, terminal profile, remote session and task keys)
// are left out when absent; `cwd` and `exit_code` are always written, null
// when absent. Reading requires id, target, title, state, idle, cols, rows
// and kind; the others may be absent or null; unknown members are skipped
// and a member given twice is refused (json::read_text<SessionInfo>).
#include <cstdint>
#include <optional>
#include <string>

#include "tarno/json/enumeration.hpp"
#include "tarno/json/record.hpp"
#include "tarno/protocol/localization_record.hpp"

namespace tarno::protocol {

enum class SessionState { running, cancel_requested, exited, disconnected };

constexpr auto json_enum(json::tag<SessionState>) {
  using enum SessionState;
  return json::enumeration<SessionState>("SessionState", {{running, "running"},
                                                          {cancel_requested, "cancel_requested"},
                                                          {exited, "exited"},
                                                          {disconnected, "disconnected"}});
}

// What a session runs: an interactive terminal (a shell, serial console or
// Android shell), a one-off execution, or a Redis or database console.
enum class SessionKind { terminal, execution, redis, database };

constexpr auto json_enum(json::tag<SessionKind>) {
  using enum SessionKind;
  return json::enumeration<SessionKind>(
      "SessionKind", {{terminal, "terminal"}, {execution, "execution"}, {redis, "redis"}, {database, "database"}});
}

struct SessionInfo {
  std::string id;
  std::string target;
  std::string title;
  std::optional<localization::LocalizedMessage> title_message;
  std::optional<std::uint32_t> redis_database;
  std::optional<std::string> terminal_profile_id;
  std::optional<std::string> remote_session_key;
  std::optional<std::string> remote_task_key;
  SessionState state = SessionState::running;
  std::optional<std::string> cwd;
  bool idle = false;
  std::uint16_t cols = 100;
  std::uint16_t rows = 30;
  std::optional<std::int32_t> exit_code;
  SessionKind kind = SessionKind::terminal;

  bool ended() const { return state == SessionState::exited || state == SessionState::disconnected; }

  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;

  friend constexpr auto json_record(json::tag<SessionInfo>) {
    using S = SessionInfo;
    return json::record<S>(
               "SessionInfo", json::field("id", &S::id), json::field("target", &S::target),
               json::field("title", &S::title), json::field("title_message", &S::title_message).omit_if_none(),
               json::field("redis_database", &S::redis_database).omit_if_none(),
               json::field("terminal_profile_id", &S::terminal_profile_id).omit_if_none(),
               json::field("remote_session_key", &S::remote_session_key).omit_if_none(),
               json::field("remote_task_key", &S::remote_task_key).omit_if_none(), json::field("state", &S::state),
               json::field("cwd", &S::cwd), json::field("idle", &S::idle), json::field("cols", &S::cols),
               json::field("rows", &S::rows), json::field("exit_code", &S::exit_code), json::field("kind", &S::kind))
        .ignore_unknown();
  }
};

}  // namespace tarno::protocol
