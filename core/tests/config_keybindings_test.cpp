// The keybindings configuration: its readers and its check against the
// command catalog.
#include <gtest/gtest.h>

#include "tarno/core/config/keybindings.hpp"
#include "tarno/json/json.hpp"

namespace {

using namespace tarno::core::keybindings;
using tarno::json::Value;

// Feeds JSON texts to the two stages of the keybindings configuration. Reading turns a JSON value
// into a configuration and reports the exact shape mistake, while validation also applies the
// shortcut rules and answers the tested refusals with one fixed code and message. The text passed
// to this helper must be well-formed JSON, since the parse result is unwrapped unchecked.
Value parse(const char* text) { return tarno::json::parse(text).value(); }

TEST(KeybindingReaders, ObjectAndArrayForms) {
  // The first binding is an object and the second an array, and both are read into the same type.
  // The unknown fields extra and note are ignored.
  auto config = read_configuration(parse(
      R"({"version":1,"global_enabled":true,"overrides":{"settings":[{"key":"k","modifiers":["cmd"],"extra":1},["j",[]]]},"note":"x"})"));
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->global_enabled);
  ASSERT_EQ(config->overrides.at("settings").size(), 2u);
  // Reading accepts a binding without modifiers; refusing one is left to validation.
  EXPECT_EQ(config->overrides.at("settings")[1], (Binding{"j", {}}));
  // In the array form the position decides the field: version, global_enabled, overrides.
  EXPECT_TRUE(read_configuration(parse(R"([1,false,{}])")));

  struct Case {
    const char* json;
    const char* error;
  };
  // Array lengths fail in two ways: too few elements name the expected count, too many ask for
  // fewer.
  const Case cases[] = {
      {R"({"version":1,"global_enabled":false})", "missing field `overrides`"},
      {R"([1,false])", "invalid length 2, expected struct Configuration with 3 elements"},
      {R"([1,false,{},4])", "invalid length 4, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Configuration"},
      {R"({"version":-1,"global_enabled":false,"overrides":{}})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":1,"global_enabled":false,"overrides":{"a":[["k"]]}})",
       "invalid length 1, expected struct Binding with 2 elements"},
      {R"({"version":1,"global_enabled":false,"overrides":{"a":[7]}})",
       "invalid type: integer `7`, expected struct Binding"},
  };
  for (const auto& c : cases) {
    auto refused = read_configuration(parse(c.json));
    ASSERT_FALSE(refused) << c.json;
    EXPECT_EQ(refused.error(), c.error) << c.json;
  }
  // A repeated key already fails in the JSON parser, so no reader gets to see it.
  auto dup = tarno::json::parse(R"({"key":"a","key":"b","modifiers":[]})");
  EXPECT_FALSE(dup);
}

TEST(KeybindingCheck, AcceptsTheDefaultsAndKnownBindings) {
  // Accepted here are an empty binding list, an upper-case key, a function key, modifiers in
  // different orders and the array form of a binding.
  for (
      const char* json : {
          R"({"version":1,"global_enabled":false,"overrides":{}})",
          R"({"version":1,"global_enabled":true,"overrides":{"global.toggle":[{"key":"space","modifiers":["alt","cmd"]}]}})",
          R"({"version":1,"global_enabled":false,"overrides":{"settings":[],"search":[["K",["ctrl","shift"]],["f5",["alt"]]]}})",
      }) {
    EXPECT_TRUE(validate(parse(json))) << json;
  }
}

TEST(KeybindingCheck, RefusesWithShortcutInvalid) {
  std::string many = R"({"version":1,"global_enabled":false,"overrides":{"settings":[)";
  // The comma goes before each binding but the first, so the text stays valid JSON with five
  // bindings for one command.
  for (int i = 0; i < 5; ++i) many += std::string(i ? "," : "") + R"({"key":"a","modifiers":["cmd"]})";
  many += "]}}";
  // A missing field and null fail in reading, yet they get the same fixed text as a broken
  // shortcut rule. Shift alone does not count as a sufficient modifier, and a modifier may not
  // repeat.
  const std::string cases[] = {
      R"({"version":2,"global_enabled":false,"overrides":{}})",
      R"({"version":1,"global_enabled":false})",
      R"({"version":1,"global_enabled":false,"overrides":{"no.such.command":[]}})",
      R"({"version":1,"global_enabled":false,"overrides":{"settings":[{"key":"k","modifiers":["cmd","cmd"]}]}})",
      R"({"version":1,"global_enabled":false,"overrides":{"settings":[{"key":"k","modifiers":["shift"]}]}})",
      R"({"version":1,"global_enabled":false,"overrides":{"settings":[{"key":"k","modifiers":[]}]}})",
      R"({"version":1,"global_enabled":false,"overrides":{"settings":[{"key":"k","modifiers":["super"]}]}})",
      R"({"version":1,"global_enabled":false,"overrides":{"settings":[{"key":"kk","modifiers":["cmd"]}]}})",
      R"({"version":1,"global_enabled":false,"overrides":{"settings":[{"key":"f21","modifiers":["cmd"]}]}})",
      many,
      "null",
  };
  for (const auto& json : cases) {
    auto refused = validate(tarno::json::parse(json).value());
    ASSERT_FALSE(refused) << json;
    EXPECT_EQ(refused.error().code, "invalid_input");
    EXPECT_EQ(refused.error().message,
              "Use Command, Control or Option with a valid key. Each modifier may occur once.");
  }
}

TEST(KeybindingCheck, AtMost128Commands) {
  Value overrides = Value::object();
  // The 129 distinct names, c0 to c128, all have empty lists, so no key or modifier can cause the
  // refusal.
  for (std::size_t i = 0; i < 129; ++i) overrides["c" + std::to_string(i)] = Value::array();
  EXPECT_FALSE(validate(Value{{"version", 1}, {"global_enabled", false}, {"overrides", overrides}}));
  EXPECT_GE(commands().size(), 2u);
}

}  // namespace
