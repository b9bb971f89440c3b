// The argument records of the log, monitor and managed-copy actions, read
// through the catalog rows that publish them: the exact refusal texts, the
// schemas, and the rows themselves.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "record_cases.hpp"
#include "tarno/mcp/catalog/catalog.hpp"

namespace tarno::mcp::catalog {
namespace {

using Json = nlohmann::json;

using Case = testing::RecordCase;

// Feeds raw argument texts to the records by action name and compares the refusal word for word;
// an empty text marks arguments that must read without refusal. The wording depends on the
// record's field list: two fields are joined as `source_id` or `history`, while three or more
// follow "one of" in a fixed order. Adding, renaming or reordering a field therefore changes the
// expected text of the unknown-field rows for that action.
TEST(LogRecords, ReadOrRefuseWithTheReaderText) {
  // The columns are the action, its arguments and the refusal. A row with two faults fixes which
  // one is reported: {"target":5,"offset":"a"} is refused for offset, although target stands first
  // in the text. A float is refused even when its value is whole, as offset 2.0 shows. For
  // logs.read a limit of -1 is refused because the type is unsigned, while 0 and 500 both read, so
  // reading the record sets no page range between them.
  const Case cases[] = {
      // LogRead: only `id` is required; `after` has a default but no null.
      {"logs.read", R"({"id":"s"})", ""},
      {"logs.read", R"({"id":"s","after":null})", "invalid type: null, expected u64"},
      {"logs.read", R"({"id":"s","limit":null})", ""},
      {"logs.read", R"({"id":"s","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {"logs.read", R"({"id":"s","generation":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {"logs.read", R"({"id":"s","limit":0})", ""},
      {"logs.read", R"({"id":"s","limit":500})", ""},
      {"logs.read", R"({"id":"s","display":"html"})", ""},
      {"logs.read", R"({"after":1})", "missing field `id`"},
      {"logs.read", R"({"id":"s","cursor":1})",
       "unknown field `cursor`, expected one of `id`, `after`, `query`, `level`, `tag`, `display`, `generation`, "
       "`revision`, `wait_ms`, `limit`"},
      {"logs.read",
       R"({"id":"s","after":3,"query":"","level":"error","tag":"T","display":null,"generation":1,"revision":2,"wait_ms":8000,"limit":20})",
       ""},
      // LogSourceAdd and LogSourceEdit.
      {"logs.source.add", R"({"target":"h","path":"/var/log/x"})", ""},
      {"logs.source.add", R"({"target":"h","path":"","name":null})", ""},
      {"logs.source.add", R"({"target":"h"})", "missing field `path`"},
      {"logs.source.add", R"({"path":"/x"})", "missing field `target`"},
      {"logs.source.add", R"({"target":"h","path":"/x","parser":"auto"})",
       "unknown field `parser`, expected one of `target`, `path`, `name`"},
      {"logs.source.add", R"({"target":null,"path":"/x"})", "invalid type: null, expected a string"},
      {"logs.source.update", R"({"id":"s","expected_revision":"r","display":"html"})", ""},
      {"logs.source.update", R"({"id":"s","expected_revision":"r","name":null,"path":null,"group":null,"parser":null})",
       ""},
      {"logs.source.update", R"({"id":"s"})", "missing field `expected_revision`"},
      {"logs.source.update", R"({"expected_revision":"r"})", "missing field `id`"},
      {"logs.source.update", R"({"id":"s","expected_revision":"r","target":"h"})",
       "unknown field `target`, expected one of `id`, `expected_revision`, `name`, `path`, `group`, `parser`, "
       "`display`"},
      {"logs.source.delete", R"({"id":"s"})", "missing field `expected_revision`"},
      // LogOpen.
      {"logs.open", R"({"source_id":"s"})", ""},
      {"logs.open", R"({"source_id":"s","history":null})", ""},
      {"logs.open", R"({"source_id":"s","history":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {"logs.open", R"({"source_id":"s","id":"x"})", "unknown field `id`, expected `source_id` or `history`"},
      {"logs.get", R"({"id":"s"})", ""},
      {"logs.close", R"({})", "missing field `id`"},
      // MonitorSample and MonitorProcesses.
      {"monitor.sample", R"({"target":"h"})", ""},
      {"monitor.sample", R"({"target":"h","hardware":null,"disk_io":true})", ""},
      {"monitor.sample", R"({"target":"h","hardware":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {"monitor.sample", R"({"target":"h","processes":true})",
       "unknown field `processes`, expected one of `target`, `hardware`, `disk_io`"},
      {"monitor.processes", R"({"target":"h","sort":"name"})", ""},
      {"monitor.processes", R"({"target":"h","sort":"memory","offset":10,"snapshot_id":"x","sequence":3})", ""},
      {"monitor.processes", R"({"target":"h","offset":-1})", "invalid value: integer `-1`, expected u64"},
      {"monitor.processes", R"({"target":"h","offset":2.0})", "invalid type: floating point `2.0`, expected u64"},
      {"monitor.processes", R"({"target":5,"offset":"a"})", R"(invalid type: string "a", expected u64)"},
      {"monitor.processes", R"({"sort":"cpu"})", "missing field `target`"},
      {"monitor.processes", R"({"target":"h","sequence":"3"})", R"(invalid type: string "3", expected u64)"},
      {"monitor.processes", R"({"target":"h","limit":10})",
       "unknown field `limit`, expected one of `target`, `sort`, `offset`, `snapshot_id`, `sequence`"},
      {"monitor.release", R"({"target":"h"})", ""},
      {"monitor.release", R"({})", "missing field `target`"},
      {"monitor.terminate", R"({"target":"h","snapshot_id":"s","pid":2,"start":"12"})", ""},
      {"monitor.terminate", R"({"target":"h","snapshot_id":"s","pid":2})", "missing field `start`"},
      // CopyRead, CopyWrite and the Id and FilePath rows of the family.
      {"file_copies.read", R"({"id":"c"})", ""},
      {"file_copies.read", R"({"id":"c","offset":null,"limit":4096})", ""},
      {"file_copies.read", R"({"id":"c","limit":-1})", "invalid value: integer `-1`, expected u64"},
      {"file_copies.read", R"({"id":"c","limit":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"file_copies.read", R"({"id":"c","revision":"r"})",
       "unknown field `revision`, expected one of `id`, `offset`, `limit`"},
      {"file_copies.write", R"({"id":"c","text":"","revision":"r"})", ""},
      {"file_copies.write", R"({"id":"c","text":"x"})", "missing field `revision`"},
      {"file_copies.write", R"({"id":"c","text":"x","revision":null})", "invalid type: null, expected a string"},
      {"file_copies.write", R"({"id":"c","text":"x","revision":"r","create_only":true})",
       "unknown field `create_only`, expected one of `id`, `text`, `revision`"},
      {"file_copies.create", R"({"target":"h","path":"/x"})", ""},
      {"file_copies.create", R"({"target":"h","path":"/x","id":"c"})",
       "unknown field `id`, expected `target` or `path`"},
      {"file_copies.list", R"({"offset":3})", ""},
      {"file_copies.result", R"({"id":"c"})", ""},
  };
  // The array goes over whole, so a new row is checked without a change here.
  testing::expect_record_cases(cases);
}

// Holds the schemas to the same rules as the refusal cases, so that a client validating against a
// schema and the reader agree on required and unknown fields. The logs.read schema is checked
// field by field; the table below covers the title, required list, closed object and flat layout
// of eight more.
TEST(LogRecords, Schemas) {
  // find answers nullptr for a name outside the catalog, so the names used in this test must be
  // existing rows.
  const Json read = find("logs.read")->schema();
  EXPECT_EQ(read["title"], "LogRead");
  // JSON arrays compare by position, so the order of the required names counts as well as their
  // presence.
  EXPECT_EQ(read["required"], Json::array({"id"}));
  // This is the schema's side of the "unknown field" refusal: a key such as cursor is invalid here
  // and refused by the reader.
  EXPECT_EQ(read["additionalProperties"], false);
  EXPECT_EQ(read["properties"]["after"]["default"], 0);
  // A plain "integer" rather than a pair with "null" matches the refusal of {"after":null}; the
  // default of 0 applies only when the field is left out.
  EXPECT_EQ(read["properties"]["after"]["type"], "integer");
  EXPECT_EQ(read["properties"]["after"]["format"], "uint64");
  // The format follows the integer type named in the refusals: limit is a usize and gives "uint",
  // while after is a u64 and gives "uint64".
  EXPECT_EQ(read["properties"]["limit"]["format"], "uint");
  // Without $defs the schema is flat, and a client has no references to resolve.
  EXPECT_FALSE(read.contains("$defs"));
  // Streaming the property name into the failure tells which field gained a description, since the
  // loop itself gives no other hint.
  for (const auto& [name, value] : read["properties"].items()) EXPECT_FALSE(value.contains("description")) << name;

  const struct {
    const char* action;
    const char* title;
    // Braces around plain strings build a JSON array here. nlohmann::json makes an object only
    // when each element is itself a two-element array that starts with a string, so {"target",
    // "path"} becomes ["target","path"].
    Json required;
  } schemas[] = {
      {"logs.source.add", "LogSourceAdd", {"target", "path"}},
      {"logs.source.update", "LogSourceEdit", {"id", "expected_revision"}},
      {"logs.open", "LogOpen", {"source_id"}},
      {"monitor.sample", "MonitorSample", {"target"}},
      {"monitor.processes", "MonitorProcesses", {"target"}},
      {"monitor.terminate", "MonitorTerminateRequest", {"target", "snapshot_id", "pid", "start"}},
      {"file_copies.read", "CopyRead", {"id"}},
      {"file_copies.write", "CopyWrite", {"id", "text", "revision"}},
  };
  for (const auto& s : schemas) {
    const Json schema = find(s.action)->schema();
    EXPECT_EQ(schema["title"], s.title) << s.action;
    // The order matters here too: LogSourceEdit must list id before expected_revision.
    EXPECT_EQ(schema["required"], s.required) << s.action;
    EXPECT_EQ(schema["additionalProperties"], false) << s.action;
    EXPECT_FALSE(schema.contains("$defs")) << s.action;
  }
  // The same field name has another width in this record: the refusal for file_copies.read says
  // u64, so the format is "uint64", where limit of logs.read gives "uint".
  EXPECT_EQ(find("file_copies.read")->schema()["properties"]["limit"]["format"], "uint64");
}

// Pins domain, permission and method name for 23 rows, then a few texts that clients read, then
// two names that must not resolve. A permission is a catalog label and need not be a capability
// name: "monitor.read+exec" stands for two capabilities that must both be held, as the visibility
// test shows.
TEST(LogRecords, RowsAndTheirTexts) {
  const struct {
    const char* name;
    const char* domain;
    const char* permission;
  } rows[] = {
      {"file_copies.list", "files", "files.read"},
      {"file_copies.create", "files", "files.read"},
      {"file_copies.get", "files", "files.read"},
      {"file_copies.download", "files", "files.read"},
      {"file_copies.downloaded", "files", "files.read"},
      {"file_copies.read", "files", "files.read"},
      {"file_copies.write", "files", "files.write"},
      {"file_copies.return", "files", "files.write"},
      {"file_copies.result", "files", "files.read"},
      {"file_copies.delete", "files", "files.write"},
      {"logs.source.get", "logs", "logs.follow"},
      {"logs.source.update", "logs", "logs.manage"},
      {"logs.source.delete", "logs", "logs.manage"},
      {"monitor.sample", "monitor", "monitor.read"},
      {"monitor.processes", "monitor", "monitor.read"},
      {"monitor.release", "monitor", "monitor.read"},
      {"monitor.terminate", "monitor", "monitor.read+exec"},
      {"logs.source.add", "logs", "logs.read"},
      {"logs.open", "logs", "logs.follow"},
      {"logs.get", "logs", "logs.follow"},
      {"logs.read", "logs", "logs.follow"},
      {"logs.reconnect", "logs", "logs.follow"},
      {"logs.close", "logs", "logs.follow"},
  };
  for (const auto& r : rows) {
    const Action* action = find(r.name);
    // ASSERT rather than EXPECT, because the lines below dereference the pointer. A missing row
    // ends the test at once, and the rows after it are not looked at.
    ASSERT_NE(action, nullptr) << r.name;
    EXPECT_EQ(action->domain, r.domain) << r.name;
    // The method is derived from the action name, so logs.read must be sent to the core as
    // mcp.logs.read. Renaming an action renames its core method with it.
    EXPECT_EQ(action->method, "mcp." + std::string(r.name));
    EXPECT_EQ(action->permission, r.permission) << r.name;
  }
  // These texts are compared exactly, so a change of wording in the catalog has to be made here as
  // well.
  EXPECT_EQ(find("logs.read")->summary,
            "Read a small page of log lines, with optional text, level and Logcat tag filters.");
  // The keywords mix Chinese and English words in one string; their order and spacing are part of
  // the comparison.
  EXPECT_EQ(find("logs.read")->keywords, "日志 查询 安卓 Tag logcat 尾部 filter");
  EXPECT_EQ(find("monitor.processes")->result,
            "Returns up to ten processes. Pass snapshot_id and sequence with next_offset to detect a changed sample.");
  EXPECT_EQ(find("file_copies.result")->result, "Returns running until done, then returns the updated copy metadata.");
  EXPECT_EQ(find("logs.source.add")->result,
            "Returns the saved source ID. The log must belong to an explicitly authorized SSH download directory.");
  // An unknown name gives nullptr and no exception. These two names must stay out of the catalog
  // although other file_copies rows exist.
  EXPECT_EQ(find("file_copies.save"), nullptr);
  EXPECT_EQ(find("file_copies.usage"), nullptr);
}

// Who sees the log actions: logs.read alone shows only logs.source.add;
// with sftp.read (or android.logs alone) the six logs.follow rows.
TEST(LogRecords, LogsFollowVisibility) {
  // Builds a scope with all_permissions off, so that the capabilities alone decide what is
  // visible. A braced argument such as {"logs.read", "sftp.read"} becomes a JSON array, while the
  // two pairs in the body become an object.
  auto scope = [](Json capabilities) {
    return Json{{"all_permissions", false}, {"capabilities", std::move(capabilities)}};
  };
  // The rows whose permission is logs.follow; a new row with that permission belongs in this list
  // too.
  const char* follow[] = {"logs.open", "logs.get", "logs.read", "logs.reconnect", "logs.close", "logs.source.get"};
  EXPECT_TRUE(find("logs.source.add")->visible(scope({"logs.read"})));
  for (const char* name : follow) {
    // logs.read alone must not reveal these rows, though the same scope shows logs.source.add one
    // line earlier.
    EXPECT_FALSE(find(name)->visible(scope({"logs.read"}))) << name;
    EXPECT_TRUE(find(name)->visible(scope({"logs.read", "sftp.read"}))) << name;
    // android.logs is enough without logs.read, so the rule is an alternative and not a plain list
    // of required capabilities.
    EXPECT_TRUE(find(name)->visible(scope({"android.logs"}))) << name;
  }
  // Reading the monitor does not allow ending a process; the row appears once exec is held as
  // well.
  EXPECT_FALSE(find("monitor.terminate")->visible(scope({"monitor.read"})));
  EXPECT_TRUE(find("monitor.terminate")->visible(scope({"monitor.read", "exec"})));
  // The files.read permission of this row is not met by the SFTP capabilities, even when both are
  // held.
  EXPECT_FALSE(find("file_copies.get")->visible(scope({"sftp.read", "sftp.write"})));
}

}  // namespace
}  // namespace tarno::mcp::catalog
