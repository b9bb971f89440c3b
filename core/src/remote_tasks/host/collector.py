#!/usr/bin/env python3
# The task journal of one account: interactive shell commands, tracked jobs
# and agent events as rows of tasks.sqlite beside this file, and the
# snapshot the daemon lists. Every write is one immediate transaction, so
# shells and agent hooks that write at once take turns on the database.
import os
import sqlite3
import sys
import time

# The listing runs at every refresh of the desktop: modules that only
# writers or jobs need are imported where they are used.

HERE = os.path.dirname(os.path.abspath(__file__))
DATABASE = os.path.join(HERE, "tasks.sqlite")
STATES = ("idle", "running", "permission_required", "input_required", "attention", "turn_ended",
          "turn_failed", "completed", "failed", "interrupted", "unknown")
ACTIVE = ("running", "permission_required", "input_required", "attention")
WAITING = ("input_required", "permission_required")
SOURCES = ("shell", "codex", "claude")
KEEP_FINISHED = 160
KEEP_SECONDS = 604800
LIST_LIMIT = 160
AGENT_INPUT_LIMIT = 16384
TITLE_CHARACTERS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.+-")
BIDI = set(range(0x202A, 0x202F)) | set(range(0x2066, 0x206A))
ACTIVE_SQL = "('running','permission_required','input_required','attention')"
# The daemon refuses a listing with a text over its limit in bytes of UTF-8,
# so texts are cut to these as well as to their limits in characters.
ID_BYTES = 160
EVENT_ID_BYTES = 128
SCOPE_BYTES = 160
PANE_BYTES = 24
TITLE_BYTES = 320
REQUEST_ID_BYTES = 64
UNLISTABLE_SQL = ("length(CAST(id AS BLOB)) > %d OR length(CAST(event_id AS BLOB)) > %d OR "
                  "length(CAST(scope AS BLOB)) > %d OR length(CAST(pane AS BLOB)) > %d OR "
                  "length(CAST(title AS BLOB)) > %d OR length(CAST(request_id AS BLOB)) > %d"
                  % (ID_BYTES, EVENT_ID_BYTES, SCOPE_BYTES, PANE_BYTES, TITLE_BYTES, REQUEST_ID_BYTES))

SCHEMA = """CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  pane TEXT NOT NULL,
  shell TEXT NOT NULL,
  source TEXT NOT NULL,
  title TEXT NOT NULL,
  state TEXT NOT NULL,
  request_id TEXT NOT NULL,
  started INTEGER NOT NULL,
  updated INTEGER NOT NULL,
  exit_code INTEGER,
  pid INTEGER NOT NULL,
  stamp TEXT NOT NULL
)"""


def clean(text, limit, byte_limit=None):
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


def fresh_id():
    import secrets
    return secrets.token_hex(16)


def digits(text):
    return text.isascii() and text.isdigit()


def marked(text, mark):
    return text.startswith(mark) and digits(text[1:])


def hex32(text):
    return len(text) == 32 and all(c in "0123456789abcdef" for c in text)


def title_word(text):
    return 1 <= len(text) <= 64 and all(c in TITLE_CHARACTERS for c in text)


def encode(value):
    """Compact JSON of the snapshot's values (texts, integers, None), ASCII
    only, without the cost of the json module at every listing."""
    if value is None:
        return "null"
    if isinstance(value, int):
        return str(value)
    out = ['"']
    for ch in value:
        code = ord(ch)
        if ch == '"' or ch == "\\":
            out.append("\\" + ch)
        elif 0x20 <= code < 0x7F:
            out.append(ch)
        elif code > 0xFFFF:
            code -= 0x10000
            out.append("\\u%04x\\u%04x" % (0xD800 + (code >> 10), 0xDC00 + (code & 0x3FF)))
        else:
            out.append("\\u%04x" % code)
    out.append('"')
    return "".join(out)


def quiet(argv):
    """Output of an auxiliary command; any failure is empty output."""
    import subprocess
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=1,
                              env=dict(os.environ, LC_ALL="C"))
    except (OSError, subprocess.SubprocessError):
        return ""
    if done.returncode != 0:
        return ""
    return done.stdout.decode("utf-8", "replace")


def stamps(pids):
    """Start time of each live process, its words joined by "_"."""
    if not pids:
        return {}
    found = {}
    text = quiet(["ps", "-p", ",".join(str(p) for p in pids), "-o", "pid=", "-o", "lstart="])
    for line in text.splitlines():
        words = line.split()
        if len(words) > 1 and digits(words[0]):
            found[int(words[0])] = "_".join(words[1:])
    return found


def stamp_of(pid):
    return stamps([pid]).get(pid, "")


