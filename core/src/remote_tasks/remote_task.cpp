// The journal task record, its reader and checks, the listing's split and
// the notification of a task.
#include "tarno/core/remote_tasks/remote_task.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "tarno/json/parse.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::core::service::remote_tasks {

namespace {

constexpr std::array<std::string_view, 11> kStates = {
    "idle",      "running", "permission_required", "input_required", "attention", "turn_ended", "turn_failed",
    "completed", "failed",  "interrupted",         "unknown"};
constexpr std::array<std::string_view, 3> kSources = {"shell", "codex", "claude"};
constexpr std::array<std::string_view, 11> kMembers = {"id",    "event_id",   "scope",   "pane",    "source",   "title",
                                                       "state", "request_id", "started", "updated", "exit_code"};

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool fits(std::string_view text, std::size_t limit) { return text.size() <= limit && !has_control(text); }

bool scope_ok(std::string_view scope) {
  for (std::string_view kind : {"ssh:", "tmux:", "screen:"})
    if (scope.starts_with(kind)) return scope.size() > kind.size();
  return false;
}

std::expected<void, std::string> take_text(const json::Value& value, std::string_view name, std::string& out) {
  if (!value.is_string()) return std::unexpected("invalid type for `" + std::string(name) + "`, expected a string");
  out = value.get<std::string>();
  return {};
}

std::expected<void, std::string> take_seconds(const json::Value& value, std::string_view name, std::uint64_t& out) {
  // Parsed text gives unsigned numbers; values built here may be signed.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0))
    return std::unexpected("invalid type for `" + std::string(name) + "`, expected u64");
  out = value.get<std::uint64_t>();
  return {};
}

std::expected<void, std::string> take_code(const json::Value& value, std::optional<std::int32_t>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return std::unexpected("invalid value for `exit_code`, expected i32");
    out = static_cast<std::int32_t>(n);
    return {};
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
      return std::unexpected("invalid value for `exit_code`, expected i32");
    out = static_cast<std::int32_t>(n);
    return {};
  }
  return std::unexpected("invalid type for `exit_code`, expected i32");
}

// Member `index` (in declaration order) into the task.
std::expected<void, std::string> take(const json::Value& value, std::size_t index, RemoteTask& task) {
  std::string* texts[] = {&task.id,     &task.event_id, &task.scope, &task.pane,
                          &task.source, &task.title,    &task.state, &task.request_id};
  if (index < 8) return take_text(value, kMembers[index], *texts[index]);
  if (index == 8) return take_seconds(value, kMembers[index], task.started);
  if (index == 9) return take_seconds(value, kMembers[index], task.updated);
  return take_code(value, task.exit_code);
}

bool line_at(std::string_view text, std::size_t at) { return at == 0 || text[at - 1] == '\n'; }

// Where the line `marker` (with its newline) starts, or npos.
std::size_t find_line(std::string_view text, std::string_view marker) {
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    const std::size_t end = at + marker.size();
    if (line_at(text, at) && end < text.size() && text[end] == '\n') return at;
  }
  return std::string_view::npos;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

bool known_state(std::string_view state) { return std::ranges::find(kStates, state) != kStates.end(); }

json::Value to_json(const RemoteTask& task) {
  json::Value out = json::Value::object();
  out["id"] = task.id;
  out["event_id"] = task.event_id;
  out["scope"] = task.scope;
  out["pane"] = task.pane;
  out["source"] = task.source;
  out["title"] = task.title;
  out["state"] = task.state;
  out["request_id"] = task.request_id;
  out["started"] = task.started;
  out["updated"] = task.updated;
  out["exit_code"] = task.exit_code ? json::Value(*task.exit_code) : json::Value(nullptr);
  return out;
}

std::expected<RemoteTask, std::string> read_task(const json::Value& value) {
  RemoteTask task;
  if (value.is_array()) {
    if (value.size() != kMembers.size())
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected 11 values");
    for (std::size_t i = 0; i < kMembers.size(); ++i)
      if (auto taken = take(value[i], i, task); !taken) return std::unexpected(taken.error());
    return task;
  }
  if (!value.is_object()) return std::unexpected("invalid type, expected a task");
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    const auto found = value.find(std::string(kMembers[i]));
    if (found == value.end()) {
      if (kMembers[i] == "exit_code") continue;
      return std::unexpected("missing field `" + std::string(kMembers[i]) + "`");
    }
    if (auto taken = take(*found, i, task); !taken) return std::unexpected(taken.error());
  }
  return task;
}

bool valid(const RemoteTask& task) {
  return fits(task.id, 160) && fits(task.event_id, 128) && fits(task.scope, 160) && scope_ok(task.scope) &&
         fits(task.pane, 24) && fits(task.title, 320) && fits(task.request_id, 64) &&
         std::ranges::find(kSources, task.source) != kSources.end() && known_state(task.state);
}

protocol::RpcError task_read_failed() {
  return protocol::RpcError::localized("remote_tasks_read_failed", "remote_tasks.sync_failed");
}

std::expected<Listing, protocol::RpcError> parse_listing(std::string_view output, int exit_status) {
  if (exit_status != 0) return std::unexpected(task_read_failed());
  const std::size_t marker = find_line(output, kPanesMarker);
  if (marker == std::string_view::npos) return std::unexpected(task_read_failed());
  Listing listing;
  listing.panes = std::string(output.substr(marker + kPanesMarker.size() + 1));
  const std::string_view journal = output.substr(0, marker);
  const std::size_t tasks = find_line(journal, kTasksMarker);
  if (tasks == std::string_view::npos) return listing;
  listing.enabled = true;
  auto parsed = json::parse(trim(journal.substr(tasks + kTasksMarker.size() + 1)));
  if (!parsed || !parsed->is_array() || parsed->size() > kMostTasks) return std::unexpected(task_read_failed());
  for (const auto& item : *parsed) {
    auto task = read_task(item);
    if (!task || !valid(*task)) return std::unexpected(task_read_failed());
    listing.tasks.push_back(std::move(*task));
  }
  return listing;
}

std::string_view notification_kind(std::string_view state) {
  if (state == "idle" || state == "unknown") return "session_end";
  if (state == "failed") return "turn_failed";
  if (state == "completed") return "command_ended";
  return state;
}

std::string_view notification_source(std::string_view source) {
  if (source == "claude") return "claude_hook";
  if (source == "codex") return "codex_hook";
  return "shell";
}

TaskNotification RemoteTask::notification(std::string_view host_id) const {
  TaskNotification out;
  out.terminal_key = "remote-task:" + std::string(host_id) + ":" + scope;
  notifications::parser::Signal& s = out.signal;
  s.source = notification_source(source);
  s.kind = notification_kind(state);
  s.title = title;
  if (exit_code && s.kind == "turn_failed") {
    s.summary = std::to_string(*exit_code);
  } else if (exit_code && s.kind == "command_ended") {
    s.summary = std::to_string(*exit_code) + ":" + std::to_string(updated > started ? updated - started : 0);
  }
  s.run_id = id;
  s.event_id = event_id + ":" + state;
  s.request_id = request_id;
  s.import_id = "remote-task:" + protocol::sha256_hex(out.terminal_key + ":" + id + ":" + event_id + ":" + state);
  if (s.kind != "input_required" && s.kind != "permission_required") {
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    s.created_at = updated > kMost / 1000 ? kMost : updated * 1000;
  }
  return out;
}

}  // namespace tarno::core::service::remote_tasks
