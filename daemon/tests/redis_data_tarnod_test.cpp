// An open Redis session through the real tarnod against a redis-server
// holding 100,000 keys of every type: key pages over the whole keyspace,
// values read in pages, edits and their guards, server status, the
// database switch, and a publish that reaches a redis-cli subscriber.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <poll.h>
#include <unistd.h>

#include "redis_fixture.hpp"
#include "tarno/kernel/process.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::RedisServer;

// A failed decode marks the test as failed but doesn't stop it: the empty string goes back to the
// caller, so one bad field in a reply still lets the remaining checks run.
std::string unb64(const json& text) {
  auto bytes = text::base64::decode(text.get<std::string>());
  EXPECT_TRUE(bytes) << text;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The length is given because the third byte is NUL; built from the bare literal, the string would
// end after two bytes. 0xFF and 0xFE never occur in UTF-8, so this value also exercises the paths
// for text that can't be decoded.
const std::string kBin("\xFF\xFE\x00\x01", 4);
// The counts add up to the keyspace the status test expects: 69,990 strings plus 4 × 7,500
// collections is 99,990, and the ten named keys at the end of fill() make 100,000. Change one and
// the others must follow.
constexpr int kStrings = 69'990;
constexpr int kEach = 7'500;  // hashes, lists, sets and sorted sets

// 99,990 keys of the five types and ten keys the value tests look at.
std::string fill() {
  // All commands are appended to one buffer of encoded requests, so the server can be loaded in
  // bulk instead of by a round trip per key. The 8 MiB reserved up front keeps the buffer from
  // being copied again and again as it grows.
  std::string out;
  out.reserve(8u << 20);
  auto add = [&](const std::vector<std::string>& command) { out += RedisServer::resp(command); };
  for (int i = 0; i < kStrings; ++i) add({"SET", "str:" + std::to_string(i), "v" + std::to_string(i)});
  for (int i = 0; i < kEach; ++i) {
    const std::string n = std::to_string(i);
    add({"HSET", "hash:" + n, "a", n, "b", "x"});
    add({"RPUSH", "list:" + n, "1", "2", "3"});
    add({"SADD", "set:" + n, "m" + n});
    add({"ZADD", "zset:" + n, n, "m"});
  }
  // Longer than the 65,536 bytes an inspect returns, and not a multiple of the 4,096-byte read
  // window: 17 full windows end at 69,632 and leave 368 bytes.
  add({"SET", "big", std::string(70'000, 'b')});
  add({"SET", "bin", kBin});
  // "b" stands before "a" so that the formatting check can tell kept member order from sorted
  // order.
  add({"SET", "doc", R"({"b":1,"a":[true]})"});
  // These two sit on either side of the prefetch limit: 4,096 bytes is still returned, 4,097 is
  // left out.
  add({"SET", "fourk", std::string(4'096, 'f')});
  add({"SET", "fourk1", std::string(4'097, 'f')});
  // Field number i holds i bytes, so the first value is empty and the sizes reported for rows
  // differ from each other.
  std::vector<std::string> wide{"HSET", "h:wide"};
  for (int i = 0; i < 40; ++i) {
    wide.push_back("f" + std::to_string(i));
    wide.push_back(std::string(i, 'v'));
  }
  add(wide);
  std::vector<std::string> hundred{"RPUSH", "l:hundred"};
  for (int i = 0; i < 100; ++i) hundred.push_back("e" + std::to_string(i));
  add(hundred);
  std::vector<std::string> ten{"ZADD", "z:ten"};
  for (int i = 0; i < 10; ++i) {
    ten.push_back(std::to_string(i) + ".5");
    ten.push_back("m" + std::to_string(i));
  }
  add(ten);
  // Added out of order on purpose; the descending check can only pass if the page is really
  // sorted.
  add({"SADD", "s:five", "c", "a", "e", "b", "d"});
  add({"XADD", "st:x", "*", "f", "v"});
  return out;
}

// The server is filled once for the whole suite, so the tests share one keyspace. Tests that write
// keep to names starting with "w:", because the exact counts checked elsewhere depend on the
// filled keys staying as they are.
class RedisData : public RedisTarnodTest {
 protected:
  static void SetUpTestSuite() { start_server(fill()); }

  // A session method on `session`.
  json on(const std::string& session, std::string_view method, json params = json::object()) {
    // The parameters are taken by value, so adding the session id doesn't change the caller's
    // object, and the same params can be sent again.
    params["id"] = session;
    return result(method, params);
  }
  std::string code_on(const std::string& session, std::string_view method, json params = json::object()) {
    params["id"] = session;
    return code(method, params);
  }
  // A new scan continued until nothing more can be loaded; its last page.
  json whole_scan(const std::string& session, const json& params) {
    // The two defaults for `has_more` differ on purpose. A page without the field ends the loop,
    // because there it counts as false, and then fails the check below, where it counts as true. A
    // scan still unfinished after 200 pages fails the same check.
    json page = on(session, "redis.keys", params);
    for (int pages = 1; page.value("has_more", false) && pages < 200; ++pages)
      page = on(session, "redis.keys", {{"more", true}});
    EXPECT_EQ(page.value("has_more", true), false) << page.dump().substr(0, 200);
    return page;
  }
};

// Every item of a page's tree: {key bytes → {group, name, kind}}.
struct Item {
  // `group` stays empty for a key that stands at the top level of the tree. `ttl` is kept as the
  // raw JSON value, -1 for a key that doesn't expire.
  std::string group, name, kind;
  json ttl;
};
// Each key goes into the map, which merges duplicates, and is also counted in `seen`, which
// doesn't. A key returned twice therefore shows as `seen` being larger than the map. Both add up
// over several calls, so callers reset them before a new scan.
void collect(const json& tree, std::map<std::string, Item>& into, int& seen) {
  for (const auto& node : tree) {
    if (node.contains("children")) {
      EXPECT_EQ(node["id"], "group:" + b64(node["name"].get<std::string>()));
      for (const auto& child : node["children"]) {
        ++seen;
        into[unb64(child["key"]["bytes"])] = {node["name"], child["name"], child["kind"], child["ttl_ms"]};
      }
    } else {
      ++seen;
      into[unb64(node["key"]["bytes"])] = {"", node["name"], node["kind"], node["ttl_ms"]};
    }
  }
}

// Two ways of paging are compared. Incremental pages carry only new keys and are collected one by
// one; without `incremental`, a page carries everything loaded so far, so just the last one is
// collected.
TEST_F(RedisData, KeyPagesReturnEachMatchingKeyOnceGroupedAtColons) {
  const std::string id = open();
  // Incremental pages of a prefix over the whole keyspace.
  std::map<std::string, Item> found;
  int seen = 0;
  json page =
      on(id, "redis.keys", {{"mode", "prefix"}, {"query", "hash:"}, {"incremental", true}, {"page_size", 1000}});
  int pages = 1;
  for (;; ++pages) {
    // Stops here with the reply's text if the call was refused, before the loop reads fields that
    // an error wouldn't have.
    ASSERT_TRUE(page.contains("tree")) << page.dump().substr(0, 300);
    collect(page["tree"], found, seen);
    if (!page["has_more"].get<bool>()) break;
    // Bounds the loop, so a scan that never reports its end fails instead of hanging.
    ASSERT_LT(pages, 400);
    page = on(id, "redis.keys",
              {{"more", true}, {"incremental", true}, {"after", page["loaded"]}, {"scan_id", page["scan_id"]}});
  }
  EXPECT_GT(pages, 1);
  EXPECT_EQ(seen, kEach);
  ASSERT_EQ(found.size(), static_cast<std::size_t>(kEach));
  // A sample is enough once the count is right: steps of 997 look at eight keys, from hash:0 to
  // hash:6979.
  for (int i = 0; i < kEach; i += 997) {
    const auto& item = found.at("hash:" + std::to_string(i));
    EXPECT_EQ(item.group, "hash");
    EXPECT_EQ(item.name, std::to_string(i));
    EXPECT_EQ(item.kind, "hash");
    EXPECT_EQ(item.ttl, -1);
  }
  EXPECT_EQ(page["limited"], false);
  // Paging back through loaded keys asks nothing of the server.
  const json again =
      on(id, "redis.keys",
         {{"more", true}, {"incremental", true}, {"after", 0}, {"scan_id", page["scan_id"]}, {"page_size", 5}});
  // `loaded` is the position reached by this page, not the size of the scan: five keys from
  // position 0 gives 5, with more to come although the scan itself has finished.
  EXPECT_EQ(again["loaded"], 5);
  EXPECT_EQ(again["has_more"], true);
  // The scan holds 7,500 keys, so position 7,501 lies beyond what was loaded and is refused rather
  // than answered with an empty page. A scan id the session doesn't hold is refused too.
  EXPECT_EQ(code_on(id, "redis.keys",
                    {{"more", true}, {"incremental", true}, {"after", kEach + 1}, {"scan_id", page["scan_id"]}}),
            "invalid_input");
  EXPECT_EQ(code_on(id, "redis.keys", {{"more", true}, {"incremental", true}, {"after", 0}, {"scan_id", "other"}}),
            "invalid_input");

  // A glob matching 69,990 keys stops at the scan's bound of 10,000.
  found.clear();
  seen = 0;
  page = on(id, "redis.keys", {{"mode", "glob"}, {"query", "str:*"}});
  for (pages = 1; page["has_more"].get<bool>(); ++pages) {
    ASSERT_LT(pages, 100);
    page = on(id, "redis.keys", {{"more", true}});
  }
  collect(page["tree"], found, seen);
  EXPECT_EQ(page["limited"], true);
  EXPECT_EQ(page["loaded"], 10'000);
  EXPECT_EQ(seen, 10'000);
  EXPECT_EQ(found.size(), 10'000u);
  // 10,000 keys in at least ten pages means that a page adds 1,000 keys at most on average.
  EXPECT_GE(pages, 10);

  // A type filter, an exact key, a flat list.
  found.clear();
  seen = 0;
  // The glob takes two-character names starting with 1 after a colon, in every family of keys; the
  // type filter leaves list:10 to list:19, ten keys. The map is ordered, so its first entry is
  // list:10, and in a flat list the name is the full key with no group.
  page = whole_scan(id, {{"mode", "glob"}, {"query", "*:1?"}, {"kind", "list"}, {"flat", true}});
  collect(page["tree"], found, seen);
  EXPECT_EQ(found.size(), 10u);
  EXPECT_EQ(found.begin()->first, "list:10");
  EXPECT_EQ(found.begin()->second.group, "");
  EXPECT_EQ(found.begin()->second.name, "list:10");
  const json exact = on(id, "redis.keys", {{"mode", "exact"}, {"query", "str:5"}});
  EXPECT_EQ(exact["tree"].size(), 1u);
  EXPECT_EQ(exact["tree"][0]["name"], "str:5");
  EXPECT_EQ(exact["has_more"], false);
  EXPECT_TRUE(on(id, "redis.keys", {{"mode", "exact"}, {"query", "nothing"}})["tree"].empty());
  // A prefix is matched literally.
  EXPECT_TRUE(whole_scan(id, {{"query", "s[t]r:"}})["tree"].empty());

  // A `database` that differs from the session's gives its own code, and so does one sent as a
  // string: it is compared with the session's database, not rejected as malformed.
  const std::pair<json, std::string> refused[] = {
      {{{"mode", "regex"}}, "invalid_input"},
      {{{"kind", "module"}}, "invalid_input"},
      {{{"query", std::string(1'025, 'q')}}, "invalid_input"},
      {{{"database", 1}}, "redis_database_changed"},
      {{{"database", "1"}}, "redis_database_changed"},
  };
  for (const auto& [params, expected] : refused) EXPECT_EQ(code_on(id, "redis.keys", params), expected) << params;
  EXPECT_EQ(on(id, "redis.keys.cancel"), true);
  // A session that has not scanned yet has nothing to continue.
  const std::string fresh = open();
  EXPECT_EQ(code_on(fresh, "redis.keys", {{"more", true}}), "invalid_input");
}

TEST_F(RedisData, ValuesOfEveryTypeReadInPages) {
  const std::string id = open();
  // `count` is the full length of the value even when only its first 65,536 bytes come back;
  // `truncated` tells the two cases apart.
  const json big = on(id, "redis.inspect", {{"key", b64("big")}, {"kind_hint", "string"}});
  EXPECT_EQ(big["kind"], "string");
  EXPECT_EQ(big["count"], 70'000);
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(unb64(big["value"]["bytes"]).size(), 65'536u);
  EXPECT_EQ(big["ttl_ms"], -1);
  const json bin = on(id, "redis.inspect", {{"key", b64("bin")}});
  EXPECT_EQ(bin["value"]["display"], "FF FE 00 01");
  EXPECT_EQ(bin["truncated"], false);
  EXPECT_EQ(on(id, "redis.inspect", {{"key", b64("st:x")}})["count"], 1);
  EXPECT_TRUE(on(id, "redis.inspect", {{"key", b64("big")}, {"memory", true}})["memory"].get<std::int64_t>() > 70'000);

  const json wide = on(id, "redis.inspect", {{"key", b64("h:wide")}});
  EXPECT_EQ(wide["count"], 40);
  // "0" is the cursor with which Redis ends a scan, so all 40 fields came in one page. It is a
  // string, not a number.
  EXPECT_EQ(wide["next_cursor"], "0");
  ASSERT_EQ(wide["rows"].size(), 40u);
  EXPECT_TRUE(wide["rows"][0].contains("label") && wide["rows"][0].contains("value"));

  // With `tail`, offsets count back from the end, while rows keep their true index in ascending
  // order. Of 100 elements the first page holds 36 to 99, and offset 64 then gives the remaining
  // 36, from 0 to 35.
  const json tail = on(id, "redis.inspect", {{"key", b64("l:hundred")}, {"tail", true}});
  ASSERT_EQ(tail["rows"].size(), 64u);
  EXPECT_EQ(tail["rows"][0], (json{{"index", 36}, {"value", {{"bytes", b64("e36")}, {"display", "e36"}}}}));
  EXPECT_EQ(tail["rows"][63]["index"], 99);
  EXPECT_EQ(tail["next_offset"], 64);
  const json head = on(id, "redis.inspect", {{"key", b64("l:hundred")}, {"tail", true}, {"offset", 64}});
  ASSERT_EQ(head["rows"].size(), 36u);
  EXPECT_EQ(head["rows"][0]["index"], 0);
  EXPECT_TRUE(head["next_offset"].is_null());

  const json ten = on(id, "redis.inspect", {{"key", b64("z:ten")}, {"descending", true}});
  // `index` is the ascending rank even when rows run downwards, so the highest score comes first
  // with index 9 and the last row has index 0.
  EXPECT_EQ(ten["rows"][0],
            (json{{"index", 9}, {"score", "9.5"}, {"value", {{"bytes", b64("m9")}, {"display", "m9"}}}}));
  EXPECT_EQ(ten["rows"][9]["index"], 0);
  // Only m1 matches, as the members are m0 to m9. A row found by a pattern has no known rank, so
  // its index is null.
  const json queried = on(id, "redis.inspect", {{"key", b64("z:ten")}, {"query", "m1*"}});
  ASSERT_EQ(queried["rows"].size(), 1u);
  EXPECT_TRUE(queried["rows"][0]["index"].is_null());
  const json five = on(id, "redis.inspect", {{"key", b64("s:five")}, {"descending", true}});
  // Redis sets have no order of their own; the flag says that the rows were sorted within this
  // page.
  EXPECT_EQ(five["page_sorted"], true);
  std::string order;
  for (const auto& row : five["rows"]) order += row["value"]["display"].get<std::string>();
  EXPECT_EQ(order, "edcba");

  // Collection pages: rows of 16 with sizes and revisions, then one entry.
  const json rows = on(id, "redis.collection.list", {{"key", b64("l:hundred")}, {"index", 16}});
  ASSERT_EQ(rows["rows"].size(), 16u);
  EXPECT_EQ(rows["rows"][0]["index"], 16);
  EXPECT_EQ(rows["next_offset"], 32);
  const json hashed = on(id, "redis.collection.list", {{"key", b64("h:wide")}, {"row_offset", 16}});
  const json row = hashed["rows"][0];
  EXPECT_TRUE(row["index"].is_null());
  // The row id and revision from the listing are handed back here, tying the value to the state
  // that was listed. The next call sends another revision of 64 characters and gets a conflict
  // instead of data.
  const json window =
      on(id, "redis.collection.value",
         {{"key", b64("h:wide")}, {"row", row["row"]}, {"part", "field"}, {"expected_revision", row["revision"]}});
  EXPECT_EQ(window["total_bytes"], row["field_bytes"]);
  EXPECT_EQ(code_on(id, "redis.collection.value",
                    {{"key", b64("h:wide")}, {"row", row["row"]}, {"expected_revision", std::string(64, 'a')}}),
            "revision_conflict");
  // Index 100 is one past the last element. Asking for that single entry is an error, while
  // listing from there is an empty page.
  EXPECT_EQ(code_on(id, "redis.collection.value", {{"key", b64("l:hundred")}, {"index", 100}}), "not_found");
  EXPECT_TRUE(on(id, "redis.collection.list", {{"key", b64("l:hundred")}, {"index", 100}})["rows"].empty());
  EXPECT_EQ(code_on(id, "redis.collection.list", {{"key", b64("big")}}), "redis_type");
  EXPECT_EQ(code_on(id, "redis.inspect", {{"key", b64("no such key")}}), "redis_missing_key");
  EXPECT_EQ(code_on(id, "redis.inspect", {{"key", "not base64"}}), "invalid_input");
  EXPECT_EQ(code_on(id, "redis.inspect", {{"key", b64("h:wide")}, {"query", std::string(1'025, 'q')}}),
            "invalid_input");

  // String windows.
  const json first = on(id, "redis.string.read", {{"key", b64("big")}});
  EXPECT_EQ(first["bytes"], 4'096);
  EXPECT_EQ(first["next_offset"], 4'096);
  EXPECT_EQ(first["text"], std::string(4'096, 'b'));
  // The last window starts at 17 × 4,096 = 69,632 and holds the remaining 368 bytes; a null
  // `next_offset` marks the end.
  const json last = on(id, "redis.string.read", {{"key", b64("big")}, {"offset", 69'632}});
  EXPECT_EQ(last["bytes"], 368);
  EXPECT_TRUE(last["next_offset"].is_null());
  const json past = on(id, "redis.string.read", {{"key", b64("big")}, {"offset", 1'000'000}});
  EXPECT_EQ(past["bytes"], 0);
  EXPECT_EQ(past["text"], "");
  // A limit of 0 is raised to 1, so a read inside the value always moves forward.
  EXPECT_EQ(on(id, "redis.string.read", {{"key", b64("bin")}, {"limit", 0}})["bytes"], 1);
  EXPECT_EQ(on(id, "redis.string.read", {{"key", b64("bin")}, {"encoding", "base64"}})["data"], b64(kBin));
  // The first two bytes aren't valid UTF-8, and each becomes one U+FFFD, which is EF BF BD when
  // encoded.
  EXPECT_EQ(on(id, "redis.string.read", {{"key", b64("bin")}, {"limit", 2}})["text"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(code_on(id, "redis.string.read", {{"key", b64("bin")}, {"encoding", "hex"}}), "invalid_input");
  EXPECT_EQ(code_on(id, "redis.string.read", {{"key", b64("h:wide")}}), "redis_type");
  EXPECT_EQ(code_on(id, "redis.string.read", {{"key", b64("gone")}}), "redis_missing_key");

  // A JSON value shown indented and as a tree.
  const json doc = on(id, "redis.inspect", {{"key", b64("doc")}, {"kind_hint", "string"}});
  const json formatted = result("redis.format", {{"value", doc["value"]["bytes"]}});
  EXPECT_EQ(formatted["json"], "{\n  \"b\": 1,\n  \"a\": [\n    true\n  ]\n}");
  EXPECT_EQ(formatted["tree"]["children"][1]["children"][0]["name"], "[0]");

  // The prefetch keeps only strings that fit whole.
  const json views =
      on(id, "redis.prefetch", {{"keys", {b64("str:1"), b64("hash:1"), b64("fourk"), b64("fourk1"), b64("missing")}}});
  // Five keys were asked for and two come back. The hash, the string of 4,097 bytes and the
  // missing key are left out without an error, so callers must match views by key and not by
  // position.
  ASSERT_EQ(views.size(), 2u) << views.dump().substr(0, 200);
  EXPECT_EQ(views[0], (json{{"count", 2},
                            {"key", {{"bytes", b64("str:1")}, {"display", "str:1"}}},
                            {"kind", "string"},
                            {"rows", json::array()},
                            {"truncated", false},
                            {"ttl_ms", -1},
                            {"value", {{"bytes", b64("v1")}, {"display", "v1"}}}}));
  EXPECT_EQ(views[1]["count"], 4'096);
  json seventeen = json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back(b64("k"));
  // Too many keys, none, one that isn't base64 and one of 1,025 bytes. A single string in json
  // braces makes an array of one element, which is the shape `keys` takes.
  for (const json& keys : {seventeen, json::array(), json{"not base64"}, json{b64(std::string(1'025, 'k'))}})
    EXPECT_EQ(code_on(id, "redis.prefetch", {{"keys", keys}}), "invalid_input") << keys.dump().substr(0, 80);
}

// The steps build on each other: each one relies on the value, the expiry or the writing switch
// that the step before left behind, so they can't be reordered freely.
TEST_F(RedisData, EditsRefuseWhatTheirGuardsRefuse) {
  // Naming a database when opening pins the session to it; the end of this test depends on that.
  const std::string id = open({{"database", 0}});
  ASSERT_FALSE(id.empty());
  // The server outlives a single test, so leftovers of an earlier run of this one are removed
  // first.
  cli({"DEL", "w:list", "w:str", "w:new", "w:ttl"});
  cli({"SET", "w:str", "old"});
  const json k = b64("w:list");

  // The writing switch and the database every write names.
  EXPECT_EQ(code_on(id, "redis.key.delete", {{"key", k}, {"database", 0}}), "redis_read_only");
  EXPECT_EQ(code_on(id, "redis.writing", {{"enabled", "true"}}), "invalid_input");
  EXPECT_EQ(on(id, "redis.writing", {{"enabled", true}}), (json{{"writing", true}}));
  EXPECT_EQ(code_on(id, "redis.key.delete", {{"key", k}}), "invalid_input");
  EXPECT_EQ(code_on(id, "redis.key.delete", {{"key", k}, {"database", "0"}}), "invalid_input");
  EXPECT_EQ(code_on(id, "redis.key.delete", {{"key", k}, {"database", 3}}), "redis_database_changed");
  EXPECT_EQ(code_on(id, "redis.nothing", {{"database", 0}}), "method_not_found");

  // Lists, keys and their refusals.
  const json db = {{"database", 0}};
  // Adds the database that each write has to name. The argument is a copy, so shared parameters
  // stay without it.
  auto with = [&](json params) {
    params.update(db);
    return params;
  };
  // The answer to a push is the new length of the list.
  EXPECT_EQ(on(id, "redis.list.push", with({{"key", k}, {"end", "tail"}, {"value", b64("b")}})), 1);
  EXPECT_EQ(on(id, "redis.list.push", with({{"key", k}, {"end", "head"}, {"value", b64("a")}})), 2);
  EXPECT_EQ(cli({"LRANGE", "w:list", "0", "-1"}), "a\nb\n");
  EXPECT_EQ(on(id, "redis.list.pop", with({{"key", k}, {"end", "tail"}})),
            (json{{"bytes", b64("b")}, {"display", "b"}}));
  const std::pair<json, std::string> refused[] = {
      {{{"key", b64("w:str")}, {"end", "tail"}, {"value", b64("x")}}, "redis_type"},
      {{{"key", k}, {"end", "HEAD"}, {"value", b64("x")}}, "invalid_input"},
      {{{"key", k}, {"end", "head"}, {"value", b64(std::string(600'000, 'x'))}}, "invalid_input"},
      {{{"key", "w:list"}, {"end", "head"}, {"value", b64("x")}}, "invalid_input"},
  };
  for (const auto& [params, expected] : refused)
    EXPECT_EQ(code_on(id, "redis.list.push", with(params)), expected) << params.dump().substr(0, 80);
  // Still one element: none of the refused pushes wrote anything.
  EXPECT_EQ(cli({"LLEN", "w:list"}), "1\n");
  EXPECT_EQ(on(id, "redis.list.pop", with({{"key", k}, {"end", "head"}})),
            (json{{"bytes", b64("a")}, {"display", "a"}}));
  // Redis removes a list with its last element, so the key is gone by now; popping it gives null
  // and not an error.
  EXPECT_EQ(on(id, "redis.list.pop", with({{"key", k}, {"end", "head"}})), nullptr);

  cli({"SET", "w:ttl", "x"});
  const json t = b64("w:ttl");
  EXPECT_EQ(on(id, "redis.key.ttl", with({{"key", t}, {"seconds", 30}})), 1);
  EXPECT_NEAR(std::stoi(cli({"PTTL", "w:ttl"})), 30'000, 2'000);
  // Milliseconds that aren't a number are passed over and the seconds are used. The previous 30 s
  // are replaced, which the upper bound of 2,000 ms below shows.
  EXPECT_EQ(on(id, "redis.key.ttl", with({{"key", t}, {"milliseconds", "nope"}, {"seconds", 2}})), 1);
  EXPECT_LE(std::stoi(cli({"PTTL", "w:ttl"})), 2'000);
  // Each case names one field and the other is sent as null. Zero is refused because Redis would
  // delete a key given an expiry of 0; a string is refused too. Only null for the seconds, as
  // below, removes the expiry.
  for (const json& zero : {json{{"seconds", 0}}, json{{"milliseconds", 0}}, json{{"seconds", "x"}}})
    EXPECT_EQ(code_on(id, "redis.key.ttl",
                      with({{"key", t},
                            {"seconds", zero.value("seconds", json())},
                            {"milliseconds", zero.value("milliseconds", json())}})),
              "invalid_input")
        << zero;
  EXPECT_EQ(on(id, "redis.key.ttl", with({{"key", t}, {"seconds", nullptr}})), 1);
  EXPECT_EQ(cli({"PTTL", "w:ttl"}), "-1\n");
  EXPECT_EQ(on(id, "redis.key.delete", with({{"key", t}})), 1);
  EXPECT_EQ(on(id, "redis.key.delete", with({{"key", t}})), 0);

  // String saves: a value that changed since it was read is never replaced.
  const json s = b64("w:str");
  EXPECT_EQ(code_on(id, "redis.string.save", with({{"key", s}, {"value", b64("x")}, {"create", true}})),
            "redis_conflict");
  EXPECT_EQ(on(id, "redis.string.save", with({{"key", b64("w:new")}, {"value", b64("n")}, {"create", true}})), true);
  EXPECT_EQ(cli({"GET", "w:new"}), "n\n");
  // The value changes behind the session's back and gets an expiry, which serves two checks: the
  // stale `expected` must conflict, and the later successful save must keep the remaining time,
  // where a plain SET would drop it.
  cli({"SET", "w:str", "theirs", "EX", "60"});
  EXPECT_EQ(code_on(id, "redis.string.save", with({{"key", s}, {"value", b64("mine")}, {"expected", b64("old")}})),
            "redis_conflict");
  EXPECT_EQ(cli({"GET", "w:str"}), "theirs\n");
  EXPECT_EQ(on(id, "redis.string.save", with({{"key", s}, {"value", b64("mine")}, {"expected", b64("theirs")}})), true);
  EXPECT_EQ(cli({"GET", "w:str"}), "mine\n");
  EXPECT_GT(std::stoi(cli({"TTL", "w:str"})), 50);
  const json invalid =
      answer("redis.string.save",
             with({{"id", id}, {"key", s}, {"value", b64("{\"a\"")}, {"expected", b64("mine")}, {"json", true}}));
  EXPECT_EQ(invalid["error"]["code"], "redis_json_invalid") << invalid.dump();
  EXPECT_EQ(invalid["error"]["data"]["line"], 1);
  EXPECT_EQ(invalid["error"]["data"]["column"], 4);

  // The update needs no switch but refuses to create.
  EXPECT_EQ(on(id, "redis.writing", {{"enabled", false}}), (json{{"writing", false}}));
  // Allowed with writing off because it replaces a value only if it still equals `expected`. The
  // value is {} afterwards, so the same `expected` conflicts two calls later.
  EXPECT_EQ(on(id, "redis.string.update",
               with({{"key", s}, {"value", b64("{}")}, {"expected", b64("mine")}, {"json", true}})),
            true);
  EXPECT_EQ(code_on(id, "redis.string.update", with({{"key", s}, {"value", b64("x")}, {"create", true}})),
            "invalid_input");
  EXPECT_EQ(code_on(id, "redis.string.update", with({{"key", s}, {"value", b64("x")}, {"expected", b64("mine")}})),
            "redis_conflict");
  EXPECT_EQ(cli({"GET", "w:str"}), "{}\n");

  // A lost connection during a write: outcome unknown, writes off again.
  EXPECT_EQ(on(id, "redis.writing", {{"enabled", true}}), (json{{"writing", true}}));
  // Closes the daemon's connections but not the one issuing the command. The next write then fails
  // with no way to tell whether the server ran it, and the session turns writing off, so a blind
  // retry is refused.
  cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  EXPECT_EQ(code_on(id, "redis.key.delete", with({{"key", b64("w:new")}})), "result_unknown");
  EXPECT_EQ(code_on(id, "redis.key.delete", with({{"key", b64("w:new")}})), "redis_read_only");
  EXPECT_EQ(on(id, "redis.context")["writing"], false);

  // A pinned session keeps its database.
  EXPECT_EQ(on(id, "redis.database", {{"database", 0}}), (json{{"database", 0}, {"writing", false}}));
  EXPECT_EQ(code_on(id, "redis.database", {{"database", 2}}), "redis_database_changed");
  EXPECT_EQ(code_on(id, "redis.database", {{"database", -1}}), "invalid_input");
  EXPECT_EQ(code_on(id, "redis.database", {{"database", "2"}}), "invalid_input");
}

TEST_F(RedisData, ADatabaseSwitchDropsTheScanAndGuardsLaterWrites) {
  const std::string id = open();
  json context = on(id, "redis.context");
  EXPECT_EQ(context["database"], 0);
  EXPECT_EQ(context["configuration_changed"], false);
  EXPECT_EQ(context["profile"]["id"], profile["id"]);
  EXPECT_TRUE(context["version"].is_string());
  // The prefix matches 12, 120 to 129 and 1200 to 1299: 1 + 10 + 100 = 111. Names go up to 7499,
  // so there is no five-digit match.
  EXPECT_EQ(whole_scan(id, {{"query", "set:12"}})["loaded"], 111);
  on(id, "redis.writing", {{"enabled", true}});

  EXPECT_EQ(on(id, "redis.database", {{"database", 1}}), (json{{"database", 1}, {"writing", false}}));
  EXPECT_EQ(code_on(id, "redis.keys", {{"more", true}}), "invalid_input");
  EXPECT_TRUE(whole_scan(id, {{"query", "set:12"}})["tree"].empty());
  EXPECT_EQ(on(id, "redis.context")["database"], 1);
  // Writing went off with the switch. It is turned on again so that the refusal below comes from
  // the database guard and not from the read-only one.
  on(id, "redis.writing", {{"enabled", true}});
  // A write prepared for the database the session left is refused.
  EXPECT_EQ(code_on(id, "redis.key.delete", {{"key", b64("str:1")}, {"database", 0}}), "redis_database_changed");
  EXPECT_EQ(code_on(id, "redis.inspect", {{"key", b64("str:1")}, {"database", 0}}), "redis_database_changed");
  EXPECT_EQ(cli({"EXISTS", "str:1"}), "1\n");

  // Server status.
  const json status = on(id, "redis.status");
  EXPECT_EQ(status["role"], "primary");
  EXPECT_EQ(status["version"], context["version"]);
  ASSERT_FALSE(status["databases"].empty());
  EXPECT_EQ(status["databases"][0]["database"], 0);
  // A lower bound, as other tests of the suite may have left keys of their own.
  EXPECT_GE(status["databases"][0]["keys"].get<int>(), 100'000);
  EXPECT_EQ(on(id, "redis.status", {{"keyspace_only", true}}), (json{{"databases", status["databases"]}}));

  // A changed environment label shows; a changed endpoint is reported.
  json edited = profile;
  edited["environment"] = "production";
  result("redis.profile.save", {{"profile", edited}});
  context = on(id, "redis.context");
  EXPECT_EQ(context["profile"]["environment"], "production");
  EXPECT_EQ(context["configuration_changed"], false);
  // This only alters the saved profile. The open session keeps answering, and reports that its
  // endpoint no longer matches what is saved.
  edited["port"] = server->port() + 1;
  result("redis.profile.save", {{"profile", edited}});
  EXPECT_EQ(on(id, "redis.context")["configuration_changed"], true);
}

// Calls that wait on a paused server: a newer key page cancels the older,
// a second prefetch is refused while one runs, and stopping the session
// ends a write in flight as outcome unknown and a call still waiting for
// the command connection as disconnected.
TEST_F(RedisData, CallsInFlightMeetCancellationAndTheSessionsEnd) {
  const std::string id = open();
  on(id, "redis.writing", {{"enabled", true}});
  cli({"SET", "w:flight", "x"});
  // The request is written before this returns; only its answer is
  // waited for beside the test.
  auto later = [&](std::string method, json params) {
    // Every call gets a connection of its own, so one that is waiting doesn't hold up the next.
    // Sending happens on the test's thread, which fixes the order of the requests; only reading
    // the answer moves to another thread.
    params["id"] = id;
    auto client = daemon->connect();
    EXPECT_TRUE(client && client->send_request(1, method, params, &daemon->admin_token())) << method;
    // The client moves into the task and lives as long as the wait. The result is the error code,
    // "ok", or "no answer". Keep the returned future in a variable: the destructor of a future
    // from std::async blocks until the task is done, which would turn the overlapping calls into
    // sequential ones.
    return std::async(std::launch::async, [client = std::move(client)]() mutable -> std::string {
      if (!client) return "no answer";
      auto got = client->read_response(std::chrono::seconds(30));
      return got && got->contains("error") ? (*got)["error"].value("code", "?") : got ? "ok" : "no answer";
    });
  };
  // Time for the daemon to take up a request written a moment ago.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };

  // The pause must outlast both settles, 600 ms together, so that the older scan and the first
  // prefetch are still waiting when the later requests arrive. The other two calls finish once it
  // ends.
  cli({"CLIENT", "PAUSE", "1500", "ALL"});
  auto older = later("redis.keys", {{"query", "str:"}});
  settle();
  auto newer = later("redis.keys", {{"query", "hash:"}});
  auto prefetching = later("redis.prefetch", {{"keys", {b64("str:1")}}});
  settle();
  EXPECT_EQ(code_on(id, "redis.prefetch", {{"keys", {b64("str:2")}}}), "resource_limit");
  EXPECT_EQ(older.get(), "redis_scan_cancelled");
  EXPECT_EQ(newer.get(), "ok");
  EXPECT_EQ(prefetching.get(), "ok");

  // Again longer than the settles, so the disconnect finds the delete already sent and unanswered,
  // and the inspect still queued behind it. The inspect never reached the server, so its outcome
  // is not in doubt.
  cli({"CLIENT", "PAUSE", "3000", "ALL"});
  auto write = later("redis.key.delete", {{"key", b64("w:flight")}, {"database", 0}});
  settle();
  auto waiting = later("redis.inspect", {{"key", b64("w:flight")}});
  settle();
  EXPECT_EQ(result("redis.disconnect", {{"id", id}}), true);
  EXPECT_EQ(write.get(), "result_unknown");
  EXPECT_EQ(waiting.get(), "redis_disconnected");
  EXPECT_EQ(code_on(id, "redis.status"), "redis_disconnected");
}

TEST_F(RedisData, APublishReachesARedisCliSubscriber) {
  kernel::ProcessOptions options;
  options.argv = {"redis-cli", "-p", std::to_string(server->port()), "SUBSCRIBE", "news"};
  options.in = kernel::Stdio::null();
  options.out = kernel::Stdio::pipe();
  options.err = kernel::Stdio::null();
  auto child = kernel::spawn_process_blocking(options);
  ASSERT_TRUE(child) << child.error().message;
  // One deadline of 10 s covers both the wait for the subscription and the wait for the message.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Redis doesn't store published messages, so publishing before the subscription exists would
  // lose this one. NUMSUB prints the channel and then its subscriber count.
  while (cli({"PUBSUB", "NUMSUB", "news"}) != "news\n1\n" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const std::string id = open();
  // Publishing counts as a write and needs the writing switch, though it changes no key.
  EXPECT_EQ(code_on(id, "redis.pubsub.publish", {{"channel", "news"}, {"value", b64("x")}, {"database", 0}}),
            "redis_read_only");
  on(id, "redis.writing", {{"enabled", true}});
  EXPECT_EQ(
      code_on(id, "redis.pubsub.publish", {{"channel", std::string(1'025, 'c')}, {"value", b64("x")}, {"database", 0}}),
      "invalid_input");
  // The answer is the number of subscribers reached. The trailing 0xFF shows that the payload
  // travels as bytes and not as text.
  EXPECT_EQ(on(id, "redis.pubsub.publish", {{"channel", "news"}, {"value", b64("hello \xFF")}, {"database", 0}}), 1);

  std::string seen;
  const int fd = child->stdout_pipe().get();
  // Searches all that has been read so far, since the message may be split over several reads and
  // follows the subscription notice.
  while (seen.find("hello \xFF") == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    // The short timeout brings the loop back to its deadline when nothing arrives.
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_NE(seen.find("hello \xFF"), std::string::npos) << seen;
  child->kill(SIGTERM);
  auto waited = child->try_wait();
  // Gives the child up to 200 × 10 ms = 2 s to exit after the signal, so that it is normally
  // collected before the test returns.
  for (int i = 0; !waited && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waited = child->try_wait();
  }
}

}  // namespace
}  // namespace tarno::daemon::testing
