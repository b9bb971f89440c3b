// Both payload encodings of the wire records: the byte and text forms the
// peers depend on, and everything the readers refuse.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarno/api/encoding.hpp"

namespace {

namespace api = tarno::api;
using api::DecodeError;
using tarno::Bytes;

Bytes hex(std::string_view text) {
  Bytes out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<std::uint8_t>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

const std::string kTrace = "0b6c6a43-7f1e-4d2a-9c55-1f0e2d3c4b5a";

TEST(Compact, OutcomeEnvelopes) {
  const api::ApiError limited = api::ApiError::from_code(api::ErrorCode::rate_limited, kTrace);
  const api::ApiError denied = api::ApiError::from_code(api::ErrorCode::permission_denied, kTrace);
  const api::ApiError missing = api::ApiError::from_code(api::ErrorCode::not_found, kTrace);
  struct Case {
    const char* name;
    Bytes compact;
    std::string json;
    Bytes expected_compact;
    std::string expected_json;
  };
  const Case cases[] = {
      {"ack", api::encode_compact(api::Outcome<api::ControlAck>{}),
       text(api::encode_json(api::Outcome<api::ControlAck>{})), hex("00"), R"({"Ok":{}})"},
      {"no answer", api::encode_compact(api::Outcome<api::NoAnswer>{}),
       text(api::encode_json(api::Outcome<api::NoAnswer>{})), hex("00"), R"({"Ok":null})"},
      {"rate limited", api::encode_compact(api::Outcome<api::ControlAck>(std::unexpect, limited)),
       text(api::encode_json(api::Outcome<api::ControlAck>(std::unexpect, limited))),
       concat(hex("01 04 00 01 E8 07 24"), bytes(kTrace)),
       R"({"Err":{"code":"rate_limited","params":"none","retry":{"after_millis":1000},"trace_id":")" + kTrace + "\"}}"},
      {"permission denied", api::encode_compact(api::Outcome<api::NoAnswer>(std::unexpect, denied)),
       text(api::encode_json(api::Outcome<api::NoAnswer>(std::unexpect, denied))),
       concat(hex("01 01 01 00 00 24"), bytes(kTrace)),
       R"({"Err":{"code":"permission_denied","params":{"permission_denied":"missing_grant"},"retry":"never","trace_id":")" +
           kTrace + "\"}}"},
      {"not found", api::encode_compact(api::Outcome<api::ControlAck>(std::unexpect, missing)),
       text(api::encode_json(api::Outcome<api::ControlAck>(std::unexpect, missing))),
       concat(hex("01 06 00 00 24"), bytes(kTrace)),
       R"({"Err":{"code":"not_found","params":"none","retry":"never","trace_id":")" + kTrace + "\"}}"},
      {"status", api::encode_compact(api::Outcome<api::CoreStatusInfo>(api::CoreStatusInfo{"0.4.0", 1234})),
       text(api::encode_json(api::Outcome<api::CoreStatusInfo>(api::CoreStatusInfo{"0.4.0", 1234}))),
       concat(concat(hex("00 05"), bytes("0.4.0")), hex("D2 09")), R"({"Ok":{"version":"0.4.0","pid":1234}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.compact, c.expected_compact) << c.name;
    EXPECT_EQ(c.json, c.expected_json) << c.name;
  }
}

