// The settings defaults, their check, and the completion of a stored object.
#include <gtest/gtest.h>

#include "tarno/core/service/settings.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/settings.hpp"

namespace {

using tarno::core::service::settings::validate_settings;
using tarno::core::service::settings::with_defaults;
using tarno::json::Value;

// Checks the settings object from three sides: default_settings must pass validate_settings, bad
// members must be refused with an exact text, and with_defaults must complete what was stored. The
// refusal and bounds tests start from full defaults and change single members, so an answer can be
// traced to the change. parse turns JSON text into the Value those functions work on.
Value parse(const char* text) { return tarno::json::parse(text).value(); }

TEST(DefaultSettings, HoldTheKnownMembersAndPassTheirOwnCheck) {
  const Value defaults = tarno::protocol::default_settings();
  ASSERT_TRUE(defaults.is_object());
  EXPECT_EQ(defaults["concurrency"], 3);
  EXPECT_EQ(defaults["mcp_enabled"], false);
  EXPECT_EQ(defaults["keybindings"], parse(R"({"version":1,"global_enabled":false,"overrides":{}})"));
  EXPECT_EQ(defaults["keybindings_revision"], 0);
  EXPECT_EQ(defaults["download_directory"], "~/Downloads");
  EXPECT_EQ(defaults["shell"], "/bin/zsh");
  EXPECT_EQ(defaults["timeout"], 15);
  EXPECT_EQ(defaults["keepalive"], 60);
  EXPECT_EQ(defaults["keepalive_max"], 3);
  EXPECT_EQ(defaults["host_width"], 224.0);
  EXPECT_EQ(defaults["file_width"], 320.0);
  EXPECT_EQ(defaults["font_size"], 14);
  EXPECT_EQ(defaults["scrollback"], 10000);
  // Only the presence of these members is checked, their values are not pinned here.
  for (const char* key : {"port", "language", "theme", "font", "recording", "ssh_disk_history", "mcp_use_saved_route",
                          "notification_agent_auto", "notifications_enabled", "notification_command_seconds",
                          "show_hosts", "show_files", "follow_terminal", "shortcuts"})
    EXPECT_TRUE(defaults.contains(key)) << key;
  auto checked = validate_settings(defaults);
  EXPECT_TRUE(checked) << checked.error().message;
}

TEST(ValidateSettings, RefusesBadTypesAndRanges) {
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  };
  // The values are JSON text, so the quoted "300" is a string and null a JSON null. Many numbers
  // sit just outside a range, such as 0 and 301 for 1 to 300. 30.5 lies inside it and gets the
  // same text, since timeout takes whole numbers; 207.5 shows that a width is not rounded up to
  // 208.
  const Case cases[] = {
      {"timeout", "0", "timeout must be between 1 and 300"},
      {"timeout", "301", "timeout must be between 1 and 300"},
      {"timeout", "30.5", "timeout must be between 1 and 300"},
      {"timeout", "null", "timeout must be between 1 and 300"},
      {"keepalive", "3601", "keepalive must be between 0 and 3600"},
      {"keepalive_max", "-1", "keepalive_max must be between 0 and 100"},
      {"port", "65536", "port must be between 1 and 65535"},
      {"concurrency", "9", "concurrency must be between 1 and 8"},
      {"font_size", "40", "font_size must be between 9 and 32"},
      {"scrollback", "99", "scrollback must be between 100 and 100000"},
      {"host_width", "207.5", "host_width must be between 208 and 400"},
      {"file_width", "\"300\"", "file_width must be between 280 and 520"},
      {"keybindings_revision", "-1", "keybindings_revision must be between 0 and 18446744073709551615"},
      {"recording", "1", "recording must be a boolean"},
      {"mcp_enabled", "\"true\"", "mcp_enabled must be a boolean"},
      {"theme", "\"blue\"", "Invalid value for setting: theme"},
      {"shell", "\"\"", "Invalid value for setting: shell"},
      {"shell", "\"/bin/sh\\n\"", "Invalid value for setting: shell"},
      {"language", "7", "Invalid value for setting: language"},
      {"shortcuts", "[]", "Invalid shortcut settings"},
      {"shortcuts", R"({"search":"cmd+k"})", "Missing shortcut: new_terminal"},
      {"shortcuts",
       R"({"search":"cmd+k","new_terminal":"k","close_tab":"cmd+w","hosts":"cmd+1","files":"cmd+2","find":"cmd+f"})",
       "A shortcut needs a modifier and one letter or digit"},
      {"keybindings", R"({"version":1,"global_enabled":false})",
       "Use Command, Control or Option with a valid key. Each modifier may occur once."},
  };
  for (const auto& c : cases) {
    // Fresh defaults for each row, so that a bad value from an earlier row cannot cause the
    // refusal.
    Value settings = tarno::protocol::default_settings();
    settings[c.key] = parse(c.value);
    auto refused = validate_settings(settings);
    ASSERT_FALSE(refused) << c.key << "=" << c.value;
    EXPECT_EQ(refused.error().code, "invalid_input");
    EXPECT_EQ(refused.error().message, c.message) << c.key << "=" << c.value;
  }
}

TEST(ValidateSettings, AcceptsBoundsAndUnknownMembers) {
  Value settings = tarno::protocol::default_settings();
  settings["timeout"] = 300;
  settings["keepalive"] = 0;
  // Both ends of a range belong to it, and widths pass as whole numbers or as fractions.
  settings["host_width"] = 400;
  settings["file_width"] = 280.0;
  settings["theme"] = "dark";
  settings["font"] = "";
  settings["shortcuts"]["find"] = "Shift + CMD + F";
  // An extra shortcut is not looked at, even with a number as its value, while a missing one is
  // refused in the table above.
  settings["shortcuts"]["seventh"] = 7;
  settings["unknown_member"] = Value::array();
  EXPECT_TRUE(validate_settings(settings));
  // Missing members are fine at the top level; completing them is left to with_defaults.
  EXPECT_TRUE(validate_settings(Value::object()));
  auto not_object = validate_settings(Value::array());
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "Settings must be an object");
}

TEST(ValidateSettings, TheFirstBadMemberByNameDecides) {
  Value settings = tarno::protocol::default_settings();
  // timeout goes bad first, yet concurrency is reported, because c sorts before t.
  settings["timeout"] = 0;
  settings["concurrency"] = 0;
  EXPECT_EQ(validate_settings(settings).error().message, "concurrency must be between 1 and 8");
}

TEST(WithDefaults, CompletesOnlyTheTopLevel) {
  const Value defaults = tarno::protocol::default_settings();
  EXPECT_EQ(with_defaults(std::nullopt), defaults);
  EXPECT_EQ(with_defaults(Value(nullptr)), defaults);

  // A stored null counts as present and stays, and a stored keybindings object replaces the
  // default whole: its global_enabled and overrides are not filled in.
  const Value merged =
      with_defaults(parse(R"({"font_size":16,"recording":null,"extra":1,"keybindings":{"version":1}})"));
  EXPECT_EQ(merged["font_size"], 16);
  EXPECT_TRUE(merged["recording"].is_null());
  EXPECT_EQ(merged["extra"], 1);
  EXPECT_EQ(merged["keybindings"], parse(R"({"version":1})"));
  EXPECT_EQ(merged["timeout"], 15);
  // font_size, recording and keybindings replace defaults; extra alone is new, hence one more
  // member.
  EXPECT_EQ(merged.size(), defaults.size() + 1);
}

}  // namespace
