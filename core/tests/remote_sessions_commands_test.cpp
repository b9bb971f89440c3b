// The texts sent to hosts for tmux and screen and the parsers of their
// answers, on outputs captured from tmux 3.3a and screen 4.09; then the same
// commands run by a real /bin/sh against real tmux and screen servers kept
// in the test's own socket directories.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tarno/core/remote_sessions/mux.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::core::service::remote_sessions {
namespace {

using Sessions = std::vector<RemoteSession>;

// What /bin/sh -c runs: the single word after "/bin/sh -c ", unquoted.
std::string unwrap(const std::string& command) {
  const std::string prefix = "/bin/sh -c '";
  EXPECT_TRUE(command.starts_with(prefix)) << command;
  EXPECT_TRUE(command.ends_with("'")) << command;
  // The prefix ends in the opening quote; stepping back by one keeps that quote as the first
  // character of the word.
  std::string word = command.substr(prefix.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    // The two bounds keep the word's own opening and closing quotes out of this branch: an escaped
    // quote must start after the first character and leave at least one character behind it.
    if (word.compare(i, 4, "'\\''") == 0 && i != 0 && i + 4 < word.size()) {
      out += '\'';
      i += 4;
    } else if (word[i] == '\'') {
      ++i;
    } else {
      out += word[i++];
    }
  }
  return out;
}

// ${PATH:+$PATH:} adds the old value and its colon just when PATH is set and not empty. A bare
// "$PATH:" would otherwise leave an empty entry at the front, which a shell takes as the current
// directory.
constexpr std::string_view kPath = "export PATH=\"${PATH:+$PATH:}/opt/homebrew/bin:/usr/local/bin\"\n";

TEST(MuxCommands, QuotingAndWrapping) {
  RemoteSession screen{"screen:12345:x", "build", "12345.build", false, Backend::screen, {}, {}};
  // Commands address the session by its handle, "12345.build"; the key appears nowhere in them.
  EXPECT_EQ(unwrap(screen.attach_command()), std::string(kPath) + "exec screen -U -x '12345.build'");
  RemoteSession tmux{"tmux:1:2:$3", "o'clock", "$3", false, Backend::tmux, {}, {}};
  // The script is quoted twice. The inner quotes keep sh from expanding $3 as a positional
  // parameter, and since the whole script is itself one quoted word, each of those quotes turns
  // into '\''.
  EXPECT_EQ(tmux.attach_command(),
            "/bin/sh -c '" + std::string(kPath) + "exec tmux -u attach-session -t '\\''$3'\\'''");

  struct Case {
    // A reference, so the sessions declared above must outlive the table.
    const RemoteSession& session;
    std::string action;
    std::string name;
    std::string script;
  };
  // Just the exact word "rename" renames. Any other action ends the session, as "Rename" and
  // "renamed" show, so a misspelt action destroys it.
  const Case cases[] = {
      {tmux, "rename", "o'clock", "exec tmux rename-session -t '$3' 'o'\\''clock'"},
      {tmux, "end", "", "exec tmux kill-session -t '$3'"},
      {tmux, "Rename", "x", "exec tmux kill-session -t '$3'"},
      {tmux, "renamed", "x", "exec tmux kill-session -t '$3'"},
      {screen, "rename", "o'clock", "exec screen -S '12345.build' -X sessionname 'o'\\''clock'"},
      {screen, "end", "", "exec screen -S '12345.build' -X quit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + std::string(backend_name(c.session.backend)));
    EXPECT_EQ(unwrap(c.session.management_command(c.action, c.name)), std::string(kPath) + c.script);
  }
}

TEST(MuxCommands, CreationScripts) {
  const std::string tmux = unwrap(create_mux_command(Backend::tmux, "o'clock"));
  const std::string screen = unwrap(create_mux_command(Backend::screen, "o'clock"));
  // The UTF-8 prelude sits between the PATH line and the one command line.
  const auto prelude_end = screen.rfind("esac\n") + 5;
  EXPECT_EQ(prelude_end - kPath.size(), 531u);
  EXPECT_EQ(screen.substr(prelude_end),
            "if [ -f \"$HOME/.tarno-tasks-v1/enabled\" ] && [ -r \"$HOME/.tarno-tasks-v1/launch.sh\" ]; then exec "
            "screen -U -dmS 'o'\\''clock' /bin/sh \"$HOME/.tarno-tasks-v1/launch.sh\"; fi; exec screen -U -dmS "
            "'o'\\''clock'");
  // -P with -F makes tmux print the new session in the format of the listing, so its answer can be
  // read by parse_tmux without a second query.
  const std::string c = "tmux -u new-session -d -P -F '" + std::string(kTmuxFormat) + "' -s 'o'\\''clock'";
  // The backslash hides the semicolon from the shell, so tmux receives it and runs several
  // commands in one call. -o leaves an option alone when it is already set, and the condition
  // turns the prefix off just where it is still C-b, so a prefix the user chose is kept.
  const std::string o =
      " \\; set-option -oq -t 'o'\\''clock' mouse on \\; if-shell -F -t 'o'\\''clock' "
      "'#{==:#{prefix},C-b}' 'set-option -oq prefix None'";
  // The launch script is the session's command in the first branch and must come before the
  // options, which belong to tmux. Each branch uses exec, so the second one runs just when the
  // test fails.
  EXPECT_EQ(tmux.substr(prelude_end),
            "if [ -f \"$HOME/.tarno-tasks-v1/enabled\" ] && [ -r \"$HOME/.tarno-tasks-v1/launch.sh\" ]; then exec " +
                c + " /bin/sh \"$HOME/.tarno-tasks-v1/launch.sh\"" + o + "; fi; exec " + c + o);
}

TEST(MuxCommands, UsableNames) {
  // The limit of 256 is inclusive. Control characters are refused, including DEL and U+0085, which
  // is two bytes in UTF-8, while U+00A0 passes, so the check looks at characters and not at single
  // bytes. The literals are split after the hex escapes because a following "b" would be read as
  // one more hex digit.
  const std::pair<std::string, bool> cases[] = {
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f"
       "b",
       false},
      {"a\xc2\x85"
       "b",
       false},
      {"with space", true},
      {"caf\xc3\xa9", true},
      {"a\xc2\xa0"
       "b",
       true},
  };
  for (const auto& [name, usable] : cases) EXPECT_EQ(usable_name(name), usable) << name;
}

TEST(MuxListing, TmuxLines) {
  struct Case {
    std::string line;
    std::optional<std::string> key;
    std::string name;
    bool attached = false;
  };
  // The fields are server pid, session id, creation time, attached count and name. The name comes
  // last and takes the rest of the line, so "a|b" keeps its bar. The key puts the creation time
  // before the id and drops plus signs, so "+16451" and "16451" give the same key. Two clients
  // still count as attached. The refused lines lack the dollar sign, a number or a usable name, or
  // have a pid that does not fit 32 bits.
  const Case cases[] = {
      {"16451|$2|1797674654|0|a|b", "tmux:16451:1797674654:$2", "a|b"},
      {"16451|$1|1797674654|0|o'clock", "tmux:16451:1797674654:$1", "o'clock"},
      {"16451|$0|1797674654|2|with space", "tmux:16451:1797674654:$0", "with space", true},
      {"+16451|$0|+1797674654|1|x", "tmux:16451:1797674654:$0", "x", true},
      {"16451|0|1797674654|0|x", std::nullopt},
      {"16451|$|1797674654|0|x", std::nullopt},
      {"16451|$1|1797674654|0|", std::nullopt},
      {"16451|$1|1797674654|0|" + std::string(257, 'n'), std::nullopt},
      {"16451|$1|1797674654|0|a\tb", std::nullopt},
      {"16451|$1|1797674654|0", std::nullopt},
      {"4294967296|$1|1|0|x", std::nullopt},
      {" 1|$1|1|0|x", std::nullopt},
      {"+|$1|1|0|x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto session = parse_tmux(c.line);
    ASSERT_EQ(session.has_value(), c.key.has_value());
    if (!session) continue;
    EXPECT_EQ(session->key, *c.key);
    EXPECT_EQ(session->name, c.name);
    // The handle is the text from the dollar sign up to the next bar: in "16451|$2|..." those are
    // at 6 and 8, which gives "$2".
    EXPECT_EQ(session->handle, c.line.substr(c.line.find('$'), c.line.find('|', c.line.find('$')) - c.line.find('$')));
    EXPECT_EQ(session->attached, c.attached);
    EXPECT_EQ(session->backend, Backend::tmux);
  }
}

TEST(MuxListing, TmuxOutcomes) {
  // Four lines, three sessions: "broken" is skipped without failing the rest, the last line needs
  // no newline, and the CR after "o'clock" has to be stripped, as a control character would make
  // the name unusable.
  const std::string listed = "16451|$2|1797674654|0|a|b\n16451|$1|1797674654|0|o'clock\r\nbroken\n16451|$0|1|0|last";
  struct Case {
    std::string out, err;
    std::uint32_t status;
    std::optional<std::size_t> sessions;  // none: not installed
    bool failed = false;
  };
  // Status 69 means that tmux is not installed. Status 1 is an empty list just when the error text
  // says that no server is there; a denied socket or an unexplained 1 is a failure, so a broken
  // query is not shown as having no sessions. The prefix includes its last space, which is why "no
  // server running on" fails. With status 2 even good lines are discarded.
  const Case cases[] = {
      {listed, "", 0, 3},
      {"", "", 0, 0},
      {"", "", 69, std::nullopt},
      {"", "no server running on /tmp/muxcap/tmux/tmux-0/default\n", 1, 0},
      {"", "error connecting to /tmp/muxcap/tmux/tmux-0/default (No such file or directory)\n", 1, 0},
      {"", "  no sessions\n", 1, 0},
      {"", "error connecting to /tmp/x (Permission denied)\n", 1, 0, true},
      {"", "no server running on ", 1, 0},
      {"", "no server running on", 1, 0, true},
      {"", "", 1, 0, true},
      {listed, "", 2, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err + " " + std::to_string(c.status));
    auto listing = tmux_listing(c.out, c.err, c.status);
    if (c.failed) {
      ASSERT_FALSE(listing);
      EXPECT_EQ(listing.error().code, "remote_session_query_failed");
      EXPECT_EQ(listing.error().message, "Some remote sessions could not be loaded. Refresh the list.");
      continue;
    }
    ASSERT_TRUE(listing);
    // The listing has two layers: the outer one holds success or an error, the inner one is empty
    // when the tool is not installed. An installed tool without sessions gives an empty vector.
    ASSERT_EQ(listing->has_value(), c.sessions.has_value());
    if (c.sessions) {
      EXPECT_EQ((*listing)->size(), *c.sessions);
    }
  }
}

// screen -ls of screen 4.09 with LC_ALL=C, and what ps printed for it.
constexpr std::string_view kScreenReport =
    "There are screens on:\r\n"
    "\t16502.it's\t(12/19/26 10:04:14)\t(Detached)\n"
    "\t16494.build.x\t(12/19/26 10:04:14)\t(Attached)\n"
    "\t16600.multi\t(12/19/26 10:04:14)\t(Multi, detached)\n"
    "\t16700.nostart\t(12/19/26 10:04:14)\t(Detached)\n"
    "\t.nopid\t(12/19/26 10:04:14)\t(Detached)\n"
    "\t16800.\t(12/19/26 10:04:14)\t(Detached)\n"
    "4 Sockets in /tmp/muxcap/screens.\r";
// Start times joined to the report by pid. 16700 has no entry here and is dropped, and 16900 has a
// pid but no time. 16800 does have a time but no name in the report, so it is dropped as well.
constexpr std::string_view kScreenStarts =
    "16494 Sat Dec 19 10:04:14 2026\n"
    "16502 Sat Dec  5 10:04:14 2026\n"
    "16600 Sat Dec 19 10:04:14 2026\n"
    "16800 Sat Dec 19 10:04:14 2026\n"
    "junk line\n"
    "16900\n";

TEST(MuxListing, ScreenReport) {
  // Of six socket lines two remain. Besides those without a pid, a name or a start time, 16600 is
  // left out for its state: it has all three, but "(Multi, detached)" is neither of the two plain
  // states.
  const auto sessions = parse_screen(kScreenReport, kScreenStarts);
  ASSERT_EQ(sessions.size(), 2u);
  // Runs of blanks in the start time become one underscore, so "Dec  5" with its padding gives
  // "Dec_5". With the time in the key, a later process that gets the same pid is a different
  // session. The sessions follow the order of the report, not that of the start times.
  EXPECT_EQ(sessions[0].key, "screen:16502:Sat_Dec_5_10:04:14_2026");
  EXPECT_EQ(sessions[0].name, "it's");
  EXPECT_EQ(sessions[0].handle, "16502.it's");
  EXPECT_FALSE(sessions[0].attached);
  EXPECT_EQ(sessions[1].key, "screen:16494:Sat_Dec_19_10:04:14_2026");
  EXPECT_EQ(sessions[1].name, "build.x");
  EXPECT_EQ(sessions[1].handle, "16494.build.x");
  EXPECT_TRUE(sessions[1].attached);
  EXPECT_EQ(sessions[1].backend, Backend::screen);
}

TEST(MuxListing, ScreenOutcomes) {
  const std::string marker = "\nTARNO_SCREEN_PROCESSES\n";
  struct Case {
    std::string out;
    std::uint32_t status;
    std::optional<std::size_t> sessions;
    bool failed = false;
  };
  // A status of 1 is an empty list when screen says it found no sockets or no session, and a
  // failure with any other text. The marker is required even with status 0: without it the start
  // times are missing and no key could be built.
  const Case cases[] = {
      {std::string(kScreenReport) + marker + std::string(kScreenStarts), 0, 2},
      {"No Sockets found in /tmp/muxcap/screens.\n" + marker, 1, 0},
      {"No screen session found.\n" + marker, 1, 0},
      {"", 69, std::nullopt},
      {std::string(kScreenReport) + marker, 70, 0, true},
      {std::string(kScreenReport), 0, 0, true},
      {"screen: command failed\n" + marker, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    auto listing = screen_listing(c.out, c.status);
    if (c.failed) {
      ASSERT_FALSE(listing);
      EXPECT_EQ(listing.error().code, "remote_session_query_failed");
      continue;
    }
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->has_value(), c.sessions.has_value());
    if (c.sessions) {
      EXPECT_EQ((*listing)->size(), *c.sessions);
    }
  }
}

TEST(MuxListing, MergeTable) {
  RemoteSession b{"tmux:1:1:$0", "b", "$0", false, Backend::tmux, {}, {}};
  RemoteSession a{"screen:2:t", "a", "2.a", false, Backend::screen, {}, {}};
  // A Listing takes three forms here: sessions, not installed (`absent`) and an error. The table
  // below runs through the nine pairings of the two tools.
  const auto list = [](Sessions s) { return Listing(std::optional<Sessions>(std::move(s))); };
  const Listing absent = std::optional<Sessions>();
  const Listing error = std::unexpected(protocol::RpcError("tmux_error", "x"));
  const Listing screen_error = std::unexpected(protocol::RpcError("screen_error", "x"));
  struct Case {
    Listing tmux, screen;
    std::string error;  // the code, when it fails
    std::vector<std::string> names;
    bool available = false;
    bool incomplete = false;
    std::optional<Backend> backend;
  };
  // tmux decides. When it answers, it is the backend for new sessions, and an error from screen
  // merely marks the list incomplete. When it is absent, screen takes over, along with its error.
  // When it fails, sessions from screen are still shown, but nothing may be created; if screen has
  // no list either, the tmux error is returned. The first row also shows the sorting: "b" was
  // given first.
  const Case cases[] = {
      {list({b}), list({a}), "", {"a", "b"}, true, false, Backend::tmux},
      {list({b}), absent, "", {"b"}, true, false, Backend::tmux},
      {list({b}), screen_error, "", {"b"}, true, true, Backend::tmux},
      {absent, list({a}), "", {"a"}, true, false, Backend::screen},
      {absent, absent, "", {}, false, false, std::nullopt},
      {absent, screen_error, "screen_error"},
      {error, list({a}), "", {"a"}, false, true, std::nullopt},
      {error, absent, "tmux_error"},
      {error, screen_error, "tmux_error"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    auto merged = merge(c.tmux, c.screen);
    if (!c.error.empty()) {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().code, c.error);
      continue;
    }
    ASSERT_TRUE(merged);
    std::vector<std::string> names;
    for (const auto& s : merged->sessions) names.push_back(s.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(merged->available, c.available);
    EXPECT_EQ(merged->incomplete, c.incomplete);
    EXPECT_EQ(merged->create_backend, c.backend);
  }
  // The same name is ordered by key.
  RemoteSession same{"screen:0:t", "b", "0.b", false, Backend::screen, {}, {}};
  auto merged = merge(list({b}), list({same}));
  ASSERT_TRUE(merged);
  // "screen:0:t" sorts before "tmux:1:1:$0", so two sessions with one name keep a stable order
  // even though the tmux list was passed first.
  EXPECT_EQ(merged->sessions[0].key, "screen:0:t");
  const auto json = to_json(*merged);
  // Neither the handles nor the chosen backend are part of this JSON.
  EXPECT_EQ(json.dump(),
            "{\"available\":true,\"incomplete\":false,\"sessions\":["
            "{\"attached\":false,\"backend\":\"screen\",\"key\":\"screen:0:t\",\"name\":\"b\"},"
            "{\"attached\":false,\"backend\":\"tmux\",\"key\":\"tmux:1:1:$0\",\"name\":\"b\"}]}");
}

TEST(MuxListing, FreeNames) {
  const auto named = [](std::vector<std::string> names) {
    Sessions out;
    for (auto& n : names) out.push_back(RemoteSession{"k", n, "h", false, Backend::tmux, {}, {}});
    return out;
  };
  // The lowest free number is taken, so a gap is filled: 1 and 3 in use give 2. Duplicates and
  // other names do not shift the count.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "tarno-1"},
      {{"tarno-1", "tarno-3"}, "tarno-2"},
      {{"work"}, "tarno-1"},
      {{"tarno-1", "tarno-2"}, "tarno-3"},
      {{"tarno-1", "tarno-1"}, "tarno-2"},
  };
  for (const auto& [names, expected] : cases) EXPECT_EQ(free_name(named(names)), expected);
}

// ---- The same texts run by /bin/sh against real servers ----

using tarno::testing::eventually;

// The names a listing found, in its order; none when it failed.
std::optional<std::vector<std::string>> names(const Listing& listing) {
  // A tool that is not installed also gives none, so it cannot be mistaken for an empty list when
  // compared with {}.
  if (!listing || !*listing) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& session : **listing) out.push_back(session.name);
  return out;
}

class MuxOnThisMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/tmux", "/usr/bin/screen"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    std::filesystem::create_directories(dir / "tmux");
    std::filesystem::create_directories(dir / "screens");
    // screen refuses a socket directory that others can access, so the mode has to be set before
    // the first command.
    std::filesystem::permissions(dir / "screens", std::filesystem::perms::owner_all);
    // Both tools find their sockets through these variables, so commands run with them see the
    // servers under the test's directory and not sessions open elsewhere on the machine.
    env = {"TMUX_TMPDIR=" + (dir / "tmux").string(), "SCREENDIR=" + (dir / "screens").string()};
  }
  void TearDown() override {
    (void)sh(
        "tmux kill-server 2>/dev/null; screen -ls | awk '/^\\t/ {print $1}' | while read s; do screen -S \"$s\" -X "
        "quit; done");
  }
  // A command text as read_mux sends it, run by the shell here.
  testing::CommandResult sh(const std::string& command) {
    // If the shell cannot be started, the test is marked as failed here and an empty result is
    // returned, so callers need no check of their own.
    auto run = testing::run_command({"/bin/sh", "-c", command}, "", env);
    EXPECT_TRUE(run) << run.error();
    return run ? *run : testing::CommandResult{};
  }

  testing::TempDir dir;
  std::vector<std::string> env;
};

