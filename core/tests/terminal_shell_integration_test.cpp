/*
 * Checks the shell integration from both ends: the pure text helpers are compared against tables
 * of input and expected output, and the generated shell code is run by real shells in a temporary
 * directory. The shell tests share one path: a script is written to disk, run under /bin/sh, and
 * its captured output is searched as text. The bootstrap test also feeds that output to the event
 * parser, so that writer and reader of the reports are held to the same format. Cases that need
 * bash or zsh are left out where the shell is not installed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tarno/core/config/ssh_config.hpp"
#include "tarno/core/stream/shell_events.hpp"
#include "tarno/core/terminal/shell_integration.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/text/shell.hpp"

namespace si = tarno::core::terminal::shell_integration;
namespace stream = tarno::core::stream;
using tarno::testing::TempDir;

namespace {

tarno::Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A file that cannot be opened reads as an empty string, so a run that produced nothing shows up
// as a failed comparison.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream closes when the function returns, so the text is on disk before a shell is started on
// it.
void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

bool have(const char* program) { return ::access(program, X_OK) == 0; }

// Runs `command` under /bin/sh with its output (both streams) in a file.
std::string run(const TempDir& dir, const std::string& command) {
  // The two names are fixed: a second run in the same directory overwrites the script and output
  // of the first.
  const auto script = dir / "run.sh";
  const auto out = dir / "out.txt";
  write_file(script, command);
  // Both paths are quoted for the outer shell. Standard input is not redirected here; a command
  // that needs its own adds "< file" itself.
  const std::string line =
      "/bin/sh " + tarno::text::quote_posix(script.string()) + " > " + tarno::text::quote_posix(out.string()) + " 2>&1";
  (void)std::system(line.c_str());
  return slurp(out);
}

TEST(ShellIntegration, TaskTerminalId) {
  // The id is the first 32 hex digits of the SHA-256 of the token, here the well-known digest of
  // "abc".
  EXPECT_EQ(si::task_terminal_id("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_EQ(si::task_terminal_id("tarno-mux"), si::task_terminal_id("tarno-mux"));
  EXPECT_EQ(si::task_terminal_id("").size(), 32u);
}

TEST(ShellIntegration, Probe) {
  EXPECT_EQ(si::kProbeCommand.size(), 77u);
  // The marker must be the last thing in the answer: a greeting before it is accepted, a newline
  // after it is not.
  EXPECT_TRUE(si::probe_answer("Welcome to the host\r\nTARNO_SHELL_READY"));
  EXPECT_FALSE(si::probe_answer(""));
  EXPECT_FALSE(si::probe_answer("TARNO_SHELL_READY\n"));
  if (have("/bin/bash")) {
    TempDir dir;
    EXPECT_TRUE(si::probe_answer(run(dir, "SHELL=/bin/bash " + std::string(si::kProbeCommand))));
    EXPECT_FALSE(si::probe_answer(run(dir, "SHELL=/bin/dash " + std::string(si::kProbeCommand))));
  }
}

TEST(ShellIntegration, ZshCommand) {
  // The header is a colon, a space, digits, a colon, digits and a semicolon. Only the first
  // semicolon ends it, so "echo a;b" stays whole; a line that misses any part of this comes back
  // unchanged.
  const struct {
    const char* line;
    const char* command;
  } cases[] = {
      {": 1700000000:0;ls -la", "ls -la"},
      {": 17:0;echo a;b", "echo a;b"},
      {": 17:;ls", ": 17:;ls"},  // empty second run of digits
      {": :0;ls", ": :0;ls"},
      {":17:0;ls", ":17:0;ls"},  // no space after the colon
      {"ls", "ls"},
      {": 17x:0;ls", ": 17x:0;ls"},
      {": 17:0", ": 17:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(si::zsh_command(c.line), c.command) << c.line;
}

TEST(ShellIntegration, ParseHistory) {
  using V = std::vector<std::string>;
  // Entries come back newest first. In zsh text a backslash before the newline continues the
  // entry, and one still open at the end yields nothing. In bash text with timestamps all lines up
  // to the next one form a single entry, so the loop stays one command; without timestamps each
  // line is its own. Blank lines and lines with control characters are dropped, but a tab is kept.
  const struct {
    const char* text;
    bool zsh;
    V expected;
  } cases[] = {
      {": 17:0;ls\n: 18:0;echo a\\\nb\n", true, V{"echo a\nb", "ls"}},
      {"#17\nls\n#18\npwd\n", false, V{"pwd", "ls"}},
      {"ls\npwd\n", false, V{"pwd", "ls"}},
      {"ls\n\npwd", false, V{"pwd", "ls"}},
      {": 17:0;echo a\\", true, V{}},
      {"#17\nfor i in 1\ndo echo\ndone\n", false, V{"for i in 1\ndo echo\ndone"}},
      {"ok\nbad\x01\n  \nt\tab\n", false, V{"t\tab", "ok"}},
      {"ok\n\xff\n", false, V{}},  // not UTF-8: nothing at all
  };
  for (const auto& c : cases) EXPECT_EQ(si::parse(bytes(c.text), c.zsh), c.expected) << c.text;

  V many;
  std::string text;
  // Of 400 commands the newest 300 remain, numbers 399 down to 100.
  for (int i = 0; i < 400; ++i) text += "cmd" + std::to_string(i) + "\n";
  const auto parsed = si::parse(bytes(text), false);
  ASSERT_EQ(parsed.size(), 300u);
  EXPECT_EQ(parsed.front(), "cmd399");
  EXPECT_EQ(parsed.back(), "cmd100");
  EXPECT_TRUE(si::parse(bytes(std::string(20'000, 'x')), false).empty());  // over 16,384 bytes
}

TEST(ShellIntegration, ParseAWindowThatBeginsInsideAFile) {
  // A window of 262,145 bytes starting with a newline: only it is dropped.
  std::string window = "\nfirst\n";
  while (window.size() < si::kHistoryReadBytes) window += "x";
  // The last x gives way to a newline, which keeps the window at full size. back() is the oldest
  // entry, so finding "first" there shows that nothing after the leading newline was cut.
  window.resize(si::kHistoryReadBytes - 1);
  window += "\n";
  auto parsed = si::parse(bytes(window), false);
  ASSERT_FALSE(parsed.empty());
  EXPECT_EQ(parsed.back(), "first");

  // A cut zsh entry: the lines before the first header are skipped.
  std::string zsh = "rtial line\n";
  while (zsh.size() < si::kHistoryReadBytes) zsh += "continued\\\n";
  // The padding brings the text to at least kHistoryReadBytes. Shorter input keeps its first line,
  // as the table above shows; at this size the start counts as cut off.
  zsh += "end of it\n: 1:0;real\n: 2:0;last\n";
  parsed = si::parse(bytes(zsh), true);
  EXPECT_EQ(parsed, (std::vector<std::string>{"last", "real"}));

  // The same for bash: up to the first timestamp.
  std::string bash = "il of a cut\n";
  while (bash.size() < si::kHistoryReadBytes) bash += "entry\n";
  // Once timestamps are present, the "entry" lines before "#100" belong to a command whose start
  // is lost, so they must not appear as entries of their own.
  bash += "#100\nreal\n#101\nlast\n";
  parsed = si::parse(bytes(bash), false);
  EXPECT_EQ(parsed, (std::vector<std::string>{"last", "real"}));

  EXPECT_TRUE(si::parse(bytes(std::string(si::kHistoryReadBytes, 'x')), false).empty());  // no newline
}

TEST(ShellIntegration, ReadLocal) {
  TempDir dir;
  std::string big(300'000, 'a');
  // START lies at 300,000 - 262,145 = 37,855, the first byte of the tail that read_local may
  // return. Reading one byte more or less would shift it.
  big.replace(big.size() - si::kHistoryReadBytes, 5, "START");
  write_file(dir / "history", big);
  auto read = si::read_local(dir / "history");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), si::kHistoryReadBytes);
  EXPECT_EQ(std::string(read->begin(), read->begin() + 5), "START");

  write_file(dir / "small", "ls\n");
  EXPECT_EQ(si::read_local(dir / "small").value(), bytes("ls\n"));

  auto not_regular = si::read_local(dir.path());
  ASSERT_FALSE(not_regular);
  EXPECT_EQ(not_regular.error().message(), "History is not a regular file");

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = si::read_local(dir / "fifo");  // must not wait for a writer
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "History is not a regular file");

  EXPECT_FALSE(si::read_local(dir / "missing"));
}

TEST(ShellIntegration, LocalDotfiles) {
  EXPECT_EQ(si::forwarding_dotfile(".zlogin"),
            "if [[ -r \"$TARNO_USER_ZDOTDIR/.zlogin\" ]]; then source \"$TARNO_USER_ZDOTDIR/.zlogin\"; fi\n");
  const std::string rc = si::zshrc();
  EXPECT_TRUE(rc.starts_with(si::report_functions()));
  EXPECT_EQ(rc[si::report_functions().size()], '\n');
}

// The report encoding in both shells: everything but letters, digits and
// ". _ ~ / -" as %XX, byte by byte.
TEST(ShellIntegration, EncodingInBashAndZsh) {
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh", "/bin/zsh"}) {
    if (!have(shell)) continue;
    SCOPED_TRACE(shell);
    TempDir dir;
    write_file(dir / "functions", si::report_functions());
    // Inside the single quotes "$0" is the argument after the -c text, the functions file. The two
    // bytes of the accented letter must give two escapes, %C3%A9, and the percent sign itself
    // becomes %25.
    const std::string script =
        std::string(shell) +
        " -c '. \"$0\"; __tarno_encode \"a b/\xc3\xa9%~x.y_z-\"; printf \"[%s]\" \"$__tarno_encoded\"' " +
        tarno::text::quote_posix((dir / "functions").string());
    EXPECT_EQ(run(dir, script), "[a%20b/%C3%A9%25~x.y_z-]");
  }
}

// The remote bootstrap, run by /bin/sh with bash or zsh as the user's
// shell; commands come on standard input. What it prints must read back as
// the reports the session's parser expects.
TEST(ShellIntegration, RemoteBootstrapReportsDirectoryCommandsAndHistory) {
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh"}) {
    if (!have(shell)) {
      std::cout << "skipping " << shell << ": not installed\n";
      continue;
    }
    SCOPED_TRACE(shell);
    TempDir dir;
    // A home of its own keeps the start-up files and history of whoever runs the tests out of the
    // result.
    std::filesystem::create_directory(dir / "home");
    const std::string token = "feedc0de";
    const bool zsh = std::string(shell).ends_with("zsh");
    // The user's own start-up file keeps history so that it is reported.
    write_file(dir / "home" / (zsh ? ".zshrc" : ".bashrc"),
               zsh ? "HISTFILE=$HOME/.zsh_history\nSAVEHIST=100\nPROMPT='user> '\n"
                   : "HISTFILE=$HOME/.bash_history\nPS1='user> '\n");
    write_file(dir / "boot.sh", si::launch("host.example", token, false));
    // Each line provokes one check below: a directory report, exit code 1, and status 3. The sum
    // makes 42 appear only if the shell evaluated the line, not if it merely echoed its input.
    write_file(dir / "input", "cd /tmp\nfalse\necho marker-$((6*7))\nexit 3\n");
    // TMPDIR points into the test directory so that a leftover "tarno-zsh." directory would be
    // found by the last loop.
    const std::string output =
        run(dir, "HOME=" + tarno::text::quote_posix((dir / "home").string()) + " SHELL=" + shell +
                     " TMPDIR=" + tarno::text::quote_posix(dir.path().string()) + " /bin/sh " +
                     tarno::text::quote_posix((dir / "boot.sh").string()) + " < " +
                     tarno::text::quote_posix((dir / "input").string()) + "; echo \"status=$?\"");
    EXPECT_NE(output.find("\x1b]7;file://host.example/tmp\x07"), std::string::npos) << output;
    EXPECT_NE(output.find("\x1b]133;D;1\x07"), std::string::npos) << output;
    EXPECT_NE(output.find("marker-42"), std::string::npos) << output;
    EXPECT_NE(output.find("status=3"), std::string::npos) << output;
    if (zsh) {  // bash reports commands from PS0, which it prints only with a terminal
      EXPECT_NE(output.find("\x1b]633;TarnoCommand;/tmp;false\x07"), std::string::npos) << output;
      EXPECT_NE(output.find("\x1b]133;C\x07"), std::string::npos) << output;
    }

    // The parser gets the same host name and token that launch() was given, and the token is bound
    // before any output is fed.
    stream::ShellEvents events("host.example");
    events.bind_history_token(token);
    const auto all = bytes(output);
    events.feed(all);
    ASSERT_TRUE(events.history().has_value()) << output;
    EXPECT_EQ(events.history()->path, (dir / "home" / (zsh ? ".zsh_history" : ".bash_history")).string());
    EXPECT_EQ(events.history()->shell, zsh ? stream::HistoryShell::zsh : stream::HistoryShell::bash);
    // The zsh bootstrap leaves no temporary directory behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("tarno-zsh.")) << entry.path();
  }
}

TEST(ShellIntegration, RemoteBootstrapStartsOtherShellsPlainly) {
  TempDir dir;
  // With /bin/sh as the user's shell the commands still run, but no escape sequence that opens a
  // report may appear.
  write_file(dir / "boot.sh", si::launch("h", "t", true));
  write_file(dir / "input", "echo plain-$((1+1))\n");
  const std::string output = run(dir, "SHELL=/bin/sh /bin/sh " + tarno::text::quote_posix((dir / "boot.sh").string()) +
                                          " < " + tarno::text::quote_posix((dir / "input").string()));
  EXPECT_NE(output.find("plain-2"), std::string::npos) << output;
  EXPECT_EQ(output.find("\x1b]"), std::string::npos) << output;
}

TEST(ShellIntegration, BootstrapQuotesItsValues) {
  // A single quote inside a value closes the string, adds an escaped quote and opens it again:
  // it's becomes 'it'\''s'. The terminal id is computed from the raw token, not from its quoted
  // form.
  const std::string script = si::launch("it's", "to'ken", true);
  EXPECT_NE(script.find("TARNO_SHELL_AUTHORITY='it'\\''s'"), std::string::npos);
  EXPECT_NE(script.find("__tarno_history_token='to'\\''ken'"), std::string::npos);
  EXPECT_NE(script.find("export TARNO_TASK_TERMINAL='" + si::task_terminal_id("to'ken") + "'"), std::string::npos);
  // The last argument of launch() chooses between a login shell, -il, and a plain interactive one,
  // -i.
  EXPECT_NE(script.find("-il\n"), std::string::npos);
  EXPECT_NE(si::launch("a", "b", false).find(" -i\n"), std::string::npos);
}

}  // namespace
