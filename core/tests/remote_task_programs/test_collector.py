# collector.py: journal writes and their skips, retention, tracked jobs, the
# snapshot and scope detection.
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time
import unittest

from support import Home, SHELL_ID, TERMINAL


class Commands(Home):
    def start(self, line, env=None):
        done = self.collect("shell-start", line, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)

    def end(self, status, env=None):
        done = self.collect("shell-end", str(status), env=env)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_commands_end_by_status(self):
        for line, status, state in (("make all", 0, "completed"), ("false", 1, "failed"),
                                    ("sleep 100", 130, "interrupted"), ("/usr/bin/env x", 0, "completed")):
            self.start(line)
            self.end(status)
        tasks = self.listed()
        self.assertEqual([(t["title"], t["state"], t["exit_code"]) for t in reversed(tasks)],
                         [("make", "completed", 0), ("false", "failed", 1), ("sleep", "interrupted", 130),
                          ("env", "completed", 0)])
        for task in tasks:
            self.assertRegex(task["id"], r"^shell:[0-9a-f]{32}$")
            self.assertEqual(task["scope"], "ssh:" + TERMINAL)
            self.assertEqual(task["source"], "shell")
            self.assertNotIn("pid", task)
            self.assertNotIn("shell", task)
        self.assertEqual(oct(os.stat(self.database).st_mode & 0o777), "0o600")

    def test_titles_that_record_nothing(self):
        for line in ("codex --yolo", "claude", "tarno_task ls", "we!rd", "x" * 65, ""):
            self.start(line)
        self.assertEqual(self.rows(), [])

    def test_untracked_shell_writes_nothing(self):
        self.start("make", env=self.env(tracked=False))
        self.assertEqual(self.rows(), [])

    def test_end_without_running_command_writes_nothing(self):
        self.end(0)
        self.assertEqual(self.rows(), [])
        self.start("make")
        self.end(0)
        self.end(1)
        self.assertEqual([r["exit_code"] for r in self.rows()], [0])

    def test_end_touches_only_its_own_shell(self):
        self.start("make")
        other = self.env(TARNO_TASK_SHELL="f" * 32)
        self.end(0, env=other)
        self.assertEqual([r["state"] for r in self.rows()], ["running"])

    def test_busy_database_fails_the_write(self):
        self.start("make")
        holder = sqlite3.connect(self.database, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        try:
            begun = time.monotonic()
            done = self.collect("shell-start", "late")
            self.assertEqual(done.returncode, 1)
            self.assertLess(time.monotonic() - begun, 10)
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        self.assertEqual(len(self.rows()), 1)


class Retention(Home):
    def plant(self, count, state, updated):
        self.collect("shell-start", "seed")
        connection = sqlite3.connect(self.database)
        with connection:
            connection.execute("DELETE FROM tasks")
            for i in range(count):
                connection.execute(
                    "INSERT INTO tasks VALUES (?, 'e', ?, '', ?, 'shell', 't', ?, '', ?, ?, 0, 0, '')",
                    ("shell:%032x" % i, "ssh:" + TERMINAL, SHELL_ID, state, updated + i, updated + i))
        connection.close()

    def test_finished_rows_beyond_160_go_oldest_first(self):
        self.plant(160, "completed", int(time.time()) - 1000)
        self.collect("shell-start", "make")
        self.collect("shell-end", "0")
        ids = [r["id"] for r in self.rows()]
        self.assertEqual(len(ids), 160)
        self.assertNotIn("shell:%032x" % 0, ids)
        self.assertIn("shell:%032x" % 1, ids)

    def test_week_old_finished_rows_go_active_ones_stay(self):
        old = int(time.time()) - 8 * 86400
        self.plant(1, "running", old)
        connection = sqlite3.connect(self.database)
        with connection:
            connection.execute("INSERT INTO tasks VALUES ('shell:old', 'e', 's', '', ?, 'shell', 't', 'failed', '', "
                               "?, ?, 1, 0, '')", (SHELL_ID, old, old))
        connection.close()
        self.collect("shell-start", "make")
        ids = [r["id"] for r in self.rows()]
        self.assertIn("shell:%032x" % 0, ids)
        self.assertNotIn("shell:old", ids)

    def test_listing_puts_active_first_and_keeps_160(self):
        self.plant(170, "completed", int(time.time()) - 5000)
        connection = sqlite3.connect(self.database)
        with connection:
            connection.execute("UPDATE tasks SET state = 'running' WHERE id = ?", ("shell:%032x" % 3,))
        connection.close()
        tasks = self.listed()
        self.assertEqual(len(tasks), 160)
        self.assertEqual(tasks[0]["id"], "shell:%032x" % 3)
        self.assertEqual(tasks[1]["id"], "shell:%032x" % 169)


class Processes(Home):
    def stamp(self, pid):
        out = subprocess.run(["ps", "-p", str(pid), "-o", "lstart="], capture_output=True, text=True,
                             env=dict(os.environ, LC_ALL="C")).stdout
        return "_".join(out.split())

    def test_gone_or_reused_process_lists_unknown(self):
        child = subprocess.Popen(["sleep", "30"])
        try:
            live = self.env(TARNO_TASK_PID=str(child.pid), TARNO_TASK_STAMP=self.stamp(child.pid))
            self.collect("shell-start", "alive", env=live)
            reused = self.env(TARNO_TASK_PID=str(child.pid), TARNO_TASK_STAMP="Mon_Jan_1_00:00:00_2001")
            self.collect("shell-start", "reused", env=reused)
            states = {t["title"]: t["state"] for t in self.listed()}
            self.assertEqual(states, {"alive": "running", "reused": "unknown"})
        finally:
            child.kill()
            child.wait()
        states = {t["title"]: t["state"] for t in self.listed()}
        self.assertEqual(states, {"alive": "unknown", "reused": "unknown"})
        self.assertEqual({r["state"] for r in self.rows()}, {"running"})


class Agents(Home):
    def event(self, hook, **record):
        base = {"source": "codex", "kind": "running", "summary": "", "run_id": "run:s", "request_id": "",
                "event_id": ""}
        base.update(record)
        return self.collect("agent", hook, input=json.dumps(base).encode())

    def state(self):
        rows = self.rows()
        self.assertEqual(len(rows), 1)
        return rows[0]["state"], rows[0]["request_id"]

    def test_agent_rows(self):
        self.assertEqual(self.event("SessionStart", event_id="a").returncode, 0)
        row = self.rows()[0]
        self.assertEqual((row["id"], row["title"], row["state"]), ("codex:run:s", "Codex", "idle"))
        self.event("PreToolUse", kind="input_required", request_id="r1", event_id="b")
        self.assertEqual(self.state(), ("input_required", "r1"))
        # A repeated event changes nothing.
        self.event("PostToolUse", kind="running", request_id="r1", event_id="b")
        self.assertEqual(self.state(), ("input_required", "r1"))
        # Another call's progress leaves the question waiting.
        self.event("PostToolUse", kind="running", request_id="r2", event_id="c")
        self.assertEqual(self.state(), ("input_required", "r1"))
        self.event("PostToolUse", kind="running", request_id="r1", event_id="d")
        self.assertEqual(self.state(), ("running", "r1"))
        self.event("SessionEnd", kind="session_end", event_id="e")
        self.assertEqual(self.state(), ("interrupted", ""))
        self.event("Stop", kind="turn_ended", event_id="f")
        self.event("Interrupt", kind="interrupted", event_id="g")
        self.assertEqual(self.state(), ("turn_ended", ""))

    def test_claude_title_and_refusals(self):
        self.event("UserPromptSubmit", source="claude", event_id="a")
        self.assertEqual(self.rows()[0]["title"], "Claude Code")
        self.event("UserPromptSubmit", source="shell", run_id="x")
        self.event("UserPromptSubmit", run_id="\u202e\x07")
        self.event("UserPromptSubmit", kind="made_up", run_id="y")
        self.assertEqual(len(self.rows()), 1)
        too_big = self.collect("agent", "Stop", input=b" " * 16385)
        self.assertEqual(too_big.returncode, 2)
        self.assertEqual(self.collect("agent", "Stop", input=b"[1]").returncode, 1)

    def test_listing_encodes_any_text(self):
        odd = 'ü"\\\U0001F600/é'
        self.event("Stop", kind="turn_ended", run_id=odd, event_id="e")
        self.assertEqual(self.listed()[0]["id"], "codex:" + odd)

    def test_texts_are_cleaned(self):
        self.event("Stop", kind="turn_ended", run_id="r\u2066un\x1b" + "x" * 200, event_id="e" * 200)
        row = self.rows()[0]
        self.assertEqual(row["id"], "codex:run" + "x" * 125)
        self.assertEqual(len(row["event_id"]), 128)

    def test_texts_fit_their_limits_in_bytes(self):
        # (event members, the task's member and its limit in bytes)
        cases = (({"run_id": "\u00e9" * 200}, "id", 160),
                 ({"run_id": "\U0001F600" * 150}, "id", 160),
                 ({"source": "claude", "run_id": "\u00e9" * 200}, "id", 160),
                 ({"event_id": "\u00e9" * 200}, "event_id", 128),
                 ({"request_id": "\u00e9" * 64}, "request_id", 64))
        for record, member, limit in cases:
            with self.subTest(member=member, source=record.get("source", "codex")):
                self.make_home()
                self.assertEqual(self.event("Stop", kind="turn_ended", **record).returncode, 0)
                task = self.listed()[0]
                self.assertLessEqual(len(task[member].encode("utf-8")), limit)
                self.assertGreater(len(task[member].encode("utf-8")), limit - 4)
        env = self.env(TARNO_TASK_PANE="\U0001F600" * 12)
        self.assertEqual(self.collect("shell-start", "make", env=env).returncode, 0)
        self.assertEqual(self.listed()[0]["pane"], "\U0001F600" * 6)

    def test_unlistable_rows_cost_only_themselves(self):
        self.event("Stop", kind="turn_ended", run_id="kept", event_id="a")
        connection = sqlite3.connect(self.database)
        with connection:
            for task_id, event_id, pane in (("codex:" + "\u00e9" * 128, "e", ""), ("codex:x", "\u00e9" * 65, ""),
                                            ("codex:y", "e", "\u00e9" * 13)):
                connection.execute("INSERT INTO tasks VALUES (?, ?, ?, ?, ?, 'codex', 'Codex', 'running', '', 1, 1, "
                                   "NULL, 0, '')", (task_id, event_id, "ssh:" + TERMINAL, pane, SHELL_ID))
        connection.close()
        self.event("Stop", kind="turn_ended", run_id="next", event_id="b")
        self.assertEqual(sorted(t["id"] for t in self.listed()), ["codex:kept", "codex:next"])


class Jobs(Home):
    def run_job(self, *argv):
        return subprocess.run([sys.executable, self.collector, "run", *argv], capture_output=True,
                              env=self.env(), timeout=30)

    def test_job_states(self):
        self.assertEqual(self.run_job("true").returncode, 0)
        self.assertEqual(self.run_job("sh", "-c", "exit 3").returncode, 3)
        missing = self.run_job("/nonexistent/tool")
        self.assertEqual(missing.returncode, 127)
        self.assertIn(b"tool: ", missing.stderr)
        interrupted = self.run_job("sh", "-c", "kill -INT $PPID; sleep 0.3")
        self.assertEqual(interrupted.returncode, 130)
        rows = self.rows()
        self.assertEqual([(r["title"], r["state"], r["exit_code"]) for r in rows],
                         [("true", "completed", 0), ("sh", "failed", 3), ("tool", "failed", 127),
                          ("sh", "interrupted", -2)])
        for row in rows:
            self.assertTrue(row["id"].startswith("job:"))
            self.assertGreater(row["pid"], 0)
            self.assertTrue(row["stamp"])

    def test_usage(self):
        self.assertEqual(self.collect("run").returncode, 2)
        self.assertEqual(self.collect("nonsense").returncode, 2)


class Init(Home):
    def test_terminal_scope(self):
        env = self.env(tracked=False, TARNO_TASK_TERMINAL=TERMINAL)
        done = self.collect("init", str(os.getpid()), env=env)
        scope, pane, shell, stamp = done.stdout.decode().strip().split("|")
        self.assertEqual((scope, pane), ("ssh:" + TERMINAL, ""))
        self.assertRegex(shell, r"^[0-9a-f]{32}$")
        self.assertTrue(stamp)

    def test_no_scope_no_answer(self):
        for extra in ({}, {"TARNO_TASK_TERMINAL": "ABC"}, {"TMUX": "/nope,1,0", "TMUX_PANE": "%1"}):
            done = self.collect("init", str(os.getpid()), env=self.env(tracked=False, **extra))
            self.assertEqual((done.returncode, done.stdout), (0, b""), extra)
        self.assertEqual(self.collect("init", "12x").returncode, 1)

    def test_empty_journal_lists_empty(self):
        self.assertEqual(self.collect("list").stdout, b"TARNO_TASKS_V1\n[]\n")


if __name__ == "__main__":
    unittest.main()
