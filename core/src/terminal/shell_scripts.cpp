// The texts of the shell integration. They run in bash and zsh alike unless
// a block says otherwise, and print the reports as OSC sequences: 133 marks,
// 7 for the working directory, 633 for the history file and each command.
#include "tarno/core/terminal/shell_integration.hpp"

#include "tarno/core/config/ssh_config.hpp"
#include "tarno/text/shell.hpp"

namespace tarno::core::terminal::shell_integration {

namespace {

// Texts that need no quoting in a report come from __tarno_encode, which leaves its result in the
// shared variable __tarno_encoded instead of printing it. A second call overwrites the first, so
// __tarno_report_command copies the encoded directory before it encodes the command. Escaping
// everything but letters, digits and a few marks keeps a ';' or a control character from ending a
// field early: "a b;c" becomes "a%20b%3Bc". Texts over the length limits, and commands that start
// with a space, are dropped whole and not cut.
constexpr std::string_view kReportFunctions = R"SH(__tarno_encode() {
  local LC_ALL=C
  local __tarno_text="$1" __tarno_char __tarno_i
  __tarno_encoded=
  for (( __tarno_i = 0; __tarno_i < ${#__tarno_text}; __tarno_i++ )); do
    __tarno_char="${__tarno_text:$__tarno_i:1}"
    case "$__tarno_char" in
      [A-Za-z0-9._~/-]) __tarno_encoded+="$__tarno_char" ;;
      *) printf -v __tarno_char '%%%02X' "'$__tarno_char"; __tarno_encoded+="$__tarno_char" ;;
    esac
  done
}
__tarno_report_history_file() {
  local __tarno_path="${HISTFILE-}"
  if [[ -z "$__tarno_path" || ${#__tarno_path} -gt 1024 ]]; then return 0; fi
  if [[ "$__tarno_path" != /* ]]; then __tarno_path="$PWD/$__tarno_path"; fi
  __tarno_encode "$__tarno_path"
  printf '\033]633;TarnoHistory;%s;%s;%s\007' "${__tarno_history_token-}" "$1" "$__tarno_encoded"
}
__tarno_report_command() {
  local __tarno_command="$1" __tarno_directory_text
  if [[ -z "$__tarno_command" || "$__tarno_command" == " "* ]]; then return 0; fi
  if [[ ${#__tarno_command} -gt 2048 || ${#PWD} -gt 512 ]]; then return 0; fi
  __tarno_encode "$PWD"
  __tarno_directory_text="$__tarno_encoded"
  __tarno_encode "$__tarno_command"
  printf '\033]633;TarnoCommand;%s;%s\007' "$__tarno_directory_text" "$__tarno_encoded"
}
)SH";

constexpr std::string_view kZshenv = R"SH(__tarno_history_token="${TARNO_SHELL_HISTORY_TOKEN-}"
unset TARNO_SHELL_HISTORY_TOKEN
if [[ -r "$TARNO_USER_ZDOTDIR/.zshenv" ]]; then source "$TARNO_USER_ZDOTDIR/.zshenv"; fi
if [[ "${ZDOTDIR-}" != "$TARNO_INTEGRATION_DIR" ]]; then export TARNO_USER_ZDOTDIR="${ZDOTDIR:-$HOME}"; fi
export ZDOTDIR="$TARNO_INTEGRATION_DIR"
)SH";

// The user's .zshrc runs first, so the hooks build on its final prompt and history settings.
// _tarno_precmd saves $? before anything overwrites it, and reports an end only when
// _tarno_preexec has set the running flag: an empty Enter gives no D mark. In the path '%' is
// escaped before the space, since the other order would turn "a b" into "a%2520b". The B mark is
// stripped before it is appended, so it does not pile up in PROMPT. The codex and claude wrappers
// give way to a function or alias of the user's.
constexpr std::string_view kLocalHooks =
    R"SH(if [[ -r "$TARNO_USER_ZDOTDIR/.zshrc" ]]; then source "$TARNO_USER_ZDOTDIR/.zshrc"; fi
_tarno_precmd() {
  local __tarno_status=$?
  if [[ -n "${_tarno_command_running-}" ]]; then
    printf '\033]133;D;%s\007' "$__tarno_status"
    unset _tarno_command_running
  fi
  local __tarno_cwd="${PWD//\%/%25}"
  __tarno_cwd="${__tarno_cwd// /%20}"
  printf '\033]7;file://local%s\007\033]133;A\007' "$__tarno_cwd"
  if [[ -z "${__tarno_history_ready-}" ]]; then
    __tarno_history_ready=1
    if (( ${SAVEHIST:-0} > 0 )); then __tarno_report_history_file zsh; fi
  fi
  local __tarno_mark=$'%{\e]133;B\a%}'
  PROMPT="${PROMPT%"$__tarno_mark"}$__tarno_mark"
  return $__tarno_status
}
_tarno_preexec() {
  _tarno_command_running=1
  __tarno_report_command "$1"
  printf '\033]133;C\007'
}
if [[ -n "${TARNO_AGENT_HELPER-}" && -f "$TARNO_AGENT_HELPER" && -x "$TARNO_AGENT_HELPER" ]]; then
  if (( ! $+functions[codex] && ! $+aliases[codex] )); then
    codex() {
      case "${1-}" in
        --version|--help|-h|exec|review|mcp|login|logout|plugin|app-server|doctor|features|completion|update)
          command codex "$@" ;;
        *) "$TARNO_AGENT_HELPER" notify run codex "$@" ;;
      esac
    }
  fi
  if (( ! $+functions[claude] && ! $+aliases[claude] )); then
    claude() {
      case "${1-}" in
        --version|--help|-h|-v|install|update|mcp|auth) command claude "$@" ;;
        *) "$TARNO_AGENT_HELPER" notify run claude "$@" ;;
      esac
    }
  fi
fi
autoload -Uz add-zsh-hook
add-zsh-hook precmd _tarno_precmd
add-zsh-hook preexec _tarno_preexec
)SH";

// The hooks of remote shells, after the report functions.
constexpr std::string_view kRemoteHooks = R"SH(if [ -r "$HOME/.tarno-tasks-v1/shell.sh" ]; then
  TARNO_TASK_USE_CORE_HOOKS=1
  . "$HOME/.tarno-tasks-v1/shell.sh"
  unset TARNO_TASK_USE_CORE_HOOKS
fi
__tarno_directory() {
  __tarno_encode "$PWD"
  printf '\033]7;file://%s%s\007' "$TARNO_SHELL_AUTHORITY" "$__tarno_encoded"
}
if [ -n "${BASH_VERSION-}" ]; then
  __tarno_history_pattern='^[[:blank:]]*([0-9]+)[[:blank:]*][[:blank:]](.*)$'
  __tarno_bash_before() {
    local __tarno_line __tarno_command
    __tarno_line="$(HISTTIMEFORMAT= builtin history 1)"
    if [[ "$__tarno_line" =~ $__tarno_history_pattern && "${BASH_REMATCH[1]}" != "${__tarno_last_history_index-}" ]]; then
      __tarno_command="${BASH_REMATCH[2]}"
      __tarno_report_command "$__tarno_command"
      if declare -F __tarno_task_start >/dev/null; then __tarno_task_start "$__tarno_command"; fi
    fi
    printf '\033]133;C\007'
  }
  __tarno_bash_prompt() {
    local __tarno_status=$? __tarno_line
    if declare -F __tarno_task_finish >/dev/null; then __tarno_task_finish "$__tarno_status"; fi
    printf '\033]133;D;%s\007' "$__tarno_status"
    __tarno_directory
    if [[ -z "${__tarno_history_ready-}" ]]; then
      __tarno_history_ready=1
      if [[ -o history ]]; then __tarno_report_history_file bash; fi
    fi
    __tarno_line="$(HISTTIMEFORMAT= builtin history 1)"
    if [[ "$__tarno_line" =~ $__tarno_history_pattern ]]; then __tarno_last_history_index="${BASH_REMATCH[1]}"; fi
    return $__tarno_status
  }
  if [[ "$(declare -p PROMPT_COMMAND 2>/dev/null)" == "declare -a"* ]]; then
    PROMPT_COMMAND=(__tarno_bash_prompt "${PROMPT_COMMAND[@]}")
  else
    PROMPT_COMMAND="__tarno_bash_prompt"$'\n'"${PROMPT_COMMAND-}"
  fi
  PS0='$(__tarno_bash_before)'"${PS0-}"
  PS1='\[\e]133;A\a\]'"${PS1-}"'\[\e]133;B\a\]'
fi
if [ -n "${ZSH_VERSION-}" ]; then
  __tarno_zsh_before() {
    __tarno_report_command "$1"
    if (( $+functions[__tarno_task_start] )); then __tarno_task_start "$1"; fi
    printf '\033]133;C\007'
  }
  __tarno_zsh_prompt() {
    local __tarno_status=$?
    if (( $+functions[__tarno_task_finish] )); then __tarno_task_finish "$__tarno_status"; fi
    printf '\033]133;D;%s\007' "$__tarno_status"
    __tarno_directory
    if [[ -z "${__tarno_history_ready-}" ]]; then
      __tarno_history_ready=1
      if (( ${SAVEHIST:-0} > 0 )); then __tarno_report_history_file zsh; fi
    fi
    local __tarno_mark=$'%{\e]133;B\a%}'
    PROMPT="${PROMPT%"$__tarno_mark"}$__tarno_mark"
    printf '\033]133;A\007'
    return $__tarno_status
  }
  autoload -Uz add-zsh-hook
  add-zsh-hook preexec __tarno_zsh_before
  add-zsh-hook precmd __tarno_zsh_prompt
fi
)SH";

// ZDOTDIR points at the user's directory only while the user's file runs, so that the file sees
// its usual value. It then returns to the temporary directory, where zsh looks for the next
// startup file. Whatever directory the user's file chose is kept in __tarno_user_dotdir.
constexpr std::string_view kRemoteZshEnv = R"SH(__tarno_dotdir="$ZDOTDIR"
ZDOTDIR="$TARNO_USER_ZDOTDIR"
unset TARNO_USER_ZDOTDIR
if [[ -r "$ZDOTDIR/.zshenv" ]]; then source "$ZDOTDIR/.zshenv"; fi
__tarno_user_dotdir="${ZDOTDIR:-$HOME}"
ZDOTDIR="$__tarno_dotdir"
)SH";

// Only a login shell reads this step. It repeats the swap, so a ZDOTDIR changed in .zprofile also
// decides which .zshrc is read.
constexpr std::string_view kRemoteZshProfile = R"SH(ZDOTDIR="$__tarno_user_dotdir"
if [[ -r "$ZDOTDIR/.zprofile" ]]; then source "$ZDOTDIR/.zprofile"; fi
__tarno_user_dotdir="${ZDOTDIR:-$HOME}"
ZDOTDIR="$__tarno_dotdir"
)SH";

// This is the last file taken from the temporary directory, so ZDOTDIR stays with the user's value
// and the directory is removed here. The shell can still read the rest of this text, as an open
// file outlives its name. rmdir leaves the directory alone if anything else was put in it.
constexpr std::string_view kRemoteZshRcStart = R"SH(ZDOTDIR="$__tarno_user_dotdir"
if [[ -r "$ZDOTDIR/.zshrc" ]]; then source "$ZDOTDIR/.zshrc"; fi
rm -f "$__tarno_dotdir/.zshenv" "$__tarno_dotdir/.zprofile" "$__tarno_dotdir/.zshrc" 2>/dev/null
rmdir "$__tarno_dotdir" 2>/dev/null
unset __tarno_dotdir __tarno_user_dotdir
)SH";

}  // namespace

std::string_view report_functions() { return kReportFunctions; }
std::string_view zshenv() { return kZshenv; }

// The local hooks call the report functions, so both texts have to end up in the same .zshrc.
std::string zshrc() {
  std::string out(kReportFunctions);
  out += '\n';
  out += kLocalHooks;
  return out;
}

// The name goes into the script as it stands, so it has to be a plain file name: ".zprofile"
// yields a line that sources "$TARNO_USER_ZDOTDIR/.zprofile" if it is readable. The variable is
// expanded when zsh runs the line, after zshenv() may have changed it.
std::string forwarding_dotfile(std::string_view name) {
  const std::string file(name);
  return "if [[ -r \"$TARNO_USER_ZDOTDIR/" + file + "\" ]]; then source \"$TARNO_USER_ZDOTDIR/" + file + "\"; fi\n";
}

// Builds a script that picks the integration by the last part of $SHELL: /usr/bin/zsh selects the
// zsh branch. Each successful exec replaces the bootstrap shell, so the text after it is a
// fallback only.
std::string launch(std::string_view authority, std::string_view token, bool login) {
  using text::quote_posix;
  // Both values become shell source, hence the quoting. The token stays an unexported variable,
  // while the terminal id is exported for child processes.
  std::string common = "TARNO_SHELL_AUTHORITY=" + quote_posix(authority) + "\n";
  common += "__tarno_history_token=" + quote_posix(token) + "\n";
  common += "export TARNO_TASK_TERMINAL=" + quote_posix(task_terminal_id(token)) + "\n";
  common += kReportFunctions;
  common += kRemoteHooks;

  // Bash ignores --rcfile when it starts as a login shell, so it is started as a plain interactive
  // one and the login files are sourced by hand. Only the first readable personal file is used, as
  // bash itself does, with .bashrc as a last resort.
  const std::string_view bash_startup = login ? "if [ -r /etc/profile ]; then . /etc/profile; fi\n"
                                                "if [ -r \"$HOME/.bash_profile\" ]; then . \"$HOME/.bash_profile\"\n"
                                                "elif [ -r \"$HOME/.bash_login\" ]; then . \"$HOME/.bash_login\"\n"
                                                "elif [ -r \"$HOME/.profile\" ]; then . \"$HOME/.profile\"\n"
                                                "elif [ -r \"$HOME/.bashrc\" ]; then . \"$HOME/.bashrc\"\n"
                                                "fi\n"
                                              : "if [ -r \"$HOME/.bashrc\" ]; then . \"$HOME/.bashrc\"; fi\n";

  // The here-documents are quoted, so that the bootstrap shell expands
  // nothing in the texts the target shell runs.
  std::string out =
      "tarno_shell=\"${SHELL:-/bin/sh}\"\n"
      "case \"${tarno_shell##*/}\" in\n"
      "  bash)\n"
      "    if [ -d /dev/fd ]; then\n"
      "      exec \"$tarno_shell\" --rcfile /dev/fd/9 -i 9<<'__TARNO_BASH_RC__'\n"
      "exec 9<&-\n";
  // The user's startup comes before the hooks, which wrap the PROMPT_COMMAND, PS0 and PS1 it
  // leaves behind.
  out += bash_startup;
  out += common;
  // A here-document ends only at a line that holds nothing but its marker, so each text before a
  // marker must end with a newline.
  out +=
      "__TARNO_BASH_RC__\n"
      "    fi\n"
      "    ;;\n"
      "  zsh)\n"
      "    if tarno_dir=$(mktemp -d \"${TMPDIR:-/tmp}/tarno-zsh.XXXXXXXX\" 2>/dev/null) && [ -n \"$tarno_dir\" ]; "
      "then\n"
      "      if cat > \"$tarno_dir/.zshenv\" <<'__TARNO_ZSH_ENV__' && cat > \"$tarno_dir/.zprofile\" "
      "<<'__TARNO_ZSH_PROFILE__' && cat > \"$tarno_dir/.zshrc\" <<'__TARNO_ZSH_RC__'\n";
  // The three here-documents are opened on one command line, so their bodies must follow in the
  // same order: env, profile, rc.
  out += kRemoteZshEnv;
  out += "__TARNO_ZSH_ENV__\n";
  out += kRemoteZshProfile;
  out += "__TARNO_ZSH_PROFILE__\n";
  out += kRemoteZshRcStart;
  // Shares the .zshrc with the start text, so the hooks are added after the user's own file has
  // run.
  out += common;
  out += "__TARNO_ZSH_RC__\n";
  out += "      then\n";
  // The assignments apply to the new shell alone. Without -l zsh skips .zprofile, but the .zshrc
  // still deletes that file.
  out += std::string("        TARNO_USER_ZDOTDIR=\"${ZDOTDIR:-$HOME}\" ZDOTDIR=\"$tarno_dir\" exec \"$tarno_shell\" ") +
         (login ? "-il" : "-i") + "\n";
  // The directory is removed here when writing one of its files failed. The last exec serves other
  // shells, a bash without /dev/fd and a failed zsh setup, and starts the shell without
  // integration.
  out +=
      "      fi\n"
      "      rm -rf \"$tarno_dir\"\n"
      "    fi\n"
      "    ;;\n"
      "esac\n"
      "exec \"$tarno_shell\"\n";
  return out;
}

}  // namespace tarno::core::terminal::shell_integration
