// The argument records of the Android actions, read through the catalog
// rows that publish them: the exact refusal texts, the schemas, the rows.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "record_cases.hpp"
#include "tarno/mcp/catalog/catalog.hpp"

namespace tarno::mcp::catalog {
namespace {

using Json = nlohmann::json;

// Rows of this local type go to testing::expect_record_cases, which the database record tests call
// with testing::RecordCase, so that helper has to accept both types.
struct Case {
  const char* action;
  // Owned text rather than a pointer, because one android.apps row builds its arguments at run
  // time around a query of 300 letters and the row must keep the result alive.
  std::string arguments;
  const char* error;  // empty: read
};

// Each row holds one rule of the readers. A number of the wrong sign and a number of the wrong
// kind get different texts: limit -1 is an "invalid value", limit 2.5 an "invalid type". Null is
// taken for an optional member such as address in android.connect. The unknown-field text joins
// two known names with "or" and switches to "one of" with a list when there are more.
TEST(AndroidRecords, ReadOrRefuseWithTheReaderText) {
  // Limits of 0 and 500, a 300-letter query and the package "a/b" are expected to be read, so a
  // range or format check added to the records would break these rows. The order of the names
  // inside a refusal counts too, since the text is spelled out in full.
  const Case cases[] = {
      // The records check types only: what the strings hold is the service's.
      {"android.pair", R"({"address":"","code":""})", ""},
      {"android.pair", R"({"address":"10.0.0.5:37000","code":123456})",
       "invalid type: integer `123456`, expected a string"},
      {"android.pair", R"({"address":"10.0.0.5:37000"})", "missing field `code`"},
      {"android.pair", R"({"code":"123456"})", "missing field `address`"},
      {"android.pair", R"({"address":"a","code":"1","id":"x"})", "unknown field `id`, expected `address` or `code`"},
      {"android.connect_usb", R"({})", "missing field `usb_id`"},
      {"android.connect_usb", R"({"usb_id":"nothing attached"})", ""},
      {"android.connect", R"({"id":"d"})", ""},
      {"android.connect", R"({"id":"d","address":null})", ""},
      {"android.connect", R"({"address":"10.0.0.5:5555"})", "missing field `id`"},
      {"android.apps", R"({"id":"d","limit":0})", ""},
      {"android.apps", std::string(R"({"id":"d","limit":500,"query":")").append(300, 'a').append(R"("})"), ""},
      {"android.apps", R"({"id":"d","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {"android.apps", R"({"id":"d","limit":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {"android.apps", R"({"id":"d","offset":-1})", "invalid value: integer `-1`, expected u64"},
      {"android.apps", R"({"id":"d","system":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {"android.apps", R"({"id":"d","system":null,"query":null,"limit":null,"offset":null,"revision":null})", ""},
      {"android.apps", R"({"id":"d","cursor":"x"})",
       "unknown field `cursor`, expected one of `id`, `system`, `query`, `limit`, `offset`, `revision`"},
      {"android.app.info", R"({"id":"d","package":"a/b"})", ""},
      {"android.app.launch", R"({"id":"d","package":"com.example","activity":".Main"})",
       "unknown field `activity`, expected `id` or `package`"},
      {"android.app.stop", R"({"id":"d"})", "missing field `package`"},
      {"android.app.uninstall", R"({"package":"com.example"})", "missing field `id`"},
      {"android.app.inspect", R"({"id":"d","artifact_id":"a"})", ""},
      {"android.app.inspect", R"({"id":"d","artifact_id":"a","path":"/etc/passwd"})",
       "unknown field `path`, expected `id` or `artifact_id`"},
      {"android.app.install", R"({"id":"d","artifact_id":"a","package":"p","request_id":""})", ""},
      {"android.app.install", R"({"id":"d","artifact_id":"a","package":"p"})", "missing field `request_id`"},
      {"android.app.install", R"({"id":"d","artifact_id":"a"})", "missing field `package`"},
      {"android.app.install", R"({"id":"d","artifact_id":"a","package":"p","request_id":"r","path":"/x"})",
       "unknown field `path`, expected one of `id`, `artifact_id`, `package`, `request_id`"},
      {"android.log.save", R"({"id":"d","package":null})", ""},
      {"android.log.save", R"({"package":null})", "missing field `id`"},
      {"android.usb", R"({"limit":0,"offset":3,"revision":"r"})", ""},
      {"android.device.get", R"({})", "missing field `id`"},
      {"android.install.cancel", R"({"id":"j"})", ""},
  };
  testing::expect_record_cases(cases);
}

// The published schema has to agree with what the reader does: required names match the "missing
// field" refusals, and a closed property list matches the "unknown field" ones.
TEST(AndroidRecords, Schemas) {
  const struct {
    const char* action;
    const char* title;
    // A braced list of plain strings becomes a JSON array here, so {"usb_id"} is ["usb_id"] and
    // {"id", "package"} is a two-element array, not an object with one member.
    Json required;
  } schemas[] = {
      {"android.pair", "AndroidPair", {"address", "code"}},
      {"android.connect_usb", "AndroidUsb", {"usb_id"}},
      {"android.connect", "AndroidConnect", {"id"}},
      {"android.apps", "AndroidApps", {"id"}},
      {"android.app.info", "AndroidPackage", {"id", "package"}},
      {"android.app.inspect", "AndroidApk", {"id", "artifact_id"}},
      {"android.app.install", "AndroidInstall", {"id", "artifact_id", "package", "request_id"}},
      {"android.log.save", "AndroidLog", {"id"}},
  };
  for (const auto& s : schemas) {
    const Json schema = find(s.action)->schema();
    EXPECT_EQ(schema["title"], s.title) << s.action;
    // JSON arrays compare element by element, so the order counts as well: ["package","id"] would
    // fail for android.app.info.
    EXPECT_EQ(schema["required"], s.required) << s.action;
    EXPECT_EQ(schema["additionalProperties"], false) << s.action;
    EXPECT_FALSE(schema.contains("$defs")) << s.action;
    // Across the listed schemas exactly one property may carry a description, request_id of
    // AndroidInstall; a description added to another property fails here. Building a std::string
    // from the title makes the comparison look at characters instead of pointers. items() refers
    // into schema, which is why the schema is held in a local for the whole loop.
    for (const auto& [name, value] : schema["properties"].items())
      EXPECT_EQ(value.contains("description"), s.title == std::string("AndroidInstall") && name == "request_id")
          << s.action << " " << name;
  }
  const Json apps = find("android.apps")->schema();
  // The formats mirror the refusal texts: limit is "uint" where the reader says usize, and offset
  // is "uint64" where it says u64.
  EXPECT_EQ(apps["properties"]["limit"]["format"], "uint");
  EXPECT_EQ(apps["properties"]["offset"]["format"], "uint64");
  EXPECT_EQ(find("android.app.install")->schema()["properties"]["request_id"]["description"],
            "Stable request key for retries. Reuse the original key to recover a job.");
}

// The table names 23 rows, the same number the catalog test expects for the android domain. A new
// android action therefore changes that count as well as this list.
TEST(AndroidRecords, RowsAndTheirTexts) {
  const struct {
    const char* name;
    const char* permission;
  } rows[] = {
      {"android.install.get", "android.apps.write"},
      {"android.install.cancel", "android.apps.write"},
      {"android.device.get", "android.connect"},
      {"android.usb", "android.enroll"},
      {"android.pair", "android.enroll"},
      {"android.connect_usb", "android.enroll"},
      {"android.connect", "android.connect"},
      {"android.disconnect", "android.connect"},
      {"android.forget", "android.enroll"},
      {"android.apps", "android.apps.read"},
      {"android.app.info", "android.apps.read"},
      {"android.app.inspect", "android.apps.read"},
      {"android.app.install", "android.apps.write"},
      {"android.app.launch", "android.apps.write"},
      {"android.app.stop", "android.apps.write"},
      {"android.app.uninstall", "android.apps.write"},
      {"android.log.save", "android.logs"},
      {"android.shell.open", "android.shell"},
      {"android.shell.get", "android.shell"},
      {"android.shell.read", "android.shell"},
      {"android.shell.input", "android.shell"},
      {"android.shell.resize", "android.shell"},
      {"android.shell.close", "android.shell"},
  };
  for (const auto& r : rows) {
    const Action* action = find(r.name);
    // ASSERT rather than EXPECT, because the checks below dereference the pointer; an unknown name
    // ends the test here.
    ASSERT_NE(action, nullptr) << r.name;
    EXPECT_EQ(action->domain, "android") << r.name;
    // The method follows from the name by a fixed prefix, so android.usb must go to
    // mcp.android.usb.
    EXPECT_EQ(action->method, std::string("mcp.").append(r.name));
    EXPECT_EQ(action->permission, r.permission) << r.name;
  }
  // Adjacent literals are joined without a separator, so the blank that ends the first one is part
  // of the expected text.
  EXPECT_EQ(find("android.app.install")->result,
            "Returns an installation job ID. Confirm the package with android.app.inspect, then reuse request_id when "
            "retrying and wait on kind android_install.");
  EXPECT_EQ(find("android.usb")->keywords, "ADB 安卓 USB 搜索设备 discover");
  EXPECT_EQ(find("android.pair")->summary, "Pair with Android wireless debugging using the displayed pairing code.");
  // The console input goes through the console's own validator: a text and
  // control keys, never both.
  const Json both = Json::parse(R"({"id":"c","text":"x","keys":["enter"]})");
  // Inside the raw literal \n stays a backslash and an n; the JSON parser turns it into a real
  // line feed, so the validator sees ls followed by a newline.
  const Json text = Json::parse(R"({"id":"c","text":"ls\n"})");
  // This compares verdicts and does not state which one is right: the android row must accept or
  // refuse the mixed input exactly as the serial row does. The check after it fixes the outcome
  // for text alone.
  EXPECT_EQ(find("android.shell.input")->validate(both).has_value(),
            find("serial.shell.input")->validate(both).has_value());
  EXPECT_TRUE(find("android.shell.input")->validate(text).has_value());
}

}  // namespace
}  // namespace tarno::mcp::catalog
