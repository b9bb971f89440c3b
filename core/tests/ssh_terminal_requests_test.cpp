// The texts SSH terminals send: the start-up command of a saved session,
// the history read, and what the PowerShell question's answer means.
#include <gtest/gtest.h>

#include "tarno/core/ssh_terminal/openers.hpp"
#include "tarno/testing/sshd.hpp"

namespace tarno::core::ssh_terminal {
namespace {

protocol::SshTerminalProfile profile(std::string directory, std::string command) {
  return {"p", "name", std::move(directory), std::move(command), false};
}

TEST(SshTerminalRequests, NoStartupWithoutADirectoryOrACommandToRun) {
  EXPECT_FALSE(terminal_startup_request(profile("", "   "), true, "h", std::nullopt));
  EXPECT_FALSE(terminal_startup_request(profile("", "make"), false, "h", std::nullopt));
  EXPECT_FALSE(terminal_startup_request(profile("", ""), true, "h", std::nullopt));
  EXPECT_TRUE(terminal_startup_request(profile("/srv", ""), false, "h", std::nullopt));
}

TEST(SshTerminalRequests, StartupRunsTheScriptWithDirectoryAndCommandAsArguments) {
  const auto request = terminal_startup_request(profile("~/it's", "echo 'a'"), true, "h", std::nullopt);
  ASSERT_TRUE(request);
  const std::string prefix = "exec \"${SHELL:-/bin/sh}\" -ilc ";
  ASSERT_EQ(prefix.size(), 30u);
  EXPECT_TRUE(request->starts_with(prefix + "'\ntarno_dir=$1\n")) << *request;
  EXPECT_TRUE(request->ends_with("exec \"${SHELL:-/bin/sh}\" -i\n' tarno '~/it'\\''s' 'echo '\\''a'\\'''")) << *request;
  // Inside the quoted script, its own quotes are written '\''.
  EXPECT_NE(request->find("printf '\\''Tarno: Startup command exited with status %s.\\n'\\'' \"$?\" >&2"),
            std::string::npos);
  // With shell integration the script ends in the bootstrap instead.
  const auto integrated = terminal_startup_request(profile("/srv", ""), true, "host.example", "0123");
  ASSERT_TRUE(integrated);
  EXPECT_NE(integrated->find("TARNO_SHELL_AUTHORITY="), std::string::npos);
  EXPECT_EQ(integrated->find("-i\n' tarno"), std::string::npos);
}

// What a POSIX shell makes of the start-up command: the directory and the
// command arrive as they were written, quotes included.
TEST(SshTerminalRequests, TheQuotedCommandSurvivesTheShell) {
  const std::string command = "printf '%s|%s\\n' \"$PWD\" 'it'\"'\"'s'";
  auto request = terminal_startup_request(profile("/tmp", command), true, "h", std::nullopt);
  ASSERT_TRUE(request);
  // The shell started at the end is replaced by an exit, so the run ends.
  const std::string tail = "exec \"${SHELL:-/bin/sh}\" -i\n";
  const auto at = request->find(tail);
  ASSERT_NE(at, std::string::npos);
  request->replace(at, tail.size(), "exit 0\n");
  auto ran = testing::run_command({"/bin/sh", "-c", *request}, "", {"SHELL=/bin/sh", "HOME=/tmp"});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_NE(ran->output.find("/tmp|it's"), std::string::npos) << ran->output;
}

TEST(SshTerminalRequests, HistoryCommandAsksForOneByteMore) {
  EXPECT_EQ(history_command("/home/a b/.zsh_history"),
            "if [ -f '/home/a b/.zsh_history' ] && [ -r '/home/a b/.zsh_history' ]; then command tail -c 262145 < "
            "'/home/a b/.zsh_history'; fi");
}

TEST(SshTerminalRequests, PowerShellAnswers) {
  struct Case {
    std::string_view output;
    std::optional<bool> answer;
  };
  const Case cases[] = {
      {"Core\r\n", true},
      {"Desktop\n", true},
      {"Welcome to the host\r\nCore\r\n", true},
      {"$PSVersionTable.PSEdition\r\n", false},
      {".PSEdition\n", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_shell_answer(c.output), c.answer) << c.output;
}

}  // namespace
}  // namespace tarno::core::ssh_terminal
