#!/usr/bin/env python3
# Runs Codex or Claude Code with session-only hooks that point back at this
# program, and turns each hook call into one small event record: into the
# task journal when the shell is tracked, else as a terminal notification
# sequence. Names, error texts and hashes leave a hook; commands, prompts and
# answers never do. Approvals stay with the agent.
import hashlib
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading

HOOK_INPUT_LIMIT = 1 << 20
CONFIG_LIMIT = 1 << 20
DATAGRAM_LIMIT = 16384
BIDI = set(range(0x202A, 0x202F)) | set(range(0x2066, 0x206A))
# The journal's task id is the source, ":" and the run id, and the daemon
# takes at most 160 bytes of it; "claude:" is the longer prefix.
RUN_ID_BYTES = 160 - len("claude:")
NON_INTERACTIVE = ("-p", "--print", "exec", "review", "--remote", "--bare")
CUSTOM_CONFIG = ("--profile", "-p", "--config", "-c")
CODEX_HOOKED = (0, 169, 0)
CLAUDE_HOOKED = (2, 1, 141)
COMMON_EVENTS = ("SessionStart", "UserPromptSubmit", "PermissionRequest", "PostToolUse", "Stop", "SessionEnd")
EXTRA_EVENTS = {"claude": ("StopFailure", "Notification", "PreToolUse"), "codex": ("Interrupt",)}
KINDS = {
    "SessionStart": "running",
    "UserPromptSubmit": "running",
    "PermissionRequest": "permission_required",
    "PreToolUse": "input_required",
    "PostToolUse": "running",
    "Stop": "turn_ended",
    "StopFailure": "turn_failed",
    "Interrupt": "interrupted",
    "SessionEnd": "session_end",
}
NOTIFICATION_KINDS = {
    "permission_prompt": "permission_required",
    "elicitation_dialog": "input_required",
    "elicitation_url_dialog": "input_required",
    "agent_needs_input": "input_required",
    "idle_prompt": "attention",
}
UNTURNED = ("Stop", "UserPromptSubmit", "SessionStart", "SessionEnd")


class Generic(Exception):
    """Why Codex runs without the adapter's hooks."""


def clean(text, limit=128, byte_limit=None):
    """Printable characters of `text`, at most `limit` of them and, with
    `byte_limit`, at most that many bytes of UTF-8, cut between characters."""
    out, size = [], 0
    for ch in str(text):
        if ch.isprintable() and ord(ch) not in BIDI:
            size += len(ch.encode("utf-8"))
            if byte_limit is not None and size > byte_limit:
                break
            out.append(ch)
            if len(out) >= limit:
                break
    return "".join(out)


def digest(value):
    text = json.dumps(value, sort_keys=True)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:24]


def text_of(value):
    return value if isinstance(value, str) else ""


def record_of(source, event, data):
    """The event record of one hook call, or None when it reports nothing."""
    if not isinstance(data, dict) or "agent_id" in data or event in ("SubagentStart", "SubagentStop"):
        return None
    if event == "Notification":
        kind = NOTIFICATION_KINDS.get(text_of(data.get("notification_type")))
    else:
        kind = KINDS.get(event)
    if kind is None:
        return None
    tool = text_of(data.get("tool_name"))
    summary = ""
    if event in ("PermissionRequest", "PreToolUse"):
        summary = clean(tool, 80)
    elif event == "StopFailure":
        summary = clean(text_of(data.get("error")) or "unknown", 80)
    request_id = ""
    if event in ("PermissionRequest", "PreToolUse", "PostToolUse"):
        request_id = digest([tool, data.get("tool_input")])
    turn = data.get("turn_id")
    if event == "Notification" or (event in UNTURNED and not turn):
        event_id = secrets.token_hex(16)
    else:
        event_id = digest([event, turn, data.get("tool_use_id"), request_id])
    run = os.environ.get("TARNO_AGENT_RUN") or "unbound"
    return {
        "source": source,
        "kind": kind,
        "summary": summary,
        "run_id": clean(run + ":" + text_of(data.get("session_id")), 128, RUN_ID_BYTES),
        "request_id": request_id,
        "event_id": event_id,
    }


def terminal_sequence(record, tmux):
    body = json.dumps(record, separators=(",", ":"), ensure_ascii=True)
    sequence = "\x1b]777;notify;Tarno;tarno-v1:" + body + "\x07"
    if tmux:
        sequence = "\x1bPtmux;" + sequence.replace("\x1b", "\x1b\x1b") + "\x1b\\"
    return sequence


