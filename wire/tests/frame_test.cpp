// Frame encoding and the incremental decoder: lengths, kinds, lanes, partial
// input and what each refusal leaves in the buffer.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tarno/wire/frame.hpp"

namespace {

namespace wire = tarno::wire;
using tarno::Bytes;
using wire::FrameKind;
using wire::Lane;

// Builds the ten header bytes from raw numbers without the encoder, so a test can announce a
// length that does not match its payload, or a kind or lane the enums lack.
Bytes header(std::uint32_t length, std::uint8_t kind, std::uint8_t lane, std::uint32_t id) {
  return {static_cast<std::uint8_t>(length >> 24),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length),
          kind,
          lane,
          static_cast<std::uint8_t>(id >> 24),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id)};
}

// Payload byte i is i * 7 modulo 256. A decoded payload can thus be checked without a saved copy,
// and a view that starts at the wrong place shows.
Bytes frame_bytes(std::uint8_t kind, std::uint8_t lane, std::uint32_t id, std::size_t payload) {
  Bytes out = header(static_cast<std::uint32_t>(payload + 6), kind, lane, id);
  for (std::size_t i = 0; i < payload; ++i) out.push_back(static_cast<std::uint8_t>(i * 7));
  return out;
}

TEST(FrameEncode, Layout) {
  const Bytes payload = {0xAA, 0xBB};
  Bytes out = {0x99};  // encoding appends
  ASSERT_TRUE(wire::encode_frame({FrameKind::request, Lane::bulk, 0x01020304, payload}, out));
  // L is 8, from six bytes of kind, lane and id plus two of payload. The 0x99 that was there
  // before must stay in front.
  EXPECT_EQ(out, (Bytes{0x99, 0, 0, 0, 8, 2, 1, 1, 2, 3, 4, 0xAA, 0xBB}));
}

TEST(FrameEncode, PayloadLimit) {
  const Bytes largest(wire::kMaxPayload, 0x5A);
  Bytes out;
  ASSERT_TRUE(wire::encode_frame({FrameKind::data, Lane::interactive, 9, largest}, out));
  // 65,536 bytes of payload and 10 of header.
  ASSERT_EQ(out.size(), 65546u);
  // L is 65,536 + 6 = 65,542, which is 0x00010006.
  EXPECT_EQ((Bytes{out[0], out[1], out[2], out[3]}), (Bytes{0x00, 0x01, 0x00, 0x06}));

  const Bytes over(wire::kMaxPayload + 1, 0);
  // Holds two bytes beforehand, so both a partial append and a cleared vector would show.
  Bytes untouched = {1, 2};
  auto r = wire::encode_frame({FrameKind::data, Lane::interactive, 9, over}, untouched);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, wire::kInvalidFrameLength);
  EXPECT_EQ(untouched, (Bytes{1, 2}));
}

// A payload written in place behind its header makes the same bytes as one
// handed over whole, up to the limit and not past it.
TEST(FrameEncode, InPlaceMatchesWhole) {
  // Empty, small, exactly at the limit and one byte past it.
  for (const std::size_t size : {std::size_t{0}, std::size_t{2}, wire::kMaxPayload, wire::kMaxPayload + 1}) {
    SCOPED_TRACE(size);
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
    Bytes whole = {0x99};
    const bool fits = wire::encode_frame({FrameKind::data, Lane::background, 0x0A0B0C0D, payload}, whole).has_value();
    // The byte in front makes the frame start at 1, so code that assumed offset 0 would fail.
    Bytes in_place = {0x99};
    const std::size_t start = wire::begin_frame(in_place);
    EXPECT_EQ(start, 1u);
    in_place.insert(in_place.end(), payload.begin(), payload.end());
    auto ended = wire::end_frame(in_place, start, FrameKind::data, Lane::background, 0x0A0B0C0D);
    EXPECT_EQ(ended.has_value(), fits);
    EXPECT_EQ(fits, size <= wire::kMaxPayload);
    if (!ended) {
      EXPECT_EQ(ended.error().message, wire::kInvalidFrameLength);
    }
    // Holds for the refused size as well: end_frame() cuts `in_place` back to the 0x99, and
    // encode_frame() leaves `whole` with nothing else.
    EXPECT_EQ(in_place, whole);
  }
}