def detect_scope():
    tmux, tmux_pane = os.environ.get("TMUX", ""), os.environ.get("TMUX_PANE", "")
    if tmux and marked(tmux_pane, "%"):
        socket_path = tmux.rsplit(",", 2)[0]
        answer = quiet(["tmux", "-S", socket_path, "display-message", "-p", "-t", tmux_pane,
                        "#{pid}|#{session_created}|#{session_id}|#{pane_id}"]).strip()
        fields = answer.split("|")
        if (len(fields) == 4 and digits(fields[0]) and digits(fields[1]) and marked(fields[2], "$")
                and marked(fields[3], "%")):
            return "tmux:" + ":".join(fields[:3]), fields[3]
        return None
    sty = os.environ.get("STY", "")
    if sty:
        pid = sty.split(".", 1)[0]
        if digits(pid):
            stamp = stamp_of(int(pid))
            if stamp:
                return "screen:" + pid + ":" + stamp, clean(os.environ.get("WINDOW", ""), 12, PANE_BYTES)
        return None
    terminal = os.environ.get("TARNO_TASK_TERMINAL", "")
    if hex32(terminal):
        return "ssh:" + terminal, ""
    return None


def open_database(wait=0.4):
    connection = sqlite3.connect(DATABASE, timeout=wait, isolation_level=None)
    connection.execute(SCHEMA)
    return connection


def write(task_id, source, title, state, *, event_id="", request_id="", exit_code=None,
          update_only=False, pid=None, stamp=None, find=None):
    """Records one task state; `find` picks the task id inside the
    transaction for writes that continue an earlier row."""
    scope = os.environ.get("TARNO_TASK_SCOPE", "")
    shell = os.environ.get("TARNO_TASK_SHELL", "")
    if state not in STATES or not scope or not shell or source not in SOURCES:
        return False
    if pid is None:
        pid_text = os.environ.get("TARNO_TASK_PID", "")
        pid = int(pid_text) if digits(pid_text) else 0
    if stamp is None:
        stamp = os.environ.get("TARNO_TASK_STAMP", "")
    event_id = clean(event_id, 128, EVENT_ID_BYTES) or fresh_id()
    request_id = clean(request_id, 64, REQUEST_ID_BYTES)
    connection = open_database()
    try:
        connection.execute("BEGIN IMMEDIATE")
        if find is not None:
            found = find(connection, shell)
            if found is None:
                connection.execute("ROLLBACK")
                return False
            task_id, title = found
        row = connection.execute("SELECT event_id, state, request_id FROM tasks WHERE id = ?",
                                 (task_id,)).fetchone()
        if ((update_only and (row is None or row[1] != "running"))
                or (row is not None and row[0] == event_id)
                or (row is not None and source != "shell" and state == "interrupted" and row[1] not in ACTIVE)
                or (row is not None and state == "running" and row[1] in WAITING and row[2]
                    and request_id and request_id != row[2])):
            connection.execute("ROLLBACK")
            return False
        now = int(time.time())
        connection.execute(
            "INSERT INTO tasks (id, event_id, scope, pane, shell, source, title, state, request_id, started, "
            "updated, exit_code, pid, stamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(id) DO UPDATE SET event_id = excluded.event_id, title = excluded.title, "
            "state = excluded.state, request_id = excluded.request_id, updated = excluded.updated, "
            "exit_code = excluded.exit_code",
            (task_id, event_id, clean(scope, 160, SCOPE_BYTES),
             clean(os.environ.get("TARNO_TASK_PANE", ""), 12, PANE_BYTES), shell, source,
             clean(title, 80, TITLE_BYTES), state, request_id, now, now, exit_code, pid, stamp))
        # A row that no listing can carry would fail every listing of the
        # host, and an active one would never be pruned: it goes at once.
        connection.execute("DELETE FROM tasks WHERE " + UNLISTABLE_SQL)
        connection.execute("DELETE FROM tasks WHERE state NOT IN " + ACTIVE_SQL + " AND updated < ?",
                           (now - KEEP_SECONDS,))
        connection.execute(
            "DELETE FROM tasks WHERE state NOT IN " + ACTIVE_SQL + " AND rowid NOT IN (SELECT rowid FROM tasks "
            "WHERE state NOT IN " + ACTIVE_SQL + " ORDER BY updated DESC, rowid DESC LIMIT ?)", (KEEP_FINISHED,))
        connection.execute("COMMIT")
        return True
    except BaseException:
        if connection.in_transaction:
            connection.execute("ROLLBACK")
        raise
    finally:
        connection.close()


def command_init(pid_text):
    if not digits(pid_text):
        raise ValueError("Not a process id: " + pid_text)
    scope = detect_scope()
    stamp = stamp_of(int(pid_text))
    if scope is None or not stamp:
        return 0
    print("|".join((scope[0], scope[1], fresh_id(), stamp)))
    return 0


def first_word(line):
    words = line.split()
    return os.path.basename(words[0]) if words else ""


def command_shell_start(line):
    title = first_word(line)
    if not title_word(title) or title in ("codex", "claude", "tarno_task"):
        return 0
    write("shell:" + fresh_id(), "shell", title, "running")
    return 0


