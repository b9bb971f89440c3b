// Whether the programs in a host's persistent sessions are busy and whether
// their visible panes wait at a shell prompt, from one listing of the live
// tmux panes and the user's processes.
#include <unordered_map>

#include "remote_sessions/words.hpp"
#include "tarno/core/remote_sessions/mux.hpp"

namespace tarno::core::service::remote_sessions {

namespace {

constexpr std::size_t kMostPanes = 1024;
constexpr std::size_t kMostProcesses = 2048;

enum class State { idle, running, unknown };

using Processes = std::unordered_map<std::uint32_t, ForegroundProcess>;
using Children = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

bool is_shell(std::string_view name) {
  for (std::string_view shell : {"sh", "ash", "zsh", "ksh", "csh", "bash", "fish", "dash", "mksh", "tcsh"})
    if (name == shell) return true;
  return false;
}

std::size_t line_count(std::string_view text) {
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines + (!text.empty() && !text.ends_with('\n'));
}

// A shell is busy while another process group holds its terminal, or while
// one of its children runs in the foreground of it.
State state_of(const Processes& processes, const Children& children, std::uint32_t pid) {
  const auto found = processes.find(pid);
  if (found == processes.end()) return State::unknown;
  const ForegroundProcess& process = found->second;
  if (!is_shell(process.name)) return State::running;
  if (process.pgid != process.tpgid) return State::running;
  if (const auto kids = children.find(pid); kids != children.end())
    for (std::uint32_t child : kids->second) {
      const ForegroundProcess& c = processes.at(child);
      if (c.pgid == process.tpgid && c.tpgid == c.pgid) return State::running;
    }
  return State::idle;
}

std::optional<bool> ready_from(State state) {
  if (state == State::unknown) return std::nullopt;
  return state == State::idle;
}

std::unordered_map<std::string, std::vector<TmuxPane>> pane_map(std::string_view text) {
  std::unordered_map<std::string, std::vector<TmuxPane>> panes;
  for (auto line : listing_lines(text)) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      const auto bar = line.find('|', start);
      fields.push_back(line.substr(start, bar - start));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    if (fields.size() != 9 || fields[3] != "0") continue;
    std::string key = "tmux:";
    key.append(fields[0]).append(":").append(fields[1]).append(":").append(fields[2]);
    panes[std::move(key)].push_back(TmuxPane{number<std::uint32_t>(fields[4]), fields[5] == "1" && fields[6] == "1",
                                             fields[7] == "0" && fields[8] == "0"});
  }
  return panes;
}

}  // namespace

std::string activity_script() {
  return "\n"
         "export LC_ALL=C\n"
         "if command -v tmux >/dev/null 2>&1; then\n"
         "    tmux -u list-panes -a -F "
         "'#{pid}|#{session_created}|#{session_id}|#{pane_dead}|#{pane_pid}|#{window_active}|#{pane_active}|"
         "#{pane_in_mode}|#{alternate_on}' 2>/dev/null | head -n 1025\n"
         "fi\n"
         "printf 'TARNO_FOREGROUND_PROCESSES\\n'\n"
         "ps -x -o pid=,ppid=,pgid=,tpgid=,stat=,comm= 2>/dev/null | head -n 2049\n";
}

std::optional<std::pair<std::uint32_t, ForegroundProcess>> foreground_process(std::string_view line) {
  const auto parts = words(line);
  if (parts.size() < 6) return std::nullopt;
  const auto pid = number<std::uint32_t>(parts[0]);
  const auto ppid = number<std::uint32_t>(parts[1]);
  const auto pgid = number<std::uint32_t>(parts[2]);
  const auto tpgid = number<std::uint32_t>(parts[3]);
  if (!pid || !ppid || !pgid || !tpgid || *tpgid == 0 || parts[4].starts_with('Z')) return std::nullopt;
  std::string_view name = parts[5];
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  while (name.starts_with('-')) name.remove_prefix(1);
  return std::pair{*pid, ForegroundProcess{name, *ppid, *pgid, *tpgid}};
}

void apply_activity(std::vector<RemoteSession>& sessions, std::string_view panes, std::string_view processes) {
  if (line_count(panes) > kMostPanes || line_count(processes) > kMostProcesses) return;
  Processes running;
  for (auto line : listing_lines(processes))
    if (auto row = foreground_process(line)) running.insert_or_assign(row->first, row->second);
  Children children;
  for (const auto& [pid, process] : running) children[process.ppid].push_back(pid);
  const auto by_session = pane_map(panes);
  auto state = [&](std::uint32_t pid) { return state_of(running, children, pid); };

  for (auto& session : sessions) {
    if (session.backend == Backend::tmux) {
      const auto found = by_session.find(session.key);
      if (found == by_session.end()) continue;
      bool idle = false;
      bool unknown = false;
      std::optional<MuxActivity> activity;
      for (const auto& pane : found->second) {
        const State s = pane.pid ? state(*pane.pid) : State::unknown;
        if (s == State::running) {
          activity = MuxActivity::running;
          break;
        }
        (s == State::idle ? idle : unknown) = true;
      }
      if (!activity && idle && !unknown) activity = MuxActivity::idle;
      session.activity = activity;
      session.input_ready.reset();
      for (const auto& pane : found->second) {
        if (!pane.active) continue;
        if (!pane.plain_screen)
          session.input_ready = false;
        else if (pane.pid)
          session.input_ready = ready_from(state(*pane.pid));
        break;
      }
      continue;
    }
    session.activity.reset();
    session.input_ready.reset();
    const auto pid = number<std::uint32_t>(std::string_view(session.handle).substr(0, session.handle.find('.')));
    const auto kids = pid ? children.find(*pid) : children.end();
    if (kids == children.end() || kids->second.empty()) continue;
    bool idle = false;
    bool unknown = false;
    bool busy = false;
    for (std::uint32_t child : kids->second) {
      const State s = state(child);
      if (s == State::running) {
        busy = true;
        break;
      }
      (s == State::idle ? idle : unknown) = true;
    }
    if (busy) {
      session.activity = MuxActivity::running;
      session.input_ready = false;
    } else if (idle && !unknown) {
      session.activity = MuxActivity::idle;
      session.input_ready = true;
    }
  }
}

void apply_activity_output(std::vector<RemoteSession>& sessions, std::string_view output) {
  const auto marker = output.find(kForegroundMarker);
  if (marker == std::string_view::npos) return;
  apply_activity(sessions, output.substr(0, marker), output.substr(marker + kForegroundMarker.size()));
}

}  // namespace tarno::core::service::remote_sessions
