#pragma once
// The tasks of a host's journal as the daemon sees them: the record, its
// strict reader and checks, the split of the listing's output, and the
// notification each task turns into. Nothing here does I/O.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/notifications/osc_parser.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service::remote_tasks {

// A listing holds at most this many journal tasks.
inline constexpr std::size_t kMostTasks = 160;
inline constexpr std::string_view kTasksMarker = "TARNO_TASKS_V1";
inline constexpr std::string_view kPanesMarker = "TARNO_TMUX_CODEX_PANES_V1";

struct TaskNotification;

struct RemoteTask {
  std::string id;
  std::string event_id;
  std::string scope;
  std::string pane;
  std::string source;
  std::string title;
  std::string state;
  std::string request_id;
  std::uint64_t started = 0;
  std::uint64_t updated = 0;
  std::optional<std::int32_t> exit_code;

  // The hub's notification of this task of the host `host_id`.
  TaskNotification notification(std::string_view host_id) const;

  friend bool operator==(const RemoteTask&, const RemoteTask&) = default;
};

struct TaskNotification {
  std::string terminal_key;  // "remote-task:<host>:<scope>"
  notifications::parser::Signal signal;
};

// Exactly the eleven members, ordered by name; a missing exit code is null.
json::Value to_json(const RemoteTask& task);
// A JSON object (unknown members ignored, a missing exit_code null) or an
// array of the eleven values in declaration order. The text names the first
// fault.
std::expected<RemoteTask, std::string> read_task(const json::Value& value);
// The limits and word lists a task from a host must keep to.
bool valid(const RemoteTask& task);
// One of the eleven states.
bool known_state(std::string_view state);

// What one run of the listing script printed.
struct Listing {
  bool enabled = false;
  std::vector<RemoteTask> tasks;
  std::string panes;  // the text after the pane marker line
};
// "Task status not synced" (remote_tasks_read_failed).
protocol::RpcError task_read_failed();
// The output of the listing script and its exit status, read whole or not
// at all.
std::expected<Listing, protocol::RpcError> parse_listing(std::string_view output, int exit_status);

// The notification kind and source of a task's state and source.
std::string_view notification_kind(std::string_view state);
std::string_view notification_source(std::string_view source);

}  // namespace tarno::core::service::remote_tasks
