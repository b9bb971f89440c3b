#!/usr/bin/env python3
# A stand-in for the Codex command-line program and Claude Code, run as
# `codex` or `claude` (links to this file): it answers --version, reads the
# session-only hooks it is given (Claude Code: the hooks.json of a
# --plugin-dir plug-in; Codex: `-c hooks.<Event>=<inline TOML>`), then plays
# a list of hook events through them as the agents do, with the event data
# on the hook's standard input and its standard output read back as JSON.
#
# Environment of a test:
#   FAKE_CODEX_VERSION, FAKE_CLAUDE_VERSION  the version to report
#   FAKE_AGENT_LOG     file that gets one JSON line per start and per hook run
#   FAKE_AGENT_EVENTS  JSON file: a list of [event name, event data]
#   FAKE_AGENT_EXIT    the exit status (default 0)
#   FAKE_AGENT_TITLES  when set, read lines from standard input: "title X"
#                      sets the terminal title to X, "exit" ends
import json
import os
import re
import subprocess
import sys
import tomllib

TOOL = os.path.basename(sys.argv[0])
PR_SET_NAME = 15


def name_process():
    """The real agents are programs of their own name, as `ps -o comm` shows."""
    try:
        import ctypes
        ctypes.CDLL(None).prctl(PR_SET_NAME, TOOL.encode(), 0, 0, 0)
    except (OSError, AttributeError):
        pass
DEFAULT_VERSION = {"codex": "0.169.0", "claude": "2.1.141"}


def version():
    return os.environ.get("FAKE_" + TOOL.upper() + "_VERSION", DEFAULT_VERSION[TOOL])


def log(entry):
    path = os.environ.get("FAKE_AGENT_LOG")
    if path:
        with open(path, "a") as handle:
            handle.write(json.dumps(entry) + "\n")


def claude_hooks(args):
    if "--plugin-dir" not in args:
        return {}
    plugin = args[args.index("--plugin-dir") + 1]
    with open(os.path.join(plugin, ".claude-plugin", "plugin.json")) as handle:
        manifest = json.load(handle)
    if manifest.get("name") != "tarno-notifications":
        raise SystemExit("plug-in without a name")
    with open(os.path.join(plugin, "hooks", "hooks.json")) as handle:
        return json.load(handle)["hooks"]


def codex_hooks(args):
    hooks = {}
    for i, arg in enumerate(args[:-1]):
        if arg == "-c" and args[i + 1].startswith("hooks."):
            key, _, value = args[i + 1].partition("=")
            hooks[key[len("hooks."):]] = tomllib.loads("v = " + value)["v"]
    return hooks


def play(hooks, event, data):
    for group in hooks.get(event, []):
        matcher = group.get("matcher")
        if matcher and not re.fullmatch(matcher, str(data.get("tool_name", ""))):
            continue
        for hook in group.get("hooks", []):
            done = subprocess.run(["/bin/sh", "-c", hook["command"]], input=json.dumps(data).encode(),
                                  stdout=subprocess.PIPE, timeout=hook.get("timeout", 60))
            output = done.stdout.decode("utf-8", "replace")
            log({"hook": event, "status": done.returncode, "output": output})
            try:
                answer = json.loads(output)
            except ValueError:
                answer = None
            if TOOL == "claude" and isinstance(answer, dict) and "terminalSequence" in answer:
                sys.stdout.write(answer["terminalSequence"])
                sys.stdout.flush()


def main(args):
    name_process()
    if args == ["--version"]:
        print(("codex-cli " + version()) if TOOL == "codex" else (version() + " (Claude Code)"))
        return 0
    hooks = claude_hooks(args) if TOOL == "claude" else codex_hooks(args)
    log({"tool": TOOL, "args": args, "run": os.environ.get("TARNO_AGENT_RUN"),
         "socket": os.environ.get("TARNO_AGENT_SOCKET"), "hooks": sorted(hooks)})
    events = os.environ.get("FAKE_AGENT_EVENTS")
    if events:
        with open(events) as handle:
            for event, data in json.load(handle):
                data.setdefault("session_id", "session-1")
                data.setdefault("hook_event_name", event)
                play(hooks, event, data)
    if os.environ.get("FAKE_AGENT_TITLES"):
        for line in sys.stdin:
            line = line.rstrip("\n")
            if line.startswith("title "):
                sys.stdout.write("\x1b]2;" + line[len("title "):] + "\x07")
                sys.stdout.flush()
            elif line == "exit":
                break
    return int(os.environ.get("FAKE_AGENT_EXIT", "0"))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