TEST_F(MuxOnThisMachine, CreatedSessionsAreListedAndEnded) {
  // No tmux server and no screen yet: empty lists.
  auto none = sh(mux_shell(tmux_list_script()));
  ASSERT_EQ(none.exit_code, 1) << none.output;
  // The message of tmux arrives in the combined output, so it is passed as the error text. Without
  // it, status 1 would count as a failure.
  auto none_listing = tmux_listing("", none.output, 1);
  ASSERT_TRUE(none_listing) << none.output;
  EXPECT_TRUE((*none_listing)->empty());

  // Run by a shell, the name would print "pwned".
  const std::string odd = "it's a \"name\" $(printf p%sd wne >&2) `printf p%sd wne`; x";
  for (Backend backend : {Backend::tmux, Backend::screen}) {
    SCOPED_TRACE(std::string(backend_name(backend)));
    auto created = sh(create_mux_command(backend, odd));
    ASSERT_EQ(created.exit_code, 0) << created.output;
    EXPECT_EQ(created.output.find("pwned"), std::string::npos) << created.output;
    // tmux prints the session it created; for screen there is no such line, so its result is
    // checked through the listing further down.
    if (backend == Backend::tmux) {
      auto session = parse_tmux(listing_lines(created.output).at(0));
      ASSERT_TRUE(session) << created.output;
      EXPECT_EQ(session->name, odd);
    }
  }
  // screen's server comes up after the command that started it has returned,
  // and it renames its socket and quits after the command asking for it:
  // the listings are read again until they show the change, or for good.
  testing::CommandResult tmux_run, screen_run;
  Listing tmux, screen;
  // The lambda writes into the variables outside it, so after the waiting ends the last listing
  // and the raw output are there for the assertions and their messages.
  const auto screen_lists = [&](const std::vector<std::string>& expected) {
    screen_run = sh(mux_shell(screen_list_script()));
    screen = screen_listing(screen_run.output, screen_run.exit_code);
    return names(screen) == expected;
  };
  const auto both_list = [&](const std::vector<std::string>& expected) {
    tmux_run = sh(mux_shell(tmux_list_script()));
    // The error text is left empty here, so a tmux that has no server counts as a failed listing
    // and does not match any expected list, not even an empty one.
    tmux = tmux_listing(tmux_run.output, "", tmux_run.exit_code);
    // Evaluated before the && so that the screen listing is refreshed on each attempt, even when
    // tmux does not match yet.
    const bool screen_as_expected = screen_lists(expected);
    return names(tmux) == expected && screen_as_expected;
  };
  EXPECT_TRUE(eventually([&] { return both_list({odd}); }));
  ASSERT_TRUE(tmux && *tmux) << tmux_run.output;
  ASSERT_EQ((*tmux)->size(), 1u);
  EXPECT_EQ((*tmux)->at(0).name, odd);
  ASSERT_TRUE(screen && *screen) << screen_run.output;
  ASSERT_EQ((*screen)->size(), 1u);
  EXPECT_EQ((*screen)->at(0).name, odd);

  // tmux's mouse option is on for the new session and its prefix is off.
  auto options = sh("tmux show-options -t '" + (*tmux)->at(0).handle + "'");
  EXPECT_NE(options.output.find("mouse on"), std::string::npos) << options.output;
  EXPECT_NE(options.output.find("prefix None"), std::string::npos) << options.output;

  // The braces make copies of the two sessions. Their handles are good for this one command: the
  // rename changes the screen handle, which contains the name.
  for (const auto& session : {(*tmux)->at(0), (*screen)->at(0)}) {
    auto renamed = sh(session.management_command("rename", "o'clock"));
    EXPECT_EQ(renamed.exit_code, 0) << renamed.output;
  }
  // A renamed screen session has a new socket name, so it is listed afresh.
  EXPECT_TRUE(eventually([&] { return both_list({"o'clock"}); }));
  ASSERT_TRUE(tmux && *tmux && screen && *screen);
  // The first star opens the result and the second the optional inside it. These are the listings
  // read after the rename, so "end" uses the new screen handle.
  for (const auto* listed : {&**tmux, &**screen}) {
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->at(0).name, "o'clock");
    auto ended = sh(listed->at(0).management_command("end", ""));
    EXPECT_EQ(ended.exit_code, 0) << ended.output;
  }
  // Just screen is polled: with its last session gone the tmux server exits too, and both_list
  // would take the missing server for a failure and not for an empty list.
  EXPECT_TRUE(eventually([&] { return screen_lists({}); }));
  ASSERT_TRUE(screen && *screen) << screen_run.output;
  EXPECT_TRUE((*screen)->empty());
}

}  // namespace
}  // namespace tarno::core::service::remote_sessions
