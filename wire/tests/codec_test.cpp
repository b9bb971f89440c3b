// The per-connection codec switch and the payload forms that do not depend
// on it.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tarno/wire/codec.hpp"

namespace {

namespace api = tarno::api;
namespace wire = tarno::wire;
using tarno::Bytes;
using wire::Codec;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Round-trips one record through both codecs, pins the exact JSON text, and checks that neither
// codec accepts the other's bytes.
TEST(Codec, EachCodecReadsItsOwnForm) {
  const api::TerminalResize resize{"s1", 3, 80, 24};
  for (Codec codec : {Codec::compact, Codec::json}) {
    const Bytes encoded = wire::encode(codec, resize);
    EXPECT_EQ(wire::decode<api::TerminalResize>(codec, encoded), resize);
  }
  EXPECT_EQ(wire::encode(Codec::json, resize), bytes(R"({"id":"s1","generation":3,"cols":80,"rows":24})"));
  EXPECT_FALSE(wire::decode<api::TerminalResize>(Codec::json, wire::encode(Codec::compact, resize)).has_value());
  EXPECT_FALSE(wire::decode<api::TerminalResize>(Codec::compact, wire::encode(Codec::json, resize)).has_value());
}

TEST(Codec, TrailingBytesHaveTheirOwnError) {
  Bytes payload = wire::encode(Codec::compact, api::TerminalOutput{"s", 1});
  // The 5 announces a five-byte string with nothing behind it, so the record is cut off.
  const auto parsed = wire::decode<api::TerminalOutput>(Codec::compact, Bytes{0x05});
  // The record before this byte is complete, so the extra zero can fail only as leftover input,
  // with a message different from that of a cut-off record.
  payload.push_back(0);
  const auto trailing = wire::decode<api::TerminalOutput>(Codec::compact, payload);
  ASSERT_FALSE(parsed.has_value());
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(parsed.error().message, api::kMalformedCompact);
  EXPECT_EQ(trailing.error().message, api::kTrailingCompact);
  const auto json = wire::decode<api::CoreStatus>(Codec::json, bytes("{} {}"));
  ASSERT_FALSE(json.has_value());
  // Looks for one word, so the rest of the JSON error text is free to change.
  EXPECT_NE(json.error().message.find("trailing"), std::string::npos) << json.error().message;
}

TEST(MethodPayload, SplitAndBuild) {
  EXPECT_FALSE(wire::split_method({}).has_value());
  EXPECT_FALSE(wire::split_method(Bytes{0x00}).has_value());
  // Two bytes are the shortest valid payload. They differ, so swapped byte order would show.
  const Bytes two = {0x01, 0x02};
  auto only_id = wire::split_method(two);
  ASSERT_TRUE(only_id.has_value());
  EXPECT_EQ(only_id->method, 0x0102);
  EXPECT_TRUE(only_id->record.empty());

  const api::TerminalInput input{"s1", 2, {0x61}};
  const Bytes compact = wire::request_payload(Codec::compact, input);
  // Method id 3 in two bytes, then length 2 with "s1", the number 2, and a byte count of 1 with
  // 0x61.
  EXPECT_EQ(compact, (Bytes{0x00, 0x03, 0x02, 's', '1', 0x02, 0x01, 0x61}));
  auto split = wire::split_method(compact);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->method, api::TerminalInput::DECLARATION.id);
  EXPECT_EQ(wire::decode<api::TerminalInput>(Codec::compact, split->record), input);

  // The method id stays binary under JSON too; the empty record still takes its two braces.
  Bytes json = {0x00, 0x01};
  json.insert(json.end(), {'{', '}'});
  EXPECT_EQ(wire::request_payload(Codec::json, api::CoreStatus{}), json);
  EXPECT_EQ(wire::request_payload(Codec::compact, api::TerminalOutput{"x", 0}), (Bytes{0x00, 0x05, 0x01, 'x', 0x00}));
}

TEST(Credit, ExactlyFourBytes) {
  // 65,536 is 0x00010000, so the single 1 lands in the second byte.
  EXPECT_EQ(wire::credit_payload(wire::kCreditUnit), (std::array<std::uint8_t, 4>{0x00, 0x01, 0x00, 0x00}));
  // 0x00400000 is 4,194,304, or 64 credit units.
  EXPECT_EQ(wire::read_credit(Bytes{0x00, 0x40, 0x00, 0x00}), 4194304u);
  // The high bit is set in each byte, which would expose sign extension while the value is put
  // together.
  EXPECT_EQ(wire::read_credit(Bytes{0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFu);
  // One byte short, one byte over and empty: the payload is neither padded nor cut to fit.
  EXPECT_FALSE(wire::read_credit(Bytes{0x01, 0x00, 0x00}).has_value());
  EXPECT_FALSE(wire::read_credit(Bytes{0x00, 0x01, 0x00, 0x00, 0x00}).has_value());
  EXPECT_FALSE(wire::read_credit({}).has_value());
}

}  // namespace
