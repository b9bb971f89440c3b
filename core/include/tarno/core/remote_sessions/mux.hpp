#pragma once
// Persistent terminal sessions on SSH hosts, as tmux and GNU screen keep
// them: the session and inventory records, the command texts sent to a
// host, and the parsers of what the host answers. Nothing here does I/O;
// the core runs these commands on a host.
//
// Every command goes through mux_shell, which makes one `/bin/sh -c` word
// of the script, and every session name or handle inside a script is one
// single-quoted shell word, so no name chosen on the host or by a user can
// change what the host's shell runs.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service::remote_sessions {

enum class Backend { tmux, screen };
enum class MuxActivity { idle, running };

std::string_view backend_name(Backend backend);
std::string_view activity_name(MuxActivity activity);

// One tmux or screen session on one host.
struct RemoteSession {
  // Stable while the session lives: "tmux:<server pid>:<created>:<$id>" or
  // "screen:<pid>:<start time, words joined by _>".
  std::string key;
  std::string name;
  // The multiplexer's own name of the session ($3 for tmux, <pid>.<name>
  // for screen); never leaves the daemon.
  std::string handle;
  bool attached = false;
  Backend backend = Backend::tmux;
  std::optional<MuxActivity> activity;
  std::optional<bool> input_ready;

  // The start-up command of a terminal attached to this session.
  std::string attach_command() const;
  // "rename" (exactly) renames the session to `name`; any other action ends
  // it.
  std::string management_command(std::string_view action, std::string_view name) const;
};

// The merged listing of one host.
struct Inventory {
  std::vector<RemoteSession> sessions;
  bool available = false;
  bool incomplete = false;
  std::optional<Backend> create_backend;  // never serialized
};

// {"attached", "backend", "key", "name"} and "activity" / "input_ready"
// when known.
json::Value to_json(const RemoteSession& session);
// {"available", "incomplete", "sessions"}.
json::Value to_json(const Inventory& inventory);

// ---- Commands ----

// The command that runs `script` with /bin/sh on the host, with
// /opt/homebrew/bin and /usr/local/bin after the host's own PATH.
std::string mux_shell(std::string_view script);
// 1 to 256 bytes and no C0 control, DEL or C1 control.
bool usable_name(std::string_view name);
// The command that creates a detached session `name`; for tmux it prints
// the new session in the listing format (parse_tmux reads it back).
std::string create_mux_command(Backend backend, std::string_view name);

// The format both tmux listing and creation print sessions in.
inline constexpr std::string_view kTmuxFormat =
    "#{pid}|#{session_id}|#{session_created}|#{session_attached}|#{session_name}";
// The scripts, before mux_shell, of the two listings.
std::string tmux_list_script();
std::string screen_list_script();

// ---- What hosts answer ----

// The lines of a listing: each ends at "\n" (a "\r" before it dropped); a
// last line without one counts.
std::vector<std::string_view> listing_lines(std::string_view text);

// One line of the tmux format; none when any field does not read.
std::optional<RemoteSession> parse_tmux(std::string_view line);
// The sessions of a `screen -ls` report whose process has a start line.
std::vector<RemoteSession> parse_screen(std::string_view list, std::string_view starts);

// What one listing gave: an error, the tool not being installed (none), or
// its sessions.
using Listing = std::expected<std::optional<std::vector<RemoteSession>>, protocol::RpcError>;

inline constexpr std::uint32_t kNotInstalled = 69;
// The tmux listing's outcome from its output and exit status.
Listing tmux_listing(std::string_view standard_output, std::string_view standard_error, std::uint32_t exit_status);
// The screen script's outcome.
Listing screen_listing(std::string_view standard_output, std::uint32_t exit_status);
// Both listings merged into the host's inventory (tmux first, then sorted
// by name and key), or the error that leaves nothing to show.
std::expected<Inventory, protocol::RpcError> merge(Listing tmux, Listing screen);

// The first session with `key`, or with `name`; none when there is none.
const RemoteSession* find_key(const std::vector<RemoteSession>& sessions, std::string_view key);
const RemoteSession* find_name(const std::vector<RemoteSession>& sessions, std::string_view name);
// "tarno-N" for the smallest N from 1 whose name no listed session has.
std::string free_name(const std::vector<RemoteSession>& sessions);

// ---- Activity ----
// One more command after a listing tells, per session, whether a program is
// busy in it and whether its visible pane waits at a shell prompt.

// One row of the host's process listing.
struct ForegroundProcess {
  std::string_view name;  // base name of the command, leading "-" removed
  std::uint32_t ppid = 0;
  std::uint32_t pgid = 0;
  std::uint32_t tpgid = 0;  // never 0: processes without a terminal are left out
};

// One live tmux pane.
struct TmuxPane {
  std::optional<std::uint32_t> pid;  // the pane's program
  bool active = false;               // active pane of the active window
  bool plain_screen = false;         // in no mode and not on the alternate screen
};

// The script, before mux_shell, that prints the live tmux panes, the marker
// line and the user's processes.
std::string activity_script();
inline constexpr std::string_view kForegroundMarker = "TARNO_FOREGROUND_PROCESSES\n";
// One line of `ps -x -o pid=,ppid=,pgid=,tpgid=,stat=,comm=`: the process id
// and its row; none for a line that does not read, a process without a
// terminal or a zombie.
std::optional<std::pair<std::uint32_t, ForegroundProcess>> foreground_process(std::string_view line);
// Sets `activity` and `input_ready` of the sessions that the pane and
// process texts allow a sure answer for; changes nothing when either text
// has more lines than the script lets through (1,024 and 2,048).
void apply_activity(std::vector<RemoteSession>& sessions, std::string_view panes, std::string_view processes);
// The activity script's whole output (after a zero exit status) applied;
// nothing without the marker line.
void apply_activity_output(std::vector<RemoteSession>& sessions, std::string_view output);

// ---- Errors ----

protocol::RpcError remote_error(std::string_view code, std::string_view key);
// remote_session_query_failed "Some remote sessions could not be loaded. Refresh the list."
protocol::RpcError query_failed();
// remote_session_missing "This remote session has ended or is no longer available."
protocol::RpcError missing();

}  // namespace tarno::core::service::remote_sessions