def newest_running_command(connection, shell):
    return connection.execute(
        "SELECT id, title FROM tasks WHERE shell = ? AND state = 'running' AND id LIKE 'shell:%' "
        "ORDER BY started DESC, rowid DESC LIMIT 1", (shell,)).fetchone()


def command_shell_end(status_text):
    status = int(status_text)
    state = "completed" if status == 0 else "interrupted" if status >= 128 else "failed"
    write("", "shell", "", state, exit_code=status, update_only=True, find=newest_running_command)
    return 0


def command_agent(hook):
    import json
    data = sys.stdin.buffer.read(AGENT_INPUT_LIMIT + 1)
    if len(data) > AGENT_INPUT_LIMIT:
        return 2
    event = json.loads(data.decode("utf-8"))
    if not isinstance(event, dict):
        raise ValueError("An agent event is an object")
    source = event.get("source")
    if source not in ("codex", "claude"):
        return 0
    run_id = clean(event.get("run_id", ""), 128, ID_BYTES - len(source) - 1)
    if not run_id:
        return 0
    state = event.get("kind", "")
    if state == "session_end":
        state = "interrupted"
    if hook == "SessionStart":
        state = "idle"
    write(source + ":" + run_id, source, "Codex" if source == "codex" else "Claude Code", state,
          event_id=str(event.get("event_id", "")), request_id=str(event.get("request_id", "")))
    return 0


def command_run(argv):
    import signal
    import subprocess
    if not argv:
        return 2
    title = clean(os.path.basename(argv[0]), 80) or "job"
    task_id = "job:" + fresh_id()
    pid = os.getpid()
    stamp = stamp_of(pid)
    os.environ["TARNO_TASK_PID"] = str(pid)
    os.environ["TARNO_TASK_STAMP"] = stamp
    # An interrupt from the terminal reaches the program too; the wrapper
    # only notes it and keeps waiting, from before the program starts.
    interrupts = []
    signal.signal(signal.SIGINT, lambda *_: interrupts.append(True))
    recorded = safe_write(task_id, title, "running", None, pid, stamp)
    try:
        child = subprocess.Popen(argv)
    except OSError as error:
        print(title + ": " + (error.strerror or str(error)), file=sys.stderr)
        status = 127
    else:
        code = child.wait()
        status = -2 if interrupts or code == -signal.SIGINT else code
    state = "completed" if status == 0 else "interrupted" if status < 0 else "failed"
    if recorded:
        safe_write(task_id, title, state, status, pid, stamp)
    return status if status >= 0 else 128 - status


def safe_write(task_id, title, state, exit_code, pid, stamp):
    # The job runs whether or not the journal takes it.
    try:
        return write(task_id, "shell", title, state, exit_code=exit_code, pid=pid, stamp=stamp)
    except (OSError, ValueError, sqlite3.Error):
        return False


COLUMNS = ("id", "event_id", "scope", "pane", "source", "title", "state", "request_id", "started", "updated",
           "exit_code")


def command_list():
    tasks = []
    if os.path.exists(DATABASE):
        # A reader only waits out a writer's commit; a slow disk may take
        # longer than the writers' own limit.
        connection = open_database(wait=2.0)
        try:
            rows = connection.execute(
                "SELECT " + ", ".join(COLUMNS) + ", pid, stamp FROM tasks ORDER BY state IN " + ACTIVE_SQL +
                " DESC, updated DESC, rowid DESC LIMIT ?", (LIST_LIMIT,)).fetchall()
        finally:
            connection.close()
        bound = sorted({row[11] for row in rows if row[6] in ACTIVE and row[11] > 0 and row[12]})
        live = stamps(bound)
        for row in rows:
            task = dict(zip(COLUMNS, row[:11]))
            if task["state"] in ACTIVE and row[11] > 0 and row[12] and live.get(row[11]) != row[12]:
                task["state"] = "unknown"
            tasks.append(task)
    body = ",".join("{" + ",".join(encode(k) + ":" + encode(v) for k, v in t.items()) + "}" for t in tasks)
    sys.stdout.write("TARNO_TASKS_V1\n[" + body + "]\n")
    return 0


def main(argv):
    os.umask(0o077)
    if not argv:
        return 2
    command, rest = argv[0], argv[1:]
    if command == "init" and len(rest) == 1:
        return command_init(rest[0])
    if command == "shell-start" and len(rest) == 1:
        return command_shell_start(rest[0])
    if command == "shell-end" and len(rest) == 1:
        return command_shell_end(rest[0])
    if command == "agent" and len(rest) == 1:
        return command_agent(rest[0])
    if command == "list" and not rest:
        return command_list()
    if command == "run":
        return command_run(rest)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (OSError, ValueError, TypeError, sqlite3.Error) as error:
        print("Tarno: " + str(error), file=sys.stderr)
        sys.exit(1)