TEST(FrameDecode, Accepted) {
  struct Case {
    const char* name;
    Bytes input;
    FrameKind kind;
    Lane lane;
    std::uint32_t id;
    std::size_t payload;
  };
  // The edges of what next() takes: the shortest and longest length, both reserved kinds, all
  // three lanes, and ids 0 and 0xFFFFFFFF.
  const Case cases[] = {
      {"empty payload, L = 6", frame_bytes(1, 0, 0, 0), FrameKind::hello, Lane::interactive, 0, 0},
      {"largest, L = 65,542", frame_bytes(5, 0, 7, 65536), FrameKind::data, Lane::interactive, 7, 65536},
      {"reserved kind 9", frame_bytes(9, 1, 1, 3), static_cast<FrameKind>(9), Lane::bulk, 1, 3},
      {"reserved kind 10", frame_bytes(10, 2, 0xFFFFFFFF, 1), static_cast<FrameKind>(10), Lane::background, 0xFFFFFFFF,
       1},
      {"cancel on lane 2", frame_bytes(8, 2, 42, 0), FrameKind::cancel, Lane::background, 42, 0},
  };
  for (const Case& c : cases) {
    wire::FrameDecoder d;
    d.feed(c.input);
    auto r = d.next();
    // The outer check rules out an error, the inner one a frame still waiting for bytes.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    ASSERT_TRUE(r->has_value()) << c.name;
    const wire::Frame& f = **r;
    EXPECT_EQ(f.kind, c.kind) << c.name;
    EXPECT_EQ(f.lane, c.lane) << c.name;
    EXPECT_EQ(f.id, c.id) << c.name;
    ASSERT_EQ(f.payload.size(), c.payload) << c.name;
    // The payload has to match the input from offset 10, just behind the header.
    EXPECT_TRUE(std::equal(f.payload.begin(), f.payload.end(), c.input.begin() + 10)) << c.name;
    EXPECT_EQ(d.buffered(), 0u) << c.name;
  }
}

TEST(FrameDecode, Refusals) {
  struct Case {
    const char* name;
    Bytes input;
    std::string_view error;
    std::size_t left;  // bytes still buffered after the refusal
  };
  // Three bytes behind a frame show where consumption stopped: after a bad kind or lane only they
  // remain, while a bad length leaves all the input.
  const Bytes trailer = {1, 2, 3};
  auto with_trailer = [&](Bytes b) {
    b.insert(b.end(), trailer.begin(), trailer.end());
    return b;
  };
  // L = 5 and L = 0 fall below the six bytes that L must count, and 65,543 is one more than the
  // largest length. "length alone" shows that four bytes are enough for a refusal. The kinds and
  // lanes sit just outside their ranges and at 255.
  const Case cases[] = {
      {"L = 5", header(5, 1, 0, 0), wire::kInvalidFrameLength, 10},
      {"L = 0", header(0, 1, 0, 0), wire::kInvalidFrameLength, 10},
      {"L = 65,543", header(65543, 5, 0, 1), wire::kInvalidFrameLength, 10},
      {"L = 2^32 - 1", header(0xFFFFFFFF, 5, 0, 1), wire::kInvalidFrameLength, 10},
      {"length alone", Bytes{0, 0, 0, 5}, wire::kInvalidFrameLength, 4},
      {"kind 0", with_trailer(frame_bytes(0, 0, 1, 2)), wire::kUnknownFrameKind, 3},
      {"kind 11", with_trailer(frame_bytes(11, 0, 1, 2)), wire::kUnknownFrameKind, 3},
      {"kind 255", frame_bytes(255, 0, 1, 0), wire::kUnknownFrameKind, 0},
      {"lane 3", with_trailer(frame_bytes(2, 3, 1, 2)), wire::kUnknownFrameLane, 3},
      {"lane 255", frame_bytes(2, 255, 1, 0), wire::kUnknownFrameLane, 0},
  };
  for (const Case& c : cases) {
    wire::FrameDecoder d;
    d.feed(c.input);
    auto r = d.next();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    EXPECT_EQ(d.buffered(), c.left) << c.name;
  }
}

TEST(FrameDecode, NeedsMoreWithoutConsuming) {
  struct Case {
    const char* name;
    Bytes input;
  };
  // Each input could still grow into a valid frame: no bytes, less than a length field, a header
  // whose 100 payload bytes are not there, and a frame without its last byte.
  const Case cases[] = {
      {"nothing", {}},
      {"three bytes", {0, 0, 0}},
      {"header announcing more", header(6 + 100, 2, 0, 1)},
      {"one byte short",
       [] {
         // The frame is 60 bytes long and 59 of them remain.
         Bytes b = frame_bytes(2, 0, 1, 50);
         b.pop_back();
         return b;
       }()},
  };
  for (const Case& c : cases) {
    wire::FrameDecoder d;
    d.feed(c.input);
    auto r = d.next();
    // Too little input is a success that holds no frame, not an error.
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_FALSE(r->has_value()) << c.name;
    // Nothing may be consumed, since the next call has to read the header again from its start.
    EXPECT_EQ(d.buffered(), c.input.size()) << c.name;
  }
}

