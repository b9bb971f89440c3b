// The choice of compression, the encoder and the decoder: round trips over
// any cutting of the compressed stream, and the failure texts.
#include "../scripted_stream.hpp"

#include "keldaron/sync/compression.hpp"

#include "tarno/kernel/timeout.hpp"

#include "tarno/kernel/awaitable_operators.hpp"

#include <set>

namespace keldaron::sync::testing {
namespace {

using namespace protocol;
using model::SyncCompression;
using namespace std::chrono_literals;
using namespace tarno::kernel::awaitable_operators;

// Auto and None are left out because StreamingEncoder::create() refuses both, so loops over this
// array can count on an encoder being made.
constexpr SyncCompression kCodecs[] = {SyncCompression::Brotli, SyncCompression::Lz4, SyncCompression::Zstd};

TEST(CompressionTest, FlagWordsAndChoices) {
  // Auto and None share the zero word, and each real codec has one bit of its own: 1, 2, 4.
  EXPECT_EQ(compression_flag(SyncCompression::Auto), 0u);
  EXPECT_EQ(compression_flag(SyncCompression::None), 0u);
  EXPECT_EQ(compression_flag(SyncCompression::Brotli), 1u);
  EXPECT_EQ(compression_flag(SyncCompression::Lz4), 2u);
  EXPECT_EQ(compression_flag(SyncCompression::Zstd), 4u);

  // The rows pin the order Auto tries: zstd, then LZ4, then Brotli. They also pin that nothing is
  // chosen without the plain sendrecv_v2 feature. With only sendrecv_v2_zstd listed, Auto falls
  // back to None, while an explicit Brotli request with only sendrecv_v2_brotli is an error.
  struct Case {
    std::set<std::string> features;
    SyncCompression requested;
    // Holds either the expected codec or the expected error text. A string literal in a row
    // becomes the std::string alternative, and that is how a row asks for failure.
    std::variant<SyncCompression, std::string> outcome;
  } cases[] = {
      {{"sendrecv_v2", "sendrecv_v2_brotli", "sendrecv_v2_lz4", "sendrecv_v2_zstd"},
       SyncCompression::Auto,
       SyncCompression::Zstd},
      {{"sendrecv_v2", "sendrecv_v2_brotli", "sendrecv_v2_lz4"}, SyncCompression::Auto, SyncCompression::Lz4},
      {{"sendrecv_v2", "sendrecv_v2_brotli"}, SyncCompression::Auto, SyncCompression::Brotli},
      {{"sendrecv_v2"}, SyncCompression::Auto, SyncCompression::None},
      {{"sendrecv_v2", "sendrecv_v2_zstd"}, SyncCompression::None, SyncCompression::None},
      {{"sendrecv_v2_zstd"}, SyncCompression::Auto, SyncCompression::None},
      {{"sendrecv_v2_brotli"},
       SyncCompression::Brotli,
       "Sync v2 compression algorithm is not negotiated: sendrecv_v2_brotli"},
      {{"sendrecv_v2", "sendrecv_v2_zstd"},
       SyncCompression::Lz4,
       "Sync v2 compression algorithm is not negotiated: sendrecv_v2_lz4"},
      {{"sendrecv_v2", "sendrecv_v2_zstd"}, SyncCompression::Zstd, SyncCompression::Zstd},
  };
  for (const auto& c : cases) {
    // Passed beside the predicate, which answers for single features and would still say yes to
    // sendrecv_v2_zstd when the base feature is missing.
    const bool v2 = c.features.contains("sendrecv_v2");
    auto r =
        select_compression([&](std::string_view f) { return c.features.contains(std::string(f)); }, c.requested, v2);
    if (auto* want = std::get_if<SyncCompression>(&c.outcome)) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::get<std::string>(c.outcome));
    }
  }
  // Auto has to be turned into a concrete codec by select_compression() first; the encoder treats
  // it just like None.
  for (auto none : {SyncCompression::None, SyncCompression::Auto}) {
    auto e = StreamingEncoder::create(none);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "Sync v2 encoder initialization compression failed: compression is disabled");
  }
}

