// What the activity query makes of the pane and process listings a host
// prints, and how creation receipts read back from the store.
#include <gtest/gtest.h>

#include "tarno/core/remote_sessions/create_request.hpp"
#include "tarno/core/remote_sessions/mux.hpp"
#include "tarno/json/json.hpp"

namespace tarno::core::service::remote_sessions {
namespace {

TEST(ForegroundProcess, ReadsOneLineOfThePsListing) {
  struct Case {
    std::string line;
    std::optional<std::uint32_t> pid;  // none: the line gives nothing
    std::string name;
    std::uint32_t ppid = 0, pgid = 0, tpgid = 0;
  };
  // The columns are pid, parent, process group, the terminal's foreground group, state and
  // command. The name is the last path component of the first word without its leading dashes, so
  // "-zsh" gives "zsh" and "/opt/my tool" gives "my". Numbers may carry a plus sign but must fit
  // 32 bits, which 4294967296 just fails to do.
  const Case cases[] = {
      {"  412   400   412   412 Ss   -zsh", 412, "zsh", 400, 412, 412},
      {"500 412 500 500 S+ /usr/bin/make", 500, "make", 412, 500, 500},
      {"+501 +412 +501 +500 R --weird", 501, "weird", 412, 501, 500},
      {"502 412 502 500 S /opt/my tool", 502, "my", 412, 502, 500},
      {"503 412 503 0 S sshd", std::nullopt},        // no terminal
      {"504 412 504 -1 S sshd", std::nullopt},       // no terminal, as procps prints it
      {"505 412 505 500 Z+ defunct", std::nullopt},  // zombie
      {"506 412 506 500 S", std::nullopt},           // no command
      {"x 412 506 500 S sh", std::nullopt},
      {"4294967296 1 1 1 S sh", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The row is a pair of the pid and the remaining columns, so rows can be looked up by pid.
    const auto row = foreground_process(c.line);
    ASSERT_EQ(row.has_value(), c.pid.has_value());
    if (!row) continue;
    EXPECT_EQ(row->first, *c.pid);
    EXPECT_EQ(row->second.name, c.name);
    EXPECT_EQ(row->second.ppid, c.ppid);
    EXPECT_EQ(row->second.pgid, c.pgid);
    EXPECT_EQ(row->second.tpgid, c.tpgid);
  }
}

RemoteSession tmux(std::string key) {
  RemoteSession s;
  s.key = std::move(key);
  s.backend = Backend::tmux;
  return s;
}

// The handle starts with the screen server's process id, and that is what ties a session to its
// windows in the process listing.
RemoteSession screen(std::string handle) {
  RemoteSession s;
  s.key = "screen:" + handle;
  s.handle = std::move(handle);
  s.backend = Backend::screen;
  return s;
}

// A pane line of session "$1" of the server 7 created at 100.
std::string pane(std::string pid, std::string flags = "1|1|0|0", std::string dead = "0") {
  return "7|100|$1|" + dead + "|" + pid + "|" + flags + "\n";
}

// The shell's group equals the terminal's foreground group (10 and 10), so it is the shell that
// reads the keyboard. In the next listing the foreground group is 20, the group of make.
constexpr const char* kZshIdle = "10 1 10 10 Ss+ zsh\n";
constexpr const char* kZshBuilding = "10 1 10 20 Ss zsh\n20 10 20 20 S+ make\n";

TEST(ApplyActivity, TellsBusyAndReadyPanes) {
  using A = std::optional<MuxActivity>;
  using R = std::optional<bool>;
  struct Case {
    const char* what;
    std::string panes, processes;
    A activity;
    R ready;
  };
  const auto idle = MuxActivity::idle;
  const auto running = MuxActivity::running;
  // Activity covers all live panes, readiness just the active one: an idle active pane beside a
  // pane with no process row gives unknown activity but still ready. The `less` case has the same
  // group numbers as an idle shell, so comparing groups is not enough and the shell's children
  // count too. The line limits include blank lines: 1,023 newlines plus one pane line make 1,024
  // and pass, one more and both answers stay unknown.
  const Case cases[] = {
      {"a shell at its prompt", pane("10"), kZshIdle, idle, true},
      {"a build started from the shell", pane("10"), kZshBuilding, running, false},
      {"a foreground child in the shell's own group", pane("10"), "10 1 10 10 Ss zsh\n30 10 10 10 S+ less\n", running,
       false},
      {"copy mode over an idle shell", pane("10", "1|1|1|0"), kZshIdle, idle, false},
      {"the alternate screen over an idle shell", pane("10", "1|1|0|1"), kZshIdle, idle, false},
      {"a pane started with an editor", pane("40"), "40 1 40 40 S+ vim\n", running, false},
      {"an idle pane and a pane missing from the listing", pane("10") + pane("11", "0|0|0|0"), kZshIdle, std::nullopt,
       true},
      {"a dead pane is ignored", pane("10") + pane("40", "0|0|0|0", "1"), kZshIdle + std::string("40 1 40 40 S vim\n"),
       idle, true},
      {"no active pane", pane("10", "1|0|0|0"), kZshIdle, idle, std::nullopt},
      {"a pane pid that does not read", pane("x"), kZshIdle, std::nullopt, std::nullopt},
      {"a line of 8 fields", "7|100|$1|0|10|1|1|0\n", kZshIdle, std::nullopt, std::nullopt},
      {"an empty process listing", pane("10"), "", std::nullopt, std::nullopt},
      {"1,024 pane lines", std::string(1023, '\n') + pane("10"), kZshIdle, idle, true},
      {"1,025 pane lines", std::string(1024, '\n') + pane("10"), kZshIdle, std::nullopt, std::nullopt},
      {"2,048 process lines", pane("10"), std::string(2047, '\n') + kZshIdle, idle, true},
      {"2,049 process lines", pane("10"), std::string(2048, '\n') + kZshIdle, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second session belongs to the same server and differs in its id alone, so it would pick
    // up the first one's state if lines were matched by server.
    std::vector<RemoteSession> sessions{tmux("tmux:7:100:$1"), tmux("tmux:7:100:$2")};
    apply_activity(sessions, c.panes, c.processes);
    EXPECT_EQ(sessions[0].activity, c.activity);
    EXPECT_EQ(sessions[0].input_ready, c.ready);
    // A session without panes in the listing keeps both unknown.
    EXPECT_FALSE(sessions[1].activity);
    EXPECT_FALSE(sessions[1].input_ready);
  }
}

TEST(ApplyActivity, TellsScreenSessionsByTheirWindows) {
  using A = std::optional<MuxActivity>;
  using R = std::optional<bool>;
  struct Case {
    const char* what;
    std::string handle, processes;
    A activity;
    R ready;
  };
  // The server itself has no terminal (-1). Its windows are the rows whose parent is 900, the
  // number at the front of the handle "900.build"; a handle without that number cannot be matched
  // to any window.
  const std::string server = "900 1 900 -1 Ss SCREEN\n";
  const Case cases[] = {
      {"two windows at a bash prompt", "900.build", server + "901 900 901 901 Ss+ bash\n902 900 902 902 Ss+ bash\n",
       MuxActivity::idle, true},
      {"one window running sleep", "900.build",
       server + "901 900 901 901 Ss+ bash\n902 900 902 903 Ss bash\n903 902 903 903 S+ sleep\n", MuxActivity::running,
       false},
      {"no window in the listing", "900.build", server, std::nullopt, std::nullopt},
      {"a handle without a process id", "build", server + "901 900 901 901 Ss+ bash\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RemoteSession> sessions{screen(c.handle)};
    sessions[0].activity = MuxActivity::running;  // what an earlier answer said is not kept
    // Screen sessions are judged from the process listing alone, so the pane text can be empty.
    apply_activity(sessions, "", c.processes);
    EXPECT_EQ(sessions[0].activity, c.activity);
    EXPECT_EQ(sessions[0].input_ready, c.ready);
  }
}

TEST(ApplyActivity, TheWholeOutputNeedsItsMarker) {
  std::vector<RemoteSession> sessions{tmux("tmux:7:100:$1")};
  // Without the marker line there is no telling where panes end and processes begin, so the
  // sessions are left as they were. With it, the text before is read as panes and the text after
  // as processes.
  apply_activity_output(sessions, pane("10") + kZshIdle);
  EXPECT_FALSE(sessions[0].activity);
  apply_activity_output(sessions, pane("10") + "TARNO_FOREGROUND_PROCESSES\n" + kZshIdle);
  EXPECT_EQ(sessions[0].activity, MuxActivity::idle);
  EXPECT_EQ(sessions[0].input_ready, true);
  // The handle is left out of the JSON although the session has one as a field, while an empty
  // name is still written.
  EXPECT_EQ(
      json::write(to_json(sessions[0])),
      R"({"activity":"idle","attached":false,"backend":"tmux","input_ready":true,"key":"tmux:7:100:$1","name":""})");
}

TEST(CreateRequest, ReadsWhatTheStoreHolds) {
  struct Case {
    std::string text;
    std::optional<CreateRequest> read;  // none: unreadable
  };
  // A receipt reads from an object in any key order, with unknown keys skipped, or from an array
  // by position. A missing session key and a null one read alike; a missing target, or one that is
  // not a string, makes the whole receipt unreadable.
  const Case cases[] = {
      {R"({"target":"h","remote_session_key":"tmux:1:2:$3"})", CreateRequest{"h", "tmux:1:2:$3"}},
      {R"({"target":"h","remote_session_key":null})", CreateRequest{"h", std::nullopt}},
      {R"({"target":"h"})", CreateRequest{"h", std::nullopt}},
      {R"({"remote_session_key":"k","target":"h","later":[1]})", CreateRequest{"h", "k"}},
      {R"(["h","k"])", CreateRequest{"h", "k"}},
      {R"(["h"])", CreateRequest{"h", std::nullopt}},
      {R"({"remote_session_key":"k"})", std::nullopt},
      {R"({"target":7})", std::nullopt},
      {R"("h")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::read_text<CreateRequest>(c.text);
    ASSERT_EQ(read.has_value(), c.read.has_value()) << (read ? "" : read.error());
    if (read) {
      EXPECT_EQ(*read, *c.read);
    }
  }
  EXPECT_EQ(json::read_text<CreateRequest>("1").error(), "invalid type: integer `1`, expected struct CreateRequest");
  // Writing spells out the absent key as null, one of the forms accepted above, so a written
  // receipt reads back as the same value.
  EXPECT_EQ(json::write(CreateRequest{"h", std::nullopt}), R"({"target":"h","remote_session_key":null})");
}

}  // namespace
}  // namespace tarno::core::service::remote_sessions
