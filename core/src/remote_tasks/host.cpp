// The installer and the listing script of task tracking.
#include "tarno/core/remote_tasks/host.hpp"

#include "tarno/text/shell.hpp"

namespace tarno::core::service::remote_tasks {

namespace detail {
extern const std::string_view kCollectorProgram;
extern const std::string_view kAgentProgram;
extern const std::string_view kShellHooks;
}  // namespace detail

namespace {

// $1 to $4 are the four programs. The staging directory sits inside the
// tracking directory so that the moves stay on one file system and each
// replaces its file at once.
constexpr std::string_view kInstaller = R"SH(set -eu
umask 077
command -v python3 >/dev/null 2>&1 || exit 69
python3 -c 'import sqlite3, sys; sys.exit(0 if sys.version_info >= (3, 8) else 1)' >/dev/null 2>&1 || exit 69
dir="$HOME/.tarno-tasks-v1"
if [ -L "$dir" ]; then exit 73; fi
mkdir -p "$dir"
chmod 700 "$dir"
stage=$(mktemp -d "$dir/install.XXXXXXXX")
trap 'rm -rf "$stage"' EXIT
printf '%s\n' "$1" >"$stage/collector.py"
printf '%s\n' "$2" >"$stage/agent.py"
printf '%s\n' "$3" >"$stage/shell.sh"
printf '%s\n' "$4" >"$stage/launch.sh"
mv -f "$stage/collector.py" "$stage/agent.py" "$stage/shell.sh" "$stage/launch.sh" "$dir/"
: >"$dir/enabled"
)SH";

// The journal, then the tmux panes whose terminal's foreground program is
// Codex, with a status read from the pane title. The journal needs nothing
// beyond the standard library, so python3 skips its site start-up.
constexpr std::string_view kListing = R"SH(dir="$HOME/.tarno-tasks-v1"
if [ -f "$dir/enabled" ]; then
  python3 -S "$dir/collector.py" list || exit 70
fi
printf '%s\n' TARNO_TMUX_CODEX_PANES_V1
command -v tmux >/dev/null 2>&1 || exit 0
processes=$(LC_ALL=C ps -x -o tty=,pgid=,tpgid=,comm=) || exit 71
ttys=$(printf '%s\n' "$processes" | LC_ALL=C awk '{
  c = $0
  sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+[^ \t]+[ \t]+/, "", c)
  if ($2 + 0 > 0 && $2 == $3 && (c == "codex" || c ~ /\/codex$/)) print $1
}')
[ -n "$ttys" ] || exit 0
LC_ALL=C tmux -u list-panes -a -F '#{pid}|#{session_created}|#{session_id}|#{pane_id}|#{pane_dead}|#{pane_tty}|#{pane_title}' 2>/dev/null |
  LC_ALL=C awk -v ttys="$ttys" '
BEGIN {
  n = split(ttys, list, "\n")
  for (i = 1; i <= n; i++) codex[list[i]] = 1
  spinners = "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏"
}
function either(title, word) {
  return title == word || index(title, word " | ") == 1
}
{
  line = $0
  for (i = 1; i <= 6; i++) {
    p = index(line, "|")
    if (p == 0) next
    f[i] = substr(line, 1, p - 1)
    line = substr(line, p + 1)
  }
  title = line
  if (f[5] != "0" || substr(f[6], 1, 5) != "/dev/") next
  tty = substr(f[6], 6)
  short = tty
  if (substr(short, 1, 3) == "tty") short = substr(short, 4)
  if (!(tty in codex) && !(short in codex)) next
  if (substr(title, 1, 4) == "● ") title = substr(title, 5)
  status = "open"
  if (either(title, "[ ! ] Action Required") || either(title, "[ . ] Action Required")) {
    status = "waiting"
  } else if (either(title, "Working") || either(title, "Thinking")) {
    status = "working"
  } else {
    for (i = 1; i < length(spinners); i += 3)
      if (substr(title, 1, 3) == substr(spinners, i, 3)) status = "working"
  }
  print f[1] "|" f[2] "|" f[3] "|" f[4] "|" status
}'
exit 0
)SH";

}  // namespace

std::string_view collector_program() { return detail::kCollectorProgram; }
std::string_view agent_program() { return detail::kAgentProgram; }
std::string_view shell_hooks() { return detail::kShellHooks; }

std::string install_command(std::string_view launch) {
  std::string command = "/bin/sh -c " + text::quote_posix(kInstaller) + " tarno";
  for (std::string_view text : {collector_program(), agent_program(), shell_hooks(), launch}) {
    command += ' ';
    command += text::quote_posix(text);
  }
  return command;
}

std::string_view listing_script() { return kListing; }

}  // namespace tarno::core::service::remote_tasks
