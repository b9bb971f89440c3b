# agent.py: event records of hook calls, their three delivery paths, and
# runs of the fake Codex and Claude Code with and without hooks.
import fcntl
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from support import AGENTS, Home, wait_for

SEQUENCE = re.compile(r"\x1b\]777;notify;Tarno;tarno-v1:(\{.*?\})\x07")


class Hooks(Home):
    def hook(self, tool, event, data, tracked=False, raw=None, **extra):
        payload = raw if raw is not None else json.dumps(data).encode()
        done = subprocess.run([sys.executable, self.agent, "hook", tool, event], input=payload,
                              capture_output=True, env=self.env(tracked=tracked, TARNO_AGENT_RUN="run1", **extra),
                              timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def record(self, event, data, **extra):
        answer = self.hook("claude", event, data, **extra)
        if not answer:
            return None
        found = SEQUENCE.fullmatch(answer["terminalSequence"])
        self.assertTrue(found, answer)
        return json.loads(found.group(1))

    def test_records_of_events(self):
        ask = self.record("PreToolUse", {"session_id": "s", "tool_name": "AskUserQuestion",
                                          "tool_input": {"q": "secret prompt"}})
        self.assertEqual(ask["kind"], "input_required")
        self.assertEqual(ask["summary"], "AskUserQuestion")
        self.assertEqual(ask["run_id"], "run1:s")
        self.assertNotIn("secret", json.dumps(ask))
        call = {"session_id": "s", "tool_name": "Bash", "tool_input": {"command": "rm -rf /"}, "tool_use_id": "t1"}
        permission = self.record("PermissionRequest", call)
        done = self.record("PostToolUse", call)
        self.assertEqual(permission["kind"], "permission_required")
        self.assertEqual(done["kind"], "running")
        self.assertRegex(permission["request_id"], r"^[0-9a-f]{24}$")
        self.assertEqual(permission["request_id"], done["request_id"])
        self.assertNotEqual(permission["event_id"], done["event_id"])
        self.assertEqual(self.record("PostToolUse", call)["event_id"], done["event_id"])
        self.assertEqual(self.record("Notification", {"notification_type": "idle_prompt"})["kind"], "attention")
        self.assertEqual(self.record("StopFailure", {})["summary"], "unknown")
        stops = {self.record("Stop", {})["event_id"] for _ in range(2)}
        self.assertEqual(len(stops), 2)

    def test_events_that_give_nothing(self):
        for event, data in (("Notification", {"notification_type": "something_new"}),
                            ("Stop", {"agent_id": "sub"}), ("SubagentStop", {}), ("Made", {}),
                            ("Stop", [1, 2])):
            self.assertEqual(self.hook("claude", event, data), {}, event)
        self.assertEqual(self.hook("claude", "Stop", None, raw=b"{not json"), {})
        self.assertEqual(self.hook("claude", "Stop", None, raw=b" " * (1 << 20) + b"{}"), {})
        # Exactly 1 MiB is still an event.
        self.assertIn("terminalSequence", self.hook("claude", "Stop", None, raw=b"{}" + b" " * ((1 << 20) - 2)))

    def test_run_ids_fit_the_journal(self):
        # (session id, the run id the record carries); the run id is
        # "run1:" and the session id, at most 128 characters and at most
        # the 153 bytes that "claude:" leaves of a 160-byte task id.
        cases = (("\u00e9" * 200, "run1:" + "\u00e9" * 74),
                 ("\U0001F600" * 150, "run1:" + "\U0001F600" * 37),
                 ("a" * 123, "run1:" + "a" * 123),
                 ("a" * 124, "run1:" + "a" * 123),
                 ("\u00e9" * 73 + "a" * 2, "run1:" + "\u00e9" * 73 + "a" * 2),
                 ("\u00e9" * 73 + "\u20ac", "run1:" + "\u00e9" * 73))
        for session, run_id in cases:
            with self.subTest(session=session[:3], length=len(session)):
                self.make_home()
                self.assertEqual(self.record("Stop", {"session_id": session})["run_id"], run_id)
                expected = ["claude:" + run_id, "codex:" + run_id]
                answers = self.until_journaled(
                    lambda: [self.hook(tool, "UserPromptSubmit", {"session_id": session}, tracked=True)
                             for tool in ("claude", "codex")],
                    lambda answers: answers == [{}, {}] and sorted(r["id"] for r in self.rows()) == expected)
                self.assertEqual(answers, [{}, {}])
                self.assertEqual(sorted(r["id"] for r in self.rows()), expected)
                for task in self.listed():
                    self.assertLessEqual(len(task["id"].encode("utf-8")), 160)

    def test_any_input_gives_an_answer(self):
        deep = b"[" * 200000 + b"]" * 200000
        inputs = (deep,
                  b'{"session_id":"s","tool_name":"Bash","tool_input":' + deep + b"}",
                  b'{"session_id":"s","tool_name":"Bash","tool_input":' + b"[" * 900 + b"]" * 900 + b"}",
                  b"\xff\xfe", b"")
        for raw in inputs:
            for tool in ("claude", "codex"):
                with self.subTest(tool=tool, length=len(raw), start=raw[:12]):
                    answer = self.hook(tool, "PreToolUse", None, raw=raw)
                    self.assertIsInstance(answer, dict)

    def test_tmux_pass_through(self):
        answer = self.hook("claude", "Stop", {}, TMUX="/tmp/t,1,0")
        sequence = answer["terminalSequence"]
        self.assertTrue(sequence.startswith("\x1bPtmux;\x1b\x1b]777;notify;Tarno;tarno-v1:"), sequence)
        self.assertTrue(sequence.endswith("\x07\x1b\\"))
        self.assertEqual(sequence.count("\x1b"), 4)

    def test_journal_carries_tracked_events(self):
        expected = {"claude:run1:s": "running", "codex:run1:s": "turn_ended"}
        answers = self.until_journaled(
            lambda: [self.hook("claude", "UserPromptSubmit", {"session_id": "s"}, tracked=True),
                     self.hook("codex", "Stop", {"session_id": "s", "turn_id": "t"}, tracked=True)],
            lambda answers: answers == [{}, {}] and {r["id"]: r["state"] for r in self.rows()} == expected)
        self.assertEqual(answers, [{}, {}])
        rows = {r["id"]: r["state"] for r in self.rows()}
        self.assertEqual(rows, expected)
        # A journal that refuses the record leaves Claude Code's own path.
        os.remove(self.collector)
        self.assertIn("terminalSequence", self.hook("claude", "Stop", {}, tracked=True))


class AgentRuns(Home):
    """Runs of the adapter with the fake agents, and what they logged."""

    def make_home(self):
        super().make_home()
        self.log = os.path.join(self.home, "agent.log")

    def logged(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as handle:
            return [json.loads(line) for line in handle]

    def events(self, pairs):
        path = os.path.join(self.home, "events.json")
        with open(path, "w") as handle:
            json.dump(pairs, handle)
        return path

    def run_agent(self, *args, tracked=True, **extra):
        env = self.env(tracked=tracked, FAKE_AGENT_LOG=self.log, **extra)
        return subprocess.run([sys.executable, self.agent, "run", *args], capture_output=True, env=env,
                              timeout=60, stdin=subprocess.DEVNULL)



class Runs(AgentRuns):
    def test_print_mode_runs_unchanged(self):
        done = self.run_agent("claude", "-p", "hello", FAKE_AGENT_EXIT="4")
        self.assertEqual(done.returncode, 4)
        self.assertEqual(self.logged()[0]["args"], ["-p", "hello"])
        self.assertIsNone(self.logged()[0]["run"])

    def test_claude_plugin_and_journal(self):
        events = [["SessionStart", {}], ["PreToolUse", {"tool_name": "AskUserQuestion",
                                                         "tool_use_id": "u", "turn_id": "t"}],
                  ["PreToolUse", {"tool_name": "Bash", "turn_id": "t"}]]
        done = self.until_journaled(
            lambda: self.run_agent("claude", "--resume", FAKE_AGENT_EVENTS=self.events(events)),
            lambda done: len(self.rows()) == 1 and self.rows()[0]["state"] == "input_required")
        self.assertEqual(done.returncode, 0, done.stderr)
        start = self.logged()[0]
        self.assertEqual(start["args"][0], "--plugin-dir")
        self.assertEqual(start["args"][2:], ["--resume"])
        self.assertRegex(start["run"], r"^[0-9a-f]{32}$")
        self.assertIn("PreToolUse", start["hooks"])
        self.assertIn("StopFailure", start["hooks"])
        hooks = [entry for entry in self.logged() if "hook" in entry]
        self.assertEqual([h["hook"] for h in hooks], ["SessionStart", "PreToolUse"])
        rows = self.rows()
        self.assertEqual([(r["id"], r["state"]) for r in rows], [("claude:" + start["run"] + ":session-1",
                                                                  "input_required")])
        # The adapter's directory is gone with the run.
        self.assertFalse(os.path.exists(os.path.dirname(start["args"][1])))

    def test_old_claude_runs_without_plugin(self):
        done = self.run_agent("claude", "x", FAKE_CLAUDE_VERSION="2.1.140")
        self.assertEqual(done.returncode, 0)
        self.assertIn(b"Tarno: Claude < 2.1.141; generic terminal notifications only.", done.stderr)
        self.assertEqual(self.logged()[0]["args"], ["x"])

    def test_codex_profile_is_generic(self):
        done = self.run_agent("codex", "--profile", "work")
        self.assertIn(b"Tarno: generic Codex notifications only: Version or custom CLI configuration needs manual "
                      b"hook integration", done.stderr)
        self.assertEqual(self.logged()[0]["args"], ["-c", "tui.notifications=true", "-c",
                                                    'tui.notification_method="osc9"', "--profile", "work"])
        done = self.run_agent("codex", FAKE_CODEX_VERSION="0.168.9")
        self.assertIn(b"Version or custom CLI configuration", done.stderr)

    def test_codex_project_hooks_keep_their_scope(self):
        project = os.path.join(self.home, "project")
        os.makedirs(os.path.join(project, ".codex"))
        with open(os.path.join(project, ".codex", "config.toml"), "w") as handle:
            handle.write('[[hooks.Stop]]\nhooks = [{type = "command", command = "true"}]\n')
        env = self.env(FAKE_AGENT_LOG=self.log)
        done = subprocess.run([sys.executable, self.agent, "run", "codex"], capture_output=True, env=env,
                              cwd=project, timeout=60, stdin=subprocess.DEVNULL)
        self.assertIn(b"Project hooks are kept in their original trust scope; generic mode selected", done.stderr)

    def test_unknown_tool_and_version_failure(self):
        done = self.run_agent("vim")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, b"Tarno: Choose codex or claude\n")
        done = self.run_agent("codex", FAKE_CODEX_VERSION="unversioned")
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"codex-cli unversioned", done.stderr)

    def test_doctor_and_usage(self):
        done = subprocess.run([sys.executable, self.agent, "doctor"], capture_output=True, text=True,
                              env=self.env(FAKE_CLAUDE_VERSION="2.1.140"), timeout=30)
        lines = done.stdout.splitlines()
        self.assertTrue(lines[0].startswith("Python 3."))
        self.assertEqual(lines[1], "codex codex-cli 0.169.0 enhanced candidate")
        self.assertEqual(lines[2], "claude 2.1.140 (Claude Code) generic / unavailable")
        self.assertEqual(lines[3], "Runtime events and notification permissions require a separate session test.")
        usage = subprocess.run([sys.executable, self.agent], capture_output=True, text=True, timeout=30)
        self.assertEqual(usage.stdout.splitlines()[0], "tarno notify run codex|claude [tool arguments]")


