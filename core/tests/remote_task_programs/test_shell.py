# shell.sh in interactive Bash 5 and Zsh 5 inside a tmux server of the
# test's own: typed commands become journal rows with the pane's tmux
# scope, and what the hooks must ignore records nothing.
import os
import shutil
import subprocess
import unittest

from support import Home, wait_for

TMUX = shutil.which("tmux")


@unittest.skipUnless(TMUX, "tmux is not installed (scripts/install-deps installs it)")
class Shells(Home):
    def start_shell(self, shell):
        if not shutil.which(shell):
            self.skipTest(shell + " is not installed")
        for rc in (".bashrc", ".zshrc"):
            with open(os.path.join(self.home, rc), "w") as handle:
                handle.write('PS1="$ "\nPROMPT="$ "\nHISTFILE="$HOME/.history"\n. "$HOME/.tarno-tasks-v1/shell.sh"\n')
        self.socket = os.path.join(self.home, "tmux.sock")
        env = self.env(tracked=False)
        command = shell + (" --noprofile -i" if shell == "bash" else " -i")
        subprocess.run([TMUX, "-S", self.socket, "-f", "/dev/null", "new-session", "-d", "-x", "150", "-y", "40",
                        "env HOME=" + self.home + " " + command], env=env, check=True, timeout=30)
        self.addCleanup(subprocess.run, [TMUX, "-S", self.socket, "kill-server"], capture_output=True)
        self.assertTrue(wait_for(lambda: "$" in self.screen()), self.screen())

    def screen(self):
        return subprocess.run([TMUX, "-S", self.socket, "capture-pane", "-p"], capture_output=True,
                              text=True).stdout

    def type(self, line):
        subprocess.run([TMUX, "-S", self.socket, "send-keys", "-t", "%0", "-l", line], check=True)
        subprocess.run([TMUX, "-S", self.socket, "send-keys", "-t", "%0", "Enter"], check=True)

    def finished(self, count):
        return wait_for(lambda: len([r for r in self.rows() if r["state"] != "running"]) >= count)

    def check_commands(self, shell):
        self.start_shell(shell)
        self.type("true")
        self.type("false")
        self.type("sh -c 'exit 130'")
        self.type("/usr/bin/env true")
        self.type("sleep 0 &")
        self.type(" true")
        self.type("codex --help")
        self.type("tarno_task sh -c 'exit 2'")
        self.type("echo done-$((40+2))")
        self.assertTrue(wait_for(lambda: "done-42" in self.screen()), self.screen())
        self.assertTrue(self.finished(6), (self.rows(), self.screen()))
        rows = self.rows()
        got = [(r["title"], r["state"], r["exit_code"]) for r in rows]
        self.assertEqual(got, [("true", "completed", 0), ("false", "failed", 1), ("sh", "interrupted", 130),
                               ("env", "completed", 0), ("sh", "failed", 2), ("echo", "completed", 0)],
                         self.screen())
        scope = subprocess.run([TMUX, "-S", self.socket, "display-message", "-p", "-t", "%0",
                                "tmux:#{pid}:#{session_created}:#{session_id}"], capture_output=True,
                               text=True).stdout.strip()
        self.assertEqual({r["scope"] for r in rows}, {scope})
        self.assertEqual({r["pane"] for r in rows}, {"%0"})
        self.assertTrue(rows[4]["id"].startswith("job:"))

    def test_bash(self):
        self.check_commands("bash")

    def test_zsh(self):
        self.check_commands("zsh")

    def test_killed_shell_lists_unknown(self):
        self.start_shell("bash")
        self.type("sleep 300")
        self.assertTrue(wait_for(lambda: [r for r in self.rows() if r["title"] == "sleep"]))
        pid = subprocess.run([TMUX, "-S", self.socket, "display-message", "-p", "-t", "%0", "#{pane_pid}"],
                             capture_output=True, text=True).stdout.strip()
        subprocess.run(["kill", "-9", pid], check=True)
        self.assertTrue(wait_for(lambda: [t["state"] for t in self.listed()] == ["unknown"]), self.listed())

    def test_agents_wrapped_only_when_present(self):
        self.start_shell("bash")
        self.type("type codex | head -1 > $HOME/codex-type; type claude | head -1 > $HOME/claude-type")
        path = os.path.join(self.home, "claude-type")
        self.assertTrue(wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0))
        with open(os.path.join(self.home, "codex-type")) as handle:
            self.assertEqual(handle.read().strip(), "codex is a function")

    def test_disabled_tracking_does_nothing(self):
        os.remove(os.path.join(self.dir, "enabled"))
        self.start_shell("zsh")
        self.type("true; echo ok-$((1+1))")
        self.assertTrue(wait_for(lambda: "ok-2" in self.screen()))
        self.assertEqual(self.rows(), [])


if __name__ == "__main__":
    unittest.main()
