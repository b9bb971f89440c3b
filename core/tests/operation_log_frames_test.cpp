// The compact form of recording frames, chunks and their stored rows, and the
// JSON form handed to clients.
#include <gtest/gtest.h>

#include <zstd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tarno/core/operation_log/frames.hpp"
#include "tarno/json/write.hpp"

namespace {

namespace ol = tarno::core::operation_log;
using ol::Frame;

constexpr std::uint64_t kTime = 1'700'000'000'123;

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size() + 1; i += 3)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

tarno::Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Varint, GoldenVectors) {
  const struct {
    std::uint64_t value;
    const char* encoded;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "80 01"},
      {300, "ac 02"},
      {16'384, "80 80 01"},
      {kTime, "fb d0 95 ff bc 31"},
      {std::numeric_limits<std::uint64_t>::max(), "ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& c : cases) {
    std::string out;
    ol::append_varint(out, c.value);
    EXPECT_EQ(hex(out), c.encoded) << c.value;
    std::string_view in = out;
    EXPECT_EQ(ol::take_varint(in, 64), c.value);
    EXPECT_TRUE(in.empty());
  }
}

TEST(Varint, WidthLimitsOfTheLastByte) {
  const struct {
    const char* encoded;
    unsigned bits;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"ff ff 03", 16, 65'535},
      {"ff ff 04", 16, std::nullopt},
      {"80 80 80", 16, std::nullopt},  // a fourth byte would be needed
      {"ff ff ff ff 0f", 32, 0xffff'ffff},
      {"ff ff ff ff 10", 32, std::nullopt},
      {"80 80 80 80 80 80 80 80 80 00", 64, 0},  // a tenth byte of 00 is allowed
      {"80 80 80 80 80 80 80 80 80 02", 64, std::nullopt},
      {"80", 64, std::nullopt},  // ends inside the varint
  };
  for (const auto& c : cases) {
    const std::string raw = unhex(c.encoded);
    std::string_view in = raw;
    EXPECT_EQ(ol::take_varint(in, c.bits), c.value) << c.encoded;
  }
}

TEST(FrameEncoding, GoldenFramesRoundTrip) {
  const struct {
    ol::Event event;
    const char* encoded;
  } cases[] = {
      {ol::Resize{120, 40}, "fb d0 95 ff bc 31 02 78 28"},
      {ol::Output{bytes("abc")}, "fb d0 95 ff bc 31 00 03 61 62 63"},
      {ol::Input{ol::Actor::desktop()}, "fb d0 95 ff bc 31 03 05 61 64 6d 69 6e 00"},
      {ol::End{}, "fb d0 95 ff bc 31 08"},
      {ol::Output{}, "fb d0 95 ff bc 31 00 00"},
      {ol::Stderr{bytes("x")}, "fb d0 95 ff bc 31 01 01 78"},
      {ol::Control{{"g1", "Agent"}}, "fb d0 95 ff bc 31 04 02 67 31 05 41 67 65 6e 74"},
      {ol::Paused{}, "fb d0 95 ff bc 31 05"},
      {ol::Resumed{}, "fb d0 95 ff bc 31 06"},
      {ol::Gap{}, "fb d0 95 ff bc 31 07"},
  };
  for (const auto& c : cases) {
    const Frame frame{kTime, c.event};
    const std::string encoded = ol::encode_frame(frame);
    EXPECT_EQ(hex(encoded), c.encoded);
    EXPECT_EQ(ol::encoded_size(frame), encoded.size());
    std::string_view in = encoded;
    auto decoded = ol::decode_frame(in);
    ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, frame);
    EXPECT_TRUE(in.empty());
  }
  EXPECT_EQ(hex(ol::encode_frame(Frame{0, ol::End{}})), "00 08");
  // Lengths and times of every varint width.
  for (const Frame& frame :
       {Frame{~std::uint64_t{0}, ol::Output{tarno::Bytes(16'384, 'x')}}, Frame{127, ol::Stderr{tarno::Bytes(128, 'x')}},
        Frame{128, ol::Resize{65'535, 300}}, Frame{kTime, ol::Control{{std::string(200, 'i'), "n"}}}})
    EXPECT_EQ(ol::encoded_size(frame), ol::encode_frame(frame).size());
}

TEST(FrameEncoding, DecodingRefusesBrokenFrames) {
  const char* cases[] = {
      "",                                  // nothing at all
      "fb d0 95",                          // ends inside the time
      "fb d0 95 ff bc 31",                 // no tag
      "fb d0 95 ff bc 31 09",              // tag above 8
      "fb d0 95 ff bc 31 00 04 61 62",     // output shorter than its length
      "fb d0 95 ff bc 31 02 78",           // resize without rows
      "fb d0 95 ff bc 31 02 ff ff 04 28",  // cols beyond 16 bits
      "fb d0 95 ff bc 31 03 01 ff 00",     // actor id not UTF-8
      "fb d0 95 ff bc 31 03 05 61 64",     // actor id cut short
  };
  for (const char* c : cases) {
    const std::string raw = c[0] ? unhex(c) : std::string();
    std::string_view in = raw;
    EXPECT_FALSE(ol::decode_frame(in)) << c;
    EXPECT_EQ(in.size(), raw.size()) << "a failed decode leaves the slice: " << c;
  }
  // A chunk with one good frame and a bad tail fails as a whole.
  EXPECT_FALSE(ol::decode_frames(unhex("fb d0 95 ff bc 31 08 fb d0 95 ff bc 31 09")));
}

TEST(FrameEncoding, NowUsesTheWallClockInMilliseconds) {
  const std::uint64_t before = ol::now_ms();
  const Frame frame = Frame::now(ol::Gap{});
  EXPECT_GE(frame.time_ms, before);
  EXPECT_LE(frame.time_ms, ol::now_ms());
  EXPECT_GT(frame.time_ms, kTime);
}

TEST(Chunk, AppendFillsToTheLimitAndNoFurther) {
  ol::Chunk chunk;
  // time 0 (1 byte), tag (1), a 3-byte length (16,384 and up): 5 bytes of head.
  const std::size_t first = ol::kChunkLimit - 100;
  ASSERT_TRUE(chunk.append(Frame{0, ol::Output{tarno::Bytes(first - 5, 'a')}}));
  ASSERT_EQ(chunk.raw.size(), first);
  // An output frame of 100 bytes in all: time, tag, length, 97 bytes.
  const Frame exact{0, ol::Output{tarno::Bytes(97, 'b')}};
  ASSERT_EQ(ol::encode_frame(exact).size(), 100u);
  const Frame over{0, ol::Output{tarno::Bytes(98, 'b')}};

  ol::Chunk copy = chunk;
  auto refused = copy.append(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Operation recording block exceeds its limit");
  EXPECT_EQ(copy.raw, chunk.raw);
  EXPECT_EQ(copy.next_seq, 1u);

  ASSERT_TRUE(chunk.append(exact));
  EXPECT_EQ(chunk.raw.size(), ol::kChunkLimit);
  EXPECT_EQ(chunk.frames(), 2u);
  auto frames = ol::decode_frames(chunk.raw);
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->size(), 2u);

  const ol::Chunk next = chunk.successor();
  EXPECT_TRUE(next.empty());
  EXPECT_EQ(next.first_seq, 2u);
  EXPECT_EQ(next.next_seq, 2u);
}

// The stored row of a chunk of `raw` bytes.
ol::StoredChunk store(std::string raw) {
  ol::Chunk chunk{std::move(raw), 0, 1};
  auto row = chunk.stored();
  EXPECT_TRUE(row && *row);
  return **row;
}

TEST(Chunk, CodecChoiceAndRoundTrip) {
  EXPECT_FALSE(*ol::Chunk{}.stored()) << "an empty chunk stores no row";
  const struct {
    std::string raw;
    ol::Codec codec;
  } cases[] = {
      {std::string(63, 'a'), ol::Codec::raw},   // too small to compress
      {std::string(64, 'a'), ol::Codec::zstd},  // shrinks
      {std::string(ol::kChunkLimit, 'z'), ol::Codec::zstd},
      {[] {  // 64 bytes that zstd cannot shrink
         std::string s;
         for (unsigned i = 0; i < 64; ++i) s += static_cast<char>((i * 151u + 7u) * 2654435761u >> 24);
         return s;
       }(),
       ol::Codec::raw},
  };
  for (const auto& c : cases) {
    const ol::StoredChunk row = store(c.raw);
    EXPECT_EQ(row.codec, c.codec) << c.raw.size();
    EXPECT_EQ(row.raw_bytes, c.raw.size());
    EXPECT_LE(row.payload.size(), c.raw.size());
    EXPECT_GE(row.payload.size(), 1u);
    auto back = ol::Chunk::decompress(static_cast<std::int64_t>(row.codec), row.raw_bytes, row.payload);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.raw);
  }
}

TEST(Chunk, DecompressRefusesRowsThatDisagree) {
  const ol::StoredChunk packed = store(std::string(1000, 'q'));
  ASSERT_EQ(packed.codec, ol::Codec::zstd);
  const struct {
    std::int64_t codec;
    std::uint64_t raw_bytes;
    std::string payload;
    const char* message;  // nullptr: zstd's own error
  } cases[] = {
      {2, 3, "abc", "Invalid recording block codec"},
      {0, 4, "abc", "Invalid recording block length"},
      {1, 1001, packed.payload, "Invalid recording block length"},  // expands to fewer bytes
      {1, 999, packed.payload, nullptr},                            // would expand to more
      {1, 10, "not zstd at all", nullptr},
      {1, ol::kChunkLimit + 1, packed.payload, "Invalid recording block size"},
  };
  for (const auto& c : cases) {
    auto r = ol::Chunk::decompress(c.codec, c.raw_bytes, c.payload);
    ASSERT_FALSE(r);
    if (c.message)
      EXPECT_EQ(r.error().message(), c.message);
    else
      EXPECT_TRUE(r.error().message().starts_with("zstd: ")) << r.error().message();
  }
}

TEST(WireForm, EveryKind) {
  const struct {
    ol::Event event;
    const char* json;
  } cases[] = {
      {ol::Output{bytes("abc")}, R"({"data":"YWJj","kind":"output","time_ms":1700000000123})"},
      {ol::Output{}, R"({"data":"","kind":"output","time_ms":1700000000123})"},
      {ol::Stderr{bytes("ab")}, R"({"data":"YWI=","kind":"stderr","time_ms":1700000000123})"},
      {ol::Resize{120, 40}, R"({"cols":120,"kind":"resize","rows":40,"time_ms":1700000000123})"},
      {ol::Input{ol::Actor::desktop()}, R"({"actor":{"id":"admin","name":""},"kind":"input","time_ms":1700000000123})"},
      {ol::Control{{"g", "Bot"}}, R"({"actor":{"id":"g","name":"Bot"},"kind":"control","time_ms":1700000000123})"},
      {ol::Paused{}, R"({"kind":"paused","time_ms":1700000000123})"},
      {ol::Resumed{}, R"({"kind":"resumed","time_ms":1700000000123})"},
      {ol::Gap{}, R"({"kind":"gap","time_ms":1700000000123})"},
      {ol::End{}, R"({"kind":"end","time_ms":1700000000123})"},
  };
  std::vector<Frame> frames;
  for (const auto& c : cases) {
    frames.push_back({kTime, c.event});
    EXPECT_EQ(tarno::json::write(ol::into_wire(frames.back())), c.json);
  }
  const auto list = ol::wire_events(frames);
  ASSERT_EQ(list.size(), frames.size());
  EXPECT_EQ(list[3]["kind"], "resize");
}

TEST(WireForm, SizeEstimates) {
  EXPECT_EQ(ol::wire_estimate({0, ol::Output{tarno::Bytes(16'384, 'a')}}), 21'848u);
  EXPECT_EQ(ol::wire_estimate({0, ol::Stderr{tarno::Bytes(1, 'a')}}), 4u);
  EXPECT_EQ(ol::wire_estimate({0, ol::Input{{"admin", "Ann"}}}), 48u);
  EXPECT_EQ(ol::wire_estimate({0, ol::Resize{1, 2}}), 0u);
}

}  // namespace
