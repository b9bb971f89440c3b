/*
 * Exercises both ends of a request line: read_request turns text into id, method, token and
 * params, and the response functions turn a reply back into text. The reader is held to a list of
 * refused lines, to its defaults, and to agreement with json::parse followed by json::read over
 * many generated lines. The writer is checked for exact bytes, for the size limit at which a reply
 * is swapped for a message_too_large error, and for equality between the direct text path and the
 * path through Response.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarno/json/parse.hpp"
#include "tarno/protocol/request.hpp"

using tarno::protocol::read_request;
using tarno::protocol::Response;
using tarno::protocol::RpcError;
namespace json = tarno::json;

namespace {

// An object `depth` levels deep in total, the request itself being level 1.
std::string nested_params(std::size_t depth) {
  // The loop starts at 1 because the request object is already one level: depth 3 gives
  // "params":[[]], and 129 gives 128 arrays inside the object.
  std::string open, close;
  for (std::size_t i = 1; i < depth; ++i) {
    open += "[";
    close += "]";
  }
  return R"({"id":1,"method":"m","params":)" + open + close + "}";
}

TEST(RequestReader, RefusesWhatIsNotOneRequestObject) {
  // A token may be left out but must be a string when present, so null and 5 both fail. The line
  // with a NUL needs its explicit length: the object is 25 bytes, the NUL is the 26th, and a plain
  // C string would end before it.
  const std::string refused[] = {
      "",
      "\n",
      "   \n",
      R"({"id":1,"method":"hello"}{"id":2,"method":"hello"})",
      R"({"id":1,"method":"hello"} x)",
      R"({"id":1,"id":2,"method":"hello"})",
      R"({"id":1,"method":"hello","params":{"a":1,"a":2}})",
      R"({"id":1,"method":"hello","token":null})",
      R"({"id":1,"method":"hello","token":5})",
      R"({"method":"hello"})",
      R"({"id":1})",
      R"({"id":1,"method":null})",
      R"({"id":1,"method":7})",
      R"([1,"hello"])",
      R"("hello")",
      "{\"id\":1,\"method\":\"h\xff\"}",
      std::string("{\"id\":1,\"method\":\"hello\"}\0", 26),
      nested_params(129),
  };
  for (const auto& line : refused) EXPECT_FALSE(read_request(line)) << line;
}

TEST(RequestReader, ReadsMembersWithTheirDefaults) {
  // Members may come in any order, an unknown one is dropped, and a trailing CR LF is accepted.
  auto r = read_request(
      "{\"params\":{\"b\":1},\"extra\":[1,{}],\"method\":\"files.list\",\"id\":{\"z\":1,\"a\":2},"
      "\"token\":\"t\"}\r\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->method, "files.list");
  EXPECT_EQ(r->token, "t");
  EXPECT_EQ(r->params, json::Value({{"b", 1}}));
  // The id may be any JSON value, here an object. Its keys come out sorted, not in the order they
  // were sent.
  EXPECT_EQ(json::write(r->id), R"({"a":2,"z":1})");

  // A null id is a given id, unlike the missing one refused above. Absent token and params read as
  // "" and null.
  auto bare = read_request(R"({"id":null,"method":"hello"})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->id.is_null());
  EXPECT_EQ(bare->token, "");
  EXPECT_TRUE(bare->params.is_null());

  // The deepest request accepted; one level more is refused in the test above.
  EXPECT_TRUE(read_request(nested_params(128)));
}

// The usual lines are read by a shortcut; it must give what the general
// reader gives, member for member and type for type, and leave everything
// else to it.
TEST(RequestReader, TheUsualLinesReadAsTheGeneralReaderReadsThem) {
  // The lines mix shapes that look usual with near misses such as escapes, signs, fractions and
  // deeper nesting. 18446744073709551615 is the largest unsigned 64-bit integer, so the line
  // ending in 616 tests the first value that no longer fits.
  std::vector<std::string> lines = {
      R"({"id":1,"method":"hello","token":"abc"})",
      R"({"token":"abc","method":"hello","id":"r-1"})"
      "\n",
      " { \"id\" : 0 , \"method\" : \"hello\" , \"params\" : { } }\r\n",
      R"({"id":null,"method":"hello","params":null})",
      R"({"id":18446744073709551615,"method":"hello"})",
      R"({"id":1234567890123456789,"method":"hello"})",
      R"({"id":-1,"method":"hello"})",
      R"({"id":1.5,"method":"hello"})",
      R"({"id":1e3,"method":"hello"})",
      R"({"id":true,"method":"hello"})",
      R"({"id":"a\"b","method":"hello"})",
      R"({"id":1,"method":"h\u00e9llo"})",
      "{\"id\":1,\"method\":\"h\xc3\xa9llo\"}",
      R"({"id":1,"method":"hello","params":{"a":1}})",
      R"({"id":1,"method":"hello","params":[]})",
      R"({"id":1,"method":"hello","extra":1})",
      R"({"id":1,"method":"hello","token":""})",
      R"({"id":1,"method":"documents.sync","params":{"id":"d","text_base64":"YWJj","expected_version":3}})",
      R"({"id":1,"method":"m","params":{ "a" : true , "b":false,"c":null,"d":0,"e":"" }})",
      R"({"id":1,"method":"m","params":{"a":18446744073709551615,"b":1.0,"c":-1}})",
      R"({"id":1,"method":"m","params":{"a":18446744073709551616}})",
      R"({"id":1,"method":"m","params":{"a":{"b":1}}})",
      R"({"id":1,"method":"m","params":{"a":{}, "b" : { "c" : true , "d":null,"e":"x" }}})",
      R"({"id":1,"method":"workspace.command","token":"t","params":{"operation":{"kind":"select_tab",)"
      R"("window_id":"main","tab_id":"a"},"instance_id":"i","expected_revision":7}})",
      R"({"id":1,"method":"m","params":{"a":{"b":{"c":1}}}})",
      R"({"id":1,"method":"m","params":{"a":{"b":[1]}}})",
      R"({"id":1,"method":"m","params":{"a":{"b":1.5,"c":-1}}})",
      R"({"id":1,"method":"m","params":{"a":{"b":"\n","c":"\u00e9"}}})",
      R"({"id":{"a":1},"method":"m","params":{"a":{"b":1}}})",
      R"({"id":1,"method":"m","params":{"a":["b"]}})",
      R"({"id":1,"method":"m","params":{"a":"\n","b":"\u00e9"}})",
      "{\"id\":1,\"method\":\"m\",\"params\":{\"a\":\"\xc3\xa9\"}}",
  };
  // A long plain string with one byte that ends it or makes it other than
  // plain, at every place of the blocks and words that are scanned whole.
  for (const std::string special : {"\\\"", "\\\\", "\xc3\xa9", "\x7f", "\\u0041"}) {
    // Position 40 is the end of the text, so each special sequence is tried in 41 places, from
    // before the first x to after the last.
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string text(40, 'x');
      text.insert(at, special);
      lines.push_back(R"({"id":1,"method":"m","params":{"text_base64":")" + text + R"("}})");
    }
  }
  // The same in strings long enough to be copied while they are scanned:
  // the special byte before, at and after the length from which a string is
  // taken for a long one, and at the end of one of many blocks; a long string
  // beside others, long or short.
  const auto long_at = [](std::size_t size, std::size_t at, const std::string& special) {
    // The inserted bytes come on top of size, so the finished string is longer than size by the
    // length of special.
    std::string text(size, 'y');
    text.insert(at, special);
    return text;
  };
  // A raw tab and the byte 0xff are not allowed inside a JSON string. Those lines check that both
  // readers refuse, while the others check that both give the same value.
  for (const std::string special : {"\\\"", "\\\\", "\xc3\xa9", "\x7f", "\\u0041", "\t", "\xff"}) {
    for (const std::size_t size : {4090, 4095, 4096, 4097, 4104, 4111, 4112, 4113, 70000}) {
      std::vector<std::size_t> places = {0, size / 2, size - 1, size};
      // The bound at <= size matters: string::insert throws for a position past the end, and for
      // size 4090 the range must stop at 4090.
      for (std::size_t at = 4080; at <= 4120 && at <= size; ++at) places.push_back(at);
      for (const std::size_t at : places)
        lines.push_back(R"({"id":1,"method":"m","params":{"a":")" + long_at(size, at, special) + R"("}})");
    }
  }
  const std::string long_text(70000, 'z');
  lines.push_back(R"({"id":1,"method":"m","params":{"a":")" + long_text + R"(","b":")" + long_text +
                  R"(","c":"d","e":1}})");
  lines.push_back(R"({"id":1,"method":"m","params":{"a":"b","c":")" + long_text + R"("},"token":"t"})");
  // This line and the next never close their string: the first ends in a brace that belongs to the
  // text, the second stops in the middle of it. Both must be refused, not read past the end.
  lines.push_back(R"({"id":1,"method":"m","params":{"a":")" + long_text + R"(})");
  lines.push_back(R"({"id":1,"method":"m","params":{"a":")" + long_text);
  for (const auto& line : lines) {
    auto shortcut = read_request(line);
    auto value = json::parse(line);
    // Text that is not JSON has no general result to compare with, so a refusal is all that is
    // asked. The message is cut to 100 bytes because some lines run to 70000 and more.
    if (!value) {
      EXPECT_FALSE(shortcut) << line.substr(0, 100);
      continue;
    }
    auto general = json::read<tarno::protocol::Request>(std::move(*value));
    // Valid JSON can still be no request. Both readers must then agree to refuse, and the fields
    // are compared only if both accepted.
    ASSERT_EQ(bool(shortcut), bool(general)) << line;
    if (!general) continue;
    EXPECT_EQ(shortcut->id, general->id) << line;
    // Numbers of different JSON types can compare equal, as 1 and 1.0 do in nlohmann, so the type
    // is checked apart from the value.
    EXPECT_EQ(shortcut->id.type(), general->id.type()) << line;
    EXPECT_EQ(shortcut->method, general->method) << line;
    EXPECT_EQ(shortcut->token, general->token) << line;
    EXPECT_EQ(shortcut->params, general->params) << line;
    EXPECT_EQ(shortcut->params.type(), general->params.type()) << line;
  }
  // Leading zeros, a number cut short and a bare word are not JSON.
  for (const char* refused :
       {R"({"id":01,"method":"hello"})", R"({"id":1,"method":"hello")", R"({"id":nul,"method":"hello"})",
        R"({"id":1,"method":"hello",})", R"({"id":1,"method":"m","params":{"a":1,"a":2}})",
        R"({"id":1,"method":"m","params":{"a":truex}})", R"({"id":1,"method":"m","params":{"a":1,}})",
        R"({"id":1,"method":"m","params":{"a":01}})", R"({"id":1,"method":"m","params":{"a":{"b":1,"b":2}}})",
        R"({"id":1,"method":"m","params":{"a":{"b":1,}}})", R"({"id":1,"method":"m","params":{"a":{"b":1}})",
        R"({"id":1,"method":"m","params":{"a":{"b":1},"a":{"b":1}}})"})
    EXPECT_FALSE(read_request(refused)) << refused;
  // A raw control character, or a byte that is no UTF-8, anywhere in a long
  // string.
  for (const char control : {'\t', '\x01', '\x1f', '\xff'}) {
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string text(40, 'x');
      text.insert(at, 1, control);
      const std::string line = R"({"id":1,"method":"m","params":{"text_base64":")" + text + R"("}})";
      // The position is printed instead of the line, which holds bytes that are unprintable or not
      // UTF-8.
      EXPECT_FALSE(read_request(line)) << at;
    }
  }
}

TEST(ResponseWriter, MembersInOrderAndTheParseErrorLine) {
  // The id goes before the result, and keys inside each value are sorted. Text passed to
  // success_text keeps its own order and escapes, as the b-before-a case below shows.
  EXPECT_EQ(tarno::protocol::write(Response::success(json::Value({{"z", 1}, {"a", "x"}}), json::Value({{"k", true}}))),
            R"({"id":{"a":"x","z":1},"result":{"k":true}})");
  EXPECT_EQ(tarno::protocol::write(Response::success(7, nullptr)), R"({"id":7,"result":null})");
  // A result given as text goes out as it is.
  EXPECT_EQ(tarno::protocol::write(Response::success_text(json::Value({{"z", 1}}), R"({"b":[1],"a":"\u0001"})")),
            R"({"id":{"z":1},"result":{"b":[1],"a":"\u0001"}})");
  auto parse_error = RpcError::localized("parse_error", "core.invalid.request.format.9e9ffd48");
  // response_line adds the line feed that write leaves out. The error's data carries the key and
  // arguments beside the finished message.
  EXPECT_EQ(tarno::protocol::response_line(Response::failure(nullptr, parse_error)),
            R"({"id":null,"error":{"code":"parse_error","message":"Invalid request format","data":{"i18n":{"args":[],)"
            R"("fallback":"Invalid request format","key":"core.invalid.request.format.9e9ffd48"}}}})"
            "\n");
}

TEST(ResponseWriter, ReplacesAReplyAtTheLimit) {
  constexpr std::size_t limit = tarno::protocol::kMaxResponseJson;
  const std::string prefix = R"({"id":1,"result":")";
  const std::string suffix = R"("})";
  struct Case {
    std::size_t json_size;
    bool replaced;
  };
  // The line feed counts: JSON of limit - 1 bytes makes a line of exactly limit bytes and passes,
  // while JSON of limit bytes is replaced.
  for (auto [size, replaced] : {Case{limit - 1, false}, Case{limit, true}, Case{limit + 10, true}}) {
    // The wrapping is 18 + 2 = 20 bytes, so the text is size - 20 long and the whole JSON comes to
    // exactly size.
    const std::string text(size - prefix.size() - suffix.size(), 'x');
    // The same result as a value and as its text.
    for (const auto& response : {Response::success(1, text), Response::success_text(1, '"' + text + '"')}) {
      auto line = tarno::protocol::response_line(response);
      ASSERT_EQ(line.back(), '\n');
      if (!replaced) {
        EXPECT_EQ(line.size(), limit);
        continue;
      }
      auto value = json::parse(line);
      ASSERT_TRUE(value);
      // The replacement keeps the request's id, so the caller can still match the error to its
      // call.
      EXPECT_EQ((*value)["id"], 1);
      EXPECT_EQ((*value)["error"]["code"], "message_too_large");
      EXPECT_EQ((*value)["error"]["message"], "Response exceeds the protocol limit. Read it in pages.");
      EXPECT_FALSE(value->contains("result"));
    }
  }
}

// The line written straight from a result's text is the line of its
// response, at the limit and for an id too large included.
TEST(ResponseWriter, TheTextLineIsTheLineOfItsResponse) {
  constexpr std::size_t limit = tarno::protocol::kMaxResponseJson;
  // The empty reply is 20 bytes, so with id 1 this text makes JSON of exactly limit bytes. With id
  // "r-1" the text is one shorter but the id four longer, which gives limit + 3.
  const std::string at_limit(limit - std::string(R"({"id":1,"result":""})").size(), 'x');
  struct Case {
    json::Value id;
    std::string text;
  };
  const Case cases[] = {
      {1, R"({"b":[1],"a":"\u0001"})"},
      {json::Value({{"z", 1}, {"a", "x"}}), "[]"},
      {nullptr, ""},
      {"r-1", '"' + at_limit.substr(1) + '"'},
      {1, '"' + at_limit + '"'},
      {std::string(limit, 'i'), "true"},
  };
  // The buffer starts with old content and is reused for every case, so the function must replace
  // what it holds, not append to it.
  std::string line = "left from before";
  for (const auto& c : cases) {
    tarno::protocol::write_text_response_line(line, c.id, c.text);
    EXPECT_EQ(line, tarno::protocol::response_line(Response::success_text(c.id, c.text))) << c.text.size();
  }
}

TEST(ResponseWriter, AnIdTooLargeForAnyReplyIsDropped) {
  // The id alone fills the limit, so even the error reply could not carry it. The id becomes null,
  // and the small line shows that it was not copied anywhere else.
  auto line = tarno::protocol::response_line(
      Response::success(std::string(tarno::protocol::kMaxResponseJson, 'i'), json::Value("small")));
  EXPECT_LT(line.size(), 4096u);
  auto value = json::parse(line);
  ASSERT_TRUE(value);
  EXPECT_TRUE((*value)["id"].is_null());
  EXPECT_EQ((*value)["error"]["code"], "message_too_large");
}

}  // namespace