// Plays the compressed input for run_decoder(), with read sizes chosen by the test so that frame
// and block headers can be split at arbitrary places. The list of pieces must not be empty when
// there are bytes to give, as it is indexed modulo its size.
class VectorSource final : public ByteSource {
 public:
  // The compressed bytes handed out in pieces of the sizes given, in turn.
  VectorSource(std::vector<std::uint8_t> bytes, std::vector<std::size_t> pieces)
      : bytes_(std::move(bytes)), pieces_(std::move(pieces)) {}
  std::size_t read(std::span<std::uint8_t> out) override {
    if (out.empty() || at_ == bytes_.size()) return 0;
    // A read gives the smallest of the room, the rest and the next listed size. With pieces {3, 7}
    // and 8 bytes, the reads give 3, then 5, then 0. A listed 0 is raised to 1, since a return of
    // 0 with room in `out` is the mark of the end.
    const auto n =
        std::min({out.size(), bytes_.size() - at_, std::max<std::size_t>(1, pieces_[turn_++ % pieces_.size()])});
    std::copy_n(bytes_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> pieces_;
  // at_ is the offset of the next byte to give. turn_ counts the reads that gave something and
  // picks the piece size.
  std::size_t at_ = 0, turn_ = 0;
};

// Makes the same bytes on each run, partly compressible: every third byte is the top byte of a
// generator that steps only then, the others are letters chosen by position. It starts 61, 'b',
// 'c'. The unsigned arithmetic wraps at 32 bits, which is well defined.
std::vector<std::uint8_t> sample(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 7;
  for (std::size_t i = 0; i < n; ++i)
    out[i] = i % 3 == 0 ? static_cast<std::uint8_t>((x = x * 1664525 + 1013904223) >> 24) : 'a' + i % 5;
  return out;
}

// The whole stream of `data` encoded in one call.
std::vector<std::uint8_t> encoded(SyncCompression codec, const std::vector<std::uint8_t>& data) {
  // `codec` must be one that create() accepts, because the results are dereferenced without a
  // check.
  auto encoder = StreamingEncoder::create(codec);
  auto body = encoder->encode(data);
  // finish() ends the stream, so its bytes have to come after those of encode(); a stream without
  // its end is a failure to the decoder.
  auto last = encoder->finish();
  std::vector<std::uint8_t> whole = *body;
  whole.insert(whole.end(), last->begin(), last->end());
  return whole;
}

// Runs the decoder to its end and gives either all the output or the error text. The callback also
// checks that each piece is non-empty and no larger than kDecodedChunk, so every caller tests that
// bound too.
std::expected<std::vector<std::uint8_t>, std::string> decode(SyncCompression c, std::vector<std::uint8_t> compressed,
                                                             std::vector<std::size_t> pieces) {
  VectorSource source(std::move(compressed), std::move(pieces));
  std::vector<std::uint8_t> out;
  auto r = run_decoder(c, source, [&](std::span<const std::uint8_t> piece) {
    EXPECT_LE(piece.size(), kDecodedChunk);
    EXPECT_FALSE(piece.empty());
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
  });
  // What was decoded before the failure is dropped; a test that wants it calls run_decoder()
  // itself.
  if (!r) return std::unexpected(r.error());
  return out;
}

TEST(CompressionTest, EncodedChunksDecodeToTheirConcatenationHoweverTheyAreCut) {
  const auto data = sample(300000);
  // The sizes are taken in turn until the data is used up. The zeros feed empty chunks, which must
  // succeed and change nothing; they don't stall the loop, as the turn moves on even when the
  // offset does not. The last list feeds everything in one call.
  const std::vector<std::vector<std::size_t>> inputs = {{65536}, {1, 0, 7, 65536, 0, 4093}, {300000}};
  // Read sizes for the decoder: single bytes, uneven pieces, and a size above the 300000 input
  // bytes, where the decoder's own buffer or the rest of the stream sets the limit.
  const std::vector<std::vector<std::size_t>> cuts = {{1}, {3, 7, 4093, 65536}, {1 << 20}};
  for (auto codec : kCodecs) {
    for (const auto& sizes : inputs) {
      auto encoder = StreamingEncoder::create(codec);
      ASSERT_TRUE(encoder);
      std::vector<std::uint8_t> compressed;
      std::size_t at = 0, turn = 0;
      while (at < data.size()) {
        const auto n = std::min(sizes[turn++ % sizes.size()], data.size() - at);
        auto out = encoder->encode(std::span(data).subspan(at, n));
        ASSERT_TRUE(out);
        at += n;
        compressed.insert(compressed.end(), out->begin(), out->end());
        // What came out so far decodes to everything fed so far.
        if (turn == 3) {
          std::vector<std::uint8_t> got;
          // Reached after the third encode(): at offset 196608 for 65536-byte chunks, at 8 for 1 +
          // 0 + 7, and not at all when one call takes the whole input. The decoder's result is
          // ignored because the stream has no end yet; only the delivered bytes matter.
          VectorSource partial(compressed, {4096});
          (void)run_decoder(codec, partial, [&](std::span<const std::uint8_t> p) {
            got.insert(got.end(), p.begin(), p.end());
            return true;
          });
          // Equal sizes mean encode() kept no input back for a later call. The contents are
          // compared once the stream is whole.
          EXPECT_EQ(got.size(), at) << static_cast<int>(codec);
        }
      }
      auto last = encoder->finish();
      ASSERT_TRUE(last);
      compressed.insert(compressed.end(), last->begin(), last->end());
      for (const auto& cut : cuts) {
        // Reading byte by byte costs one read() for each compressed byte, so that cut is left out
        // for large streams.
        if (cut[0] == 1 && compressed.size() > 200000) continue;
        auto got = decode(codec, compressed, cut);
        ASSERT_TRUE(got) << got.error();
        EXPECT_TRUE(*got == data) << static_cast<int>(codec);
      }
    }
    // finish() at once: a complete stream of nothing.
    auto empty = StreamingEncoder::create(codec);
    // Even without input the stream has framing, so the result must not be empty, and it must
    // decode without error to zero bytes.
    auto framing = empty->finish();
    ASSERT_TRUE(framing);
    EXPECT_FALSE(framing->empty());
    auto nothing = decode(codec, *framing, {1});
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_TRUE(nothing->empty());
  }
}

// On threads of their own, LZ4 makes the blocks of a stretch side by side
// and zstd hands out what its finished jobs made: the whole stream, finish()
// included, decodes to the input, over stretches, single chunks and pieces
// smaller than a chunk, and input that does not shrink.
TEST(CompressionTest, AThreadedStreamDecodesWhole) {
  auto data = sample(9 << 20);
  std::uint32_t x = 99;
  // Overwrites 1 MiB and 77 bytes, from 5 MiB on, with generator output that has no letters
  // between, so this part hardly shrinks. The 77 puts its end at an odd offset, inside a block
  // rather than on its edge.
  for (std::size_t i = 5 << 20; i < (6 << 20) + 77; ++i) data[i] = static_cast<std::uint8_t>((x = x * 69069 + 1) >> 24);
  for (auto codec : {SyncCompression::Lz4, SyncCompression::Zstd}) {
    for (unsigned threads : {2u, 4u}) {
      auto encoder = StreamingEncoder::create(codec, threads);
      ASSERT_TRUE(encoder);
      // With more than one thread, input_size() grows beyond a chunk, which gives the threads
      // enough to share in one encode() call.
      EXPECT_GT(encoder->input_size(), kDecodedChunk);
      std::vector<std::uint8_t> compressed;
      std::size_t at = 0;
      // Mixes a full stretch, a smaller chunk, a single byte, a stretch with 4093 bytes over, and
      // an uneven size, so the encoder has to switch between its ways of working within one
      // stream.
      const std::size_t sizes[] = {encoder->input_size(), 65536, 1, encoder->input_size() + 4093, 70000};
      for (std::size_t turn = 0; at < data.size(); ++turn) {
        const auto n = std::min(sizes[turn % 5], data.size() - at);
        auto out = encoder->encode(std::span(data).subspan(at, n));
        ASSERT_TRUE(out);
        compressed.insert(compressed.end(), out->begin(), out->end());
        at += n;
      }
      // Output may trail the input here, so nothing is decoded midway as in the test above;
      // finish() has to deliver whatever the jobs still hold.
      auto last = encoder->finish();
      ASSERT_TRUE(last);
      compressed.insert(compressed.end(), last->begin(), last->end());
      auto got = decode(codec, compressed, {65536});
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(*got == data) << static_cast<int>(codec) << " on " << threads;
    }
  }
  // On one thread, and for Brotli, encode() takes a chunk at a time.
  for (auto codec : kCodecs) EXPECT_EQ(StreamingEncoder::create(codec, 1)->input_size(), kDecodedChunk);
  EXPECT_EQ(StreamingEncoder::create(SyncCompression::Brotli, 4)->input_size(), kDecodedChunk);
}

TEST(CompressionTest, ACutStreamFailsAndAClosedWriterStopsTheDecoder) {
  const auto data = sample(200000);
  for (auto codec : kCodecs) {
    const std::vector<std::uint8_t> whole = encoded(codec, data);
    // Input closed in the middle: the decompressor's failure, not success.
    auto cut = decode(codec, std::vector<std::uint8_t>(whole.begin(), whole.begin() + whole.size() / 2), {999});
    ASSERT_FALSE(cut) << static_cast<int>(codec);
    EXPECT_FALSE(cut.error().empty());
    // Garbage is refused.
    std::vector<std::uint8_t> junk(1000, 0xEE);
    EXPECT_FALSE(decode(codec, junk, {17}));
    VectorSource source(whole, {65536});
    // The stream is complete and valid, so the refusing callback is the only cause of failure and
    // its text must come back.
    auto stopped = run_decoder(codec, source, [](std::span<const std::uint8_t>) { return false; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "download writer was closed");
  }
  // With an empty source and a callback that accepts everything, the error can come only from the
  // codec.
  VectorSource none({}, {1});
  auto disabled = run_decoder(SyncCompression::Auto, none, [](std::span<const std::uint8_t>) { return true; });
  EXPECT_EQ(disabled.error(), "compression decoder was started while compression is disabled");
}

class DecoderTaskTest : public SyncUnitTest {};

// Collects what the task decodes, on the task's thread; read once the task
// has told its result. `refuse_at` pieces are taken before take answers
// false; `refuse_finish` makes finish answer false.
class CollectingSink final : public DecodedSink {
 public:
  // The default SIZE_MAX is a count no test reaches, so such a sink accepts every piece.
  explicit CollectingSink(std::size_t refuse_at = SIZE_MAX, bool refuse_finish = false)
      : refuse_at_(refuse_at), refuse_finish_(refuse_finish) {}
  bool take(std::span<const std::uint8_t> piece) override {
    // Checked before counting: with refuse_at 3, three pieces are stored, the fourth call answers
    // false, and `pieces` stays 3.
    if (pieces == refuse_at_) return false;
    EXPECT_LE(piece.size(), kDecodedChunk);
    ++pieces;
    got.insert(got.end(), piece.begin(), piece.end());
    return true;
  }
  bool finish() override {
    ++finished;
    return !refuse_finish_;
  }
  std::vector<std::uint8_t> got;
  std::size_t pieces = 0;
  int finished = 0;

 private:
  std::size_t refuse_at_;
  bool refuse_finish_;
};

TEST_F(DecoderTaskTest, TheTaskDecodesFromItsChannelIntoItsSinkAndStopsWhenTheSinkRefuses) {
  const auto data = sample(1 << 20);
  const std::vector<std::uint8_t> whole = encoded(SyncCompression::Zstd, data);
  // The data comes in as parameters because a coroutine copies those into its own frame, while
  // captures would stay in the lambda object.
  run([](std::vector<std::uint8_t> whole, std::vector<std::uint8_t> data) -> boost::asio::awaitable<void> {
    auto sink = std::make_shared<CollectingSink>();
    auto decoder = co_await start_decoder(SyncCompression::Zstd, sink);
    EXPECT_TRUE(decoder.has_value());
    // The ASSERT macros use a plain return, which a coroutine may not contain, so a failed start
    // is an EXPECT followed by co_return.
    if (!decoder) co_return;
    // Fed in 1-byte and empty chunks, more than the channel holds, while
    // the task decodes.
    for (std::size_t at = 0; at < whole.size();) {
      const auto n = std::min<std::size_t>(at % 2 ? 1 : 5000, whole.size() - at);
      // An empty chunk goes ahead of each real one and must not be taken for the end of the input,
      // which only closing the channel tells.
      for (auto piece : {Bytes(), Bytes::copy(std::span(whole).subspan(at, n))})
        EXPECT_TRUE(co_await decoder->input.send(piece));
      at += n;
    }
    { auto done = std::move(decoder->input); }
    // Moving the input into a scoped local destroyed it, and that closes the channel. Without this
    // the task would go on waiting for chunks and the timeout would strike.
    auto outcome = co_await tarno::kernel::with_timeout(10s, decoder->task.recv());
    // Three layers are checked in order: the wait did not time out, the task sent a result, and
    // that result is success.
    EXPECT_TRUE(outcome && *outcome && **outcome);
    EXPECT_TRUE(sink->got == data);
    EXPECT_EQ(sink->finished, 1);

    // A stream cut short is the decoder's failure; the sink is not finished.
    auto cut_sink = std::make_shared<CollectingSink>();
    auto cut = co_await start_decoder(SyncCompression::Zstd, cut_sink);
    EXPECT_TRUE(cut->input.try_send(Bytes::copy(std::span(whole).first(whole.size() / 2))));
    { auto done = std::move(cut->input); }
    auto failed = co_await tarno::kernel::with_timeout(10s, cut->task.recv());
    // The outer two layers must still hold: the failure has to be reported by the task, not be a
    // timeout or a lost result.
    EXPECT_TRUE(failed && *failed && !**failed);
    EXPECT_EQ(cut_sink->finished, 0);

    // A sink that refuses (its writer gone) ends the task, which then takes
    // no more input.
    for (auto [refuse_at, refuse_finish] : {std::pair<std::size_t, bool>{3, false}, {SIZE_MAX, true}}) {
      // The first round refuses the fourth piece; the second takes every piece and refuses only in
      // finish().
      auto refusing = std::make_shared<CollectingSink>(refuse_at, refuse_finish);
      auto second = co_await start_decoder(SyncCompression::Zstd, refusing);
      EXPECT_TRUE(second->input.try_send(Bytes::copy(whole)));
      // finish() is called only after the input has ended, so that round closes the channel. The
      // other leaves it open, which shows that the refusal alone ends the task and keeps the input
      // usable for the send below.
      if (refuse_finish) {
        auto done = std::move(second->input);
      }
      auto ended = co_await tarno::kernel::with_timeout(10s, second->task.recv());
      EXPECT_TRUE(ended && *ended && !**ended);
      if (ended && *ended && !**ended) {
        EXPECT_EQ((**ended).error(), "download writer was closed");
      }
      if (refuse_finish) {
        EXPECT_TRUE(refusing->got == data);
      } else {
        EXPECT_EQ(refusing->pieces, 3u);
      }
      if (!refuse_finish) {
        // The send must answer false rather than wait for room that no one will make.
        EXPECT_FALSE(co_await second->input.send(Bytes::copy(whole)));
      }
    }
    EXPECT_FALSE(co_await start_decoder(SyncCompression::None, std::make_shared<CollectingSink>()));
  }(std::move(whole), data));
}

// Offers the rest of a buffer of `room` bytes, a fresh one once less than a
// chunk is left, and keeps every piece it was given in place.
class SpaceSink final : public DecodedSink {
 public:
  // `room` should be at least kDecodedChunk, or even a fresh buffer offers less than a chunk.
  explicit SpaceSink(std::size_t room) : room_(room) {}
  std::span<std::uint8_t> space() override {
    // Asking again without a take() between offers the same place. With 1048576 bytes of room and
    // 300000 taken, the next offer is the remaining 748576. When the outer vector grows it moves
    // the inner ones, whose storage stays where it was, so earlier pieces keep their addresses.
    if (buffers.empty() || buffers.back().size() - used_ < kDecodedChunk) {
      buffers.emplace_back(room_);
      used_ = 0;
    }
    return std::span(buffers.back()).subspan(used_);
  }
  bool take(std::span<const std::uint8_t> piece) override {
    const auto offered = std::span(buffers.back()).subspan(used_);
    // Counts pieces that do not start where the offer starts or are longer than it, that is,
    // pieces not decoded in place. The offer is worked out again from used_, so this must come
    // before used_ moves on.
    if (piece.data() != offered.data() || piece.size() > offered.size()) ++elsewhere;
    largest = std::max(largest, piece.size());
    got.insert(got.end(), piece.begin(), piece.end());
    // Moves the next offer past this piece, so later output cannot overwrite it.
    used_ += piece.size();
    return true;
  }
  bool finish() override { return true; }
  std::vector<std::vector<std::uint8_t>> buffers;
  std::vector<std::uint8_t> got;
  std::size_t elsewhere = 0, largest = 0;

 private:
  // used_ counts the filled bytes of the last buffer only and returns to 0 with each new one.
  std::size_t room_, used_ = 0;
};

// A sink that offers room gets every codec's pieces decoded into it, fed
// chunks of any size; they decode to the input.
TEST_F(DecoderTaskTest, PiecesAreDecodedIntoTheRoomTheSinkOffers) {
  const auto data = sample(3 << 20);
  for (auto codec : kCodecs) {
    const std::vector<std::uint8_t> whole = encoded(codec, data);
    for (std::size_t cut : {std::size_t{1000}, std::size_t{65536}}) {
      run([](SyncCompression codec, std::vector<std::uint8_t> whole, std::vector<std::uint8_t> data,
             std::size_t cut) -> boost::asio::awaitable<void> {
        // The 3 MiB of output cannot fit in one 1 MiB buffer, so the decoder has to follow the
        // sink from buffer to buffer.
        auto sink = std::make_shared<SpaceSink>(1 << 20);
        auto decoder = co_await start_decoder(codec, sink);
        EXPECT_TRUE(decoder.has_value());
        if (!decoder) co_return;
        for (std::size_t at = 0; at < whole.size(); at += cut)
          EXPECT_TRUE(co_await decoder->input.send(
              Bytes::copy(std::span(whole).subspan(at, std::min(cut, whole.size() - at)))));
        { auto done = std::move(decoder->input); }
        auto outcome = co_await tarno::kernel::with_timeout(10s, decoder->task.recv());
        EXPECT_TRUE(outcome && *outcome && **outcome);
        EXPECT_TRUE(sink->got == data) << static_cast<int>(codec) << " cut " << cut;
        EXPECT_EQ(sink->elsewhere, 0u) << static_cast<int>(codec);
        // Brotli hands out what each bit of input gives; the block codecs
        // fill the room with a block.
        if (codec != SyncCompression::Brotli) {
          // Without offered room, pieces end at kDecodedChunk; a larger one shows that the decoder
          // used the room and not a chunk-sized buffer of its own.
          EXPECT_GT(sink->largest, kDecodedChunk) << static_cast<int>(codec);
        }
      }(codec, whole, data, cut));
    }
  }
}

}  // namespace
}  // namespace keldaron::sync::testing