TEST(Compact, Records) {
  struct Case {
    const char* name;
    Bytes compact;
    std::string json;
    Bytes expected_compact;
    std::string expected_json;
  };
  const api::TerminalOutputChunk chunk{300, false, {0x68, 0x69}};
  const api::TerminalResize resize{"s1", 3, 80, 24};
  const api::TerminalInput input{"s1", 7, {0x00, 0xFF}};
  const api::TerminalOutput output{"s1", 1u << 20};
  const Case cases[] = {
      {"chunk", api::encode_compact(chunk), text(api::encode_json(chunk)), hex("AC 02 00 02 68 69"),
       R"({"cursor":300,"gap":false,"data":[104,105]})"},
      {"empty chunk", api::encode_compact(api::TerminalOutputChunk{0, true, {}}),
       text(api::encode_json(api::TerminalOutputChunk{0, true, {}})), hex("00 01 00"),
       R"({"cursor":0,"gap":true,"data":[]})"},
      {"resize", api::encode_compact(resize), text(api::encode_json(resize)), hex("02 73 31 03 50 18"),
       R"({"id":"s1","generation":3,"cols":80,"rows":24})"},
      {"input", api::encode_compact(input), text(api::encode_json(input)), hex("02 73 31 07 02 00 FF"),
       R"({"id":"s1","generation":7,"data":[0,255]})"},
      {"output", api::encode_compact(output), text(api::encode_json(output)), hex("02 73 31 80 80 40"),
       R"({"id":"s1","cursor":1048576})"},
      {"status", api::encode_compact(api::CoreStatus{}), text(api::encode_json(api::CoreStatus{})), {}, "{}"},
      {"shutdown", api::encode_compact(api::CoreShutdown{}), text(api::encode_json(api::CoreShutdown{})), {}, "{}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.compact, c.expected_compact) << c.name;
    EXPECT_EQ(c.json, c.expected_json) << c.name;
  }
}

// Varints: the last permitted byte may carry only the bits that still fit;
// non-minimal forms are read.
TEST(Compact, ResizeVarintLimits) {
  struct Case {
    const char* cols;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {"FF FF 03", 65535},
      {"FF FF 04", std::nullopt},
      {"FF FF 83", std::nullopt},
      {"80 80 00", 0},
      {"80 00", 0},
      {"7F", 127},
      {"80 01", 128},
      {"FF FF FF 00", std::nullopt},
  };
  for (const Case& c : cases) {
    const Bytes payload = concat(concat(hex("02 73 31 03"), hex(c.cols)), hex("18"));
    auto r = api::decode_compact<api::TerminalResize>(payload);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.cols << ": " << r.error().message;
      EXPECT_EQ(r->cols, *c.expected) << c.cols;
      EXPECT_EQ(r->rows, 24);
    } else {
      ASSERT_FALSE(r.has_value()) << c.cols;
      EXPECT_EQ(r.error().kind, DecodeError::Kind::malformed) << c.cols;
      EXPECT_EQ(r.error().message, api::kMalformedCompact);
    }
  }
}

TEST(Compact, WiderVarintLimits) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  // The pid of CoreStatusInfo (u32) and the generation of TerminalInput (u64).
  const Case pids[] = {{"FF FF FF FF 0F", 0xFFFFFFFFu},
                       {"FF FF FF FF 10", std::nullopt},
                       {"80 80 80 80 00", 0},
                       {"80 80 80 80 80 00", std::nullopt}};
  for (const Case& c : pids) {
    auto r = api::decode_compact<api::CoreStatusInfo>(concat(hex("00"), hex(c.value)));
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.value;
    if (r) {
      EXPECT_EQ(r->pid, *c.expected);
    }
  }
  const Case generations[] = {{"FF FF FF FF FF FF FF FF FF 01", ~std::uint64_t{0}},
                              {"FF FF FF FF FF FF FF FF FF 02", std::nullopt},
                              {"80 80 80 80 80 80 80 80 80 00", 0},
                              {"80 80 80 80 80 80 80 80 80 80 00", std::nullopt}};
  for (const Case& c : generations) {
    auto r = api::decode_compact<api::TerminalInput>(concat(concat(hex("01 61"), hex(c.value)), hex("01 41")));
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.value;
    if (r) {
      EXPECT_EQ(r->generation, *c.expected);
    }
  }
}

