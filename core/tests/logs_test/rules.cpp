// Parse rules: compiling, the built-in rows, formatters, levels and spans.
#include "fixture.hpp"

namespace tarno::core::logs::format {
namespace {

// The id must name a rule in the table (simple, syslog or access), since the result of find is
// dereferenced directly. The rule stays owned by the table.
const Rule& builtin(std::string_view id) { return *builtin_rule::RULES().find(id)->second; }

TEST(LogRules, BuiltinsCompileAndFormat) {
  ASSERT_EQ(builtin_rule::RULES().size(), 3u);
  struct Case {
    const char* rule;
    const char* line;
    bool matched;
    const char* text;
    std::optional<std::string> level;
  };
  // Fields are joined by two spaces and keep the line's own spelling, while level is normalized:
  // "error" stays in the text but gives ERROR. The simple rule must match from the start of the
  // line, so the "boot: " prefix leaves the line unmatched and returned whole. The access rule
  // takes no level from the status, not even from 404.
  const Case cases[] = {
      {"simple", "2024-05-01T10:00:00.123Z [WARN] disk almost full", true,
       "2024-05-01T10:00:00.123Z  WARN  disk almost full", "WARN"},
      {"simple", "2024-05-01 10:00:00,5 error failed to open", true, "2024-05-01 10:00:00,5  error  failed to open",
       "ERROR"},
      {"simple", "boot: 2024-05-01T10:00:00Z INFO started", false, "boot: 2024-05-01T10:00:00Z INFO started",
       std::nullopt},
      {"syslog", "May  1 10:00:00 web01 sshd[1234]: Accepted publickey for a", true,
       "May  1 10:00:00  sshd  Accepted publickey for a", std::nullopt},
      {"access",
       R"(192.168.1.10 - frank [10/Oct/2000:13:55:36 -0700] "GET /apache_pb.gif HTTP/1.0" 200 2326 "-" "Mozilla")",
       true, "10/Oct/2000:13:55:36 -0700  GET  /apache_pb.gif  200", std::nullopt},
      {"access", R"(example.com - - [10/Oct/2000:13:55:36 -0700] "POST /x HTTP/1.1" 404 -)", true,
       "10/Oct/2000:13:55:36 -0700  POST  /x  404", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto out = builtin(c.rule).format(c.line);
    EXPECT_EQ(out.matched, c.matched);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.level, c.level);
  }
  EXPECT_EQ(auto_rule().format("2024-05-01T10:00:00Z DEBUG x").level, "DEBUG");
}

TEST(LogRules, CompileRefusals) {
  struct Case {
    std::string pattern;
    std::string templ;
    std::string field;
    const char* code;
    const char* key;
    std::optional<std::string> detail;  // "*": any non-empty detail
  };
  // An oversized template or field comes back as invalid_pattern, not as a template error. The NUL
  // case passes its length of 3 because a string built from the literal alone would end at the
  // NUL. A malformed reference such as %{ word} gets no detail, while a well-formed but unknown
  // one is named in it.
  const Case cases[] = {
      {"   ", "", "", "invalid_pattern", "log.error.pattern", std::nullopt},
      {std::string(5000, 'a'), "", "", "invalid_pattern", "log.error.pattern", std::nullopt},
      {std::string("a\0b", 3), "", "", "invalid_pattern", "log.error.pattern", std::nullopt},
      {"%{WORD:w}", std::string(4097, 'x'), "", "invalid_pattern", "log.error.pattern", std::nullopt},
      {"%{WORD:w}", "", std::string(257, 'f'), "invalid_pattern", "log.error.pattern", std::nullopt},
      {"(unclosed", "", "", "invalid_pattern", "log.error.pattern", "*"},
      {"(?=look)ahead", "", "", "invalid_pattern", "log.error.pattern", "*"},
      {"%{NOSUCHNAME:x}", "", "", "invalid_pattern", "log.error.pattern", "*"},
      {"%{WORD:word}", "%{other}", "", "invalid_template", "log.error.template", "other"},
      {"%{WORD:word}", "%{ word}", "", "invalid_template", "log.error.template", std::nullopt},
      {"%{WORD:word}", "%{1x}", "", "invalid_template", "log.error.template", std::nullopt},
      // An unaliased reference captures nothing, so it cannot be shown.
      {"%{WORD}", "%{WORD}", "", "invalid_template", "log.error.template", "WORD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 40) + " | " + c.templ.substr(0, 40));
    auto rule = Rule::compile(c.pattern, c.templ, c.field);
    ASSERT_FALSE(rule);
    EXPECT_EQ(rule.error().code, c.code);
    EXPECT_EQ(key_of(rule.error()), c.key);
    const bool has_detail = rule.error().data.contains("detail");
    // With no detail expected, the key must be absent and not merely empty. For "*" the wording is
    // left open, but it must be non-empty and within the size limit.
    if (!c.detail) {
      EXPECT_FALSE(has_detail);
    } else {
      ASSERT_TRUE(has_detail);
      const auto detail = rule.error().data["detail"].get<std::string>();
      if (*c.detail == "*")
        EXPECT_FALSE(detail.empty());
      else
        EXPECT_EQ(detail, *c.detail);
      EXPECT_LE(detail.size(), kMaxDetailBytes);
    }
  }
  // The accepted side of the limits: a pattern of 4,096 bytes and a field name of 256 still
  // compile.
  EXPECT_TRUE(Rule::compile(std::string(4096, 'a'), "", ""));
  EXPECT_TRUE(Rule::compile("%{WORD:w}", "", std::string(256, 'f')));
}

TEST(LogRules, TemplatesAliasesAndJsonField) {
  // An empty template shows the line itself, with its level.
  auto plain = Rule::compile("%{LOGLEVEL:level} %{GREEDYDATA:rest}", "", "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->format("warning all good"), (Formatted{"warning all good", "WARN", true}));
  // Aliases may hold "." and "-", and may repeat: the first group that took
  // part gives the text.
  auto dotted = Rule::compile("(?:%{INT:log.n}|%{WORD:log.n}) %{WORD:x-y}", "[%{log.n}|%{x-y}]", "");
  ASSERT_TRUE(dotted) << dotted.error().message;
  // Both branches share the alias log.n. For "42 a" the INT group fills it; for "abc b" INT cannot
  // match, so the WORD group supplies "abc".
  EXPECT_EQ(dotted->format("42 a").text, "[42|a]");
  EXPECT_EQ(dotted->format("abc b").text, "[abc|b]");
  // A capture that took no part is empty.
  auto optional = Rule::compile("%{WORD:a}(?: %{INT:b})?", "%{a}<%{b}>", "");
  ASSERT_TRUE(optional);
  EXPECT_EQ(optional->format("x").text, "x<>");

  // With a field name given, the line is parsed as JSON and the pattern runs on that field's
  // string. The newline that ends msg does not reach the text.
  auto field = Rule::compile("%{LOGLEVEL:level}: %{GREEDYDATA:message}", "%{message}", "msg");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->format(R"({"msg":"ERROR: broke\n"})"), (Formatted{"broke", "ERROR", true}));
  // There is no fallback to the raw line: "ERROR: not json" would fit the pattern but is not JSON.
  // An array, a non-string field and a missing field end the same way, with the line returned
  // whole, unmatched and without a level.
  for (const char* line : {"ERROR: not json", R"(["ERROR: x"])", R"({"msg":3})", R"({"other":"ERROR: x"})"})
    EXPECT_EQ(field->format(line), (Formatted{line, std::nullopt, false})) << line;

  // The formatted text stops at 16,384 bytes, on a character boundary.
  auto big = Rule::compile("%{GREEDYDATA:m}", "%{m}%{m}", "");
  ASSERT_TRUE(big);
  // This line is 1 + 10,000 bytes and the template shows it twice, so the full text would be
  // 20,002 bytes and has to be cut.
  const std::string line = "x" + [] {
    std::string s;
    while (s.size() < 10000) s += "\xC3\xA9";
    return s;
  }();
  auto out = big->format(line);
  EXPECT_LE(out.text.size(), kMaxFormattedBytes);
  EXPECT_GE(out.text.size(), kMaxFormattedBytes - 1);
  EXPECT_EQ(out.text, limited_text(line + line, kMaxFormattedBytes));
}

TEST(LogRules, JsonLines) {
  struct Case {
    const char* line;
    bool matched;
    const char* text;
    std::optional<std::string> level;
  };
  // Output order is time, level, message, whatever the order in the object. In the second case
  // time is a number, so the string timestamp is used instead. An object with no message is
  // pretty-printed with sorted keys, and its level is still picked up. Valid JSON that is not an
  // object stays unmatched, like broken JSON.
  const Case cases[] = {
      {R"({"ts":"t1","level":"warn","msg":"hello"})", true, "t1  warn  hello", "WARN"},
      {R"({"time":1,"timestamp":"t0","message":"m","severity":"crit"})", true, "t0  crit  m", "FATAL"},
      {R"({"log":"only"})", true, "only", std::nullopt},
      {R"({"log.level":"info","msg":"m"})", true, "info  m", "INFO"},
      {R"({"level":"error"})", true, "{\n  \"level\": \"error\"\n}", "ERROR"},
      {R"({"b":1,"a":2})", true, "{\n  \"a\": 2,\n  \"b\": 1\n}", std::nullopt},
      {R"(["level","error"])", false, R"(["level","error"])", std::nullopt},
      {"plain text", false, "plain text", std::nullopt},
      {"{broken", false, "{broken", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto out = json(c.line);
    EXPECT_EQ(out.matched, c.matched);
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.level, c.level);
  }
}

TEST(LogRules, LevelWords) {
  // Case and surrounding spaces are ignored, and several words share one level: crit, emergency
  // and alert all give FATAL. A word outside the known set, such as verbose, gives none.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"warning", "WARN"}, {" Warning ", "WARN"},  {"WARNING", "WARN"}, {"crit", "FATAL"},  {"verbose", std::nullopt},
      {"", std::nullopt},  {"trc", "TRACE"},       {"dbg", "DEBUG"},    {"NOTICE", "INFO"}, {"information", "INFO"},
      {"severe", "ERROR"}, {"emergency", "FATAL"}, {"alert", "FATAL"},  {"err", "ERROR"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(level(word), want) << word;
}

TEST(LogRules, SeveritySpan) {
  // The span is a half-open byte range of a whole word. The S in ERRORS continues the word, so the
  // match is "error" at 18 to 23. Digits and underscores continue a word too, which rules out
  // error1 and _error in the next check.
  EXPECT_EQ(severity_span("ERRORS were seen: error in x", "ERROR"), (std::pair<std::size_t, std::size_t>{18, 23}));
  EXPECT_EQ(severity_span("error1 _error error", "ERROR"), (std::pair<std::size_t, std::size_t>{14, 19}));
  EXPECT_EQ(severity_span("[Warn] x", "WARN"), (std::pair<std::size_t, std::size_t>{1, 5}));
  EXPECT_FALSE(severity_span("no level here", "ERROR"));
}

android::LogcatEntry test_threadtime(std::string_view line) {
  // "MM-DD HH:MM:SS.mmm PID TID P TAG: message", enough for these tests.
  android::LogcatEntry entry;
  entry.line = std::string(line);
  entry.message = std::string(line);
  // Columns are fixed: the timestamp fills 0 to 17, the priority letter is at 31 and the tag
  // starts at 33. Testing the size first keeps these reads in range. A line that fails the test
  // returns with its whole text as the message and no tag.
  if (line.size() < 33 || line[2] != '-') return entry;
  entry.timestamp = std::string(line.substr(0, 18));
  const char p = line[31];
  // Starting at the tag skips the colons in the time. For "Runtime: boom" the colon is at 40, so
  // the tag is 7 bytes long and the message starts at 42.
  const auto colon = line.find(": ", 33);
  if (colon == std::string_view::npos) return entry;
  entry.tag = std::string(line.substr(33, colon - 33));
  entry.message = std::string(line.substr(colon + 2));
  switch (p) {
    case 'V':
      entry.priority = android::LogPriority::verbose;
      break;
    case 'D':
      entry.priority = android::LogPriority::debug;
      break;
    case 'I':
      entry.priority = android::LogPriority::info;
      break;
    case 'W':
      entry.priority = android::LogPriority::warn;
      break;
    case 'E':
      entry.priority = android::LogPriority::error;
      break;
    case 'F':
    case 'A':
      entry.priority = android::LogPriority::fatal;
      break;
    // Any other letter gives unknown. The formatter reports such a line as unmatched even though
    // its timestamp and tag were found, as the X line below shows.
    default:
      entry.priority = android::LogPriority::unknown;
  }
  return entry;
}

// The parser hook is process-wide. gtest runs TearDown even after a failed ASSERT, so the plain
// TEST cases do not inherit the test parser.
class AndroidLines : public ::testing::Test {
 protected:
  void SetUp() override { set_threadtime_parser_for_testing(&test_threadtime); }
  void TearDown() override { set_threadtime_parser_for_testing(nullptr); }
};

TEST_F(AndroidLines, LogcatFormatter) {
  const char* fatal = "05-01 10:00:00.123  1234  1240 F Runtime: boom";
  const char* assert_line = "05-01 10:00:00.123  1234  1240 A Runtime: assert";
  EXPECT_EQ(android(fatal), (Formatted{"05-01 10:00:00.123  FATAL  Runtime  boom", "FATAL", true}));
  EXPECT_EQ(android(assert_line).level, "FATAL");
  EXPECT_EQ(android("05-01 10:00:00.123  1234  1240 X Tag: other").matched, false);
  // With auto on an Android target, a JSON line that is no threadtime line
  // stays unmatched.
  const char* json_line = R"({"level":"error","msg":"x"})";
  // The third argument marks an Android target. There auto does not try JSON, so this line stays
  // unmatched, while the same line is matched in the next check with the flag off.
  EXPECT_EQ(format_line(nullptr, "auto", true, json_line), (Formatted{json_line, std::nullopt, false}));
  EXPECT_TRUE(format_line(nullptr, "auto", false, json_line).matched);
}

TEST(LogRules, FormatterChoice) {
  // A named formatter does not hand over to another: text and json leave a line unmatched that
  // auto recognizes. An id with no rule passed for it is unmatched as well and does not fall back
  // to auto.
  EXPECT_EQ(format_line(nullptr, "text", false, "2024-05-01T10:00:00Z INFO x").matched, false);
  EXPECT_EQ(format_line(nullptr, "json", false, "2024-05-01T10:00:00Z INFO x").matched, false);
  EXPECT_EQ(format_line(nullptr, "auto", false, "2024-05-01T10:00:00Z INFO x").level, "INFO");
  EXPECT_EQ(format_line(nullptr, "missing-user-parser", false, "2024-05-01T10:00:00Z INFO x").matched, false);
  // A rule that is passed in is used even with the Android flag set, so an explicit choice comes
  // before logcat formatting.
  EXPECT_EQ(
      format_line(builtin_rule::RULES().find("simple")->second.get(), "simple", true, "2024-05-01T10:00:00Z INFO x")
          .level,
      "INFO");
}

}  // namespace
}  // namespace tarno::core::logs::format
