// The stored form of a keyboard shortcut.
#include <gtest/gtest.h>

#include "tarno/core/config/shortcut.hpp"

namespace {

using tarno::core::config::normalize_shortcut;

// Passes shortcut texts to normalize_shortcut and compares the stored form or the refusal. The two
// messages separate a shortcut that lacks a part from one with a wrong part.
constexpr const char* kNeeds = "A shortcut needs a modifier and one letter or digit";
constexpr const char* kFormat = "Shortcut format: cmd / shift / ctrl / alt + letter or digit";

TEST(NormalizeShortcut, WritesOneForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Case and spaces around the parts are dropped, and modifiers come out in the order cmd, shift,
  // ctrl, alt, whatever order they were typed in.
  const Case cases[] = {
      {"cmd+k", "cmd+k"},
      {"CMD+K", "cmd+k"},
      {" shift + cmd + k ", "cmd+shift+k"},
      {"alt+ctrl+shift+cmd+1", "cmd+shift+ctrl+alt+1"},
      {"ctrl+0", "ctrl+0"},
      {"shift+z", "shift+z"},
      {"Alt+F", "alt+f"},
  };
  for (const auto& c : cases) {
    auto out = normalize_shortcut(c.in);
    ASSERT_TRUE(out) << c.in << ": " << out.error().message;
    EXPECT_EQ(*out, c.out) << c.in;
  }
}

TEST(NormalizeShortcut, RefusesWithTheRightMessage) {
  struct Case {
    const char* in;
    const char* message;
  };
  // Input that ends without a key gets the first message, as in "cmd+ ", where trimming leaves
  // nothing. An unknown, repeated or misplaced part gets the second, and in "cmd+shift+cmd" the
  // repeat outweighs the missing key.
  const Case cases[] = {
      {"", kNeeds},           {"k", kNeeds},
      {"cmd", kNeeds},        {"cmd+", kNeeds},
      {"cmd+shift", kNeeds},  {"+", kNeeds},
      {"cmd+kk", kFormat},    {"hyper+k", kFormat},
      {"cmd+cmd+k", kFormat}, {"k+cmd", kFormat},
      {"cmd+f1", kFormat},    {"cmd+é", kFormat},
      {"cmd++k", kFormat},    {"cmd+shift+cmd", kFormat},
      {"command+k", kFormat}, {"cmd+ ", kNeeds},
  };
  for (const auto& c : cases) {
    auto out = normalize_shortcut(c.in);
    ASSERT_FALSE(out) << c.in << " gave " << *out;
    EXPECT_EQ(out.error().code, "invalid_input") << c.in;
    EXPECT_EQ(out.error().message, c.message) << c.in;
    EXPECT_FALSE(out.error().data.is_null()) << c.in;
  }
}

}  // namespace
