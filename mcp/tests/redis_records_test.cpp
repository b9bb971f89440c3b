// The argument records of the Redis actions, read through the catalog rows
// that publish them: the exact refusal texts and the schemas.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "record_cases.hpp"
#include "tarno/mcp/catalog/catalog.hpp"

namespace tarno::mcp::catalog {
namespace {

using Json = nlohmann::json;

using Case = testing::RecordCase;

// The table holds the reader to form alone: types, integer ranges, known names and required
// fields. Values that are merely odd must read, such as a `mode` of "anything", a `limit` of 0 or
// 10000000, an empty channel, or a time to live given in both seconds and milliseconds. Tightening
// a record so that it refuses one of these breaks the row with the empty refusal. As in the host
// tables, an unknown or mistyped member is reported ahead of a missing one.
TEST(RedisRecords, ReadOrRefuseWithTheReaderText) {
  // The smallest object that reads as a profile: `{}` is refused for `name`, and `{"name":"n"}`
  // for `address`. It is spliced into the rows below as raw JSON, so what follows it must supply
  // the comma before the next member and the brace that closes the arguments. Being a std::string,
  // it also makes the `+` with the raw literals on both sides work.
  const std::string profile = R"({"name":"n","address":"127.0.0.1"})";
  // Bounds are tried on both edges: 4294967295 is the largest u32 and reads, 4294967296 is one
  // more and does not. `encoding` is a fixed choice in `redis.string.read`, which refuses `utf8`,
  // but free text in `redis.collection.value`, which reads it. Unknown members are refused beside
  // the profile yet read inside it, as the two `colour` rows show. A stream field may be an object
  // or the pair `["n","v"]`, repeated names are kept, and one bad element refuses the whole list:
  // `7` in second place fails although the first element is sound.
  const Case cases[] = {
      // Keys and values.
      {"redis.inspect", R"({"id":"s","key":"k"})", ""},
      {"redis.key.delete", R"({"id":"s","key":"k"})", ""},
      {"redis.inspect", R"({"id":"s","key":"k","database":1})", "unknown field `database`, expected `id` or `key`"},
      {"redis.key.delete", R"({"id":"s","key":"k","database":1})", "unknown field `database`, expected `id` or `key`"},
      {"redis.writing", R"({"id":"s"})", "missing field `enabled`"},
      {"redis.writing", R"({"id":"s","enabled":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {"redis.writing", R"({"id":"s","enabled":null})", "invalid type: null, expected a boolean"},
      {"redis.writing", R"({"id":"s","enabled":false})", ""},
      {"redis.open", R"({"profile_id":"p","database":16})", ""},
      {"redis.open", R"({"profile_id":"p","database":4294967295})", ""},
      {"redis.open", R"({"profile_id":"p","database":null})", ""},
      {"redis.open", R"({"profile_id":"p","database":-1})", "invalid value: integer `-1`, expected u32"},
      {"redis.open", R"({"profile_id":"p","database":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"redis.open", R"({"profile_id":"p","database":"2"})", R"(invalid type: string "2", expected u32)"},
      {"redis.open", R"({"profile_id":"p","database":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {"redis.keys", R"({"id":"s"})", ""},
      {"redis.keys", R"({"id":"s","mode":"anything","limit":0})", ""},
      {"redis.keys", R"({"id":"s","limit":10000000})", ""},
      {"redis.keys", R"({"id":"s","more":1})", "invalid type: integer `1`, expected a boolean"},
      {"redis.keys", R"({"id":"s","limit":-1})", "invalid value: integer `-1`, expected usize"},
      {"redis.keys", R"({"id":"s","limit":2.5})", "invalid type: floating point `2.5`, expected usize"},
      {"redis.keys", R"({"id":"s","limit":"10"})", R"(invalid type: string "10", expected usize)"},
      {"redis.keys", R"({"id":"s","pattern":"*"})",
       "unknown field `pattern`, expected one of `id`, `query`, `mode`, `kind`, `limit`, `more`, `scan_id`, `after`"},
      {"redis.string.read", R"({"id":"s","key":"k","encoding":"utf8"})",
       "unknown variant `utf8`, expected `text` or `base64`"},
      {"redis.string.read", R"({"id":"s","key":"k","encoding":"base64","offset":0,"limit":0})", ""},
      {"redis.string.read", R"({"id":"s","key":"k","encoding":null})", ""},
      {"redis.collection.value", R"({"id":"s","key":"k","encoding":"utf8"})", ""},
      {"redis.collection.value", R"({"id":"s","key":"k","encoding":"TEXT","row":3,"index":2,"part":"x"})", ""},
      {"redis.collection.value", R"({"id":"s","key":"k","row":-1})", "invalid value: integer `-1`, expected usize"},
      {"redis.collection.value", R"({"id":"s","key":"k","limit":-1})", "invalid value: integer `-1`, expected u64"},
      {"redis.collection.list", R"({"id":"s","key":"k","page_offset":1,"row_offset":2,"query":"*"})", ""},
      {"redis.collection.list", R"({"id":"s","key":"k","row":0})",
       "unknown field `row`, expected one of `id`, `key`, `cursor`, `page_offset`, `row_offset`, `query`"},
      {"redis.string.save", R"({"id":"s","key":"k"})", "missing field `value`"},
      {"redis.string.save", R"({"id":"s","key":"k","value":"","create":true})", ""},
      {"redis.string.save", R"({"id":"s","key":"k","value":"","create":true,"expected":"eA=="})", ""},
      {"redis.string.save", R"({"id":"s","key":"k","value":null})", "invalid type: null, expected a string"},
      {"redis.string.save", R"({"id":"s","key":"k","value":"","expected":null})", ""},
      {"redis.key.ttl", R"({"id":"s","key":"k"})", ""},
      {"redis.key.ttl", R"({"id":"s","key":"k","seconds":1,"milliseconds":2})", ""},
      {"redis.key.ttl", R"({"id":"s","key":"k","seconds":1.5})", "invalid type: floating point `1.5`, expected u64"},
      // Lists and their ends.
      {"redis.list.push", R"({"id":"s","key":"k","end":"head","value":"v"})", ""},
      {"redis.list.push", R"({"id":"s","key":"k","end":"HEAD","value":"v"})",
       "unknown variant `HEAD`, expected `head` or `tail`"},
      {"redis.list.push", R"({"id":"s","key":"k","end":{"tail":null},"value":"v"})", ""},
      {"redis.list.push", R"({"id":"s","key":"k","end":{"tail":1},"value":"v"})",
       "invalid type: integer `1`, expected unit"},
      {"redis.list.push", R"({"id":"s","key":"k","end":{},"value":"v"})",
       "invalid value: map, expected map with a single key"},
      {"redis.list.push", R"({"id":"s","key":"k","end":{"head":null,"tail":null},"value":"v"})",
       "invalid value: map, expected map with a single key"},
      {"redis.list.push", R"({"id":"s","key":"k","end":0,"value":"v"})",
       "invalid type: integer `0`, expected string or map"},
      {"redis.list.push", R"({"id":"s","key":"k","end":null,"value":"v"})",
       "invalid type: null, expected string or map"},
      {"redis.list.push", R"({"id":"s","key":"k","value":"v"})", "missing field `end`"},
      {"redis.list.pop", R"({"id":"s","key":"k","end":"tail"})", ""},
      {"redis.list.pop", R"({"id":"s","key":"k","end":["tail"]})", R"(invalid type: sequence, expected string or map)"},
      // Profiles.
      {"redis.profile.save", R"({"profile":)" + profile + "}", ""},
      {"redis.profile.save", R"({"profile":null})", "invalid type: null, expected struct RedisProfile"},
      {"redis.profile.save", R"({"profile":"p"})", R"(invalid type: string "p", expected struct RedisProfile)"},
      {"redis.profile.save", R"({"profile":["n"]})", "invalid length 1, expected struct RedisProfile with 14 elements"},
      {"redis.profile.save", R"({"profile":{}})", "missing field `name`"},
      {"redis.profile.save", R"({"profile":{"name":"n"}})", "missing field `address`"},
      {"redis.profile.save", R"({"profile":{"name":"n","address":"a","colour":"red"}})", ""},
      {"redis.profile.save", R"({"profile":)" + profile + R"(,"colour":"red"})",
       "unknown field `colour`, expected one of `profile`, `expected_revision`, `password`, `client_key_pem`"},
      {"redis.profile.save", R"({"profile":)" + profile + R"(,"password":null,"client_key_pem":null})", ""},
      {"redis.profile.save", R"({"profile":)" + profile + R"(,"password":5})",
       "invalid type: integer `5`, expected a string"},
      {"redis.profile.get", R"({"id":"p"})", ""},
      {"redis.profile.test", R"({"profile_id":"p"})", ""},
      {"redis.profile.delete", R"({"id":"p"})", "missing field `expected_revision`"},
      {"redis.close", R"({"id":"s"})", ""},
      // Publish and subscribe.
      {"redis.pubsub.start", R"({"id":"s","channel":"news.*"})", ""},
      {"redis.pubsub.start", R"({"id":"s","channel":"news.*","pattern":true})", ""},
      {"redis.pubsub.start", R"({"id":"s","channel":""})", ""},
      {"redis.pubsub.start", R"({"id":"s","channel":"c","pattern":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"redis.pubsub.poll", R"({"id":"s","subscription_id":"u"})", ""},
      {"redis.pubsub.poll", R"({"id":"s"})", "missing field `subscription_id`"},
      {"redis.pubsub.poll", R"({"id":"s","subscription_id":"u","after":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"redis.pubsub.poll", R"({"id":"s","subscription_id":"u","limit":1.5})",
       "invalid type: floating point `1.5`, expected usize"},
      {"redis.pubsub.poll", R"({"id":"s","subscription_id":"u","limit":0})", ""},
      {"redis.pubsub.message", R"({"id":"s","subscription_id":"u"})", "missing field `sequence`"},
      {"redis.pubsub.message", R"({"id":"s","subscription_id":"u","sequence":null})",
       "invalid type: null, expected u64"},
      {"redis.pubsub.message", R"({"id":"s","subscription_id":"u","sequence":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"redis.pubsub.message", R"({"id":"s","subscription_id":"u","sequence":"7"})",
       R"(invalid type: string "7", expected u64)"},
      {"redis.pubsub.message", R"({"id":"s","subscription_id":"u","sequence":1,"encoding":"hex"})",
       "unknown variant `hex`, expected `text` or `base64`"},
      {"redis.pubsub.message", R"({"id":"s","subscription_id":"u","sequence":1,"encoding":"TEXT"})",
       "unknown variant `TEXT`, expected `text` or `base64`"},
      {"redis.pubsub.message", R"({"id":"s","subscription_id":"u","sequence":1,"encoding":{"base64":null}})", ""},
      {"redis.pubsub.message", R"({"id":"s","subscription_id":"u","sequence":1,"encoding":null})", ""},
      {"redis.pubsub.message", R"({"id":"s","subscription_id":"u","sequence":1,"offset":-1})",
       "invalid value: integer `-1`, expected usize"},
      {"redis.pubsub.publish", R"({"id":"s","channel":"c"})", "missing field `value`"},
      {"redis.pubsub.publish", R"({"id":"s","channel":"c","value":""})", ""},
      {"redis.pubsub.publish", R"({"id":"s","channel":"c","value":{}})", "invalid type: map, expected a string"},
      {"redis.pubsub.publish", R"({"id":"s","channel":"c","value":"v","pattern":true})",
       "unknown field `pattern`, expected one of `id`, `channel`, `value`"},
      {"redis.pubsub.publish", R"({"id":"s","channel":"c","value":"v","encoding":"text"})",
       "unknown field `encoding`, expected one of `id`, `channel`, `value`"},
      {"redis.pubsub.get", R"({"id":"s"})", ""},
      {"redis.pubsub.stop", R"({"id":"s","subscription_id":"u"})", "unknown field `subscription_id`, expected `id`"},
      // Streams.
      {"redis.stream.add", R"({"id":"s","key":"k","fields":[]})", ""},
      {"redis.stream.add", R"({"id":"s","key":"k","fields":{"a":"1"}})", "invalid type: map, expected a sequence"},
      {"redis.stream.add", R"({"id":"s","key":"k","fields":null})", "invalid type: null, expected a sequence"},
      {"redis.stream.add", R"({"id":"s","key":"k","fields":[{"name":"n","value":"v","ttl":1}]})",
       "unknown field `ttl`, expected `name` or `value`"},
      {"redis.stream.add", R"({"id":"s","key":"k","fields":[{"name":"n"}]})", "missing field `value`"},
      {"redis.stream.add", R"({"id":"s","key":"k","fields":[{"name":"n","value":5}]})",
       "invalid type: integer `5`, expected a string"},
      {"redis.stream.add", R"({"id":"s","key":"k","fields":[["n","v"]]})", ""},
      {"redis.stream.add", R"({"id":"s","key":"k","fields":[["n"]]})",
       "invalid length 1, expected struct RedisStreamData with 2 elements"},
      {"redis.stream.add", R"({"id":"s","key":"k","fields":[["n","v","x"]]})",
       "invalid length 3, expected fewer elements in array"},
      {"redis.stream.add", R"({"id":"s","key":"k","fields":["n"]})",
       R"(invalid type: string "n", expected struct RedisStreamData)"},
      {"redis.stream.add", R"({"id":"s","key":"k","fields":[{"name":"n","value":"1"},{"name":"n","value":"2"}]})", ""},
      {"redis.stream.add", R"({"id":"s","key":"k","fields":[{"name":"n","value":"1"},7]})",
       "invalid type: integer `7`, expected struct RedisStreamData"},
      {"redis.stream.claim", R"({"id":"s","key":"k","group":"g","consumer":"c","entry":"1-1"})",
       "missing field `min_idle_ms`"},
      {"redis.stream.claim", R"({"id":"s","key":"k","group":"g","consumer":"c","entry":"1-1","min_idle_ms":0})", ""},
      {"redis.stream.claim", R"({"id":"s","key":"k","group":"g","consumer":"c","entry":"1-1","min_idle_ms":null})",
       "invalid type: null, expected u64"},
      {"redis.stream.claim", R"({"id":"s","key":"k","group":"g","consumer":"c","entry":"1-1","min_idle_ms":1,"x":1})",
       "unknown field `x`, expected one of `id`, `key`, `group`, `consumer`, `entry`, `min_idle_ms`"},
      {"redis.stream.group_create", R"({"id":"s","key":"k","group":"g"})", "missing field `start`"},
      {"redis.stream.group_create", R"({"id":"s","key":"k","group":"g","start":"$"})", ""},
      {"redis.stream.group_create", R"({"id":"s","key":"k","group":"g","start":"0"})", ""},
      {"redis.stream.group_create", R"({"id":"s","key":"k","group":"g","start":""})", ""},
      {"redis.stream.field", R"({"id":"s","key":"k","entry":"1-1","field":-1})",
       "invalid value: integer `-1`, expected usize"},
      {"redis.stream.field", R"({"id":"s","key":"k","entry":"1-1","field":2.5})",
       "invalid type: floating point `2.5`, expected usize"},
      {"redis.stream.field", R"({"id":"s","key":"k","entry":"1-1","field":0})", ""},
      {"redis.stream.field", R"({"id":"s","key":"k","entry":"1-1","field":0,"encoding":"TEXT"})",
       "unknown variant `TEXT`, expected `text` or `base64`"},
      {"redis.stream.field", R"({"id":"s","key":"k","entry":"1-1","field":0,"encoding":null})", ""},
      {"redis.stream.field", R"({"id":"s","key":"k","entry":"1-1"})", "missing field `field`"},
      {"redis.stream.history", R"({"id":"s","key":"k","start":null,"end":null,"limit":null})", ""},
      {"redis.stream.history", R"({"id":"s","key":"k","end":5})", "invalid type: integer `5`, expected a string"},
      {"redis.stream.pending", R"({"id":"s","key":"k","group":"g","consumer":""})", ""},
      {"redis.stream.pending", R"({"id":"s","key":"k","group":"g","offset":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"redis.stream.groups", R"({"id":"s","key":"k","offset":40,"limit":100})", ""},
      {"redis.stream.groups", R"({"id":"s","key":"k","offset":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"redis.stream.consumers", R"({"id":"s","key":"k"})", "missing field `group`"},
      {"redis.stream.consume", R"({"id":"s","key":"k","group":"g","consumer":"c","count":null})", ""},
      {"redis.stream.consume", R"({"id":"s","key":"k","group":"g","consumer":"c","count":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"redis.stream.ack", R"({"id":"s","key":"k","group":"g"})", "missing field `entry`"},
      {"redis.stream.ack", R"({"key":"k","group":"g"})", "missing field `id`"},
      {"session.handoff.release", R"({"id":"s"})", ""},
      {"session.handoff.release", R"({"id":"s","grant_id":"g"})", "unknown field `grant_id`, expected `id`"},
  };
  // The helper also compares what was validated with what was sent. That is how the rows with an
  // empty refusal show that the unknown `colour` inside a profile and the pair form of a stream
  // field pass through unchanged, not dropped or rewritten as objects.
  testing::expect_record_cases(cases);
}

TEST(RedisRecords, RowsAndSchemas) {
  // This row is tried along with the Redis actions but belongs to another domain, so the loop
  // below passes over it and the count leaves it out. Its method also shows that the `mcp.` plus
  // name rule of the Redis rows does not hold here: `session` is gone from `mcp.handoff.release`.
  EXPECT_EQ(find("session.handoff.release")->method, "mcp.handoff.release");
  EXPECT_EQ(find("session.handoff.release")->domain, "workspace");
  // An empty permission is a value that a row may hold, so code that reads the field must cope
  // with it.
  EXPECT_EQ(find("session.handoff.release")->permission, "");
  // Counts the rows that the loop really looked at, for the check after it.
  std::size_t rows = 0;
  for (const Action& action : actions()) {
    // Selected by the domain field and not by the prefix of the name, so a row filed under the
    // wrong domain shows up as a wrong count.
    if (action.domain != "redis") continue;
    ++rows;
    // The method is the action's name behind `mcp.`, as in `redis.open` and `mcp.redis.open`. A
    // Redis action whose method breaks this pattern fails here even if its record is right.
    EXPECT_EQ(action.method, "mcp." + std::string(action.name)) << action.name;
    // This looks at the root of the schema alone. It matches the refusals of unknown arguments in
    // the table and says nothing about nested definitions, such as the profile, which reads extra
    // members.
    EXPECT_EQ(action.schema()["additionalProperties"], false) << action.name;
  }
  // Without the count, a loop that matched no row would pass with nothing checked. The number has
  // to be changed together with the table whenever a Redis action is added or removed.
  EXPECT_EQ(rows, 33u);
  EXPECT_EQ(find("redis.profile.save")->permission, "profiles.manage");
  // Claiming an entry needs the write permission, while stopping a subscription below needs no
  // more than read.
  EXPECT_EQ(find("redis.stream.claim")->permission, "redis.write");
  EXPECT_EQ(find("redis.pubsub.stop")->permission, "redis.read");
  // One record behind two actions.
  EXPECT_EQ(find("redis.inspect")->schema(), find("redis.key.delete")->schema());
  // The title is that of the shared record, not of either action, so it cannot be used to tell the
  // two apart. A field added to the record for one action would be accepted by the other too,
  // which the `database` rows in the table guard against.
  EXPECT_EQ(find("redis.inspect")->schema()["title"], "RedisKey");

  const Json save = find("redis.profile.save")->schema();
  // `expected_revision`, `password` and `client_key_pem` may therefore be left out, as the first
  // profile row in the table does.
  EXPECT_EQ(save["required"], Json::parse(R"(["profile"])"));
  // The reference stands alone, with no null beside it, in keeping with the refusal of
  // `"profile":null`.
  EXPECT_EQ(save["properties"]["profile"], Json::parse(R"({"$ref":"#/$defs/RedisProfile"})"));
  EXPECT_TRUE(save["$defs"].contains("RedisProfile"));
  // Definitions lie side by side in the `$defs` of the root, not nested in one another. As
  // `contains` is used for both names, further definitions may join them without failing the test.
  EXPECT_TRUE(save["$defs"].contains("RedisAuth"));

  const Json open = find("redis.open")->schema();
  // The whole member is compared, so the absence of `maximum` is pinned as well. An agent that
  // goes by the schema could send 4294967296 and would learn of the limit from the refusal.
  EXPECT_EQ(open["properties"]["database"],
            Json::parse(R"({"type":["integer","null"],"format":"uint32","minimum":0})"));
  EXPECT_FALSE(open.contains("$defs"));
  const Json keys = find("redis.keys")->schema();
  // The other seven fields that the refusal for `pattern` lists are optional, so `{"id":"s"}`
  // reads.
  EXPECT_EQ(keys["required"], Json::parse(R"(["id"])"));
  EXPECT_EQ(keys["properties"]["limit"], Json::parse(R"({"type":["integer","null"],"format":"uint","minimum":0})"));

  const Json read = find("redis.string.read")->schema();
  // An optional field of a named type cannot just add null to a type list as a plain string does,
  // so it offers the reference or null as two alternatives. This is the counterpart of the rows
  // that send `"encoding":null`.
  EXPECT_EQ(read["properties"]["encoding"], Json::parse(R"({"anyOf":[{"$ref":"#/$defs/Encoding"},{"type":"null"}]})"));
  // The schema publishes the plain strings alone. The map form `{"base64":null}`, which the reader
  // also takes, is not advertised.
  EXPECT_EQ(read["$defs"]["Encoding"], Json::parse(R"({"type":"string","enum":["text","base64"]})"));
  const Json value = find("redis.collection.value")->schema();
  // The same field name carries free text here, which is why the table has `utf8` and `TEXT` read
  // for this action. Sharing the `Encoding` type with it would turn those rows into refusals.
  EXPECT_EQ(value["properties"]["encoding"], Json::parse(R"({"type":["string","null"]})"));
  EXPECT_FALSE(value.contains("$defs"));

  for (const char* name : {"redis.list.push", "redis.list.pop"}) {
    const Json list = find(name)->schema();
    // The end is required, so the reference has no null alternative beside it, unlike the optional
    // `encoding` above; the table refuses `"end":null` accordingly.
    EXPECT_EQ(list["properties"]["end"], Json::parse(R"({"$ref":"#/$defs/ListEnd"})")) << name;
    // Comparing all of `$defs` makes sure that `ListEnd` is the single definition and that both
    // actions publish it alike.
    EXPECT_EQ(list["$defs"], Json::parse(R"({"ListEnd":{"type":"string","enum":["head","tail"]}})")) << name;
  }

  const Json add = find("redis.stream.add")->schema();
  EXPECT_EQ(add["required"], Json::parse(R"(["id","key","fields"])"));
  // The list itself may not be null, which agrees with the refusal of `"fields":null`. No least
  // number of items is published either, and the table has an empty list read.
  EXPECT_EQ(add["properties"]["fields"], Json::parse(R"({"type":"array","items":{"$ref":"#/$defs/RedisStreamData"}})"));
  // The three raw literals are joined by the compiler into one JSON text, so the commas at their
  // ends are part of it. The definition describes the object form alone, though the reader also
  // takes a pair such as `["n","v"]`. Its own `additionalProperties` is false, hence the refusal
  // of `ttl` inside a field.
  EXPECT_EQ(add["$defs"]["RedisStreamData"],
            Json::parse(R"({"type":"object","additionalProperties":false,)"
                        R"("properties":{"name":{"type":"string"},"value":{"type":"string"}},)"
                        R"("required":["name","value"]})"));
  const struct {
    const char* action;
    // JSON text of an array, so order counts: it must follow the declaration of the record, the
    // same order in which missing fields are reported. For `redis.stream.ack`,
    // `{"key":"k","group":"g"}` lacks both `id` and `entry` and is refused for `id`.
    const char* required;
    // Names the one definition that the schema may carry.
    const char* defs;  // empty: none
  } roots[] = {
      {"redis.stream.history", R"(["id","key"])", ""},
      {"redis.stream.field", R"(["id","key","entry","field"])", "Encoding"},
      {"redis.stream.groups", R"(["id","key"])", ""},
      {"redis.stream.consumers", R"(["id","key","group"])", ""},
      {"redis.stream.pending", R"(["id","key","group"])", ""},
      {"redis.stream.group_create", R"(["id","key","group","start"])", ""},
      {"redis.stream.consume", R"(["id","key","group","consumer"])", ""},
      {"redis.stream.ack", R"(["id","key","group","entry"])", ""},
      {"redis.stream.claim", R"(["id","key","group","consumer","entry","min_idle_ms"])", ""},
      {"redis.pubsub.start", R"(["id","channel"])", ""},
      {"redis.pubsub.poll", R"(["id","subscription_id"])", ""},
      {"redis.pubsub.message", R"(["id","subscription_id","sequence"])", "Encoding"},
      {"redis.pubsub.publish", R"(["id","channel","value"])", ""},
  };
  // The row is used without a null check, so an action name misspelt in the table would crash the
  // test instead of failing it with a message.
  for (const auto& root : roots) {
    const Json schema = find(root.action)->schema();
    EXPECT_EQ(schema["required"], Json::parse(root.required)) << root.action;
    if (std::string_view(root.defs).empty()) {
      // An empty `$defs` would fail too; the key has to be absent.
      EXPECT_FALSE(schema.contains("$defs")) << root.action;
    } else {
      // The size and the name are needed together: `contains` alone would let a stray second
      // definition through, and the size alone would accept a wrong one.
      EXPECT_EQ(schema["$defs"].size(), 1u) << root.action;
      EXPECT_TRUE(schema["$defs"].contains(root.defs)) << root.action;
    }
  }
  // The format follows the integer type of the field, not its name: `offset` is a u64 here and a
  // usize in `redis.stream.field` below. The refusals differ in the same way, with `expected u64`
  // for an offset of 1.5 here, so changing the type of a field alters both its schema and its
  // texts.
  EXPECT_EQ(find("redis.stream.groups")->schema()["properties"]["offset"]["format"], "uint64");
  EXPECT_EQ(find("redis.stream.field")->schema()["properties"]["offset"]["format"], "uint");
  // `after` is a u64, whereas `limit` in the same record is refused as a usize, so one record can
  // mix the two.
  EXPECT_EQ(find("redis.pubsub.poll")->schema()["properties"]["after"]["format"], "uint64");
}

}  // namespace
}  // namespace tarno::mcp::catalog
