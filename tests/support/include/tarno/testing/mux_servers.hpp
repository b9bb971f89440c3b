#pragma once
// tmux and screen servers of a test's own: their socket directories under the
// test's directory, handed to the host's sessions (as sshd settings) and to
// the commands the test runs itself; every server there ends with it.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarno/testing/sshd.hpp"

namespace tarno::testing {

class MuxServers {
 public:
  // The multiplexer that is not installed, or null when both are.
  static const char* missing_tool() {
    for (const char* tool : {"/usr/bin/tmux", "/usr/bin/screen"})
      if (::access(tool, X_OK) != 0) return tool;
    return nullptr;
  }

  explicit MuxServers(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "tmux");
    std::filesystem::create_directories(dir / "screens");
    // screen refuses a socket directory that others may enter.
    std::filesystem::permissions(dir / "screens", std::filesystem::perms::owner_all);
    env_ = {"TMUX_TMPDIR=" + (dir / "tmux").string(), "SCREENDIR=" + (dir / "screens").string()};
  }
  ~MuxServers() {
    (void)shell(
        "tmux kill-server 2>/dev/null; screen -ls | awk '/^\\t/ {print $1}' | "
        "while read s; do screen -S \"$s\" -X quit; done");
  }
  MuxServers(const MuxServers&) = delete;
  MuxServers& operator=(const MuxServers&) = delete;

  // Fills `bin` with links to the tools the host scripts use, tmux left
  // out: the PATH of a host that offers screen only.
  static void link_tools_but_tmux(const std::filesystem::path& bin) {
    std::filesystem::create_directories(bin);
    for (const char* tool : {"sh", "bash", "screen", "awk", "ps", "locale", "head", "tr", "sleep", "cat"})
      if (auto path = run_command({"/bin/sh", "-c", std::string("command -v ") + tool}); path && path->exit_code == 0)
        std::filesystem::create_symlink(path->output.substr(0, path->output.find('\n')), bin / tool);
  }

  const std::vector<std::string>& env() const { return env_; }
  // The sshd setting that gives the host's sessions these directories.
  std::string sshd_setting() const { return "SetEnv " + env_[0] + " " + env_[1]; }

  // A script run here as the host's sessions would run it.
  CommandResult shell(const std::string& script) const {
    auto run = run_command({"/bin/sh", "-c", script}, "", env_);
    EXPECT_TRUE(run) << run.error();
    return run ? *run : CommandResult{};
  }

 private:
  std::vector<std::string> env_;
};

}  // namespace tarno::testing