def deliver(source, event, data):
    """What a hook prints for one call."""
    record = record_of(source, event, data) if source in ("codex", "claude") else None
    if record is None:
        return {}
    collector, scope = os.environ.get("TARNO_TASK_COLLECTOR"), os.environ.get("TARNO_TASK_SCOPE")
    if collector and scope:
        try:
            done = subprocess.run([sys.executable, collector, "agent", event],
                                  input=json.dumps(record).encode("utf-8"), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=0.7)
            if done.returncode == 0:
                return {}
        except (OSError, subprocess.SubprocessError):
            pass
    if source == "claude":
        return {"terminalSequence": terminal_sequence(record, bool(os.environ.get("TMUX")))}
    relay = os.environ.get("TARNO_AGENT_SOCKET")
    if relay:
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
            sender.settimeout(0.2)
            sender.sendto(json.dumps(record).encode("utf-8"), relay)
    return {}


def command_hook(source, event):
    answer = {}
    try:
        data = sys.stdin.buffer.read(HOOK_INPUT_LIMIT + 1)
        if len(data) <= HOOK_INPUT_LIMIT:
            answer = deliver(source, event, json.loads(data.decode("utf-8")))
    except Exception:
        # Whatever the agent hands over (nesting deeper than the recursion
        # limit among it), the hook answers and never fails the agent.
        answer = {}
    sys.stdout.write(json.dumps(answer) + "\n")
    return 0


