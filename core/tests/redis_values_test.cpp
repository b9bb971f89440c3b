// How Redis bytes reach people: display texts, byte-info pairs, redis.format
// and the JSON check of string saves, value windows, collection pages with
// their row revisions, and the key browser's page of a scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/core/redis/format.hpp"
#include "tarno/core/redis/scan.hpp"
#include "tarno/core/redis/values.hpp"
#include "tarno/text/base64.hpp"

namespace {

namespace redis = tarno::core::redis;
namespace commands = tarno::core::redis::commands;
using Json = nlohmann::json;
using redis::wire::Reply;

std::string b64(std::string_view s) { return tarno::text::base64::encode(s); }

TEST(RedisDisplay, BytesShowAsEscapedTextOrHex) {
  struct Case {
    std::string bytes, shown;
  };
  std::string hex41;
  std::string bin41(41, '\xFF');
  for (int i = 0; i < 40; ++i) hex41 += i ? " FF" : "FF";
  const Case cases[] = {
      {"a\tb", "a\\tb"},
      {"l1\r\nl2", "l1\\r\\nl2"},
      {std::string("\xFF\x00", 2), "FF 00"},
      {bin41, hex41 + "\u2026"},
      {std::string(40, '\xFF'), hex41},
      {std::string(300, 'x'), std::string(256, 'x')},
      {"\u0085", "\\u{85}"},
      {"\x1B[0m", "\\u{1b}[0m"},
      {std::string("\0", 1), "\\u{0}"},
      {"\x7F", "\\u{7f}"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redis::display_bytes(c.bytes), c.shown) << Json(b64(c.bytes));
  EXPECT_EQ(redis::bytes_info("user"), (Json{{"bytes", "dXNlcg=="}, {"display", "user"}}));
}

TEST(RedisDisplay, ByteParametersAreCanonicalBase64WithinTheLimit) {
  EXPECT_EQ(redis::input_bytes({{"key", "YWJj"}}, "key"), "abc");
  EXPECT_EQ(redis::input_bytes({{"key", ""}}, "key"), "");
  for (const Json& bad : {Json("YQ"), Json("YR=="), Json("Y Q=="), Json(5), Json(nullptr)})
    EXPECT_EQ(redis::input_bytes({{"key", bad}}, "key").error().code, "invalid_input") << bad;
  EXPECT_FALSE(redis::input_bytes(Json::object(), "key"));
  EXPECT_TRUE(redis::input_bytes({{"key", std::string(1'048'576, 'A')}}, "key"));
  EXPECT_FALSE(redis::input_bytes({{"key", std::string(1'048'580, 'A')}}, "key"));
}

TEST(RedisFormat, JsonKeepsOrderDuplicatesAndRawScalars) {
  const Json got = redis::format_value({{"text", R"({"b":1,"a":[],"b":"x\n"})"}}).value();
  EXPECT_EQ(got["json"], "{\n  \"b\": 1,\n  \"a\": [],\n  \"b\": \"x\\n\"\n}");
  const Json& tree = got["tree"];
  EXPECT_EQ(tree["kind"], "object");
  EXPECT_EQ(tree["name"], "");
  ASSERT_EQ(tree["children"].size(), 3u);
  EXPECT_EQ(tree["children"][0], (Json{{"name", "b"}, {"kind", "scalar"}, {"value", "1"}}));
  EXPECT_EQ(tree["children"][1], (Json{{"name", "a"}, {"kind", "array"}, {"children", Json::array()}}));
  EXPECT_EQ(tree["children"][2]["value"], "\"x\\n\"");
  EXPECT_EQ(got["hex"], "7B 22 62 22 3A 31 2C 22 61 22 3A 5B 5D 2C 22 62 22 3A 22 78 5C 6E 22 7D");

  const Json array = redis::format_value({{"value", b64(" [1.50e3, {\"k\\u0001\": null}] ")}}).value();
  EXPECT_EQ(array["json"], "[\n  1.50e3,\n  {\n    \"k\\u0001\": null\n  }\n]");
  EXPECT_EQ(array["tree"]["children"][0]["name"], "[0]");
  EXPECT_EQ(array["tree"]["children"][1]["children"][0]["name"], "k\x01");

  const Json number = redis::format_value({{"text", "-0.5e-7"}}).value();
  EXPECT_EQ(number["json"], "-0.5e-7");
  EXPECT_EQ(number["tree"], (Json{{"name", ""}, {"kind", "scalar"}, {"value", "-0.5e-7"}}));
}

TEST(RedisFormat, WhatIsNotOneBoundedJsonValueHasNoTree) {
  auto nested = [](int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
  std::string wide = "[";
  for (int i = 0; i < 2'048; ++i) wide += i ? ",0" : "0";
  wide += "]";
  const std::vector<std::string> no_tree = {
      nested(33), nested(60'000), wide, "{\"a\":1} x", "[1,]", "01", "{\"a\" 1}", "\"\\x\"", "tru", "",
  };
  for (const auto& text : no_tree) {
    const Json got = redis::format_value({{"text", text}}).value();
    EXPECT_TRUE(got["json"].is_null() && got["tree"].is_null()) << text.substr(0, 40);
    EXPECT_EQ(got["text"], text);
  }
  EXPECT_TRUE(redis::format_value({{"text", nested(32)}}).value()["tree"].is_object());
  // One node fewer fits the budget.
  EXPECT_TRUE(redis::format_value({{"text", wide.substr(0, wide.size() - 3) + "]"}}).value()["tree"].is_object());

  const Json cut = redis::format_value({{"text", "{}"}, {"truncated", true}}).value();
  EXPECT_TRUE(cut["json"].is_null());
  const Json empty = redis::format_value({{"value", ""}}).value();
  EXPECT_EQ(empty, (Json{{"text", ""}, {"hex", ""}, {"json", nullptr}, {"tree", nullptr}}));
  const Json binary = redis::format_value({{"bytes", b64("\xFF{}")}}).value();
  EXPECT_TRUE(binary["text"].is_null());
  EXPECT_EQ(binary["hex"], "FF 7B 7D");
  EXPECT_EQ(redis::format_value({{"value", b64(std::string(131'073, 'a'))}}).error().code, "invalid_input");
  EXPECT_EQ(redis::format_value({{"text", 5}}).error().code, "invalid_input");
}

TEST(RedisFormat, InvalidJsonReportsWhereTheReaderStopped) {
  struct Case {
    std::string text;
    int line, column;
  };
  const Case cases[] = {
      {"{\"name\"", 1, 7},          // ended after the first member name
      {"[1,\n  2,]", 2, 5},         // the closing bracket after a comma
      {"{\"a\": 1}\n\n  x", 3, 3},  // something after the value
      {"", 1, 0},
      {"\"\xFF\"", 1, 2},
  };
  for (const auto& c : cases) {
    auto checked = redis::format::validate_json(c.text);
    ASSERT_FALSE(checked) << c.text;
    EXPECT_EQ(checked.error().code, "redis_json_invalid");
    EXPECT_EQ(checked.error().message, "Invalid JSON. Review the draft before saving.");
    EXPECT_EQ(checked.error().data["line"], c.line) << c.text;
    EXPECT_EQ(checked.error().data["column"], c.column) << c.text;
  }
  EXPECT_TRUE(redis::format::validate_json(" {\"a\": [true, false, null, -1.5E+3, \"\\u00e9\"]}\n"));
  EXPECT_TRUE(redis::format::validate_json(std::string(200'000, '[') + std::string(200'000, ']')));
}

TEST(RedisValues, WindowsAreCutAndEncodedAsAsked) {
  const std::string value(10'000, 'v');
  struct Case {
    Json params;
    std::uint64_t offset, bytes;
    Json next;
  };
  const Case cases[] = {
      {Json::object(), 0, 4'096, 4'096},
      {{{"offset", 4'096}}, 4'096, 4'096, 8'192},
      {{{"offset", 8'192}}, 8'192, 1'808, nullptr},
      {{{"offset", 20'000}}, 10'000, 0, nullptr},
      {{{"limit", 0}}, 0, 1, 1},
      {{{"limit", 100'000}}, 0, 4'096, 4'096},
      {{{"limit", "10"}}, 0, 4'096, 4'096},
      {{{"offset", -5}}, 0, 4'096, 4'096},
  };
  for (const auto& c : cases) {
    const Json got = commands::raw_value_range(value, c.params).value();
    EXPECT_EQ(got["offset"], c.offset) << c.params;
    EXPECT_EQ(got["bytes"], c.bytes) << c.params;
    EXPECT_EQ(got["next_offset"], c.next) << c.params;
    EXPECT_EQ(got["total_bytes"], 10'000);
    EXPECT_EQ(got["text"].get<std::string>().size(), c.bytes);
  }
  EXPECT_EQ(
      commands::raw_value_range("0123456789", Json::object()).value(),
      (Json{{"offset", 0}, {"total_bytes", 10}, {"bytes", 10}, {"next_offset", nullptr}, {"text", "0123456789"}}));
  EXPECT_EQ(commands::raw_value_range("a\xE2\x82\xAC", {{"limit", 3}}).value()["text"], "a\xEF\xBF\xBD");
  EXPECT_EQ(commands::raw_value_range("\xFF\xFE", {{"encoding", "base64"}}).value()["data"], "//4=");
  EXPECT_EQ(commands::raw_value_range("\xFF\xFE", {{"encoding", 7}}).value()["text"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(commands::raw_value_range("x", {{"encoding", "hex"}}).error().code, "invalid_input");

  EXPECT_EQ(commands::value_range(redis::bytes_info("abc"), {{"offset", 1}}).value()["text"], "bc");
  EXPECT_FALSE(commands::value_range({{"bytes", "YQ="}}, Json::object()));
  EXPECT_FALSE(commands::value_range({{"bytes", "YR=="}}, Json::object()));

  struct Size {
    Json info;
    std::uint64_t size;
  };
  const Size sizes[] = {{{{"bytes", "YWJj"}}, 3}, {{{"bytes", "YQ=="}}, 1}, {{{"bytes", 5}}, 0},
                        {Json::object(), 0},      {{{"bytes", "="}}, 0},    {{{"bytes", "=="}}, 0}};
  for (const auto& s : sizes) EXPECT_EQ(commands::value_size(s.info), s.size) << s.info;

  const Reply mixed =
      Reply::of_array({Reply::of_bytes("a"), Reply::nil(), Reply::error("NOPERM"), Reply::of_integer(-3)});
  EXPECT_EQ(commands::read_value(mixed), (Json{redis::bytes_info("a"), nullptr, {{"error", "redis_acl"}}, -3}));
}

std::vector<Reply> replies(std::initializer_list<std::string> items) {
  std::vector<Reply> out;
  for (const auto& item : items) out.push_back(Reply::of_bytes(item));
  return out;
}

TEST(RedisCollections, RowsCarrySizesScoresAndRevisions) {
  EXPECT_EQ(commands::collection_revision("a", std::nullopt),
            "3b196fd4907bedf51c3090e9835f2f7cb61e7ee1b2299ea3b8fed9b4183a822a");
  EXPECT_NE(commands::collection_revision("f", "v"), commands::collection_revision("fv", ""));

  std::vector<Reply> hash;
  for (int i = 0; i < 20; ++i) {
    hash.push_back(Reply::of_bytes("field" + std::to_string(i)));
    hash.push_back(Reply::of_bytes(std::string(i, 'v')));
  }
  const auto page = [&](const std::vector<Reply>& batch, std::string_view kind, Json params, bool scanned,
                        std::uint64_t base) {
    return commands::collection_page(commands::PageMode::list, kind, batch, params, Json{{"count", 1}}, scanned, base)
        .value();
  };
  const Json last = page(hash, "hash", {{"row_offset", 16}}, true, 0);
  ASSERT_EQ(last["rows"].size(), 4u);
  EXPECT_EQ(last["rows"][0]["row"], 16);
  EXPECT_TRUE(last["next_row"].is_null());
  EXPECT_EQ(last["count"], 1);
  EXPECT_EQ(last["rows"][3], (Json{{"row", 19},
                                   {"index", nullptr},
                                   {"field_bytes", 7},
                                   {"value_bytes", 19},
                                   {"score", nullptr},
                                   {"revision", commands::collection_revision("field19", std::string(19, 'v'))}}));
  const Json first = page(hash, "hash", Json::object(), true, 0);
  EXPECT_EQ(first["rows"].size(), 16u);
  EXPECT_EQ(first["next_row"], 16);

  const Json list = page(replies({"x", "yy", "zzz"}), "list", Json::object(), false, 100);
  EXPECT_EQ(list["rows"][2]["index"], 102);
  EXPECT_EQ(list["rows"][2]["value_bytes"], 3);
  const Json zset = page(replies({"m", "1.5", "n", "2"}), "zset", Json::object(), false, 0);
  EXPECT_EQ(zset["rows"][0]["score"], "1.5");
  EXPECT_TRUE(zset["rows"][0]["field_bytes"].is_null());
  EXPECT_EQ(page(replies({"m", "1", "odd"}), "zset", Json::object(), false, 0)["rows"].size(), 1u);

  const auto value = [&](const std::vector<Reply>& batch, std::string_view kind, Json params) {
    return commands::collection_page(commands::PageMode::value, kind, batch, params, Json::object(), false, 0);
  };
  EXPECT_EQ(value(hash, "hash", {{"row", 2}, {"part", "field"}}).value()["text"], "field2");
  EXPECT_EQ(value(hash, "hash", {{"row", 2}}).value()["text"], "vv");
  EXPECT_EQ(value(replies({"a", "b"}), "set", {{"row", 1}, {"part", "value"}}).value()["text"], "b");
  EXPECT_EQ(value(replies({"a", "b"}), "set", {{"part", "field"}}).error().code, "invalid_input");
  EXPECT_EQ(value(replies({"a", "b", "c"}), "list", {{"row", 5}}).error().code, "not_found");
  EXPECT_EQ(value(replies({"m", "1", "odd"}), "zset", {{"row", 1}}).error().code, "not_found");
  const auto stale = value(replies({"a"}), "list", {{"expected_revision", std::string(64, '0')}});
  EXPECT_EQ(stale.error().code, "revision_conflict");
  EXPECT_EQ(stale.error().message, "The Redis collection changed. List its entries again.");
  EXPECT_TRUE(stale.error().data.is_null());
  EXPECT_TRUE(value(replies({"a"}), "list", {{"expected_revision", commands::collection_revision("a", std::nullopt)}}));
}

commands::Scan found(std::vector<std::string> keys, std::string mode = "glob", bool flat = false) {
  commands::Scan scan;
  scan.id = "scan-1";
  scan.mode = std::move(mode);
  scan.flat = flat;
  scan.cursor.reset();
  for (const auto& key : keys) scan.insert(key, {"string", key == "session" ? std::nullopt : std::optional(-1ll)});
  return scan;
}

std::vector<std::string> names(const Json& tree) {
  std::vector<std::string> out;
  for (const auto& node : tree) {
    if (node.contains("children"))
      for (const auto& child : node["children"])
        out.push_back(node["name"].get<std::string>() + "/" + child["name"].get<std::string>());
    else
      out.push_back(node["name"]);
  }
  return out;
}

TEST(RedisScanPage, KeysGroupAtTheFirstColon) {
  const auto scan = found({"user:2", "session", ":x", "user:1", "a:b:c", "tail:", "\xFF:k"});
  const Json page = scan.result(false, 0, 1'000);
  EXPECT_EQ(names(page["tree"]),
            (std::vector<std::string>{"a/b:c", "user/1", "user/2", "FF/k", ":x", "session", "tail:"}));
  const Json& user = page["tree"][1];
  EXPECT_EQ(user["id"], "group:dXNlcg==");
  EXPECT_EQ(user["children"][0], (Json{{"id", b64("user:1")},
                                       {"name", "1"},
                                       {"key", redis::bytes_info("user:1")},
                                       {"kind", "string"},
                                       {"ttl_ms", -1}}));
  EXPECT_EQ(page["tree"][4]["ttl_ms"], nullptr);
  EXPECT_EQ(page["loaded"], 7);
  EXPECT_EQ(page["has_more"], false);
  EXPECT_FALSE(page.contains("scan_id"));

  for (const auto& ungrouped : {found({"user:2", "session", ":x", "user:1"}, "exact"),
                                found({"user:2", "session", ":x", "user:1"}, "glob", true)})
    EXPECT_EQ(names(ungrouped.result(false, 0, 1'000)["tree"]),
              (std::vector<std::string>{":x", "session", "user:1", "user:2"}));
}

TEST(RedisScanPage, IncrementalPagesSliceTheLoadOrder) {
  auto scan = found({"b", "a", "c"});
  const Json page = scan.result(true, 0, 2);
  EXPECT_EQ(names(page["tree"]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(page["loaded"], 2);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["scan_id"], "scan-1");
  EXPECT_EQ(page["start"], 0);
  const Json end = scan.result(true, 3, 2);
  EXPECT_TRUE(end["tree"].empty());
  EXPECT_EQ(end["loaded"], 3);
  EXPECT_EQ(end["has_more"], false);

  scan.cursor = 17;
  EXPECT_EQ(scan.result(false, 0, 1'000)["has_more"], true);
  scan.limited = true;
  EXPECT_EQ(scan.result(false, 0, 1'000)["has_more"], false);
  scan.limited = false;
  scan.cursor.reset();
  scan.pending.push_back("d");
  EXPECT_EQ(scan.result(false, 0, 1'000)["has_more"], true);
}

}  // namespace
