#include <gtest/gtest.h>

#include <string>

#include "tarno/core/terminal/screen.hpp"
#include "tarno/platform/bytes.hpp"

using tarno::core::terminal::Screen;
using tarno::core::terminal::ScreenPosition;
using tarno::core::terminal::ScreenSize;

namespace {

void feed(Screen& s, std::string_view bytes) {
  s.feed({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

std::string text(const tarno::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Screen, PlainTextOfTheVisibleGrid) {
  Screen s(5, 20);
  feed(s, "hello\r\nw\xc3\xb6rld  \r\n\r\n");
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
    feed(b, text(a.formatted()));
    EXPECT_EQ(b.plain_text(), a.plain_text());
    EXPECT_EQ(b.cursor(), a.cursor());
    EXPECT_EQ(b.alternate(), a.alternate());
    EXPECT_EQ(b.cursor_visible(), a.cursor_visible());
    EXPECT_EQ(text(b.formatted()), text(a.formatted()));
  }
}

TEST(Screen, FormattedRedrawCarriesAttributes) {
  Screen s(3, 20);
  feed(s, "\x1b[1;31mred\x1b[0m ok");
  const std::string f = text(s.formatted());
  EXPECT_NE(f.find("\x1b[0;1;31mred"), std::string::npos) << f;
  EXPECT_NE(f.find("\x1b[0m ok"), std::string::npos) << f;
}

TEST(Screen, QueriesAreAnsweredIntoNothing) {
  Screen s(3, 20);
  feed(s, "\x1b[c\x1b[6n\x1b[>c");
  feed(s, std::string(10000, 'x'));
  EXPECT_EQ(s.size(), (ScreenSize{3, 20}));
}

}  // namespace
