# Task tracking of interactive Bash and Zsh shells: sourced at start-up, it
# records each command line's program and its exit status in the journal.
# Every journal call is quiet and its failure changes nothing in the shell.
__tarno_task_setup() {
  local __tarno_dir __tarno_answer
  __tarno_dir="$HOME/.tarno-tasks-v1"
  if [ -n "${TARNO_TASK_SHELL-}" ] && [ "${TARNO_TASK_PID-}" = "$$" ]; then return 1; fi
  [ -f "$__tarno_dir/enabled" ] || return 1
  __tarno_answer="$(python3 "$__tarno_dir/collector.py" init "$$" 2>/dev/null)" || return 1
  [ -n "$__tarno_answer" ] || return 1
  TARNO_TASK_SCOPE="${__tarno_answer%%|*}"
  __tarno_answer="${__tarno_answer#*|}"
  TARNO_TASK_PANE="${__tarno_answer%%|*}"
  __tarno_answer="${__tarno_answer#*|}"
  TARNO_TASK_SHELL="${__tarno_answer%%|*}"
  TARNO_TASK_STAMP="${__tarno_answer#*|}"
  TARNO_TASK_PID="$$"
  TARNO_TASK_COLLECTOR="$__tarno_dir/collector.py"
  export TARNO_TASK_SCOPE TARNO_TASK_PANE TARNO_TASK_SHELL TARNO_TASK_STAMP TARNO_TASK_PID TARNO_TASK_COLLECTOR
  return 0
}

if __tarno_task_setup; then
  __tarno_task_start() {
    local __tarno_line="${1-}"
    case "$__tarno_line" in
      '' | [[:space:]]*) return 0 ;;
    esac
    while :; do
      case "$__tarno_line" in
        *[[:space:]]) __tarno_line="${__tarno_line%?}" ;;
        *) break ;;
      esac
    done
    case "$__tarno_line" in
      *'&') return 0 ;;
    esac
    python3 "$TARNO_TASK_COLLECTOR" shell-start "${__tarno_line%%[[:space:]]*}" >/dev/null 2>&1
    return 0
  }
  __tarno_task_finish() {
    python3 "$TARNO_TASK_COLLECTOR" shell-end "${1-0}" >/dev/null 2>&1
    return 0
  }
  tarno_task() {
    python3 "$TARNO_TASK_COLLECTOR" run "$@"
  }

  if [ -z "${TARNO_TASK_USE_CORE_HOOKS-}" ]; then
    if [ -n "${ZSH_VERSION-}" ]; then
      __tarno_task_preexec() { __tarno_task_start "$1"; }
      __tarno_task_precmd() {
        local __tarno_status=$?
        __tarno_task_finish "$__tarno_status"
        return $__tarno_status
      }
      # First, so that it still sees the status of the command.
      precmd_functions=(__tarno_task_precmd ${precmd_functions[@]})
      preexec_functions+=(__tarno_task_preexec)
    elif [ -n "${BASH_VERSION-}" ] && [ "${BASH_VERSINFO[0]}" -ge 4 ]; then
      __tarno_task_history='^[[:blank:]]*([0-9]+)[[:blank:]*][[:blank:]](.*)$'
      # PS0 runs in a subshell, so the newest history number is kept by the
      # prompt command and a repeated number means nothing new ran.
      __tarno_task_before() {
        local __tarno_line
        __tarno_line="$(HISTTIMEFORMAT= builtin history 1)"
        if [[ "$__tarno_line" =~ $__tarno_task_history && "${BASH_REMATCH[1]}" != "${__tarno_task_index-}" ]]; then
          __tarno_task_start "${BASH_REMATCH[2]}"
        fi
      }
      __tarno_task_prompt() {
        local __tarno_status=$? __tarno_line
        __tarno_task_finish "$__tarno_status"
        __tarno_line="$(HISTTIMEFORMAT= builtin history 1)"
        if [[ "$__tarno_line" =~ $__tarno_task_history ]]; then __tarno_task_index="${BASH_REMATCH[1]}"; fi
        return $__tarno_status
      }
      if [[ "$(declare -p PROMPT_COMMAND 2>/dev/null)" == "declare -a"* ]]; then
        PROMPT_COMMAND=(__tarno_task_prompt "${PROMPT_COMMAND[@]}")
      else
        PROMPT_COMMAND="__tarno_task_prompt"$'\n'"${PROMPT_COMMAND-}"
      fi
      PS0='$(__tarno_task_before)'"${PS0-}"
    fi
  fi

  if command -v codex >/dev/null 2>&1 && ! alias codex >/dev/null 2>&1 && ! typeset -f codex >/dev/null 2>&1; then
    codex() { python3 "$HOME/.tarno-tasks-v1/agent.py" run codex "$@"; }
  fi
  if command -v claude >/dev/null 2>&1 && ! alias claude >/dev/null 2>&1 && ! typeset -f claude >/dev/null 2>&1; then
    claude() { python3 "$HOME/.tarno-tasks-v1/agent.py" run claude "$@"; }
  fi
fi
unset -f __tarno_task_setup
