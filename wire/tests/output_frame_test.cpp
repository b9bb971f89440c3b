// The frames of a control-socket output stream: their layout, and what the
// decoder takes, waits for and refuses.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tarno/platform/bytes.hpp"
#include "tarno/wire/frame.hpp"
#include "tarno/wire/output_frame.hpp"

namespace {

namespace wire = tarno::wire;
using tarno::Bytes;
using wire::OutputKind;

TEST(OutputFrame, Layout) {
  const Bytes payload = {'h', 'i'};
  Bytes out = {0x77};  // encoding appends
  ASSERT_TRUE(wire::encode_output_frame({OutputKind::output, 0x0102030405060708, payload}, out));
  // The length is four bytes, highest first, and does not count itself: 1 for the kind, 8 for the
  // cursor and 2 for the payload make 11.
  EXPECT_EQ(out, (Bytes{0x77, 0, 0, 0, 11, 1, 1, 2, 3, 4, 5, 6, 7, 8, 'h', 'i'}));
  Bytes empty;
  ASSERT_TRUE(wire::encode_output_frame({OutputKind::keep_alive, 9, {}}, empty));
  // Without a payload the length is 9, the smallest a frame can have.
  EXPECT_EQ(empty, (Bytes{0, 0, 0, 9, 5, 0, 0, 0, 0, 0, 0, 0, 9}));
}

TEST(OutputFrame, DecodesWhatWasEncoded) {
  const std::string info = R"({"state":"exited"})";
  const Bytes end_payload(info.begin(), info.end());
  const Bytes big(65'536, 'o');
  // The cursors follow on from each other: the gap ends at 1048576, the output frame carries the
  // position after its 65536 bytes, 1114112, and the end frame repeats it.
  const wire::OutputFrame frames[] = {
      {OutputKind::gap, 1 << 20, {}},
      {OutputKind::output, (1 << 20) + big.size(), big},
      {OutputKind::end, (1 << 20) + big.size(), end_payload},
  };
  Bytes stream;
  for (const auto& f : frames) ASSERT_TRUE(wire::encode_output_frame(f, stream));
  std::size_t at = 0;
  for (const auto& f : frames) {
    auto got = wire::decode_output_frame(tarno::ByteView(stream).subspan(at));
    // The outer check rules out a decoding error, the inner one a frame that is still incomplete.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->frame.kind, f.kind);
    EXPECT_EQ((*got)->frame.cursor, f.cursor);
    // Passing both end iterators makes a difference in length fail as well.
    EXPECT_TRUE(
        std::equal((*got)->frame.payload.begin(), (*got)->frame.payload.end(), f.payload.begin(), f.payload.end()));
    // Each call decodes one frame from the front, and its size, header included, leads to the
    // next.
    at += (*got)->size;
  }
  EXPECT_EQ(at, stream.size());
}

TEST(OutputFrame, DecodingWaitsOrRefuses) {
  // A length of 10 needs 14 bytes in all and 13 are given, so the decoder waits. Length 8 is below
  // the minimum of 9 and is refused, as are kinds 0 and 6, just outside the 1 and 5 seen in the
  // layout test.
  const struct {
    const char* what;
    Bytes bytes;
    std::string error;  // empty: more bytes are needed
  } cases[] = {
      {"three bytes", {0, 0, 0}, ""},
      {"a header announcing more", {0, 0, 0, 10, 1, 0, 0, 0, 0, 0, 0, 0, 1}, ""},
      {"length 8", {0, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0}, std::string(wire::kInvalidFrameLength)},
      {"kind 0", {0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::string(wire::kUnknownFrameKind)},
      {"kind 6", {0, 0, 0, 9, 6, 0, 0, 0, 0, 0, 0, 0, 0}, std::string(wire::kUnknownFrameKind)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = wire::decode_output_frame(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(got);
      EXPECT_FALSE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

}  // namespace