def version_of(tool):
    """The first three numbers of the tool's version text, and that text."""
    done = subprocess.run([tool, "--version"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=5)
    text = done.stdout.decode("utf-8", "replace")[:200]
    found = re.search(r"(\d+)\.(\d+)\.(\d+)", text)
    return (tuple(int(n) for n in found.groups()) if found else None), text.strip()


def hook_groups(tool, copy):
    groups = {}
    for event in COMMON_EVENTS + EXTRA_EVENTS[tool]:
        hook = {"type": "command", "command": shlex.join([sys.executable, copy, "hook", tool, event]), "timeout": 2}
        group = {"hooks": [hook]}
        if tool == "claude" and event == "PreToolUse":
            group = {"matcher": "AskUserQuestion", "hooks": [hook]}
        groups[event] = [group]
    return groups


def toml(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, list):
        return "[" + ",".join(toml(item) for item in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(json.dumps(str(k)) + "=" + toml(v) for k, v in value.items()) + "}"
    raise Generic("Unsupported hook configuration value")


def read_toml(text):
    try:
        import tomllib
    except ImportError:
        # Without a TOML reader only a file that names neither hooks nor a
        # profile can be taken as holding none.
        if re.search(r"^\s*\[?\s*\"?(hooks|profile)\b", text, re.M):
            raise Generic("Unsupported existing hook schema")
        return {}
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError:
        raise Generic("Unsupported existing hook schema")


def codex_config_files():
    home = os.environ.get("CODEX_HOME") or os.path.join(os.path.expanduser("~"), ".codex")
    files = [os.path.join(home, "config.toml")]
    here = os.path.abspath(os.getcwd())
    parts = [p for p in here.split(os.sep) if p]
    for depth in range(len(parts) + 1):
        files.append(os.path.join(os.sep, *parts[:depth], ".codex", "config.toml"))
    seen, unique = set(), []
    for path in files:
        real = os.path.realpath(path)
        if real not in seen:
            seen.add(real)
            unique.append(path)
    return unique


def existing_codex_hooks():
    hooks = {}
    for index, path in enumerate(codex_config_files()):
        if not os.path.isfile(path):
            continue
        if os.path.getsize(path) > CONFIG_LIMIT:
            raise Generic("Configuration is too large")
        with open(path, "rb") as handle:
            data = handle.read(CONFIG_LIMIT + 1)
        if len(data) > CONFIG_LIMIT:
            raise Generic("Configuration is too large")
        config = read_toml(data.decode("utf-8", "replace"))
        if index > 0 and "hooks" in config:
            raise Generic("Project hooks are kept in their original trust scope; generic mode selected")
        if "profile" in config:
            raise Generic("A selected Codex profile requires manual hook integration")
        found = config.get("hooks", {})
        if not isinstance(found, dict):
            raise Generic("Unsupported existing hook schema")
        for event, groups in found.items():
            if not isinstance(groups, list):
                raise Generic("Unsupported existing hook schema")
            hooks[event] = groups
    return hooks


def custom_configuration(args):
    return any(a in CUSTOM_CONFIG or a.startswith("--config=") or a.startswith("--profile=") for a in args)


class Relay:
    """Datagrams of Codex's hooks, written to the terminal as sequences."""

    def __init__(self, directory, env):
        self.tty = None
        self.socket = None
        self.thread = None
        self.ended = threading.Event()
        self.tmux = bool(env.get("TMUX"))
        self.path = os.path.join(directory, "relay.sock")

    def open(self):
        self.tty = os.open("/dev/tty", os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY)
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        os.chmod(self.path, stat.S_IRUSR | stat.S_IWUSR)
        self.socket.settimeout(0.2)

    def start(self):
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            try:
                data = self.socket.recv(DATAGRAM_LIMIT + 1)
            except socket.timeout:
                if self.ended.is_set():
                    return
                continue
            except OSError:
                return
            if len(data) > DATAGRAM_LIMIT:
                continue
            try:
                record = json.loads(data.decode("utf-8"))
            except ValueError:
                continue
            try:
                os.write(self.tty, terminal_sequence(record, self.tmux).encode("utf-8"))
            except OSError:
                pass

    def close(self):
        self.ended.set()
        if self.thread is not None:
            self.thread.join(0.5)
        if self.socket is not None:
            self.socket.close()
        if self.tty is not None:
            os.close(self.tty)


def command_run(tool, args):
    if tool not in ("codex", "claude"):
        raise ValueError("Choose codex or claude")
    if any(a in NON_INTERACTIVE for a in args):
        return subprocess.call([tool] + args)
    try:
        version, text = version_of(tool)
    except (OSError, subprocess.SubprocessError) as error:
        raise ValueError(str(error))
    if version is None:
        raise ValueError(text or "No version")
    env = dict(os.environ)
    env.pop("TARNO_AGENT_SOCKET", None)
    env["TARNO_AGENT_RUN"] = secrets.token_hex(16)
    directory = tempfile.mkdtemp(prefix="tarno-agent-")
    relay = None
    try:
        copy = os.path.join(directory, "tarno-agent.py")
        shutil.copyfile(os.path.abspath(__file__), copy)
        os.chmod(copy, stat.S_IRUSR | stat.S_IWUSR)
        groups = hook_groups(tool, copy)
        extra = []
        if tool == "claude":
            if version < CLAUDE_HOOKED:
                print("Tarno: Claude < 2.1.141; generic terminal notifications only.", file=sys.stderr)
            else:
                plugin = os.path.join(directory, "plugin")
                os.makedirs(os.path.join(plugin, ".claude-plugin"))
                os.makedirs(os.path.join(plugin, "hooks"))
                with open(os.path.join(plugin, ".claude-plugin", "plugin.json"), "w") as handle:
                    json.dump({"name": "tarno-notifications", "version": "1.0.0",
                               "description": "Session-only terminal attention notifications"}, handle)
                with open(os.path.join(plugin, "hooks", "hooks.json"), "w") as handle:
                    json.dump({"hooks": groups}, handle)
                extra = ["--plugin-dir", plugin]
        else:
            extra = ["-c", "tui.notifications=true", "-c", 'tui.notification_method="osc9"']
            try:
                if version < CODEX_HOOKED or custom_configuration(args):
                    raise Generic("Version or custom CLI configuration needs manual hook integration")
                existing = existing_codex_hooks()
                settings = ["-c", 'tui.notification_condition="always"']
                for event, ours in groups.items():
                    settings += ["-c", "hooks." + event + "=" + toml(existing.get(event, []) + ours)]
                relay = Relay(directory, env)
                relay.open()
                env["TARNO_AGENT_SOCKET"] = relay.path
                extra += settings
            except (Generic, OSError) as error:
                print("Tarno: generic Codex notifications only: " + str(error), file=sys.stderr)
                if relay is not None:
                    relay.close()
                    relay = None
                env.pop("TARNO_AGENT_SOCKET", None)
        if relay is not None:
            relay.start()
        # The agent gets the terminal's interrupts too and decides what they
        # mean; the adapter keeps waiting.
        signal.signal(signal.SIGINT, lambda *_: None)
        agent = subprocess.Popen([tool] + extra + args, env=env)
        status = agent.wait()
    finally:
        if relay is not None:
            relay.close()
        shutil.rmtree(directory, ignore_errors=True)
    return status if status >= 0 else 128 - status


def command_doctor():
    print("Python " + sys.version.split()[0])
    for tool, hooked in (("codex", CODEX_HOOKED), ("claude", CLAUDE_HOOKED)):
        try:
            version, text = version_of(tool)
        except (OSError, subprocess.SubprocessError):
            version, text = None, "not found"
        mode = "enhanced candidate" if version is not None and version >= hooked else "generic / unavailable"
        print(tool + " " + (text.splitlines()[0] if text else "unknown") + " " + mode)
    print("Runtime events and notification permissions require a separate session test.")
    return 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "run":
        return command_run(argv[1], argv[2:])
    if len(argv) == 3 and argv[0] == "hook":
        return command_hook(argv[1], argv[2])
    if argv == ["doctor"]:
        return command_doctor()
    print("tarno notify run codex|claude [tool arguments]")
    print("tarno notify doctor")
    print("tarno notify script")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (OSError, ValueError) as error:
        print("Tarno: " + str(error), file=sys.stderr)
        sys.exit(1)
