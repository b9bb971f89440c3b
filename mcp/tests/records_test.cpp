// The argument records of the catalog rows: what each reads, the exact
// refusal texts, and the schemas they publish.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "tarno/json/write.hpp"
#include "tarno/mcp/catalog/arguments.hpp"
#include "record_cases.hpp"
#include "tarno/mcp/catalog/catalog.hpp"

namespace tarno::mcp::catalog {
namespace {

using Json = nlohmann::json;

using Case = testing::RecordCase;

// Validation through the rows themselves, so that each row is checked to
// read with the record it publishes.
TEST(ArgumentRecords, ReadOrRefuseWithTheReaderText) {
  // Members are met in key order, because nlohmann keeps an object sorted, and missing fields are
  // looked for after the present ones have been read. So `{"zeta":1,"alpha":2}` names `alpha`,
  // `{"foo":1,"expected_revision":2}` stops at the wrong type before it reaches `foo`, and
  // `{"x":1}` is refused for `x` rather than for `id`. Missing fields are named in declaration
  // order. A draft may also be an array read by position: in `["build","/tmp","make",false]` the
  // text "build" lands in `id`, so `false` lands in `command` and fails on its type before the
  // length counts.
  const Case cases[] = {
      {"hosts.create", R"({"name":"","address":"","username":""})", ""},
      {"hosts.create", R"({"name":"a","address":"b","username":"c","port":22})", ""},
      {"hosts.create", R"({"name":"a","address":"b","username":"c","port":null})", ""},
      {"hosts.create", R"({"name":"a","address":"b","username":"c","port":70000})",
       "invalid value: integer `70000`, expected u16"},
      {"hosts.create", R"({"name":"a","address":"b","username":"c","port":"22"})",
       R"(invalid type: string "22", expected u16)"},
      {"hosts.create", R"({"name":"a","address":"b","username":"c","jumps":"bastion"})",
       R"(invalid type: string "bastion", expected a sequence)"},
      {"hosts.create", R"({"name":"a","address":"b","username":"c","jumps":[2]})",
       "invalid type: integer `2`, expected a string"},
      {"hosts.create", R"({"name":"a","address":"b","username":"c","jumps":[]})", ""},
      {"hosts.create", R"({"name":"a","address":"b","username":"c","auth":true})",
       "invalid type: boolean `true`, expected a string"},
      {"hosts.create", R"({"port_number":22})",
       "unknown field `port_number`, expected one of `name`, `address`, `username`, `port`, `group`, `auth`, "
       "`identity_id`, `proxy_id`, `jumps`"},
      {"hosts.create", R"({})", "missing field `name`"},
      {"hosts.update", R"({"id":"h","expected_revision":"r"})", ""},
      {"hosts.update", R"({"id":"h"})", "missing field `expected_revision`"},
      {"hosts.update", R"({"id":"h","expected_revision":"r","clear_proxy":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"hosts.update", R"({"id":"h","expected_revision":"r","keepalive":-1})",
       "invalid value: integer `-1`, expected u16"},
      {"hosts.update", R"({"id":"h","expected_revision":"r","timeout":0,"keepalive_max":65535})", ""},
      {"hosts.update", R"({"id":"h","expected_revision":"r","port":22.5})",
       "invalid type: floating point `22.5`, expected u16"},
      {"hosts.move", R"({"id":"h","group":"","expected_revision":"r"})", ""},
      {"hosts.move", R"({"id":"h","expected_revision":"r"})", "missing field `group`"},
      {"hosts.move", R"({"id":"h","group":null,"expected_revision":"r"})", "invalid type: null, expected a string"},
      {"hosts.rename", R"({})", "missing field `id`"},
      {"hosts.rename", R"({"name":"n"})", "missing field `id`"},
      {"hosts.rename", R"({"x":1})", "unknown field `x`, expected one of `id`, `name`, `expected_revision`"},
      {"groups.create", R"({})", "missing field `name`"},
      {"groups.create", R"({"path":"a"})", "unknown field `path`, expected `name`"},
      {"connection.open", R"({"target":"h","password":null})", ""},
      {"connection.open", R"({"id":"h"})", "unknown field `id`, expected `target` or `password`"},
      {"hosts.get", R"({"id":""})", ""},
      {"hosts.get", R"({"id":7})", "invalid type: integer `7`, expected a string"},
      {"hosts.get", R"({"id":null})", "invalid type: null, expected a string"},
      {"hosts.delete", R"({})", "missing field `id`"},
      {"hosts.delete", R"({"foo":1,"expected_revision":2})", "invalid type: integer `2`, expected a string"},
      {"hosts.delete", R"({"zeta":1,"alpha":2})", "unknown field `alpha`, expected `id` or `expected_revision`"},
      {"ssh.profile.list", R"({"id":"h","profile_id":"p"})", "unknown field `profile_id`, expected `id`"},
      {"ssh.profile.get", R"({"id":"h","profile_id":"p","expected_revision":"r"})",
       "unknown field `expected_revision`, expected `id` or `profile_id`"},
      {"ssh.profile.delete", R"({"id":"h","profile_id":"p"})", "missing field `expected_revision`"},
      {"ssh.profile.save",
       R"({"id":"h","expected_revision":"r","profile":{"name":"b","directory":"/","command":"make","run_on_reconnect":false}})",
       ""},
      {"ssh.profile.save",
       R"({"id":"h","expected_revision":"r","profile":{"id":null,"name":"b","directory":"/","command":"","run_on_reconnect":true}})",
       ""},
      {"ssh.profile.save",
       R"({"id":"h","expected_revision":"r","profile":{"name":"b","command":"","run_on_reconnect":true}})",
       "missing field `directory`"},
      {"ssh.profile.save", R"({"id":"h","expected_revision":"r","profile":{"directory":"/","run_on_reconnect":true}})",
       "missing field `name`"},
      {"ssh.profile.save",
       R"({"id":"h","expected_revision":"r","profile":{"name":"b","directory":"/","command":"","run_on_reconnect":1}})",
       "invalid type: integer `1`, expected a boolean"},
      {"ssh.profile.save",
       R"({"id":"h","expected_revision":"r","profile":{"id":7,"name":"b","directory":"/","command":"","run_on_reconnect":true}})",
       "invalid type: integer `7`, expected a string"},
      {"ssh.profile.save",
       R"({"id":"h","expected_revision":"r","profile":{"shell":"sh","name":"b","directory":"/","command":"","run_on_reconnect":true}})",
       "unknown field `shell`, expected one of `id`, `name`, `directory`, `command`, `run_on_reconnect`"},
      {"ssh.profile.save", R"({"id":"h","expected_revision":"r","profile":null})",
       "invalid type: null, expected struct SshProfileDraft"},
      {"ssh.profile.save", R"({"id":"h","expected_revision":"r","profile":"x"})",
       R"(invalid type: string "x", expected struct SshProfileDraft)"},
      {"ssh.profile.save", R"({"id":"h","expected_revision":"r","profile":[null,"build","/tmp","make",false]})", ""},
      {"ssh.profile.save", R"({"id":"h","expected_revision":"r","profile":[null,"build","/tmp","make"]})",
       "invalid length 4, expected struct SshProfileDraft with 5 elements"},
      {"ssh.profile.save", R"({"id":"h","expected_revision":"r","profile":[null,"build","/tmp","make",false,1]})",
       "invalid length 6, expected fewer elements in array"},
      {"ssh.profile.save", R"({"id":"h","expected_revision":"r","profile":["build","/tmp","make",false]})",
       "invalid type: boolean `false`, expected a string"},
      {"ssh.profile.save", R"({"id":"h","expected_revision":"r","profile_id":"p"})",
       "unknown field `profile_id`, expected one of `id`, `expected_revision`, `profile`"},
  };
  // A failed ASSERT inside the helper returns from the helper alone, so the rows after the failing
  // one are not tried in that run. Keep this call last in the test, or later statements would
  // still run after such a failure.
  testing::expect_record_cases(cases);
}

// These records are read directly with `json::read`, without a catalog row in between, so the
// error is the bare text and there is no `invalid_input` code to compare. A text changed here
// changes for the actions that use the same record.
TEST(ArgumentRecords, SharedRecordTexts) {
  using namespace arguments;
  // `Json::object()` is spelled out because a default-built Json is null, not an empty object.
  EXPECT_EQ(json::read<Empty>(Json::object()).has_value(), true);
  // nlohmann takes a braced list of pairs that start with a string as an object, so this is
  // `{"verbose":true}`. A record without fields has its own ending for the refusal, as there is no
  // name to offer.
  EXPECT_EQ(json::read<Empty>(Json{{"verbose", true}}).error(), "unknown field `verbose`, there are no fields");
  EXPECT_EQ(json::read<Inventory>(Json{{"limit", -1}}).error(), "invalid value: integer `-1`, expected usize");
  // The stored kind decides, not the value: 5.0 is a whole number but is held as floating point,
  // so it is refused as a wrong type, where -1 above is a wrong value.
  EXPECT_EQ(json::read<Inventory>(Json{{"limit", 5.0}}).error(), "invalid type: floating point `5.0`, expected usize");
  EXPECT_EQ(json::read<Inventory>(Json{{"kinds", "x"}}).error(),
            "unknown field `kinds`, expected one of `kind`, `query`, `group`, `state`, `cursor`, `limit`");
  EXPECT_EQ(json::read<ResourceId>(Json{{"id", "a"}}).error(), "missing field `kind`");
  // With a single known field the text names it alone; two are joined by `or`, and three or more
  // follow `one of`.
  EXPECT_EQ(json::read<Target>(Json{{"target", "h"}, {"host", "h"}}).error(),
            "unknown field `host`, expected `target`");
  EXPECT_EQ(json::read<OffsetPage>(Json{{"offset", "10"}}).error(), R"(invalid type: string "10", expected u64)");
  // Variant names are matched with their case, so `TEXT` is not `text`.
  EXPECT_EQ(json::read<Encoding>(Json("TEXT")).error(), "unknown variant `TEXT`, expected `text` or `base64`");
  // A variant may also come as a map with one member, the variant as key and null as its value.
  // Here the key is known and the refusal is about the 1 that stands where null must be.
  EXPECT_EQ(json::read<Encoding>(Json{{"text", 1}}).error(), "invalid type: integer `1`, expected unit");
  // The map form needs exactly one key, so an empty map is refused before there is a variant to
  // look up.
  EXPECT_EQ(json::read<Encoding>(Json::object()).error(), "invalid value: map, expected map with a single key");
  EXPECT_EQ(json::read<Encoding>(Json(true)).error(), "invalid type: boolean `true`, expected string or map");
  // This is the map form that reads, and it gives the same value as the plain string "text" would.
  EXPECT_EQ(*json::read<Encoding>(Json{{"text", nullptr}}), Encoding::text);
}

// Kept as a bare member without braces or commas, so that it can stand first in a schema or follow
// `$defs`, which sorts ahead of it.
constexpr std::string_view kMeta = R"("$schema":"https://json-schema.org/draft/2020-12/schema")";

// `rest` is the text of the remaining members, without outer braces and with its keys already in
// sorted order, since the result is compared as text. For example `"title":"X"` becomes
// `{"$schema":"...","title":"X"}`. It must not be empty, or the comma would be left hanging before
// the closing brace.
std::string with_meta(std::string_view rest) { return "{" + std::string(kMeta) + "," + std::string(rest) + "}"; }

TEST(ArgumentRecords, PublishedSchemas) {
  using namespace arguments;
  struct Expected {
    const char* action;
    std::string text;
  };
  // Object keys stand sorted while `required` keeps the order of declaration, which is why
  // `hosts.delete` lists `expected_revision` first under `properties` but `id` first under
  // `required`. An optional field admits null in its type and is left out of `required`. The
  // `ssh.profile.save` text is put together by hand because `with_meta` would place `$schema`
  // ahead of `$defs`.
  const Expected expected[] = {
      {"groups.create",
       with_meta(
           R"("additionalProperties":false,"properties":{"name":{"type":"string"}},"required":["name"],"title":"Name","type":"object")")},
      {"hosts.get",
       with_meta(
           R"("additionalProperties":false,"properties":{"id":{"type":"string"}},"required":["id"],"title":"Id","type":"object")")},
      {"hosts.delete",
       with_meta(
           R"("additionalProperties":false,"properties":{"expected_revision":{"type":"string"},"id":{"type":"string"}},"required":["id","expected_revision"],"title":"WithRevision","type":"object")")},
      {"connection.open",
       with_meta(
           R"("additionalProperties":false,"properties":{"password":{"type":["string","null"]},"target":{"type":"string"}},"required":["target"],"title":"ConnectionOpen","type":"object")")},
      {"ssh.profile.save",
       R"({"$defs":{"SshProfileDraft":{"additionalProperties":false,"properties":{"command":{"type":"string"},"directory":{"type":"string"},"id":{"type":["string","null"]},"name":{"type":"string"},"run_on_reconnect":{"type":"boolean"}},"required":["name","directory","command","run_on_reconnect"],"type":"object"}},)" +
           std::string(kMeta) +
           R"(,"additionalProperties":false,"properties":{"expected_revision":{"type":"string"},"id":{"type":"string"},"profile":{"$ref":"#/$defs/SshProfileDraft"}},"required":["id","expected_revision","profile"],"title":"SshProfileSave","type":"object"})"},
  };
  for (const auto& e : expected) {
    const Action* action = find(e.action);
    // Stops the test here, since the lines below go through the pointer.
    ASSERT_NE(action, nullptr);
    // Comparing the written text also pins key order and spacing, which a comparison of two Json
    // values would let pass.
    EXPECT_EQ(json::write(action->schema()), e.text) << e.action;
    // Two separate calls must agree, so asking for a schema may not alter what the next caller
    // gets.
    EXPECT_EQ(action->schema(), action->schema());
  }
  const Json create = json::root_schema<CreateHost>();
  // Both sides are Json values here, so the order of keys in the literal does not matter. The
  // bounds are those of a 16-bit unsigned number, and they agree with the table above, where port
  // 70000 is refused and null is read.
  EXPECT_EQ(create["properties"]["port"],
            Json::parse(R"({"type":["integer","null"],"format":"uint16","minimum":0,"maximum":65535})"));
  // Null may stand for the whole list but not for an element, whose type is a plain string.
  EXPECT_EQ(create["properties"]["jumps"], Json::parse(R"({"type":["array","null"],"items":{"type":"string"}})"));
  EXPECT_EQ(create["required"], Json::parse(R"(["name","address","username"])"));
  // `create` is const, and nlohmann's const `operator[]` must not be given a missing key, so
  // absence is tested with `contains`. A schema that refers to no definition leaves `$defs` out
  // instead of carrying an empty one.
  EXPECT_FALSE(create.contains("$defs"));
  // With no fields, both `properties` and `required` are left out, not written as empty.
  EXPECT_EQ(json::write(json::root_schema<Empty>()),
            with_meta(R"("additionalProperties":false,"title":"Empty","type":"object")"));
  EXPECT_EQ(
      json::write(json::root_schema<OffsetPage>()),
      with_meta(
          R"("additionalProperties":false,"properties":{"offset":{"format":"uint64","minimum":0,"type":["integer","null"]}},"title":"OffsetPage","type":"object")"));
  // A record whose fields are all optional publishes no `required` key.
  EXPECT_FALSE(json::root_schema<Inventory>().contains("required"));
  // The whole member is compared, so the description is pinned too. The maximum of 20 stands in
  // that description alone: there is no `maximum` keyword beside `minimum`.
  EXPECT_EQ(
      json::root_schema<Inventory>()["properties"]["limit"],
      Json::parse(
          R"({"description":"Default 6, maximum 20. The byte budget may shorten a page.","format":"uint","minimum":0,"type":["integer","null"]})"));
}

TEST(Catalog, RowsAndTexts) {
  // Holds views, not copies, so it relies on the rows keeping their names in place while the loop
  // runs.
  std::set<std::string_view> names;
  for (const Action& action : actions()) {
    // `insert` reports false in `second` when the name is already there. Names must be unique
    // because `find` gives back a single row for a name.
    EXPECT_TRUE(names.insert(action.name).second) << action.name;
    // An empty text fails this as well, so the check also makes sure that there is a summary.
    EXPECT_TRUE(action.summary.ends_with('.')) << action.name;
    EXPECT_TRUE(action.result.ends_with('.')) << action.name;
    // The size is in bytes; the ASCII check below makes that the same as the number of characters.
    EXPECT_LE(action.summary.size(), 100u) << action.name;
    EXPECT_LE(action.keywords.size(), 87u) << action.name;
    // `unsigned char` matters: where plain char is signed, a byte such as 0xC3 would become
    // negative and slip under 0x80.
    for (unsigned char c : action.summary) EXPECT_LT(c, 0x80) << action.name;
  }
  // The method behind an action need not repeat the action's name: this one differs, while
  // `connection.open` below is the same on both sides.
  EXPECT_EQ(find("hosts.get")->method, "mcp.host_get");
  EXPECT_EQ(find("connection.open")->method, "connection.open");
  // Lookup is by the exact name, with no folding of case and no trimming of blanks on either side.
  EXPECT_EQ(find("HOSTS.GET"), nullptr);
  EXPECT_EQ(find("hosts.get "), nullptr);
  EXPECT_EQ(find(" hosts.get"), nullptr);
}

}  // namespace
}  // namespace tarno::mcp::catalog