TEST(Compact, Refusals) {
  struct Case {
    const char* name;
    std::expected<void, DecodeError> result;
    DecodeError::Kind kind;
  };
  auto drop = [](auto r) -> std::expected<void, DecodeError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"empty input", drop(api::decode_compact<api::TerminalInput>({})), DecodeError::Kind::malformed},
      {"text longer than payload", drop(api::decode_compact<api::TerminalOutput>(hex("05 73 31 00"))),
       DecodeError::Kind::malformed},
      {"data longer than payload", drop(api::decode_compact<api::TerminalInput>(hex("01 61 00 03 41 42"))),
       DecodeError::Kind::malformed},
      {"huge length", drop(api::decode_compact<api::TerminalInput>(hex("01 61 00 FF FF FF FF FF FF FF FF FF 01"))),
       DecodeError::Kind::malformed},
      {"invalid UTF-8", drop(api::decode_compact<api::TerminalOutput>(hex("02 C3 28 00"))),
       DecodeError::Kind::malformed},
      {"overlong UTF-8", drop(api::decode_compact<api::TerminalOutput>(hex("02 C0 80 00"))),
       DecodeError::Kind::malformed},
      {"surrogate", drop(api::decode_compact<api::TerminalOutput>(hex("03 ED A0 80 00"))),
       DecodeError::Kind::malformed},
      {"above U+10FFFF", drop(api::decode_compact<api::TerminalOutput>(hex("04 F4 90 80 80 00"))),
       DecodeError::Kind::malformed},
      {"truncated UTF-8", drop(api::decode_compact<api::TerminalOutput>(hex("02 61 E2 00"))),
       DecodeError::Kind::malformed},
      {"bool 2", drop(api::decode_compact<api::TerminalOutputChunk>(hex("00 02 00"))), DecodeError::Kind::malformed},
      {"outcome 2", drop(api::decode_compact<api::Outcome<api::ControlAck>>(hex("02"))), DecodeError::Kind::malformed},
      {"code 10", drop(api::decode_compact<api::ApiError>(hex("0A 00 00 00"))), DecodeError::Kind::malformed},
      {"params 2", drop(api::decode_compact<api::ApiError>(hex("00 02 00 00"))), DecodeError::Kind::malformed},
      {"reason 2", drop(api::decode_compact<api::ApiError>(hex("01 01 02 00 00"))), DecodeError::Kind::malformed},
      {"retry without millis", drop(api::decode_compact<api::ApiError>(hex("04 00 01"))), DecodeError::Kind::malformed},
      {"byte after ack", drop(api::decode_compact<api::ControlAck>(hex("00"))), DecodeError::Kind::trailing_bytes},
      {"byte after status", drop(api::decode_compact<api::CoreStatus>(hex("00"))), DecodeError::Kind::trailing_bytes},
      {"byte after chunk", drop(api::decode_compact<api::TerminalOutputChunk>(hex("AC 02 00 02 68 69 00"))),
       DecodeError::Kind::trailing_bytes},
      {"byte after outcome", drop(api::decode_compact<api::Outcome<api::ControlAck>>(hex("00 00"))),
       DecodeError::Kind::trailing_bytes},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error().kind, c.kind) << c.name;
  }
  EXPECT_NE(api::kMalformedCompact, api::kTrailingCompact);
}

// The readers leave the 32,768-byte bound to the gateway.
TEST(Compact, LargeInputIsRead) {
  api::TerminalInput input{"s1", 1, Bytes(40000, 0x61)};
  auto r = api::decode_compact<api::TerminalInput>(api::encode_compact(input));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data.size(), 40000u);
  auto j = api::decode_json<api::TerminalInput>(api::encode_json(input));
  ASSERT_TRUE(j.has_value()) << j.error().message;
  EXPECT_EQ(*j, input);
}

TEST(Compact, UnicodeTextRoundTrips) {
  const api::TerminalOutput output{"s\xC3\xA9-\xE2\x82\xAC-\xF0\x9F\x98\x80", 9};
  EXPECT_EQ(api::decode_compact<api::TerminalOutput>(api::encode_compact(output)), output);
  EXPECT_EQ(api::decode_json<api::TerminalOutput>(api::encode_json(output)), output);
}

TEST(Json, EmptyRequests) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"{}", true},    {"[]", true},    {"  {}  ", true}, {"\t[ ]\r\n", true}, {R"({"x":1})", false},
                        {"{} x", false}, {"null", false}, {"[1]", false},   {"", false},         {"{}{}", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(api::decode_json<api::CoreStatus>(bytes(c.text)).has_value(), c.ok) << c.text;
    EXPECT_EQ(api::decode_json<api::CoreShutdown>(bytes(c.text)).has_value(), c.ok) << c.text;
  }
}

TEST(Json, ResizeForms) {
  const api::TerminalResize expected{"s1", 3, 80, 24};
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":"s1","generation":3,"cols":80,"rows":24})", true},
      {R"({"rows":24,"cols":80,"generation":3,"id":"s1"})", true},
      {R"(["s1",3,80,24])", true},
      {R"({"id":"s1","generation":3,"cols":80})", false},
      {R"({"id":"s1","generation":3,"cols":80,"rows":24,"x":0})", false},
      {R"({"id":"s1","generation":3,"cols":80,"rows":24,"rows":24})", false},
      {R"(["s1",3,80])", false},
      {R"(["s1",3,80,24,0])", false},
      {R"({"id":"s1","generation":3,"cols":65536,"rows":24})", false},
      {R"({"id":"s1","generation":-1,"cols":80,"rows":24})", false},
      {R"({"id":"s1","generation":3,"cols":80.0,"rows":24})", false},
      {R"({"id":"s1","generation":3,"cols":"80","rows":24})", false},
      {R"({"id":null,"generation":3,"cols":80,"rows":24})", false},
  };
  for (const Case& c : cases) {
    auto r = api::decode_json<api::TerminalResize>(bytes(c.text));
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r) {
      EXPECT_EQ(*r, expected) << c.text;
    } else {
      EXPECT_EQ(r.error().kind, DecodeError::Kind::json);
    }
  }
}

