/*
 * Checks how the bytes a terminal prints become notification signals. Text goes through feed()
 * into a Parser, and the returned signals are compared as whole values with ones built by make()
 * and attention(). A Parser carries state from one feed to the next, such as a half-read sequence,
 * the start of a command or the chunks of a notification, so the order of feeds matters within a
 * test. Time is passed in with each feed, so expiry and durations are tested without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tarno/core/notifications/osc_parser.hpp"

namespace parser = tarno::core::notifications::parser;
using parser::Parser;
using parser::Signal;
using namespace std::chrono_literals;

namespace {

// An arbitrary origin: the tests use only offsets from it.
const Parser::Clock::time_point t0{};

std::vector<Signal> feed(Parser& p, std::string_view bytes, Parser::Clock::time_point now = t0) {
  return p.feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, now);
}

// Leaves run id, event id and reply empty. As signals are compared whole, a parser that filled one
// of these unexpectedly would fail the test.
Signal make(std::string source, std::string kind, std::string title, std::string summary, std::string identifier = {}) {
  Signal s;
  s.source = std::move(source);
  s.kind = std::move(kind);
  s.title = std::move(title);
  s.summary = std::move(summary);
  s.identifier = std::move(identifier);
  return s;
}

Signal attention(std::string title, std::string summary, std::string identifier = {}) {
  return make("terminal", "attention", std::move(title), std::move(summary), std::move(identifier));
}

struct Case {
  const char* name;
  std::vector<std::string> chunks;  // fed one after another, all at t0
  std::vector<Signal> expected;     // everything returned, in order
};

TEST(NotificationParser, Sequences) {
  Signal query = make("terminal", "query", "", "");
  // The reply is a sequence in its own right and repeats the identifier of the query, here q1.
  query.reply = "\x1b]99;i=q1:p=?;p=title,body,close,?:o=always\x1b\\";
  Signal claude = make("claude_hook", "turn_ended", "claude", "Done");
  claude.run_id = "r1";
  claude.event_id = "e1";
  // A number in the first field of OSC 9 means a sub-command and is ignored. 4294967296 is 2^32,
  // too big for 32 bits, so it is taken as text. "SGVsbG9=" is refused because its last digit
  // leaves non-zero spare bits. Literals are split after \x07 where a hex digit follows, as in
  // "def", since the escape would swallow it.
  const Case cases[] = {
      {"OSC 9 with BEL", {"\x1b]9;Build done\x07"}, {attention("", "Build done")}},
      {"OSC 9 with ST", {"\x1b]9;Build done\x1b\\"}, {attention("", "Build done")}},
      {"OSC 9 numbered sub-command", {"\x1b]9;4;1;50\x07", "\x1b]9;+7\x07"}, {}},
      {"OSC 9 empty", {"\x1b]9;\x07"}, {}},
      {"OSC 9 whose first field is too big for a number", {"\x1b]9;4294967296\x07"}, {attention("", "4294967296")}},
      {"OSC 9 split byte by byte", {"\x1b", "]", "9", ";", "h", "i", "\x1b", "\\"}, {attention("", "hi")}},
      {"OSC ended by ESC and another byte is discarded",
       {"\x1b]9;hi\x1b[0m still\x07", "\x1b]9;next\x07"},
       {attention("", "next")}},
      {"bell", {"ding\x07"}, {make("terminal", "bell", "", "")}},
      {"BEL inside an APC string is no bell",
       {"\x1b_abc\x07"
        "def\x1b\\"},
       {}},
      {"BEL inside an OSC of another number", {"\x1b]0;window title\x07"}, {}},
      {"CSI skipped", {"\x1b[31mred\x1b[0m"}, {}},
      {"controls and bidi overrides are removed",
       {"\x1b]777;notify;Ti\ttle\xe2\x80\xae;bo\ndy\x07"},
       {attention("Title", "body")}},
      {"777 without a body", {"\x1b]777;notify;title\x07"}, {}},
      {"777 with another verb", {"\x1b]777;other;a;b\x07"}, {}},
      {"777 agent event",
       {R"(<ESC>]777;notify;Tarno;tarno-v1:{"kind":"turn_ended","source":"claude","summary":"Done","run_id":"r1","event_id":"e1"})"
        "\x07"},
       {claude}},
      {"777 agent event with invalid JSON", {"\x1b]777;notify;Tarno;tarno-v1:{oops\x07"}, {}},
      {"777 agent event with an unknown kind", {"\x1b]777;notify;Tarno;tarno-v1:{\"kind\":\"other\"}\x07"}, {}},
      {"777 agent event without texts",
       {"\x1b]777;notify;Tarno;tarno-v1:{\"kind\":\"running\",\"source\":5}\x07",
        "\x1b]777;notify;Tarno;tarno-v1:{\"kind\":\"attention\"}\x07"},
       {make("terminal", "running", "", "")}},
      {"kitty query", {"\x1b]99;i=q1:p=?;\x1b\\"}, {query}},
      {"kitty close",
       {"\x1b]99;i=n1:p=close;\x1b\\", "\x1b]99;p=close;\x1b\\"},
       {make("terminal", "close", "", "", "n1")}},
      {"kitty in two chunks",
       {"\x1b]99;i=n1:d=0;Title\x1b\\", "\x1b]99;i=n1:p=body;Body\x1b\\"},
       {attention("Title", "Body", "n1")}},
      {"kitty base64", {"\x1b]99;e=1;SGVsbG8=\x1b\\"}, {attention("Hello", "")}},
      {"kitty invalid base64", {"\x1b]99;e=1;SGVsbG8\x1b\\", "\x1b]99;e=1;SGVsbG9=\x1b\\"}, {}},
      {"kitty identifier with a bad character", {"\x1b]99;i=a.b;x\x1b\\"}, {}},
      {"kitty unknown payload type", {"\x1b]99;p=icon;x\x1b\\"}, {}},
      {"kitty without payload separator", {"\x1b]99;i=1\x1b\\"}, {}},
      {"OSC that is not UTF-8", {"\x1b]9;\xff\x07"}, {}},
      {"tmux passthrough", {"\x1bPtmux;\x1b\x1b]9;wrapped\x07\x1b\\"}, {attention("", "wrapped")}},
      {"DCS other than tmux", {"\x1bPq#0;1;2\x1b\\"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new parser for each case, but one for all chunks of a case, so that sequences cut across
    // chunks are joined.
    Parser p;
    std::vector<Signal> got;
    for (std::string chunk : c.chunks) {
      // Raw string literals cannot hold an escape code, so they spell it as this five-character
      // placeholder, which is replaced before feeding.
      for (auto at = chunk.find("<ESC>"); at != std::string::npos; at = chunk.find("<ESC>"))
        chunk.replace(at, 5, "\x1b");
      for (auto& s : feed(p, chunk)) got.push_back(std::move(s));
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(NotificationParser, OscTextLimit) {
  const std::string at_limit(parser::kOscLimit - 2, 'a');  // "9;" + text = 16,384 bytes
  Parser p;
  auto got = feed(p, "\x1b]9;" + at_limit + "\x07");
  ASSERT_EQ(got.size(), 1u);
  // The sequence is accepted at the limit, but the summary keeps only its first 512 characters.
  EXPECT_EQ(got[0].summary, std::string(512, 'a'));
  // One byte more: the sequence is discarded up to its BEL, then scanning goes on.
  got = feed(p, "\x1b]9;" + at_limit + "b\x07" + "\x1b]9;after\x07");
  EXPECT_EQ(got, (std::vector<Signal>{attention("", "after")}));
}

TEST(NotificationParser, CommandMarks) {
  Parser p;
  EXPECT_TRUE(feed(p, "\x1b]133;C\x07", t0).empty());
  // The summary is the exit code and the whole seconds since the C mark: 12.9 s gives 12.
  EXPECT_EQ(feed(p, "\x1b]133;D;1\x07", t0 + 12s + 900ms),
            (std::vector<Signal>{make("shell", "command_ended", "shell", "1:12")}));
  // A D mark uses up its C mark, so a second D reports nothing.
  EXPECT_TRUE(feed(p, "\x1b]133;D;1\x07", t0 + 13s).empty());  // no new C
  feed(p, "\x1b]633;C\x07", t0 + 20s);
  // 633 marks work like 133 marks. A missing or unreadable exit code becomes "?".
  EXPECT_EQ(feed(p, "\x1b]633;D\x07", t0 + 23s), (std::vector<Signal>{make("shell", "command_ended", "shell", "?:3")}));
  feed(p, "\x1b]133;C\x07", t0);
  EXPECT_EQ(feed(p, "\x1b]133;D;x\x07", t0), (std::vector<Signal>{make("shell", "command_ended", "shell", "?:0")}));
  feed(p, "\x1b]133;C\x07", t0);
  // A negative code is kept, and fields after it are ignored.
  EXPECT_EQ(feed(p, "\x1b]133;D;-2;more\x07", t0),
            (std::vector<Signal>{make("shell", "command_ended", "shell", "-2:0")}));
  EXPECT_TRUE(feed(p, "\x1b]133;CC\x07\x1b]133;D;0\x07", t0).empty());  // a mark is one character
}

TEST(NotificationParser, KittyChunksExpire) {
  Parser p;
  EXPECT_TRUE(feed(p, "\x1b]99;i=n1:d=0;First\x1b\\", t0).empty());
  // After 30 s the first chunk is forgotten, so "Second" stands alone as the title instead of
  // being joined to "First".
  EXPECT_EQ(feed(p, "\x1b]99;i=n1;Second\x1b\\", t0 + 30s), (std::vector<Signal>{attention("Second", "", "n1")}));
}

TEST(NotificationParser, KittyPendingLimit) {
  Parser p;
  // d=0 announces more chunks, so each of these 32 identifiers stays open.
  for (int i = 0; i < 32; ++i) feed(p, "\x1b]99;i=n" + std::to_string(i) + ":d=0;x\x1b\\");
  EXPECT_TRUE(feed(p, "\x1b]99;i=late;x\x1b\\").empty());  // a 33rd identifier
  // The limit stops new identifiers only. One that is already open can still be completed, and its
  // title is joined from "x" and "y".
  EXPECT_EQ(feed(p, "\x1b]99;i=n3;y\x1b\\"), (std::vector<Signal>{attention("xy", "", "n3")}));
}

TEST(NotificationParser, TooManySignalsInOneFeed) {
  Parser p;
  auto got = feed(p, std::string(20, '\x07'));
  // 16 signals are kept, and a 17th reports the 20 - 16 = 4 that were lost.
  ASSERT_EQ(got.size(), 17u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i].kind, "bell");
  EXPECT_EQ(got[16], make("terminal", "overflow", "", "4"));
  // The count starts again at the next feed.
  EXPECT_EQ(feed(p, "\x07").size(), 1u);
}

TEST(NotificationParser, HookSignalsDisplacePlainOnesWhenFull) {
  Parser p;
  // The bells fill all 16 places. The agent's signal takes one from a bell, ends up last, and the
  // displaced bell is the 1 in the overflow.
  auto got = feed(
      p, std::string(16, '\x07') + "\x1b]777;notify;Tarno;tarno-v1:{\"kind\":\"attention\",\"source\":\"codex\"}\x07");
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(got[15].source, "codex_hook");
  EXPECT_EQ(got[16].summary, "1");
}

TEST(NotificationParser, PassthroughDropsCountTowardsTheOuterOverflow) {
  std::string inner;
  // Inside a tmux passthrough each ESC is doubled, and the parser undoes this before reading the
  // inner sequences.
  for (int i = 0; i < 18; ++i) inner += "\x1b\x1b]9;n" + std::to_string(i) + "\x07";
  Parser p;
  auto got = feed(p, "\x1bPtmux;" + inner + "\x1b\\");
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(got[15].summary, "n15");
  // Of the 18 inner notifications n0 to n15 are kept, and the 2 lost inside the wrapper are
  // reported by the outer feed.
  EXPECT_EQ(got[16], make("terminal", "overflow", "", "2"));
}

TEST(NotificationParser, CleanKeepsTheFirstCharacters) {
  // Control characters and the bidi isolate are removed before counting, so they take up none of
  // the 3 places.
  EXPECT_EQ(parser::clean("a\x01\xc2\x85"
                          "b\xe2\x81\xa6"
                          "cdef",
                          3),
            "abc");
  // The limit counts characters and not bytes: two of these take four bytes, and none is cut in
  // half.
  EXPECT_EQ(parser::clean("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(parser::clean("  spaced  ", 100), "  spaced  ");
}

}  // namespace
