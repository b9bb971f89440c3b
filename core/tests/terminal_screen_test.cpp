/*
 * Feeds terminal output to a Screen and checks the text, cursor, size and formatted redraw that it
 * reports. The early tests pin down ordinary behaviour, with positions counted from zero and sizes
 * given as rows, then columns. The middle ones replay streams and resizes that libvterm alone
 * handles badly, then check that the cursor is on the grid and that new text still lands. The last
 * ones feed the same bytes to two screens, one in large pieces and one a byte at a time, and
 * require that no reader can tell them apart. A shortcut for large feeds is therefore only right
 * if the bytewise screen agrees with it.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tarno/core/terminal/screen.hpp"
#include "tarno/platform/bytes.hpp"

using tarno::core::terminal::Screen;
using tarno::core::terminal::ScreenPosition;
using tarno::core::terminal::ScreenSize;

namespace {

// Pointer and length are passed on as they are, so a NUL byte inside the text is fed too.
void feed(Screen& s, std::string_view bytes) {
  s.feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string text(const tarno::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Screen, PlainTextOfTheVisibleGrid) {
  Screen s(5, 20);
  feed(s, "hello\r\nw\xc3\xb6rld  \r\n\r\n");
  // Trailing spaces and trailing empty rows are left out of the text, though the cursor below
  // still stands on row 3, after the three line ends.
  EXPECT_EQ(s.plain_text(), "hello\nw\xc3\xb6rld");
  EXPECT_EQ(s.size(), (ScreenSize{5, 20}));
  EXPECT_EQ(s.cursor(), (ScreenPosition{3, 0}));
  EXPECT_FALSE(s.alternate());
}

TEST(Screen, NoScrollbackKeepsOnlyTheLastRows) {
  Screen s(3, 10);
  feed(s, "1\r\n2\r\n3\r\n4\r\n5");
  EXPECT_EQ(s.plain_text(), "3\n4\n5");
}

TEST(Screen, ALargeWriteIsTakenWholeAlsoAcrossCharactersAndSequences) {
  Screen s(2, 10);
  // Megabytes of text at once, then a character and a colour sequence that
  // straddle the pieces libvterm is given.
  std::string bytes(4u << 20, 'x');
  bytes += "\r\n";
  // Pads to one byte short of a multiple of 4096: 4,194,306 bytes grow to 4,198,399. The first
  // byte of the next character then ends one block and its second byte starts the next. That adds
  // 4,093 y, which on 10 columns leaves three on the last row, hence the "yyy" expected below.
  bytes.resize(((bytes.size() / 4096) + 1) * 4096 - 1, 'y');
  bytes += "\xc3\xb6\x1b[31mZ";
  feed(s, bytes);
  EXPECT_TRUE(s.plain_text().ends_with("yyy\xc3\xb6Z")) << s.plain_text();
  EXPECT_NE(text(s.formatted()).find("31"), std::string::npos);
}

TEST(Screen, ACharacterSplitBetweenFeedsIsKept) {
  for (std::string_view first : {"a\xe2", "a\xe2\x82", "\xe2"}) {
    Screen s(2, 10);
    feed(s, first);
    const std::string_view whole = "\xe2\x82\xac";
    // Sends only the bytes of the euro sign that the first feed left out. For "a\xe2\x82" that is
    // 3 - 1 = 2 bytes already sent, so just "\xac" remains.
    feed(s, std::string(whole.substr(first.size() - (first[0] == 'a' ? 1 : 0))) + "z");
    EXPECT_TRUE(s.plain_text().ends_with("\xe2\x82\xacz")) << s.plain_text();
  }
}

TEST(Screen, AlternateScreenAndResize) {
  Screen s(4, 10);
  feed(s, "main");
  feed(s,
       "\x1b[?1049h"
       "alt");
  EXPECT_TRUE(s.alternate());
  EXPECT_EQ(s.plain_text(), "    alt");  // the cursor stays where it was
  // Resized while the alternate screen shows, so the hidden main screen has to come through the
  // resize as well.
  s.resize(6, 12);
  EXPECT_EQ(s.size(), (ScreenSize{6, 12}));
  feed(s, "\x1b[?1049l");
  EXPECT_FALSE(s.alternate());
  EXPECT_EQ(s.plain_text(), "main");
}

// The formatted redraw painted onto a fresh screen gives the same screen.
TEST(Screen, FormattedRedrawReproducesTheScreen) {
  const char* inputs[] = {
      "plain text\r\nsecond line",
      "\x1b[1;31mbold red\x1b[0m normal \x1b[4;44munder blue\x1b[0m",
      "\x1b[38;5;200mindexed\x1b[48;2;10;20;30m rgb bg \x1b[7mrev\x1b[0m",
      "wide \xe4\xb8\xad\xe6\x96\x87 chars\x1b[3;5Hmoved",
      "\x1b[?1049h\x1b[2;2Halternate\x1b[?25l",
      "\x1b[42m\x1b[2K\x1b[0m colored blank line above? \x1b[1;1H\x1b[45m   \x1b[0m",
      "\x1b[1mpen left bold",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    Screen a(6, 30);
    feed(a, input);
    Screen b(6, 30);
    // The redraw includes what switches the screen and hides the cursor, so a fresh screen of the
    // same size needs nothing else.
    feed(b, text(a.formatted()));
    EXPECT_EQ(b.plain_text(), a.plain_text());
    EXPECT_EQ(b.cursor(), a.cursor());
    EXPECT_EQ(b.alternate(), a.alternate());
    EXPECT_EQ(b.cursor_visible(), a.cursor_visible());
    // Colours and attributes are not in the plain text; comparing the two redraws is what covers
    // them.
    EXPECT_EQ(text(b.formatted()), text(a.formatted()));
  }
}

TEST(Screen, FormattedRedrawCarriesAttributes) {
  Screen s(3, 20);
  feed(s, "\x1b[1;31mred\x1b[0m ok");
  const std::string f = text(s.formatted());
  // A change of pen starts from a reset and lists the whole state, "0;1;31", so it does not depend
  // on what was set before it.
  EXPECT_NE(f.find("\x1b[0;1;31mred"), std::string::npos) << f;
  EXPECT_NE(f.find("\x1b[0m ok"), std::string::npos) << f;
}

TEST(Screen, QueriesAreAnsweredIntoNothing) {
  Screen s(3, 20);
  // These ask for device attributes and the cursor position, which a terminal answers with bytes
  // of its own. The long text afterwards shows that the screen still takes output.
  feed(s, "\x1b[c\x1b[6n\x1b[>c");
  feed(s, std::string(10000, 'x'));
  EXPECT_EQ(s.size(), (ScreenSize{3, 20}));
}

// Streams a host can send that libvterm alone loops forever on or writes
// out of bounds with; each is followed by ordinary output, which must land.
TEST(Screen, StreamsThatBreakTheVtLibraryLeaveAUsableScreen) {
  // A step is either bytes or a resize. Rows of 0 mean bytes, so a resize step has to have at
  // least one row.
  struct Step {
    std::string bytes;
    int rows = 0, cols = 0;  // a resize instead when set
  };
  auto resize = [](int rows, int cols) { return Step{"", rows, cols}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Some literals are cut in two, such as "\x1b" "7", because a hex escape takes in each hex digit
  // that follows: "\x1b7" would be a single number too large for a char.
  const Case cases[] = {
      {"a sequence of 17 parameters", {{"\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1mA"}}},
      {"a sequence of many subparameters", {{"\x1b[4;9\t::::::::::::::::::::::;9\tPA8\xe4\xb8\xad"}}},
      {"a repeat before anything was printed", {{"\x1b[5b"}}},
      {"a repeat with no count first", {{"\x1b[b\x1b[0b"}}},
      {"a repeat of a wide character at the last column", {{"hello \xe4\xb8\xad\xe6\x96\x87"}, {"\x1b[20;90H\x1b[5b"}}},
      {"a repeat after a restored cursor",
       {{"hello\x1b[20;90H\x1b"
         "7\x1b[4h"},
        resize(17, 4),
        {"\x1b"
         "8\x1b[b"}}},
      {"a scroll region beyond a smaller screen, then scrolling", {{"\x1b[5;20r"}, resize(3, 85), {"\x1b[T"}}},
      {"a scroll region beyond a smaller screen, then text",
       {{"\x1b[5;20r"}, resize(1, 63), {"\x1b[20;90Hhello world "}}},
      {"a saved cursor beyond a smaller screen, restored in insert mode",
       {{"\x1b[20;90H\x1b"
         "7\x1b[4h"},
        resize(9, 80),
        {"\x1b"
         "8\xe4\xb8\xad\xe6\x96\x87"}}},
      {"the same through the alternate screen",
       {{"\x1b[20;90H\x1b[?1049h\x1b[4h"}, resize(9, 80), {"\x1b[?1049l\xe4\xb8\xad"}}},
      {"the same with the cursor restore of CSI u",
       {{"\x1b[20;90H\x1b[s\x1b[4h"}, resize(9, 80), {"\x1b[u\xe4\xb8\xad"}}},
      {"the alignment pattern, a resize, an erase", {{"\x1b#8"}, resize(3, 109), {"\x1b[J"}}},
      {"left and right margins beyond a narrower screen",
       {{"\x1b[?69h\x1b[3;70s\x1b[1;60H"}, resize(10, 20), {"abc\x1b[@\x1b[L"}}},
      {"a wide character on one column", {resize(34, 1), {"\xe4\xb8\xad\xe6\x96\x87"}}},
      {"a resize in the middle of a title", {{"\x1b[5;20r\x1b]0;tit"}, resize(3, 10), {"le\x07\x1b[T"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s(24, 80);
    for (const auto& step : c.steps) {
      if (step.rows > 0)
        s.resize(static_cast<std::uint16_t>(step.rows), static_cast<std::uint16_t>(step.cols));
      else
        feed(s, step.bytes);
    }
    // Undoes what the steps may have left: insert mode off, scroll region back to the whole
    // screen, cursor home, screen erased. After that "ok" has to be the first thing on the screen.
    feed(s, "\x1b[4l\x1b[r\x1b[H\x1b[2Jok");
    EXPECT_TRUE(s.plain_text().starts_with("ok")) << s.plain_text();
    EXPECT_LT(s.cursor().row, s.size().rows);
    EXPECT_LT(s.cursor().col, s.size().cols);
  }
}

TEST(Screen, ParametersPastTheSixteenthAreLeftOut) {
  Screen s(3, 20);
  // Fifteen resets, then red; the bold after it is the 17th parameter.
  feed(s,
       "\x1b[0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;31;1mX\x1b[0m"
       "\x1b[2;1;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19HY");
  const std::string f = text(s.formatted());
  // Red is the 16th parameter and still counts, while the bold after it does not; otherwise this
  // would read "0;1;31". The cursor move with 19 parameters uses only its first two, row 2 and
  // column 1, so Y lands below X.
  EXPECT_NE(f.find("\x1b[0;31mX"), std::string::npos) << f;
  EXPECT_EQ(s.plain_text(), "X\nY");
}

TEST(Screen, ARepeatWritesOutTheLastCharacter) {
  struct Case {
    std::vector<std::string> feeds;
    std::string expected;
  };
  // Some sequences and characters are cut between feeds, so both the count and the character to
  // repeat must be remembered from one feed to the next. A count that is missing or 0 repeats
  // once.
  const Case cases[] = {
      {{"ab\x1b[3b"}, "abbbb"},
      {{"ab\x1b[b"}, "abb"},
      {{"ab\x1b[0b"}, "abb"},
      {{"x\x1b[", "2b"}, "xxx"},
      {{"\xc3\xb6\x1b[2b"}, "\xc3\xb6\xc3\xb6\xc3\xb6"},
      {{"\xe4\xb8", "\xad\x1b[1b"}, "\xe4\xb8\xad\xe4\xb8\xad"},
      {{"a\r\x1b[2b"}, "aa"},  // the character after a control, as xterm
      {{"a\x1b[?2b"}, "a"},    // a private sequence is not a repeat
      {{"\x1b[4b!"}, "!"},
  };
  for (const auto& c : cases) {
    Screen s(3, 20);
    for (const auto& piece : c.feeds) feed(s, piece);
    EXPECT_EQ(s.plain_text(), c.expected) << c.feeds.front();
  }
  // Bounded by the row: a huge count returns at once.
  Screen s(3, 5);
  // Each repeat writes at most one row's width, here 5. One z and two repeats of 5 make 11
  // characters: two full rows and one more.
  feed(s, "z\x1b[65535b\x1b[99999999999b");
  EXPECT_EQ(s.plain_text(), "zzzzz\nzzzzz\nz");
}

TEST(Screen, AResizeSetsTheScrollRegionToTheWholeScreenAndKeepsTheCursor) {
  Screen s(10, 20);
  feed(s, "\x1b[2;4r\x1b[3;7H");
  s.resize(6, 20);
  EXPECT_EQ(s.cursor(), (ScreenPosition{2, 6}));
  // Row 6 is the last row, so the line end scrolls the whole screen and moves the 1 up to row 5.
  // Had the old region of rows 2 to 4 been kept, nothing would scroll there and the 2 would
  // overwrite the 1.
  feed(s, "\x1b[6;1H1\r\n2");
  EXPECT_EQ(s.plain_text(), "\n\n\n\n1\n2");
}

// Bytes in pieces of their own size, as a network read hands them over: a
// read past a piece's end lands outside its allocation.
void feed_exact(Screen& s, std::string_view bytes) {
  // The vector is made to the exact size, so a memory checker can notice a read of even one byte
  // too many.
  const std::vector<std::uint8_t> piece(bytes.begin(), bytes.end());
  s.feed({piece.data(), piece.size()});
}

std::string unhex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time; an odd digit at the end is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// The screen fuzz target's input: a 0xff byte and the two after it are a
// resize, other bytes are fed in pieces cut at those bytes.
void replay(Screen& s, std::string_view data) {
  std::size_t at = 0;
  while (at < data.size()) {
    // A 0xff without two bytes after it is no resize and falls through to be fed as a byte.
    if (static_cast<std::uint8_t>(data[at]) == 0xff && at + 2 < data.size()) {
      // Rows come out as 0 to 69 and columns as 0 to 159, so a resize to zero is possible and
      // Screen has to cope with it. For example, the bytes ff 50 20 give 80 % 70 = 10 rows and 32
      // columns.
      s.resize(static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[at + 1]) % 70),
               static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[at + 2]) % 160));
      at += 3;
      continue;
    }
    std::size_t end = data.find('\xff', at);
    if (end == std::string_view::npos) end = data.size();
    // Happens when the 0xff stands too near the end to be a resize. Feeding that one byte moves
    // `at` forward; without this the piece would be empty and the loop would not end.
    if (end == at) end = at + 1;
    feed_exact(s, data.substr(at, end - at));
    at = end;
  }
}

// Streams and resizes with which libvterm read past the piece it was given
// (a string terminator split from its ESC) or left the cursor off the grid
// (part of a character held by its other decoder, finished as a C1 code
// point after a resize).
TEST(Screen, StreamsFoundByFuzzingLeaveASoundScreen) {
  const char* inputs[] = {
      "1b5b305bffffffff36323768e40921e4cbcab7e4c8c900000009df1b503834b8ad1b0f5c5c5c5c741b2339",
      "30301b5b4c1b501b02005c021b501b5c5c5b5c3f",
      "68c2ff02725b33df5e000d96",
  };
  for (const char* hex : inputs) {
    SCOPED_TRACE(hex);
    Screen s(24, 80);
    replay(s, unhex(hex));
    ASSERT_LT(s.cursor().row, s.size().rows);
    ASSERT_LT(s.cursor().col, s.size().cols);
    (void)s.formatted();
    // The leading "\x18" cancels an escape sequence or string that the replay left open. Otherwise
    // the bytes after it could be taken as part of that.
    feed(s, "\x18\x1b[4l\x1b[r\x1b[H\x1b[2Jok");
    EXPECT_TRUE(s.plain_text().starts_with("ok")) << s.plain_text();
  }
}

// A string's terminator after a control, or in the next feed, ends the
// string without libvterm reading outside what it was given; nothing of a
// string shows, and the text after it lands.
TEST(Screen, StringsEndWhereverTheirTerminatorIsCut) {
  // Each inner list is one stream, cut between feeds where the braces cut it. The explicit length
  // of 4 keeps the NUL at the front of its piece, where a plain literal would come out empty.
  const std::vector<std::vector<std::string>> cases = {
      {"\x1b]0;ti\x1b\x02\\ok"},        {"\x1bPq\x01x\x1b", "\\ok"}, {"\x1b]2;a\x01\x1b", std::string("\x00\\ok", 4)},
      {"\x1b]0;", "title\x1b", "\\ok"}, {"\x1bP$q", "m\x1b\\ok"},    {"\x1b", "]0;t\x07ok"},
      {"\x1b]0;t\x1b\x1b\\ok"},
  };
  for (const auto& feeds : cases) {
    SCOPED_TRACE(feeds.front());
    Screen s(3, 20);
    for (const auto& piece : feeds) feed_exact(s, piece);
    EXPECT_EQ(s.plain_text(), "ok");
  }
  // A resize inside a string does not end it.
  Screen s(3, 20);
  // The title is still open during the resize. If the resize ended it, "le" would show up as text
  // before "ok".
  feed_exact(s, "\x1b]0;tit");
  s.resize(4, 30);
  feed_exact(s, "le\x07ok");
  EXPECT_EQ(s.plain_text(), "ok");
}

// A character cut short by a control or by a byte that does not continue it
// shows as U+FFFD where it was cut; libvterm is never left holding part of
// one (it then wrote past an array on the stack, or finished the character
// much later as a C1 code point).
TEST(Screen, ACharacterCutShortShowsAsAReplacement) {
  struct Case {
    std::vector<std::string> feeds;
    std::string expected;
  };
  const std::string r = "\xef\xbf\xbd";
  // In the first case the replacement is drawn before the "\r" acts, so it stands after the a, and
  // the b then overwrites the a. A NUL between the bytes of a character does not cut it. U+0085
  // arrives whole but is a control code, so it gives one replacement. Bytes that cannot form a
  // character, such as a surrogate or a value above U+10FFFF, give one replacement each: three for
  // "\xed\xa0\x80", four for "\xf4\x90\x80\x80".
  const Case cases[] = {
      {{"a\xc3\r", "b"}, "b" + r},
      {{"\xc2", "[3\xdf^\r\x96"}, r + "[3" + r + "^"},
      {{"x\xe2\x82", "\x1b[1mz"}, "x" + r + "z"},
      {{"\xc3", std::string("\x00\xa9", 2)}, "\xc3\xa9"},
      {{"\xc2\x85!"}, r + "!"},
      {{"\xed\xa0\x80!"}, r + r + r + "!"},
      {{"\xf4\x90\x80\x80"}, r + r + r + r},
      {{"\xc0\xaf\xfe"}, r + r + r},
      {{"\xf0\x9f\x98", "\x80"}, "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feeds.front());
    Screen s(3, 20);
    for (const auto& piece : c.feeds) feed_exact(s, piece);
    EXPECT_EQ(s.plain_text(), c.expected);
    EXPECT_LT(s.cursor().col, s.size().cols);
  }
}

// A number past what a screen needs counts as the largest one: libvterm
// keeps only 31 bits of it (2^32 became 0), and overflows a long past that.
TEST(Screen, HugeParametersCountAsTheLargest) {
  struct Case {
    std::vector<std::string> feeds;
    ScreenPosition cursor;
  };
  // A huge move to the right stops in the last column, and the b printed there leaves the cursor
  // at 19, waiting to wrap. 4294967297 is 2^32 + 1: cut to 32 bits it would move up one row, but
  // here it reaches row 0, even with its digits split between feeds. Leading zeros do not make a
  // number large, so the one ending in 2 moves two columns and the b takes the cursor to 3.
  const Case cases[] = {
      {{"a\x1b[4294967296Cb"}, {0, 19}},
      {{"a\x1b[99999999999999999999999Cb"}, {0, 19}},
      {{"a\x1b[2147483648Cb"}, {0, 19}},
      {{"\x1b[3;1H\x1b[4294", "967297Ab"}, {0, 1}},
      {{"\x1b[00000000000000000000002Cb"}, {0, 3}},
      {{"\x1b[18446744073709551617;1Hb"}, {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feeds.front());
    Screen s(3, 20);
    for (const auto& piece : c.feeds) feed(s, piece);
    EXPECT_EQ(s.cursor(), c.cursor);
    EXPECT_NE(s.plain_text().find('b'), std::string::npos);
  }
}

// Random streams with every sequence libvterm stumbles on, and resizes down
// to one column: nothing may crash or hang, and the cursor stays inside.
TEST(Screen, RandomHostileStreamsAndResizes) {
  // Several pieces are deliberately incomplete, such as a bare "\x1b[", a run of semicolons or
  // half a character, so that neighbours combine into sequences not listed here.
  const std::vector<std::string> pieces = {"\x1b[?69h",
                                           "\x1b[?69l",
                                           "\x1b[2;8s",
                                           "\x1b[s",
                                           "\x1b[u",
                                           "\x1b[3;70s",
                                           "\x1b[5;20r",
                                           "\x1b[r",
                                           "\x1b[L",
                                           "\x1b[M",
                                           "\x1b[@",
                                           "\x1b[P",
                                           "\x1b[S",
                                           "\x1b[T",
                                           "\x1b[5D",
                                           "\x1b[9C",
                                           "\x1b[20;90H",
                                           "\x1b[1;1H",
                                           "hello world ",
                                           "\r\n",
                                           "\n",
                                           "\xe4\xb8\xad\xe6\x96\x87",
                                           "\x1b[?1049h",
                                           "\x1b[?1049l",
                                           "\x1b[4h",
                                           "\x1b[4l",
                                           "\x1b[K",
                                           "\x1b[J",
                                           "\x1b[2J",
                                           "\x1b[X",
                                           "\x1b[3X",
                                           "\x1b[10@",
                                           "\x1b[10P",
                                           "\x1b[10L",
                                           "\x1b[10M",
                                           "\x1b[?6h",
                                           "\x1b[?6l",
                                           "\x1b"
                                           "7",
                                           "\x1b"
                                           "8",
                                           "\x1b"
                                           "D",
                                           "\x1b"
                                           "M",
                                           "\t",
                                           "\x1b[b",
                                           "\x1b[5b",
                                           "\x1b#8",
                                           "\x1b[?3h",
                                           "\x1b]0;t",
                                           "\x07",
                                           "\x1b[",
                                           "\x18",
                                           "\xcc\x81",
                                           "\x1b[!p",
                                           ";;;;;;;;",
                                           "::::",
                                           "\x1b\"",
                                           "m",
                                           "\xc2",
                                           "\x8e",
                                           "\x9f",
                                           "\xc2\x85"};
  // The seed is fixed, so a failing round comes back on the next run of the same build, and the
  // trace gives its number.
  std::mt19937 random(7);
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    Screen s(24, 80);
    for (int op = 0; op < 1500; ++op) {
      // The three picks past the end of the list stand for a resize, to between 1 and 60 rows and
      // 1 and 150 columns.
      const auto pick = random() % (pieces.size() + 3);
      if (pick >= pieces.size())
        s.resize(static_cast<std::uint16_t>(1 + random() % 60), static_cast<std::uint16_t>(1 + random() % 150));
      else
        feed(s, pieces[pick]);
    }
    ASSERT_LT(s.cursor().row, s.size().rows);
    ASSERT_LT(s.cursor().col, s.size().cols);
    (void)s.formatted();
  }
}

// Everything a reader can see of a screen.
struct Seen {
  std::string plain;
  std::string formatted;
  ScreenPosition cursor;
  bool alternate = false;
  bool cursor_visible = false;
  ScreenSize size;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// The values go by position and must follow the order of Seen's members; plain and formatted are
// both strings, so the compiler would not notice them swapped.
Seen seen(const Screen& s) {
  return {s.plain_text(), text(s.formatted()), s.cursor(), s.alternate(), s.cursor_visible(), s.size()};
}

// One byte per feed: no feed holds whole lines that scroll away, so every
// byte is drawn.
void feed_bytewise(Screen& s, std::string_view bytes) {
  // The view points at the loop's own copy of the byte and is valid only during that call.
  for (char c : bytes) feed(s, std::string_view(&c, 1));
}

// Each line repeats one letter, and the letter moves on from line to line, starting over after 26,
// so a line kept or lost by mistake shows. lines(2, 3) gives "aaa\r\nbbb\r\n", and a length of 0
// gives empty lines.
std::string lines(int count, int length, char first = 'a') {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += std::string(static_cast<std::size_t>(length), static_cast<char>(first + i % 26));
    out += "\r\n";
  }
  return out;
}

// Large feeds of plain lines leave what the same bytes fed one at a time
// leave, from states that change what scrolling or printing does.
TEST(Screen, ManyLinesInOneFeedLeaveTheSameScreen) {
  // Nearly all of this scrolls away on six rows. Fed to a fresh screen it leaves HHH to LLL, the
  // last five of the 90 short lines, and then "tail", which has no line end of its own.
  const std::string many = lines(400, 17) + lines(90, 3, 'A') + "tail";
  const std::string with_empty_end = lines(300, 9) + "\r\n\r\n\r\n";
  const std::string combining = lines(300, 7) +
                                "\x1b[6;8H\xcc\x81"
                                "after";
  struct Case {
    const char* name;
    std::string before;
    std::string bytes;
  };
  // Lines exactly as long as the row are listed because the cursor then waits to wrap, and the
  // "\r" has to cancel that without adding a row.
  const Case cases[] = {
      {"fresh", "", many},
      {"mid-row with a coloured pen", "\x1b[3;7Hxy\x1b[1;33;44m", many},
      {"reverse pen at the bottom", "\x1b[30;1H\x1b[7m", many},
      {"scroll region", "\x1b[2;4r\x1b[3;1H", many},
      {"region set to the whole screen", "\x1b[1;6r", many},
      {"region reset", "\x1b[2;4r\x1b[r", many},
      {"full reset after a region",
       "\x1b[2;4r\x1b"
       "c",
       many},
      {"insert mode", "\x1b[4hzz\x1b[1;1H", many},
      {"new-line mode", "\x1b[20h", many},
      {"no autowrap", "\x1b[?7l", lines(200, 40) + lines(30, 5)},
      {"origin mode", "\x1b[?6h", many},
      {"line-drawing characters", "\x1b(0", many},
      {"shifted out", "\x0e", many},
      {"alternate screen", "\x1b[?1049h", many},
      {"pending wrap", std::string(20, 'w'), many},
      {"protected cells", "\x1b[1\"qprot\x1b[0\"q\x1b[?2J", many},
      {"double-width line", "\x1b#6wide\r\n", many},
      {"an unfinished character", "\xe2\x82", many},
      {"inside a title", "\x1b]0;title ", many + "\x07"},
      {"inside a device string", "\x1bPq", many + "\x1b\\"},
      {"empty lines at the end", "", with_empty_end},
      {"many empty lines at the end", "", lines(300, 9) + lines(100, 0)},
      {"a combining mark after the last character", "", combining},
      {"lines longer than the row", "", lines(100, 45) + lines(50, 12)},
      {"lines as long as the row", "", lines(100, 20) + lines(50, 12)},
      {"kept lines as long as the row", "", lines(100, 12) + lines(50, 20)},
      {"short lines after long ones", "\x1b[44m", lines(200, 19) + lines(6, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen fast(6, 20);
    Screen slow(6, 20);
    // Both screens get the starting state byte by byte, so the way `bytes` is fed is the only
    // difference between them.
    feed_bytewise(fast, c.before);
    feed_bytewise(slow, c.before);
    feed(fast, c.bytes);
    feed_bytewise(slow, c.bytes);
    // The message shows the plain text only. If both halves look alike, the difference is in the
    // redraw, the cursor or the modes.
    EXPECT_EQ(seen(fast), seen(slow)) << seen(fast).plain << "\n---\n" << seen(slow).plain;
  }
}

TEST(Screen, ManyLinesAfterResizesLeaveTheSameScreen) {
  struct Case {
    const char* name;
    std::string before;
  };
  // Rows 1 to 6 are the whole screen before the resize but not afterwards, so nothing remembered
  // about the region may outlive it.
  const Case cases[] = {{"fresh", ""}, {"region set to the whole screen", "\x1b[r"}, {"region 1;6", "\x1b[1;6r"}};
  for (const auto& c : cases) {
    // Taller, shorter and narrower than the 6 by 20 that both screens start with.
    for (auto [rows, cols] : {std::pair{10, 20}, std::pair{3, 20}, std::pair{6, 8}}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(rows) + "x" + std::to_string(cols));
      Screen fast(6, 20);
      Screen slow(6, 20);
      feed_bytewise(fast, c.before);
      feed_bytewise(slow, c.before);
      fast.resize(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols));
      slow.resize(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols));
      const std::string bytes = lines(300, 5) + "end";
      feed(fast, bytes);
      feed_bytewise(slow, bytes);
      EXPECT_EQ(seen(fast), seen(slow)) << seen(fast).plain << "\n---\n" << seen(slow).plain;
    }
  }
}

// Random streams of lines, sequences and characters, fed in random pieces,
// against the same bytes fed one at a time.
TEST(Screen, RandomStreamsLeaveTheSameScreenWhateverTheFeeds) {
  // Pieces that leave the scroll region whole, then all of them.
  const std::vector<std::string> common = {
      "\x1b[0m",
      "\x1b[41m",
      "\x1b[1;33;44m",
      "\x1b[7m",
      "\x1b[A",
      "\r",
      "\n",
      "\b",
      "\t",
      "\x1b[2J",
      "\x1b[K",
      "\x1b[1J",
      "\x1b[r",
      "\x1b[4h",
      "\x1b[4l",
      "\x1b[20h",
      "\x1b[20l",
      "\x1b[?7l",
      "\x1b[?7h",
      "\x1b[?6h",
      "\x1b[?6l",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[?25l",
      "\x1b[?2004h",
      "\x1b(0",
      "\x1b(B",
      "\x0e",
      "\x0f",
      "\x1b"
      "c",
      "\x1b[!p",
      "\xc3\xb6",
      "\xe4\xb8\xad",
      "\xcc\x81",
      "\xe2\x82",
      "\x1b]0;t\x07",
      "\x1b]2;t\x1b\\",
      "\x1bM",
      "\x1b"
      "D",
      "\x1b"
      "E",
      "\x1b[1\"q",
      "\x1b[0\"q",
      "\x1b[?2J",
      "\x1b[3S",
      "\x1b[2T",
      "\x1b[2L",
      "\x1b[M",
      "\x1b"
      "7",
      "\x1b"
      "8",
      "\x1b[5;3H",
      "\x1b[6;1H",
      "\x1b[1;6r",
      "\x07",
      "\x7f",
      "\x18",
      "\xe2\x80\x94",
      "\xe2\x9c\x9c",
  };
  // The pieces added here set a smaller region or margins, repeat characters, or leave a sequence
  // open for whatever comes next.
  std::vector<std::string> all = common;
  for (const char* more : {"\x1b[2;4r", "\x1b[?69h", "\x1b#8", "\x1b[1", "\x9b", "\x1bP\x07", "\x1b]0;\xe2\x80\x94\x07",
                           "\x1b[2;8s", "\x1b[s", "\x1b[u", "\x1b[3b", "\x1b[b"})
    all.push_back(more);
  std::mt19937 random(44);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Even rounds keep to the common pieces, so large scrolling feeds over the whole screen are
    // tested often and not only after something has narrowed the region.
    const auto& pieces = round % 2 == 0 ? common : all;
    std::string bytes;
    // Each entry holds a byte offset and the size to take there. The stream is built completely
    // before it is fed, so both screens are resized at the same byte.
    std::vector<std::pair<std::size_t, std::pair<int, int>>> resizes;
    while (bytes.size() < 30'000) {
      // Four picks in ten add a run of lines and five add a single piece. The last one adds a
      // resize one time in eight and otherwise nothing.
      const auto pick = random() % 10;
      if (pick < 4) {
        const int count = 1 + static_cast<int>(random() % 120);
        for (int i = 0; i < count; ++i) {
          // Up to 25 printable characters on 20 columns, so some lines wrap and some are empty.
          const auto length = random() % 26;
          for (std::size_t k = 0; k < length; ++k) bytes += static_cast<char>(' ' + random() % 95);
          bytes += "\r\n";
        }
      } else if (pick < 9) {
        bytes += pieces[random() % pieces.size()];
      } else if (random() % 8 == 0) {
        // Rows from 2 to 9 and columns from 4 to 23, on either side of the starting size.
        resizes.push_back({bytes.size(), {2 + static_cast<int>(random() % 8), 4 + static_cast<int>(random() % 20)}});
      }
    }
    Screen fast(6, 20);
    Screen slow(6, 20);
    std::size_t at = 0;
    // Brings both screens up to offset `end`. The slow one goes first because it reads from `at`,
    // which only the loop for the fast one moves forward; the other way round it would get
    // nothing.
    auto run_to = [&](std::size_t end) {
      feed_bytewise(slow, std::string_view(bytes).substr(at, end - at));
      while (at < end) {
        // Between 1 and 9000 bytes, cut off at `end`, so no feed runs past the offset of a resize.
        const std::size_t size = std::min<std::size_t>(end - at, 1 + random() % 9000);
        feed(fast, std::string_view(bytes).substr(at, size));
        at += size;
      }
    };
    // Offsets were recorded while the stream grew, so they are already in order. Two resizes at
    // the same offset simply have no bytes between them.
    for (const auto& [where, size] : resizes) {
      run_to(where);
      fast.resize(static_cast<std::uint16_t>(size.first), static_cast<std::uint16_t>(size.second));
      slow.resize(static_cast<std::uint16_t>(size.first), static_cast<std::uint16_t>(size.second));
    }
    // The bytes after the last resize, or the whole stream if there was none.
    run_to(bytes.size());
    ASSERT_EQ(seen(fast), seen(slow)) << seen(fast).plain << "\n---\n" << seen(slow).plain;
  }
}

}  // namespace