TEST(Json, InputData) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":"a","generation":18446744073709551615,"data":[0,255]})", true},
      {R"({"id":"a","generation":0,"data":[256]})", false},
      {R"({"id":"a","generation":0,"data":[-1]})", false},
      {R"({"id":"a","generation":0,"data":"hi"})", false},
      {R"({"id":"a","generation":18446744073709551616,"data":[]})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::decode_json<api::TerminalInput>(bytes(c.text)).has_value(), c.ok) << c.text;
  }
}

TEST(Json, OutcomesReadBack) {
  const api::ApiError limited = api::ApiError::from_code(api::ErrorCode::rate_limited, kTrace);
  auto err = api::decode_json<api::Outcome<api::ControlAck>>(
      api::encode_json(api::Outcome<api::ControlAck>(std::unexpect, limited)));
  ASSERT_TRUE(err.has_value());
  ASSERT_FALSE(err->has_value());
  EXPECT_EQ(err->error(), limited);
  EXPECT_TRUE(api::decode_json<api::Outcome<api::ControlAck>>(bytes(R"({"Ok":{}})")).value().has_value());
  EXPECT_TRUE(api::decode_json<api::Outcome<api::NoAnswer>>(bytes(R"({"Ok":null})")).value().has_value());
  const char* refused[] = {R"({"Ok":{},"Err":{}})", R"({"Ok":null})", R"({"Fine":{}})", R"("Ok")", "{}"};
  for (const char* t : refused) {
    EXPECT_FALSE(api::decode_json<api::Outcome<api::ControlAck>>(bytes(t)).has_value()) << t;
  }
}

TEST(ErrorModel, FromCodeAndNames) {
  struct Case {
    api::ErrorCode code;
    const char* wire;
    const char* diagnostic;
    std::size_t params;
    std::size_t retry;
  };
  const Case cases[] = {
      {api::ErrorCode::method_not_found, "method_not_found", "MethodNotFound", 0, 0},
      {api::ErrorCode::permission_denied, "permission_denied", "PermissionDenied", 1, 0},
      {api::ErrorCode::invalid_request, "invalid_request", "InvalidRequest", 0, 0},
      {api::ErrorCode::resource_limit, "resource_limit", "ResourceLimit", 0, 0},
      {api::ErrorCode::rate_limited, "rate_limited", "RateLimited", 0, 1},
      {api::ErrorCode::internal, "internal", "Internal", 0, 0},
      {api::ErrorCode::not_found, "not_found", "NotFound", 0, 0},
      {api::ErrorCode::resource_busy, "resource_busy", "ResourceBusy", 0, 0},
      {api::ErrorCode::control_required, "control_required", "ControlRequired", 0, 0},
      {api::ErrorCode::disconnected, "disconnected", "Disconnected", 0, 0},
  };
  for (const Case& c : cases) {
    const api::ApiError e = api::ApiError::from_code(c.code, "t");
    EXPECT_EQ(api::wire_name(c.code), c.wire);
    EXPECT_EQ(api::diagnostic_name(c.code), c.diagnostic);
    EXPECT_EQ(e.params.index(), c.params) << c.wire;
    EXPECT_EQ(e.retry.index(), c.retry) << c.wire;
    // Each code is its variant index, in both encodings.
    const Bytes compact = api::encode_compact(e);
    ASSERT_FALSE(compact.empty());
    EXPECT_EQ(compact[0], static_cast<std::uint8_t>(c.code));
    EXPECT_EQ(api::decode_compact<api::ApiError>(compact), e);
    EXPECT_EQ(api::decode_json<api::ApiError>(api::encode_json(e)), e);
  }
  EXPECT_EQ(std::get<1>(api::ApiError::from_code(api::ErrorCode::rate_limited, "").retry), 1000u);
  EXPECT_EQ(std::get<1>(api::ApiError::from_code(api::ErrorCode::permission_denied, "").params),
            api::DenialReason::missing_grant);
}

TEST(Json, UserDeclinedRoundTrips) {
  api::ApiError e{api::ErrorCode::permission_denied, api::DenialReason::user_declined, api::Retry::after_millis(5),
                  "x"};
  EXPECT_EQ(
      text(api::encode_json(e)),
      R"({"code":"permission_denied","params":{"permission_denied":"user_declined"},"retry":{"after_millis":5},"trace_id":"x"})");
  EXPECT_EQ(api::encode_compact(e), concat(hex("01 01 01 01 05 01"), bytes("x")));
  EXPECT_EQ(api::decode_compact<api::ApiError>(api::encode_compact(e)), e);
}

}  // namespace