// Frames split at every possible point, and several frames in one feed,
// come out the same.
TEST(FrameDecode, PartialInput) {
  Bytes stream;
  std::vector<std::pair<std::uint32_t, std::size_t>> expected;
  for (std::uint32_t i = 1; i <= 6; ++i) {
    // Frame 4 takes 65,546 bytes, more than the decoder's first 16,384, so the storage must grow
    // while the small chunks come in. The other payloads are 13 to 78 bytes.
    const std::size_t size = i == 4 ? 65536 : i * 13;
    const Bytes one = frame_bytes(2, static_cast<std::uint8_t>(i % 3), i, size);
    stream.insert(stream.end(), one.begin(), one.end());
    expected.emplace_back(i, size);
  }
  // One byte at a time stops at every split point, and the last size delivers all six frames in
  // one go.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{10}, std::size_t{4097}, stream.size()}) {
    wire::FrameDecoder d;
    std::vector<std::pair<std::uint32_t, std::size_t>> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t n = std::min(chunk, stream.size() - at);
      // Only the chunk of 10 goes in by feed(). The others are odd, the 65,817-byte stream
      // included, and use prepare() and commit(), so both ways in are covered.
      if (chunk % 2 == 0) {
        d.feed({stream.data() + at, n});
      } else {
        auto room = d.prepare(n);
        // The span may be larger than asked for, so commit() is given the count actually written.
        ASSERT_GE(room.size(), n);
        std::copy_n(stream.data() + at, n, room.begin());
        d.commit(n);
      }
      // Takes out every complete frame before more bytes go in, because the next feed() or
      // prepare() may move the buffer under the payload views.
      for (;;) {
        auto r = d.next();
        ASSERT_TRUE(r.has_value()) << r.error().message;
        if (!r->has_value()) break;
        const wire::Frame& f = **r;
        for (std::size_t k = 0; k < f.payload.size(); ++k) {
          // A byte lost, repeated or moved wrongly while the buffer shifts or grows breaks the
          // pattern.
          ASSERT_EQ(f.payload[k], static_cast<std::uint8_t>(k * 7)) << "frame " << f.id << " byte " << k;
        }
        // Id and size are copied out, since the frame's payload is only a view.
        got.emplace_back(f.id, f.payload.size());
      }
    }
    // Compares the order as well as the contents, so a skipped or repeated frame fails too.
    EXPECT_EQ(got, expected) << "chunk " << chunk;
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(FrameDecode, EncodedFramesDecode) {
  Bytes stream;
  const Bytes payload = {'h', 'i'};
  ASSERT_TRUE(wire::encode_frame({FrameKind::response, Lane::background, 77, payload}, stream));
  // Appended behind the first frame, with an empty payload, so the second frame is a bare header.
  ASSERT_TRUE(wire::encode_frame({FrameKind::credit, Lane::interactive, 78, {}}, stream));
  wire::FrameDecoder d;
  d.feed(stream);
  auto first = d.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->kind, FrameKind::response);
  EXPECT_EQ((*first)->lane, Lane::background);
  EXPECT_EQ((*first)->id, 77u);
  EXPECT_EQ(Bytes((*first)->payload.begin(), (*first)->payload.end()), payload);
  // Comes from the same feed(): the first call moved past its own 12 bytes only.
  auto second = d.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->kind, FrameKind::credit);
  EXPECT_TRUE((*second)->payload.empty());
}

// After the hello the gateway wipes what it read; bytes already received for
// later frames survive.
TEST(FrameDecode, WipeKeepsBufferedBytes) {
  // The first frame takes 50 bytes and the second 13, all fed before anything is taken out.
  Bytes stream = frame_bytes(1, 0, 0, 40);
  const Bytes next = frame_bytes(2, 0, 5, 3);
  stream.insert(stream.end(), next.begin(), next.end());
  wire::FrameDecoder d;
  d.feed(stream);
  auto hello = d.next();
  ASSERT_TRUE(hello && *hello);
  // A raw pointer into the decoder's storage, still valid after the wipe because wipe_consumed()
  // neither moves nor frees the buffer.
  const std::uint8_t* old = (*hello)->payload.data();
  // start_ is 50 and end_ 63 here, so the wipe covers the first frame and the free tail but not
  // the 13 bytes between.
  d.wipe_consumed();
  // Of these 40 bytes only the first was zero before, so the check cannot pass without a wipe.
  EXPECT_TRUE(std::all_of(old, old + 40, [](std::uint8_t b) { return b == 0; }));
  auto request = d.next();
  ASSERT_TRUE(request && *request);
  EXPECT_EQ((*request)->id, 5u);
  // The pattern i * 7 for i from 0 to 2, untouched by the wipe.
  EXPECT_EQ(Bytes((*request)->payload.begin(), (*request)->payload.end()), (Bytes{0, 7, 14}));
}

}  // namespace
