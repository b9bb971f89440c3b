# What the tests of the host programs share: a home directory with the
# programs installed as the installer leaves them, and runners for them.
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAMS = os.environ.get("TARNO_HOST_PROGRAMS",
                          os.path.join(HERE, "..", "..", "src", "remote_tasks", "host"))
AGENTS = os.environ.get("TARNO_FAKE_AGENTS", os.path.join(HERE, "..", "..", "..", "tests", "support", "agents"))
SHELL_ID = "0123456789abcdef0123456789abcdef"
TERMINAL = "fedcba9876543210fedcba9876543210"


def time_scale():
    """How much longer than on an idle machine a wait may take: the factor in
    TARNO_TEST_TIME_SCALE, otherwise one plus the load per core (at most 4)."""
    given = os.environ.get("TARNO_TEST_TIME_SCALE")
    if given:
        try:
            return max(1.0, float(given))
        except ValueError:
            return 1.0
    return min(4.0, 1.0 + os.getloadavg()[0] / (os.cpu_count() or 1))


def wait_for(condition, seconds=20.0):
    """Polls until `condition` gives a true value; that value, or None."""
    deadline = time.monotonic() + seconds * time_scale()
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


# The longest a hook waits for the journal before it falls back to the
# terminal.
JOURNAL_BOUND = 0.7


class Home(unittest.TestCase):
    """A test with its own home directory holding .tarno-tasks-v1."""

    def setUp(self):
        self.make_home()

    def make_home(self):
        """A fresh home with the programs installed: each subtest that needs
        a journal of its own makes one, so that nothing an earlier one left
        behind shows up in its listing."""
        self.home = tempfile.mkdtemp(prefix="tarno-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.dir = os.path.join(self.home, ".tarno-tasks-v1")
        os.mkdir(self.dir, 0o700)
        for name in ("collector.py", "agent.py", "shell.sh"):
            shutil.copyfile(os.path.join(PROGRAMS, name), os.path.join(self.dir, name))
            os.chmod(os.path.join(self.dir, name), 0o600)
        open(os.path.join(self.dir, "enabled"), "w").close()
        self.collector = os.path.join(self.dir, "collector.py")
        self.agent = os.path.join(self.dir, "agent.py")
        self.database = os.path.join(self.dir, "tasks.sqlite")

    def until_journaled(self, attempt, carried, seconds=120.0):
        """Runs `attempt` (in a fresh home after the first) until
        `carried(value)` is true for its value, and gives the last value. On
        a busy machine a journal write can outlast the hook's bound for it
        (even after its commit) and the hook falls back, as it should: only
        an attempt that took that bound is tried again, until the deadline."""
        deadline = time.monotonic() + seconds
        while True:
            began = time.monotonic()
            value = attempt()
            if carried(value) or time.monotonic() - began < JOURNAL_BOUND or time.monotonic() > deadline:
                return value
            self.make_home()

    def env(self, tracked=True, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("TARNO_TASK_", "TARNO_AGENT_", "TMUX", "STY", "FAKE_"))}
        env["HOME"] = self.home
        env["PATH"] = AGENTS + os.pathsep + env.get("PATH", "/usr/bin:/bin")
        if tracked:
            env.update(TARNO_TASK_SCOPE="ssh:" + TERMINAL, TARNO_TASK_PANE="", TARNO_TASK_SHELL=SHELL_ID,
                       TARNO_TASK_PID="0", TARNO_TASK_STAMP="", TARNO_TASK_COLLECTOR=self.collector)
        env.update(extra)
        return env

    def collect(self, *args, input=None, env=None):
        return subprocess.run([sys.executable, self.collector, *args], input=input, capture_output=True,
                              env=env or self.env(), timeout=30)

    def listed(self):
        done = self.collect("list")
        self.assertEqual(done.returncode, 0, done.stderr)
        marker, _, body = done.stdout.decode().partition("\n")
        self.assertEqual(marker, "TARNO_TASKS_V1")
        return json.loads(body)

    def rows(self, sql="SELECT * FROM tasks ORDER BY rowid"):
        if not os.path.exists(self.database):
            return []
        connection = sqlite3.connect(self.database)
        connection.row_factory = sqlite3.Row
        try:
            return [dict(row) for row in connection.execute(sql)]
        finally:
            connection.close()
