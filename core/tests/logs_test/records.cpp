// Source and parser records: validate_path, limited_text, the JSON forms.
#include <cstdlib>

#include "fixture.hpp"
#include "tarno/protocol/localization.hpp"

namespace tarno::core::logs {
namespace {

// Sets HOME for one test and puts the old value back in the destructor, so it is restored even
// when an ASSERT returns early. The optional tells an unset HOME, which must be unset again, from
// an empty one.
struct HomeGuard {
  explicit HomeGuard(const char* home) {
    // The value is copied into a string at once, because the pointer from getenv may no longer be
    // valid after setenv.
    if (const char* old = std::getenv("HOME")) saved = old;
    ::setenv("HOME", home, 1);
  }
  ~HomeGuard() {
    if (saved)
      ::setenv("HOME", saved->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  std::optional<std::string> saved;
};

struct PathCase {
  std::string target;
  std::string path;
  std::string name;
  // Empty key and message: accepted with the expected path, directory and name.
  std::string key;
  // Set without a key where the error has a text of its own but no message key. The key is still
  // compared then, and must be empty.
  std::string message;
  std::string want_path;
  std::string want_directory;
  std::string want_name;
};

TEST(LogRecords, ValidatePathCases) {
  HomeGuard home("/Users/a");
  const std::string pkg_error = "Invalid Android package name.";
  // A leading ~ is expanded for local and refused for a host; C:\logs\app.log becomes
  // /C:/logs/app.log for a host and is refused for local. A last part of . or .. is refused, while
  // .. further up is kept as written. Names are trimmed first, so outer tabs pass, an inner tab
  // fails and a blank name falls back to the last path part. The control-character path is two
  // literals because \x01b would be read as one hex escape.
  const PathCase cases[] = {
      {"local", "~/Library/Logs/app.log", "", "", "", "/Users/a/Library/Logs/app.log", "/Users/a/Library/Logs",
       "app.log"},
      {"local", "~", "", "log.error.path", "", "", "", ""},
      {kHost, "~/app.log", "", "log.error.path", "", "", "", ""},
      {kHost, "C:\\logs\\app.log", "", "", "", "/C:/logs/app.log", "/C:/logs", "app.log"},
      {"local", "C:\\logs\\app.log", "", "log.error.path", "", "", "", ""},
      {"local", "/", "", "log.error.path", "", "", "", ""},
      {"local", "/var/log/", "", "log.error.path", "", "", "", ""},
      {"local", "/var/log/.", "", "log.error.path", "", "", "", ""},
      {"local", "/var/log/..", "", "log.error.path", "", "", "", ""},
      {"local", "/var/../log/app.log", "", "", "", "/var/../log/app.log", "/var/../log", "app.log"},
      {"local", "/app.log", "", "", "", "/app.log", "/", "app.log"},
      {"local", "relative.log", "", "log.error.path", "", "", "", ""},
      {"local",
       "/a\x01"
       "b",
       "", "log.error.path", "", "", "", ""},
      {"local", "/x.log", "  spaced  ", "", "", "/x.log", "/", "spaced"},
      {"local", "/x.log", "   ", "", "", "/x.log", "/", "x.log"},
      {"local", "/x.log", "\tname\t", "", "", "/x.log", "/", "name"},
      {"local", "/x.log", "na\tme", "log.error.name", "", "", "", ""},
      {"local", "/x.log", std::string(257, 'n'), "log.error.name", "", "", "", ""},
      {"local", "/x.log", std::string(256, 'n'), "", "", "/x.log", "/", std::string(256, 'n')},
      {kDevice, "/logcat", "", "", "", "/logcat", "/", "logcat"},
      {kDevice, "/logcat/com.example.app", "", "", "", "/logcat/com.example.app", "/logcat", "com.example.app"},
      {kDevice, "/logcat/", "", "", pkg_error, "", "", ""},
      {kDevice, "/logcat/com..app", "", "", pkg_error, "", "", ""},
      {kDevice, "/logcatx", "", "log.error.path", "", "", "", ""},
      {kDevice, "/log", "", "log.error.path", "", "", "", ""},
      {"adb:", "/logcat", "", "log.error.host", "", "", "", ""},
      {"adb:not-a-uuid", "/logcat", "", "log.error.host", "", "", "", ""},
      {"LOCAL", "/x.log", "", "log.error.host", "", "", "", ""},
      {std::string("{") + kHost + "}", "/x.log", "", "", "", "/x.log", "/", "x.log"},
  };
  for (const auto& c : cases) {
    Source source;
    source.target = c.target;
    source.path = c.path;
    source.name = c.name;
    // Validation works in place: it rewrites path and name and derives directory, so the checks
    // below look at source and not at a returned value.
    auto done = source.validate_path();
    SCOPED_TRACE(c.target + " " + c.path + " [" + c.name + "]");
    if (c.key.empty() && c.message.empty()) {
      // A failed ASSERT leaves the whole test, so later rows are not run; the trace above names
      // the row that stopped it.
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(source.path, c.want_path);
      EXPECT_EQ(source.directory, c.want_directory);
      EXPECT_EQ(source.name, c.want_name);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().code, "invalid_input");
      EXPECT_EQ(key_of(done.error()), c.key);
      if (!c.message.empty()) {
        EXPECT_EQ(done.error().message, c.message);
      }
    }
  }
}

TEST(LogRecords, PathLengthAndLongFileName) {
  Source ok;
  // One slash and 4,095 letters make exactly 4,096 bytes, which is accepted; the next path is one
  // byte longer and is refused.
  ok.path = "/" + std::string(4095, 'a');
  EXPECT_TRUE(ok.validate_path());
  Source over;
  over.path = "/" + std::string(4096, 'a');
  auto refused = over.validate_path();
  ASSERT_FALSE(refused);
  EXPECT_EQ(key_of(refused.error()), "log.error.path");
  // A 300-byte file name of two-byte characters: the name is cut at 256
  // bytes on a character boundary.
  Source named;
  named.path = "/x" + std::string();
  // The single a puts the two-byte characters at odd offsets. The loop ends at 1 + 2 * 149 = 299
  // bytes, and a cut at 256 would fall in the middle of a character.
  std::string file = "a";
  while (file.size() + 2 <= 300) file += "\xC3\xA9";
  named.path = "/" + file;
  ASSERT_TRUE(named.validate_path());
  EXPECT_LE(named.name.size(), 256u);
  EXPECT_EQ(named.name, limited_text(file, 256));
  // 1 + 2 * 127 = 255: the next character would end at byte 257, so it is left out whole.
  EXPECT_EQ(named.name.size(), 255u);
}

TEST(LogRecords, LimitedText) {
  // The limit counts bytes, not characters. The accented letter fills bytes 1 and 2, so a limit of
  // 2 drops it and 3 keeps it. The three-byte character in the last check does not fit in 2, which
  // leaves nothing.
  EXPECT_EQ(limited_text("h\xC3\xA9llo", 2), "h");
  EXPECT_EQ(limited_text("h\xC3\xA9llo", 3), "h\xC3\xA9");
  EXPECT_EQ(limited_text("abc", 10), "abc");
  EXPECT_EQ(limited_text("\xE2\x82\xAC", 2), "");
}

TEST(LogRecords, SourceJsonDefaultsOrderAndUnknownKeys) {
  auto empty = json::read_text<Source>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->target, "local");
  EXPECT_EQ(empty->parser, "auto");
  EXPECT_EQ(empty->display, DisplayMode::formatted);
  EXPECT_TRUE(empty->id.empty() && empty->path.empty() && empty->name.empty() && empty->group.empty() &&
              empty->directory.empty());
  // An empty group is left out when written, while the other empty fields stay. The comparison is
  // on the exact text, so an added or moved field shows up here.
  EXPECT_EQ(json::write(*empty),
            R"({"id":"","target":"local","path":"","name":"","parser":"auto","display":"formatted","directory":""})");
  Source grouped = *empty;
  grouped.group = "prod/web";
  EXPECT_EQ(
      json::write(grouped),
      R"({"id":"","target":"local","path":"","name":"","group":"prod/web","parser":"auto","display":"formatted","directory":""})");
  // Reading the written form back gives an equal record, which also shows that a missing group
  // reads as empty.
  auto back = json::read_text<Source>(json::write(*empty));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *empty);