class CodexRelay(AgentRuns):
    """Codex in hooked mode needs a terminal: the run gets a pty of its own."""

    def run_on_terminal(self, *args, tracked=False, **extra):
        master, slave = os.openpty()
        env = self.env(tracked=tracked, FAKE_AGENT_LOG=self.log, **extra)

        def own_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        process = subprocess.Popen([sys.executable, self.agent, "run", *args], stdin=slave, stdout=slave,
                                   stderr=slave, env=env, preexec_fn=own_terminal)
        os.close(slave)
        output = b""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
            elif process.poll() is not None:
                break
        process.wait(timeout=30)
        os.close(master)
        return process.returncode, output.decode("utf-8", "replace")

    def test_relay_writes_sequences_to_the_terminal(self):
        events = self.events([["UserPromptSubmit", {}], ["PermissionRequest", {"tool_name": "shell",
                                                                              "turn_id": "t"}]])
        status, output = self.run_on_terminal("codex", FAKE_AGENT_EVENTS=events)
        self.assertEqual(status, 0, output)
        start = self.logged()[0]
        self.assertTrue(start["socket"].endswith("relay.sock"), start)
        self.assertIn('tui.notification_condition="always"', start["args"])
        self.assertIn("Interrupt", start["hooks"])
        records = [json.loads(m) for m in SEQUENCE.findall(output)]
        self.assertEqual([r["kind"] for r in records], ["running", "permission_required"], output)
        self.assertEqual(records[1]["summary"], "shell")

    def test_existing_home_hooks_run_first(self):
        codex_home = os.path.join(self.home, "codex-home")
        os.makedirs(codex_home)
        marker = os.path.join(self.home, "own-hook-ran")
        with open(os.path.join(codex_home, "config.toml"), "w") as handle:
            handle.write('[[hooks.Stop]]\nhooks = [{type = "command", command = "touch %s", timeout = 5}]\n' % marker)
        events = self.events([["Stop", {"turn_id": "t"}]])
        status, output = self.run_on_terminal("codex", CODEX_HOME=codex_home, FAKE_AGENT_EVENTS=events)
        self.assertEqual(status, 0, output)
        self.assertTrue(os.path.exists(marker))
        self.assertEqual([json.loads(m)["kind"] for m in SEQUENCE.findall(output)], ["turn_ended"])
        setting = [a for a in self.logged()[0]["args"] if a.startswith("hooks.Stop=")][0]
        self.assertLess(setting.index("touch"), setting.index("tarno-agent.py"))

    def test_tracked_codex_writes_the_journal(self):
        events = [["SessionStart", {}], ["Stop", {"turn_id": "t"}]]
        status, output = self.until_journaled(
            lambda: self.run_on_terminal("codex", tracked=True, FAKE_AGENT_EVENTS=self.events(events)),
            lambda run: not SEQUENCE.findall(run[1]) and [r["state"] for r in self.rows()] == ["turn_ended"])
        self.assertEqual(status, 0, output)
        self.assertEqual(SEQUENCE.findall(output), [])
        self.assertEqual([r["state"] for r in self.rows()], ["turn_ended"])


if __name__ == "__main__":
    unittest.main()
