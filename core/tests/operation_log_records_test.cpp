// The operation-log records: task label rules and the JSON forms.
#include <gtest/gtest.h>

#include <string>

#include "tarno/core/operation_log/records.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"

namespace {

namespace ol = tarno::core::operation_log;
namespace json = tarno::json;

// Checks which task labels are accepted and how recording headers and list cursors look as JSON.
// The label and cursor tests run tables of inputs, while the header tests compare the written
// text, since the order of members and the choice between leaving one out and writing null are
// part of the form. A header with its optional parts filled is also read back and must equal the
// original.
constexpr const char* kIdRule = "task_id must contain six ASCII characters with both uppercase letters and digits.";
constexpr const char* kTitleRule =
    "task_title requires task_id and must contain 1\u2013120 characters without control characters.";

TEST(OperationTask, Validation) {
  using O = std::optional<std::string>;
  // The title's length counts after its outer spaces are removed: 120 letters between two spaces
  // pass, and four spaces alone leave nothing and fail. A trailing line feed is not trimmed away
  // but refused as a control character, as is U+0085.
  const struct {
    O task_id;
    O task_title;
    const char* error;  // nullptr: accepted
    // The title that validation hands back, for example "word" for "  word  ". Rows with an error
    // never reach the comparison.
    O kept_title;
  } cases[] = {
      {std::nullopt, std::nullopt, nullptr, std::nullopt},
      {"AB12CD", std::nullopt, nullptr, std::nullopt},
      {"1A2B3C", "Deploy", nullptr, "Deploy"},
      {"ABCDEF", std::nullopt, kIdRule, {}},
      {"123456", std::nullopt, kIdRule, {}},
      {"ab12cd", std::nullopt, kIdRule, {}},
      {"AB12C", std::nullopt, kIdRule, {}},
      {"AB12CDE", std::nullopt, kIdRule, {}},
      {"AB-2CD", std::nullopt, kIdRule, {}},
      {std::nullopt, "Deploy", kTitleRule, {}},
      {"AB12CD", "  word  ", nullptr, "word"},
      {"AB12CD", std::string(120, 'x'), nullptr, std::string(120, 'x')},
      {"AB12CD", " " + std::string(120, 'x') + " ", nullptr, std::string(120, 'x')},
      {"AB12CD", std::string(121, 'x'), kTitleRule, {}},
      {"AB12CD", std::string(60, 'x') + std::string(60, 'x') + "\u00e9", kTitleRule, {}},  // 121 scalars
      {"AB12CD", "\u00e9\u00e9", nullptr, "\u00e9\u00e9"},
      {"AB12CD", "    ", kTitleRule, {}},
      {"AB12CD", "", kTitleRule, {}},
      {"AB12CD", "a\tb", kTitleRule, {}},
      {"AB12CD", "title\n", kTitleRule, {}},
      {"AB12CD", "x\u0085", kTitleRule, {}},
  };
  for (const auto& c : cases) {
    // Validation returns a task of its own, so the kept title is read from the result and not from
    // the input.
    auto r = ol::OperationTask{c.task_id, c.task_title}.validate();
    if (c.error) {
      ASSERT_FALSE(r) << c.task_id.value_or("-") << " / " << c.task_title.value_or("-");
      EXPECT_EQ(r.error().code, "invalid_input");
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << c.task_id.value_or("-") << " / " << c.task_title.value_or("-");
      EXPECT_EQ(r->task_id, c.task_id);
      EXPECT_EQ(r->task_title, c.kept_title);
    }
  }
}

// Leaves the command, task, SSH session, end time and exit code unset, so the tests can see what
// the writer does with absent values.
ol::Entry plain_entry() {
  ol::Entry e;
  e.id = "7b0c1d7e-2f4e-4b9a-9d55-0f3e2a1b4c6d";
  e.target = "host-1";
  e.title = "web";
  e.endpoint = "ann@192.0.2.1:22";
  e.actor = ol::Actor::desktop();
  e.started_ms = 1'700'000'000'123;
  e.cols = 120;
  e.rows = 40;
  e.enabled = true;
  e.live = true;
  return e;
}

TEST(EntryJson, WithoutOptionalParts) {
  // Absent values take two forms: the command, task and SSH session vanish from the text, while
  // `ended_ms` and `exit_code` stay as null. False flags are written out too.
  EXPECT_EQ(json::write(plain_entry()),
            R"({"id":"7b0c1d7e-2f4e-4b9a-9d55-0f3e2a1b4c6d","target":"host-1","title":"web",)"
            R"("endpoint":"ann@192.0.2.1:22","actor":{"id":"admin","name":""},"execution":false,)"
            R"("started_ms":1700000000123,"cols":120,"rows":40,"recorded":false,"enabled":true,)"
            R"("paused":false,"truncated":false,"ended_ms":null,"exit_code":null,"live":true})");
}

TEST(EntryJson, WithEveryPart) {
  ol::Entry e = plain_entry();
  e.execution = true;
  e.command = "uptime";
  e.task_id = "AB12CD";
  e.task_title = "Check";
  e.ssh_session = ol::SshSession{"tab-9", "Web server", std::nullopt};
  e.ended_ms = 1'700'000'001'000;
  e.exit_code = -1;
  e.live = false;
  const std::string text = json::write(e);
  // The match runs on to "started_ms" directly after the session object, which proves that an
  // unset remote session key is left out and not written as null.
  EXPECT_NE(text.find(R"("execution":true,"command":"uptime","task_id":"AB12CD","task_title":"Check",)"
                      R"("ssh_session":{"tab_id":"tab-9","host_title":"Web server"},"started_ms")"),
            std::string::npos)
      << text;
  // The closing brace in the pattern makes these the last members of the object.
  EXPECT_NE(text.find(R"("ended_ms":1700000001000,"exit_code":-1,"live":false})"), std::string::npos) << text;

  e.ssh_session->remote_session_key = "tmux:main";
  EXPECT_NE(json::write(e).find(R"({"tab_id":"tab-9","host_title":"Web server","remote_session_key":"tmux:main"})"),
            std::string::npos);
  // Reads back what was written, with the remote session key now set, so a member lost in either
  // direction breaks the equality.
  auto back = json::read_text<ol::Entry>(json::write(e));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
  // A list of entries is an array of the same objects.
  EXPECT_EQ(json::write(std::vector<ol::Entry>{e}), "[" + json::write(e) + "]");
}

TEST(ListCursorJson, ReadForms) {
  // The object form accepts its members in either order and skips unknown ones, but refuses a
  // repeated member. The array form must hold exactly the start time and the id, in that order. A
  // start time given as text or below zero is refused.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"started_ms":5,"id":"a"})", true},
      {R"({"id":"a","started_ms":5,"extra":[1]})", true},
      {R"([5,"a"])", true},
      {R"({"id":"a"})", false},
      {R"({"started_ms":5})", false},
      {R"({"started_ms":5,"id":"a","id":"b"})", false},
      {R"({"started_ms":"5","id":"a"})", false},
      {R"({"started_ms":-5,"id":"a"})", false},
      {R"([5])", false},
      {R"([5,"a",1])", false},
      {R"("a")", false},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<ol::ListCursor>(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      // The accepted rows all spell the same cursor, so one expected value serves them.
      EXPECT_EQ(*r, (ol::ListCursor{5, "a"}));
    }
  }
  const ol::ListCursor from = ol::ListCursor::from(plain_entry());
  // A cursor is written in the object form, although the array form can be read as well.
  EXPECT_EQ(json::write(from), R"({"started_ms":1700000000123,"id":"7b0c1d7e-2f4e-4b9a-9d55-0f3e2a1b4c6d"})");
}

}  // namespace