  auto parser = json::read_text<Parser>("{}");
  ASSERT_TRUE(parser);
  EXPECT_EQ(*parser, Parser{});
  EXPECT_EQ(json::write(*parser), R"({"id":"","name":"","pattern":"","template":"","json_field":""})");

  // Reading a source is strict: an unknown key, a wrong type, an unknown display name, a repeated
  // key and a null are refused, so a misspelt field is an error and not a silent default.
  for (const char* bad :
       {R"({"extra":1})", R"({"id":1})", R"({"display":"fancy"})", R"({"id":"a","id":"b"})", R"({"target":null})"})
    EXPECT_FALSE(json::read_text<Source>(bad)) << bad;
  EXPECT_FALSE(json::read_text<Parser>(R"({"other":""})"));
}

TEST(LogRecords, StoredCatalogForms) {
  // The top level of the catalog is more lenient than its records: an extra key passes and the
  // group fields may be missing, but parsers must be present.
  auto minimal = read_stored_catalog(R"({"sources":[],"parsers":[],"extra":true})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->groups.empty());
  EXPECT_TRUE(minimal->group_order.empty());
  EXPECT_FALSE(read_stored_catalog(R"({"sources":[]})"));

  // The source_groups map decides the group: s1 carries "own" but ends up in "mapped", s2 has no
  // entry and gets no group, and the entry for ghost matches no source.
  auto grouped =
      read_stored_catalog(R"({"sources":[{"id":"s1","path":"/a","group":"own"},{"id":"s2","path":"/b"}],"parsers":[],)"
                          R"("source_groups":{"s1":"mapped","ghost":"gone"}})");
  ASSERT_TRUE(grouped);
  EXPECT_EQ(grouped->sources[0].group, "mapped");
  EXPECT_EQ(grouped->sources[1].group, "");
  // Writing goes the other way: the group moves from the source into the map and the source's own
  // field is emptied, so it is stored once. The ghost entry is gone, and s2 gets none because its
  // group is empty.
  auto stored = StoredCatalog::from_catalog(*grouped);
  EXPECT_EQ(stored.source_groups, (std::map<std::string, std::string>{{"s1", "mapped"}}));
  EXPECT_TRUE(stored.sources[0].group.empty());
  const std::string text = json::write(stored);
  EXPECT_TRUE(text.starts_with(R"({"sources":[)"));
  // The quotes are part of the search text, so "groups" cannot match inside "source_groups".
  EXPECT_LT(text.find("\"parsers\""), text.find("\"groups\""));
  EXPECT_LT(text.find("\"group_order\""), text.find("\"source_groups\""));
}

TEST(LogErrors, DetailAndTable) {
  // The first argument is the error code and the second the message key. The text is looked up by
  // the key, and key_of gets the key back from the error.
  auto error = LogError::make("log_session_closed", "log.error.session_closed");
  EXPECT_EQ(error.code, "log_session_closed");
  EXPECT_EQ(error.message, "The log session has closed.");
  EXPECT_EQ(key_of(error), "log.error.session_closed");
  // Adding a detail keeps the code, message and key as they were. The varying part goes under
  // data, so the message stays a fixed text.
  auto detailed = LogError::detail(error, "why");
  EXPECT_EQ(detailed.code, error.code);
  EXPECT_EQ(detailed.message, error.message);
  EXPECT_EQ(detailed.data["detail"], "why");
  EXPECT_EQ(key_of(detailed), "log.error.session_closed");
  auto plain = LogError::detail(protocol::RpcError("x", "y"), "d");
  EXPECT_EQ(plain.data["detail"], "d");

  const std::pair<const char*, const char*> table[] = {
      {"log.error.authentication", "Reconnect to confirm the SSH host or authenticate."},
      {"log.error.catalog_limit", "The saved log configuration limit has been reached."},
      {"log.error.duplicate_parser", "A parser with this name already exists."},
      {"log.error.duplicate_source", "This file is already saved for this host."},
      {"log.error.file_denied", "The log file cannot be read with the current permissions."},
      {"log.error.file_missing", "The log file does not exist yet."},
      {"log.error.file_type", "Choose a regular log file."},
      {"log.error.file_unavailable", "The remote file is temporarily unavailable."},
      {"log.error.host", "Choose an existing SSH host or this Mac."},
      {"log.error.input", "The log request contains invalid fields."},
      {"log.error.local_read", "The local log file could not be read."},
      {"log.error.name", "Enter a valid name."},
      {"log.error.parser_missing", "The selected parser is unavailable."},
      {"log.error.path", "Enter an absolute path to a file."},
      {"log.error.pattern", "Enter a valid Grok expression."},
      {"log.error.query", "The log search query is too long."},
      {"log.error.sample", "The log preview sample is too large."},
      {"log.error.session_closed", "The log session has closed."},
      {"log.error.session_limit", "Close a log tab before opening another."},
      {"log.error.source_missing", "The saved log source no longer exists."},
      {"log.error.template", "The display template contains an invalid or unknown field."},
      {"log.error.transport", "The log connection was interrupted."},
      {"log.error.window", "The log window identifier is invalid."},
  };
  // The count catches a row lost in editing, which the loop below would not notice.
  EXPECT_EQ(std::size(table), 23u);
  // The code is a dummy, since the text depends on the key.
  for (const auto& [key, text] : table) EXPECT_EQ(LogError::make("c", key).message, text) << key;
}

// What a client shows of a session: the label of each reader state and the
// text of each event kind, under "log.event.<kind>"; the last two are the
// texts of a cut line and of a read gap.
TEST(LogErrors, StateLabelsAndEventTexts) {
  namespace loc = protocol::localization;
  // Keys are written out because they do not always follow the state's name: waiting_file uses
  // log.waiting.
  const struct {
    const char* state;
    const char* key;
    const char* text;
  } labels[] = {
      {"connecting", "log.connecting", "Connecting"},       {"following", "log.following", "Following"},
      {"waiting_file", "log.waiting", "Waiting for File"},  {"blocked", "log.blocked", "Action Required"},
      {"disconnected", "log.disconnected", "Disconnected"},
  };
  for (const auto& c : labels) EXPECT_EQ(loc::message(c.key).fallback, c.text) << c.state;
  const std::pair<const char*, const char*> events[] = {
      {"rotated", "Log rotated. Following the new file."},
      {"truncated", "File became shorter. Reading from the beginning."},
      {"changed", "File changed. Entries may be missing."},
      {"source_changed", "Log source changed."},
      {"resumed", "Log reading resumed."},
      {"disconnected", "SSH connection interrupted."},
      {"line_truncated", "This entry exceeded the line size limit."},
      {"buffer_gap", "Some earlier entries left the buffer."},
  };
  // The key is built from the kind, so a renamed kind needs a message under the matching new key.
  for (const auto& [kind, text] : events)
    EXPECT_EQ(loc::message(std::string("log.event.") + kind).fallback, text) << kind;
}

}  // namespace
}  // namespace tarno::core::logs
