/*
 * Feeds terminal output with OSC escape sequences to ShellEvents and checks the state it derives:
 * the directory, the idle and running flags, the history file and the count of pending bytes. The
 * table cases go through run, which takes a token-bound parser from fresh, feeds the chunks in
 * order and compares the state once at the end. Separate tests vary the chunk size, overrun the
 * payload limit, leave the token unbound and change the authority. The last one checks decode_path
 * on its own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tarno/core/stream/shell_events.hpp"

namespace stream = tarno::core::stream;
using stream::HistoryShell;
using stream::ShellEvents;
using stream::ShellHistory;

namespace {

// The parser takes unsigned bytes, so the cast hands over values such as \xff unchanged.
void feed(ShellEvents& events, std::string_view chunk) {
  events.feed({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
}

// Builds ESC ] payload end: osc("133;A") gives \x1b]133;A\x07. Passing "\x1b\\" ends the sequence
// with ST instead of BEL.
std::string osc(std::string_view payload, std::string_view end = "\x07") {
  return "\x1b]" + std::string(payload) + std::string(end);
}

// The defaults equal what a parser reports before any accepted sequence, so a case that expects
// nothing can write {}.
struct State {
  std::optional<std::string> cwd;
  bool idle = false;
  bool running = false;
  std::optional<ShellHistory> history;
};

// Each string in chunks becomes one feed call, so where a case splits its text is part of what it
// tests.
struct Case {
  const char* name;
  std::vector<std::string> chunks;
  State expected;
};

const std::string kToken = "0123456789abcdef0123456789abcdef";

ShellEvents fresh() {
  ShellEvents events("local");
  events.bind_history_token(kToken);
  return events;
}

// Only the final state is compared, and every case gets a new parser, so nothing carries over from
// the case before.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  auto events = fresh();
  for (const auto& chunk : c.chunks) feed(events, chunk);
  EXPECT_EQ(events.cwd(), c.expected.cwd);
  EXPECT_EQ(events.idle(), c.expected.idle);
  EXPECT_EQ(events.command_running(), c.expected.running);
  EXPECT_EQ(events.history(), c.expected.history);
}

TEST(ShellEvents, Sequences) {
  // %20 must come out as a space. Cases that expect a cleared directory feed this first, because
  // nullopt would otherwise also result from nothing being parsed.
  const std::string dir = osc("7;file://local/Users/a%20b");
  // %5F decodes to an underscore, so the history path is percent-decoded just like the directory.
  const std::string history = osc("633;TarnoHistory;" + kToken + ";zsh;/home/u/.zsh%5Fhistory");
  // Bad reports fall into two groups. A foreign authority, an undecodable path, an unknown shell
  // or a relative history path clears the stored value; a missing path field or a wrong token
  // leaves it alone. The literal after one \x07 is split because a following b would be read as
  // another hex digit.
  const Case cases[] = {
      {"prompt mark split before its BEL", {"\x1b]133;A", "\x07"}, {std::nullopt, true, false, std::nullopt}},
      {"prompt mark ended by ST", {osc("133;A", "\x1b\\")}, {std::nullopt, true, false, std::nullopt}},
      {"lone ESC at the end of a chunk", {"text\x1b", "]7;file://local/tmp\x07"}, {"/tmp", false, false, std::nullopt}},
      {"directory decoded", {dir}, {"/Users/a b", false, false, std::nullopt}},
      {"directory of another authority clears",
       {dir, osc("7;file://other/tmp")},
       {std::nullopt, false, false, std::nullopt}},
      {"undecodable directory clears", {dir, osc("7;file://local/a%zz")}, {std::nullopt, false, false, std::nullopt}},
      {"directory report without a path changes nothing",
       {dir, osc("7;file://local")},
       {"/Users/a b", false, false, std::nullopt}},
      {"command start clears the directory",
       {dir, osc("133;A"), osc("133;C")},
       {std::nullopt, false, true, std::nullopt}},
      {"the next prompt does not bring the directory back",
       {dir, osc("133;C"), osc("133;D;1"), osc("133;A")},
       {std::nullopt, true, false, std::nullopt}},
      {"other marks are ignored",
       {osc("133;A"), osc("133;B"), osc("133;D;0"), osc("633;TarnoCommand;%2F;ls")},
       {std::nullopt, true, false, std::nullopt}},
      {"short and unknown payloads are ignored", {osc("133;"), osc("9;hi"), osc("")}, {}},
      {"history with the right token",
       {history},
       {std::nullopt, false, false, ShellHistory{HistoryShell::zsh, "/home/u/.zsh_history"}}},
      {"history with a wrong token is ignored",
       {history, osc("633;TarnoHistory;feed;zsh;/h")},
       {std::nullopt, false, false, ShellHistory{HistoryShell::zsh, "/home/u/.zsh_history"}}},
      {"history of an unknown shell clears", {history, osc("633;TarnoHistory;" + kToken + ";fish;/h")}, {}},
      {"history with a relative path clears", {history, osc("633;TarnoHistory;" + kToken + ";bash;h/x")}, {}},
      {"history without a path field changes nothing",
       {history, osc("633;TarnoHistory;" + kToken + ";bash")},
       {std::nullopt, false, false, ShellHistory{HistoryShell::zsh, "/home/u/.zsh_history"}}},
      {"bash history",
       {osc("633;TarnoHistory;" + kToken + ";bash;/root/.bash_history")},
       {std::nullopt, false, false, ShellHistory{HistoryShell::bash, "/root/.bash_history"}}},
      {"text around sequences",
       {"ls\r\n" + osc("133;A") + "$ " + osc("133;B")},
       {std::nullopt, true, false, std::nullopt}},
      {"BEL before ST ends the payload",
       {"\x1b]7;file://local/a\x07"
        "b\x1b\\"},
       {"/a", false, false, std::nullopt}},
      {"ST before BEL ends the payload",
       {"\x1b]7;file://local/a\x1b\\"
        "b\x07"},
       {"/a", false, false, std::nullopt}},
      {"invalid UTF-8 in a payload is replaced",
       {osc("7;file://local/\xff"), osc("133;A")},
       {"/\xEF\xBF\xBD", true, false, std::nullopt}},
  };
  for (const auto& c : cases) run(c);
}

TEST(ShellEvents, EveryChunkingGivesTheSameState) {
  // Mixes both terminators with plain text and ends in a CSI sequence, which is not an OSC. At
  // size 1 every boundary is hit, including those between ESC and ] and between ESC and the
  // backslash of ST.
  const std::string stream_text =
      "x\x1b]7;file://local/tmp/a%20b\x1b\\"
      "y" +
      osc("133;A") + "$ " + osc("133;B") + osc("633;TarnoHistory;" + kToken + ";bash;/r/.h") + "\x1b[1m";
  for (std::size_t size = 1; size <= 9; ++size) {
    SCOPED_TRACE(size);
    auto events = fresh();
    for (std::size_t i = 0; i < stream_text.size(); i += size)
      feed(events, std::string_view(stream_text).substr(i, size));
    EXPECT_EQ(events.cwd(), "/tmp/a b");
    EXPECT_TRUE(events.idle());
    EXPECT_EQ(events.history(), (ShellHistory{HistoryShell::bash, "/r/.h"}));
    // The text ends outside any OSC, so no payload may still be buffered.
    EXPECT_LE(events.pending_bytes(), 1u);
  }
}

TEST(ShellEvents, ARunawaySequenceIsDiscardedAndResetsTheState) {
  auto events = fresh();
  // Sets the directory and the idle flag first, so that the reset below is visible.
  feed(events, osc("7;file://local/tmp") + osc("133;A"));
  ASSERT_TRUE(events.idle());
  // 9000 bytes without a terminator exceed the limit, while the next test's payload of 8015 bytes
  // is kept.
  feed(events, "\x1b]" + std::string(9000, 'x'));
  EXPECT_EQ(events.pending_bytes(), 0u);
  EXPECT_EQ(events.cwd(), std::nullopt);
  EXPECT_FALSE(events.idle());
  // Scanning goes on afterwards.
  feed(events, osc("133;A"));
  EXPECT_TRUE(events.idle());
}

TEST(ShellEvents, AnUnfinishedSequenceWithinTheLimitIsKept) {
  auto events = fresh();
  feed(events, "\x1b]7;file://local/" + std::string(8000, 'a'));
  EXPECT_GT(events.pending_bytes(), 8000u);
  feed(events, "\x07");
  EXPECT_EQ(events.cwd(), "/" + std::string(8000, 'a'));
}

// The parser is built without fresh, so no token is bound; an empty token field and a made-up one
// must both be refused.
TEST(ShellEvents, HistoryNeedsABoundToken) {
  ShellEvents events("local");
  feed(events, osc("633;TarnoHistory;;zsh;/h"));
  feed(events, osc("633;TarnoHistory;x;zsh;/h"));
  EXPECT_EQ(events.history(), std::nullopt);
}

// The constructor's argument is the authority that file URLs must carry. Here a report from
// "local" is the foreign one and clears the directory.
TEST(ShellEvents, RemoteAuthority) {
  ShellEvents events("192.0.2.10");
  feed(events, osc("7;file://192.0.2.10/srv/app"));
  EXPECT_EQ(events.cwd(), "/srv/app");
  feed(events, osc("7;file://local/tmp"));
  EXPECT_EQ(events.cwd(), std::nullopt);
}

// A path decodes as a whole or gives nullopt. Exactly two hex digits of either case follow each
// percent sign, so %41b is A and then b, and a sign as in %+1 is refused. Control characters are
// refused both raw and encoded, and the UTF-8 check applies to the decoded bytes.
TEST(DecodePath, Table) {
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"%41b", "Ab"},
      {"%4", std::nullopt},
      {"%", std::nullopt},
      {"%0a", std::nullopt},     // a control character
      {"%7F", std::nullopt},     // DEL
      {"%C2%85", std::nullopt},  // C1 control
      {"%ff", std::nullopt},     // not UTF-8
      {"%c3%A9", "\xc3\xa9"},
      {"a\tb", std::nullopt},
      {"", ""},
      {"/Users/a%20b", "/Users/a b"},
      {"%zz", std::nullopt},
      {"%+1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stream::decode_path(c.in), c.out) << c.in;
}

}  // namespace
