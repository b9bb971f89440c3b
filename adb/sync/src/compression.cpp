/*
 * Compresses and decompresses the file data of a sync transfer with Brotli, LZ4 frames or zstd. A
 * codec is first chosen from what was requested and what the peer offers. Sending pushes:
 * StreamingEncoder hands input to one codec object through encode, and a single finish closes the
 * stream and uses the codec up. Receiving pulls: a decompressor asks a byte source for compressed
 * pieces whenever it runs dry and fills the output it is given. start_decoder puts that loop on a
 * blocking pool thread, fed by one channel and reporting its outcome on another.
 */
#include "keldaron/sync/compression.hpp"

#include "tarno/kernel/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <lz4.h>
#include <lz4frame.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace keldaron::sync::protocol {

namespace asio = boost::asio;
using keldaron::protocol::Bytes;

// The table is indexed by the enumerator's own value with no range check, so the enum's order and
// this table have to change together. The first two enumerators both give 0.
std::uint32_t compression_flag(SyncCompression choice) {
  static constexpr std::uint32_t kFlags[] = {0, 0, 1, 2, 4};
  return kFlags[static_cast<std::uint8_t>(choice)];
}

// Choices that name no single codec get an empty view. The names are literals, so the view stays
// valid after the call and may be kept inside an error.
std::string_view compression_feature(SyncCompression choice) {
  switch (choice) {
    case SyncCompression::Brotli:
      return "sendrecv_v2_brotli";
    case SyncCompression::Lz4:
      return "sendrecv_v2_lz4";
    case SyncCompression::Zstd:
      return "sendrecv_v2_zstd";
    default:
      return {};
  }
}

// None succeeds without asking for features, and Auto falls back to None rather than fail. A codec
// asked for by name is an error when it cannot be had, so the caller never silently gets another
// one.
std::expected<SyncCompression, SyncError> select_compression(const std::function<bool(std::string_view)>& has_feature,
                                                             SyncCompression requested, bool version2) {
  if (requested == SyncCompression::None) return SyncCompression::None;
  if (requested == SyncCompression::Auto) {
    if (!version2) return SyncCompression::None;
    // The list order is the preference: a peer with Lz4 and Brotli but no Zstd gets Lz4.
    for (auto c : {SyncCompression::Zstd, SyncCompression::Lz4, SyncCompression::Brotli})
      if (has_feature(compression_feature(c))) return c;
    return SyncCompression::None;
  }
  const auto feature = compression_feature(requested);
  if (!version2 || !has_feature(feature))
    return std::unexpected(protocol_error(SyncProtocolError::CompressionUnavailable{feature}));
  return requested;
}

// The lambda holds the client by reference, which is enough because the overload asks its
// questions before it returns.
std::expected<SyncCompression, SyncError> select_compression(const client::AdbClient& client, SyncCompression requested,
                                                             bool version2) {
  return select_compression([&client](std::string_view f) { return client.supports_feature(f); }, requested, version2);
}

SyncError compression_error(std::string_view operation, std::string reason) {
  return protocol_error(SyncProtocolError::CompressionFailed{operation, std::move(reason)});
}

// --- Encoders ---------------------------------------------------------------

namespace {
// Also the chunk that threaded LZ4 turns into one block. Its frame header declares blocks of at
// most 64 KB, so a larger value here would produce blocks the header does not allow.
constexpr std::size_t kEncodedChunk = 65536;
}  // namespace

class StreamingEncoder::Codec {
 public:
  virtual ~Codec() = default;
  // Feeds and flushes; appends what comes out. False with `why` set on failure.
  virtual bool encode(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::string& why) = 0;
  // Ends the stream and appends its tail. StreamingEncoder gives up the codec before calling this,
  // so it runs at most once per codec.
  virtual bool finish(std::vector<std::uint8_t>& out, std::string& why) = 0;
  // How much input one encode call is best given; encode does not enforce it. Codecs with threads
  // override it so that one call holds work for all of them.
  virtual std::size_t input_size() const { return kEncodedChunk; }
};

namespace {

// Serves both directions: the encoder's output buffer on the stack and the decoder's input buffer.
constexpr std::size_t kBrotliBuffer = 4096;
// A job of zstd's threads: smaller than its default (four windows), so that
// a stretch of a few of them keeps all threads busy.
constexpr std::size_t kZstdJob = 1u << 20;

class BrotliEncoder final : public StreamingEncoder::Codec {
 public:
  BrotliEncoder() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (state_) {
      // Parameters have to be set before the first compress call, as the library refuses changes
      // once the stream has begun. A window of 22 lets matches reach back about 4 MiB.
      BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, 5);
      BrotliEncoderSetParameter(state_, BROTLI_PARAM_LGWIN, 22);
    }
  }
  ~BrotliEncoder() override {
    if (state_) BrotliEncoderDestroyInstance(state_);
  }
  bool ok() const { return state_ != nullptr; }

  bool encode(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::string& why) override {
    // Flushing lets the receiver decode all the input so far without waiting for the next call's
    // output.
    return run(BROTLI_OPERATION_FLUSH, in, out, why);
  }
  bool finish(std::vector<std::uint8_t>& out, std::string& why) override {
    return run(BROTLI_OPERATION_FINISH, {}, out, why);
  }

 private:
  // Repeats one operation until the library has nothing left to give. With 10,000 bytes of output,
  // the 4096-byte buffer leaves in three rounds: 4096, 4096 and 1808.
  bool run(BrotliEncoderOperation op, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out,
           std::string& why) {
    std::size_t avail_in = in.size();
    const std::uint8_t* next_in = in.data();
    std::uint8_t buffer[kBrotliBuffer];
    for (;;) {
      std::size_t avail_out = sizeof buffer;
      std::uint8_t* next_out = buffer;
      if (!BrotliEncoderCompressStream(state_, op, &avail_in, &next_in, &avail_out, &next_out, nullptr)) {
        why = "Brotli encoder failed";
        return false;
      }
      out.insert(out.end(), buffer, next_out);
      // Taking the input is not enough for a flush, as output may still wait inside the state. The
      // library also requires a begun flush to be completed before another operation is asked for.
      const bool done = op == BROTLI_OPERATION_FINISH ? BrotliEncoderIsFinished(state_)
                                                      : avail_in == 0 && !BrotliEncoderHasMoreOutput(state_);
      if (done) return true;
    }
  }

  BrotliEncoderState* state_;
};

// With threads, a stretch of chunks is made into the blocks of a 64 KB
// frame, each chunk its own block as it would be alone (blocks are
// independent), the threads taking every n-th chunk.
constexpr std::size_t kLz4Share = 16 * kEncodedChunk;

// Writes one frame in two ways that may alternate: through the library's context, or as blocks
// built by hand and appended between the header and the end mark. The context never learns of the
// handmade blocks, so the frame must carry nothing that depends on the whole content.
class Lz4Encoder final : public StreamingEncoder::Codec {
 public:
  // Zero threads count as one. A failed creation leaves a null context, which create sees through
  // ok().
  explicit Lz4Encoder(unsigned threads) : threads_(std::max(1u, threads)) {
    if (LZ4F_isError(LZ4F_createCompressionContext(&context_, LZ4F_VERSION))) context_ = nullptr;
  }
  // With 4 threads this is 4 MiB, or 64 chunks, 16 for each thread.
  std::size_t input_size() const override { return threads_ > 1 ? threads_ * kLz4Share : kEncodedChunk; }
  ~Lz4Encoder() override {
    if (context_) LZ4F_freeCompressionContext(context_);
  }
  bool ok() const { return context_ != nullptr; }

  bool encode(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::string& why) override {
    // With threads the header is fixed at 64 KB blocks whatever the first input's length, to match
    // the chunks that blocks() cuts.
    if (!begin(threads_ > 1 ? kEncodedChunk : in.size(), out, why)) return false;
    // Nothing to compress, but a first call still returns the frame header.
    if (in.empty()) return true;
    // A single chunk gives the threads nothing to share, so it takes the library path even when
    // there are threads.
    if (threads_ > 1 && in.size() > kEncodedChunk) {
      blocks(in, out);
      return true;
    }
    if (!call(LZ4F_compressBound(in.size(), &prefs_), out, why, [&](void* dst, std::size_t cap) {
          return LZ4F_compressUpdate(context_, dst, cap, in.data(), in.size(), nullptr);
        }))
      return false;
    // Pushes out what the update kept buffered. This also keeps the order right: bytes left in the
    // context would otherwise come out after blocks that a later call appends directly.
    return call(LZ4F_compressBound(0, &prefs_), out, why,
                [&](void* dst, std::size_t cap) { return LZ4F_flush(context_, dst, cap, nullptr); });
  }
  bool finish(std::vector<std::uint8_t>& out, std::string& why) override {
    // If nothing was ever encoded, this writes the header, so empty input still makes a complete
    // frame of header and end mark.
    if (!begin(0, out, why)) return false;
    return call(LZ4F_compressBound(0, &prefs_), out, why,
                [&](void* dst, std::size_t cap) { return LZ4F_compressEnd(context_, dst, cap, nullptr); });
  }

 private:
  // The frame header waits for the first write, whose length fixes the
  // block size.
  bool begin(std::size_t first, std::vector<std::uint8_t>& out, std::string& why) {
    if (begun_) return true;
    begun_ = true;
    prefs_ = LZ4F_preferences_t{};
    // The smallest of the three sizes that holds the first write: 65,536 bytes give 64 KB blocks,
    // 100,000 give 256 KB, and 300,000 give 4 MB, as does anything larger.
    prefs_.frameInfo.blockSizeID = first <= 65536 ? LZ4F_max64KB : first <= 262144 ? LZ4F_max256KB : LZ4F_max4MB;
    // Needed by blocks(), which compresses chunks in parallel with no view of the chunk before.
    prefs_.frameInfo.blockMode = LZ4F_blockIndependent;
    // A content checksum would be computed from what passed through the context alone and would be
    // wrong for handmade blocks. Block checksums are off too, as block() writes none, and a
    // content size of 0 means it is not declared.
    prefs_.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
    prefs_.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
    prefs_.frameInfo.contentSize = 0;
    prefs_.frameInfo.dictID = 0;
    return call(LZ4F_HEADER_SIZE_MAX, out, why,
                [&](void* dst, std::size_t cap) { return LZ4F_compressBegin(context_, dst, cap, &prefs_); });
  }

  // Grows `out` by the worst case, lets `f` write there, then cuts it to what was written. On
  // failure `out` returns to its old length, so no partial bytes stay behind.
  template <class F>
  bool call(std::size_t bound, std::vector<std::uint8_t>& out, std::string& why, F f) {
    const auto at = out.size();
    out.resize(at + bound);
    const std::size_t n = f(out.data() + at, bound);
    if (LZ4F_isError(n)) {
      out.resize(at);
      why = LZ4F_getErrorName(n);
      return false;
    }
    out.resize(at + n);
    return true;
  }

  // A block: its length (the top bit set for one stored as it is, when it
  // does not shrink), then its bytes.
  static std::size_t block(std::span<const std::uint8_t> chunk, std::uint8_t* at) {
    // The capacity is one byte less than the input, so the call returns 0 when the chunk would not
    // shrink. A 65,536-byte chunk must fit in 65,535 bytes or be stored.
    const int packed =
        LZ4_compress_default(reinterpret_cast<const char*>(chunk.data()), reinterpret_cast<char*>(at + 4),
                             static_cast<int>(chunk.size()), static_cast<int>(chunk.size()) - 1);
    std::uint32_t header = static_cast<std::uint32_t>(packed);
    if (packed <= 0) {
      std::memcpy(at + 4, chunk.data(), chunk.size());
      header = static_cast<std::uint32_t>(chunk.size()) | 0x80000000u;
    }
    // The frame format wants the length in little-endian order, whatever the host's order. A
    // stored 64 KB chunk has the header 0x80010000, written as 00 00 01 80.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(header >> (8 * i));
    // The top bit is a marker and not part of the length, so it is masked off: a stored 64 KB
    // chunk counts 65,540 bytes.
    return 4 + (header & 0x7FFFFFFFu);
  }

  // Compresses chunks side by side into separate slots, then joins them in input order. No lock is
  // needed, since each index is handled by one thread, which writes only that index's slot and
  // size.
  void blocks(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const {
    // Rounds up: 150,000 bytes make three chunks, of 65,536, 65,536 and 18,928 bytes.
    const std::size_t count = (in.size() + kEncodedChunk - 1) / kEncodedChunk;
    // One slot: the length field and LZ4's worst case for a full chunk. That covers a stored block
    // too, which needs at most 4 + 65,536 bytes.
    const std::size_t room = 4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(kEncodedChunk)));
    std::vector<std::uint8_t> staged(count * room);
    std::vector<std::size_t> sizes(count);
    // Takes every `step`-th chunk from `first` on: with a step of 4, thread 1 does chunks 1, 5, 9
    // and so on.
    const auto work = [&](std::size_t first, std::size_t step) {
      for (std::size_t i = first; i < count; i += step) {
        const auto at = i * kEncodedChunk;
        sizes[i] = block(in.subspan(at, std::min(kEncodedChunk, in.size() - at)), staged.data() + i * room);
      }
    };
    // No more threads than chunks: with 8 threads and 3 chunks the step is 3, which means two
    // helpers and the calling thread.
    const std::size_t step = std::min<std::size_t>(threads_, count);
    {
      // The inner scope matters: leaving it joins the helpers, so the sizes and slots are complete
      // before they are read below. It also keeps the locals that `work` refers to alive while the
      // helpers run.
      std::vector<std::jthread> helpers;
      for (std::size_t t = 1; t < step; ++t) helpers.emplace_back(work, t, step);
      work(0, step);
    }
    for (std::size_t i = 0; i < count; ++i)
      out.insert(out.end(), staged.data() + i * room, staged.data() + i * room + sizes[i]);
  }

  unsigned threads_;
  LZ4F_cctx* context_ = nullptr;
  // Set once by begin(), then used for the size bounds too, so it has to stay as the header was
  // written.
  LZ4F_preferences_t prefs_{};
  bool begun_ = false;
};

// Without threads, each encode flushes its input out. With them, an encode may take all its input
// and return little or nothing, and the output is complete only after finish.
class ZstdEncoder final : public StreamingEncoder::Codec {
 public:
  explicit ZstdEncoder(unsigned threads) : context_(ZSTD_createCCtx()) {
    if (context_) {
      ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, 3);
      ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, 0);
      // A library built without threads refuses; it then compresses alone.
      if (threads > 1 && !ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, static_cast<int>(threads))) &&
          !ZSTD_isError(ZSTD_CCtx_setParameter(context_, ZSTD_c_jobSize, static_cast<int>(kZstdJob))))
        threads_ = threads;
    }
  }
  // Room for one job per thread: 4 threads give 4 MiB. The count stays 1 unless the library
  // accepted both thread settings.
  std::size_t input_size() const override { return threads_ > 1 ? threads_ * kZstdJob : kEncodedChunk; }
  // ZSTD_freeCCtx accepts null, so a failed creation needs no check here.
  ~ZstdEncoder() override { ZSTD_freeCCtx(context_); }
  bool ok() const { return context_ != nullptr; }

  // With threads, a flush would wait for every job of the stretch, and the
  // threads for the slowest one: the input is handed over as it comes, and
  // what the finished jobs made comes out, the rest later or at the end.
  bool encode(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::string& why) override {
    return run(threads_ > 1 ? ZSTD_e_continue : ZSTD_e_flush, in, out, why);
  }
  bool finish(std::vector<std::uint8_t>& out, std::string& why) override { return run(ZSTD_e_end, {}, out, why); }

 private:
  bool run(ZSTD_EndDirective mode, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out, std::string& why) {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    const std::size_t chunk = ZSTD_CStreamOutSize();
    for (;;) {
      const auto at = out.size();
      // Writes straight into the result: it grows by one library-sized chunk per round and is cut
      // back to what was filled, on failure as well.
      out.resize(at + chunk);
      ZSTD_outBuffer output{out.data() + at, chunk, 0};
      // For a flush or an end, 0 means all output is out. When continuing, the value is no such
      // signal, which is why the test below looks at the buffer instead.
      const std::size_t left = ZSTD_compressStream2(context_, &output, &input, mode);
      out.resize(at + output.pos);
      if (ZSTD_isError(left)) {
        why = ZSTD_getErrorName(left);
        return false;
      }
      // Continuing, the library blocks for output only when it cannot take
      // input; once all is taken, a buffer not filled means nothing waits.
      const bool drained = mode == ZSTD_e_continue ? output.pos < chunk : left == 0;
      if (drained && input.pos == input.size) return true;
    }
  }

  ZSTD_CCtx* context_;
  unsigned threads_ = 1;
};

}  // namespace

// The constructor, moves and destructor are defined here because destroying the owned codec needs
// its full type, which only this source has.
StreamingEncoder::StreamingEncoder(std::unique_ptr<Codec> codec) : codec_(std::move(codec)) {}
StreamingEncoder::StreamingEncoder(StreamingEncoder&&) noexcept = default;
StreamingEncoder& StreamingEncoder::operator=(StreamingEncoder&&) noexcept = default;
StreamingEncoder::~StreamingEncoder() = default;

// Auto is refused like None, so it must first be resolved by select_compression. The thread count
// does not affect Brotli.
std::expected<StreamingEncoder, SyncError> StreamingEncoder::create(SyncCompression choice, unsigned threads) {
  constexpr std::string_view kInit = "encoder initialization";
  switch (choice) {
    case SyncCompression::Brotli: {
      auto c = std::make_unique<BrotliEncoder>();
      if (!c->ok()) return std::unexpected(compression_error(kInit, "Brotli encoder could not be created"));
      return StreamingEncoder(std::move(c));
    }
    case SyncCompression::Lz4: {
      auto c = std::make_unique<Lz4Encoder>(threads);
      if (!c->ok()) return std::unexpected(compression_error(kInit, "LZ4 frame encoder could not be created"));
      return StreamingEncoder(std::move(c));
    }
    case SyncCompression::Zstd: {
      auto c = std::make_unique<ZstdEncoder>(threads);
      if (!c->ok()) return std::unexpected(compression_error(kInit, "zstd compression context could not be created"));
      return StreamingEncoder(std::move(c));
    }
    default:
      return std::unexpected(compression_error(kInit, "compression is disabled"));
  }
}

std::expected<std::vector<std::uint8_t>, SyncError> StreamingEncoder::encode(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  std::string why;
  // The codec is gone after finish, or after this encoder was moved from.
  if (!codec_) return std::unexpected(compression_error("upload", "encoder already finished"));
  if (!codec_->encode(bytes, out, why)) return std::unexpected(compression_error("upload", std::move(why)));
  return out;
}

std::size_t StreamingEncoder::input_size() const { return codec_ ? codec_->input_size() : kEncodedChunk; }

std::expected<std::vector<std::uint8_t>, SyncError> StreamingEncoder::finish() {
  std::vector<std::uint8_t> out;
  std::string why;
  if (!codec_) return std::unexpected(compression_error("upload finalization", "encoder already finished"));
  // Taken out before the attempt, so the encoder is spent even if finishing fails, and later calls
  // report it as finished.
  auto codec = std::move(codec_);
  // A Brotli stream whose finishing failed is cut short; it must not go out
  // as if it were complete, so every codec's failure here is an error.
  if (!codec->finish(out, why)) return std::unexpected(compression_error("upload finalization", std::move(why)));
  return out;
}

// --- Decoders ---------------------------------------------------------------

namespace {

// A decoder's scratch for the input, none for a source that gives its input
// where it lies: a pull's decoder took and zeroed 64 or 128 KiB it never used.
std::size_t scratch_size(const ByteSource& source, std::size_t size) { return source.gives_in_place() ? 0 : size; }

// Because 0 means the end, an implementation keeps looping while it has produced nothing, and
// callers must pass a non-empty `out`.
class Decompressor {
 public:
  virtual ~Decompressor() = default;
  // Decompressed bytes into `out`; 0 at the end of the compressed stream.
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
};

class BrotliDecompressor final : public Decompressor {
 public:
  explicit BrotliDecompressor(ByteSource& source)
      : source_(source), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliDecompressor() override {
    if (state_) BrotliDecoderDestroyInstance(state_);
  }
  bool ok() const { return state_ != nullptr; }

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    // The read that meets the end may still return bytes; the 0 that tells the caller so comes
    // from the next call.
    if (done_) return 0;
    for (;;) {
      // Input is fetched only when the decoder asks for it and the last piece is used up. If it
      // stopped for lack of output room, it is called again with what it holds.
      if (last_ == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in_ == 0) {
        const auto piece = source_.next(input_);
        avail_in_ = piece.size();
        next_in_ = piece.data();
        // An empty piece is the source's end. Coming before the decoder's own end, it means the
        // stream was cut short.
        if (avail_in_ == 0) return std::unexpected(std::string("Brotli stream ended before its last block"));
      }
      std::size_t avail_out = out.size();
      std::uint8_t* next_out = out.data();
      last_ = BrotliDecoderDecompressStream(state_, &avail_in_, &next_in_, &avail_out, &next_out, nullptr);
      const std::size_t produced = out.size() - avail_out;
      if (last_ == BROTLI_DECODER_RESULT_ERROR)
        return std::unexpected(std::string("Brotli: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_)));
      if (last_ == BROTLI_DECODER_RESULT_SUCCESS) {
        done_ = true;
        return produced;
      }
      if (produced > 0) return produced;
    }
  }

 private:
  ByteSource& source_;
  BrotliDecoderState* state_;
  std::uint8_t input_[kBrotliBuffer];
  std::size_t avail_in_ = 0;
  const std::uint8_t* next_in_ = nullptr;
  // Starts as needing input so that the first read fetches a piece.
  BrotliDecoderResult last_ = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  bool done_ = false;
};

class Lz4Decompressor final : public Decompressor {
 public:
  explicit Lz4Decompressor(ByteSource& source) : source_(source), input_(scratch_size(source, 65536)) {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context_, LZ4F_VERSION))) context_ = nullptr;
  }
  ~Lz4Decompressor() override {
    if (context_) LZ4F_freeDecompressionContext(context_);
  }
  bool ok() const { return context_ != nullptr; }

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (done_) return 0;
    for (;;) {
      // Decoded bytes may wait inside the context while the last output was
      // full; those come out before more input is read.
      if (pending_.empty() && !last_full_) {
        pending_ = source_.next(input_);
        if (pending_.empty()) return std::unexpected(std::string("LZ4 frame ended before its end mark"));
      }
      std::size_t out_size = out.size();
      // Goes in as the bytes offered and comes back as the bytes taken; the rest stays in
      // `pending_` for the next round.
      std::size_t in_size = pending_.size();
      const std::size_t hint = LZ4F_decompress(context_, out.data(), &out_size, pending_.data(), &in_size, nullptr);
      if (LZ4F_isError(hint)) return std::unexpected(std::string("LZ4: ") + LZ4F_getErrorName(hint));
      pending_ = pending_.subspan(in_size);
      // A full output may hide more. With a block of 100,000 bytes and room for 65,536, this read
      // returns 65,536 and the next one 34,464 without needing new input.
      last_full_ = out_size == out.size();
      // A hint of 0 means the frame is fully decoded, end mark included.
      if (hint == 0) {
        done_ = true;
        return out_size;
      }
      // If the output was exactly full but nothing waited, the next round yields nothing, clears
      // `last_full_` and goes on to fetch input.
      if (out_size > 0) return out_size;
    }
  }

 private:
  ByteSource& source_;
  LZ4F_dctx* context_ = nullptr;
  std::vector<std::uint8_t> input_;
  // What the source gave and the decoder has not taken yet.
  std::span<const std::uint8_t> pending_;
  bool last_full_ = false;
  bool done_ = false;
};

class ZstdDecompressor final : public Decompressor {
 public:
  explicit ZstdDecompressor(ByteSource& source)
      : source_(source), stream_(ZSTD_createDStream()), input_(scratch_size(source, ZSTD_DStreamInSize())) {}
  ~ZstdDecompressor() override { ZSTD_freeDStream(stream_); }
  bool ok() const { return stream_ != nullptr; }

  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
    if (done_) return 0;
    for (;;) {
      // Same rule as for LZ4: a full last output may have left bytes inside the stream, so those
      // are drained before the source is asked, which could block or report its end.
      if (in_.pos == in_.size && !last_full_) {
        const auto piece = source_.next(input_);
        if (piece.empty()) return std::unexpected(std::string("zstd frame ended before its last block"));
        in_ = {piece.data(), piece.size(), 0};
      }
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      const std::size_t left = ZSTD_decompressStream(stream_, &output, &in_);
      if (ZSTD_isError(left)) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(left));
      last_full_ = output.pos == output.size;
      // Zero means the frame is decoded and also fully flushed, so no output is left behind.
      if (left == 0) {
        done_ = true;
        return output.pos;
      }
      if (output.pos > 0) return output.pos;
    }
  }

 private:
  ByteSource& source_;
  ZSTD_DStream* stream_;
  std::vector<std::uint8_t> input_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool last_full_ = false;
  bool done_ = false;
};

}  // namespace

std::size_t CompressionInput::read(std::span<std::uint8_t> out) {
  // Returns before touching the channel, so an empty request does not block.
  if (out.empty()) return 0;
  // A loop rather than a single test, because a zero-length piece would otherwise be returned as 0
  // and taken for the end of input.
  while (position_ == chunk_.size()) {
    auto next = receiver_.recv_blocking();
    if (!next) return 0;
    chunk_ = std::move(*next);
    position_ = 0;
  }
  const auto n = std::min(out.size(), chunk_.size() - position_);
  std::copy_n(chunk_.data() + position_, n, out.data());
  position_ += n;
  return n;
}

// Lends the rest of the current piece without copying and leaves the scratch unused. The span
// points into `chunk_`, so it is valid only until a later call replaces that piece; the
// decompressors ask again only once they have used it up.
std::span<const std::uint8_t> CompressionInput::next(std::span<std::uint8_t>) {
  while (position_ == chunk_.size()) {
    auto next = receiver_.recv_blocking();
    if (!next) return {};
    chunk_ = std::move(*next);
    position_ = 0;
  }
  const auto rest = chunk_.span().subspan(position_);
  // The whole rest counts as consumed at once, though the caller has yet to read it; the bytes
  // stay in `chunk_` meanwhile.
  position_ = chunk_.size();
  return rest;
}

namespace {

// The decoder keeps a reference to `input`, which must therefore outlive it.
std::expected<std::unique_ptr<Decompressor>, std::string> make_decompressor(SyncCompression choice, ByteSource& input) {
  std::unique_ptr<Decompressor> decoder;
  switch (choice) {
    case SyncCompression::Brotli: {
      auto d = std::make_unique<BrotliDecompressor>(input);
      if (!d->ok()) return std::unexpected(std::string("Brotli decoder could not be created"));
      decoder = std::move(d);
      break;
    }
    case SyncCompression::Lz4: {
      auto d = std::make_unique<Lz4Decompressor>(input);
      if (!d->ok()) return std::unexpected(std::string("LZ4 frame decoder could not be created"));
      decoder = std::move(d);
      break;
    }
    case SyncCompression::Zstd: {
      auto d = std::make_unique<ZstdDecompressor>(input);
      if (!d->ok()) return std::unexpected(std::string("zstd decompression context could not be created"));
      decoder = std::move(d);
      break;
    }
    default:
      return std::unexpected(std::string("compression decoder was started while compression is disabled"));
  }
  return decoder;
}

std::string writer_closed() { return "download writer was closed"; }

}  // namespace

// The span given to `emit` lies in a buffer that the next round overwrites, so it has to be used
// or copied during the call. Returning false from `emit` stops the decoding with an error.
std::expected<void, std::string> run_decoder(SyncCompression choice, ByteSource& input,
                                             const std::function<bool(std::span<const std::uint8_t>)>& emit) {
  auto decoder = make_decompressor(choice, input);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  std::vector<std::uint8_t> buffer(kDecodedChunk);
  for (;;) {
    auto n = (*decoder)->read(buffer);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
    if (!emit(std::span<const std::uint8_t>(buffer.data(), *n))) return std::unexpected(writer_closed());
  }
}

namespace {

// The task's loop: each piece is decoded where the sink offers room, and
// into a buffer of the task's own only when it offers none.
std::expected<void, std::string> decode_into(SyncCompression choice, ByteSource& input, DecodedSink& sink) {
  auto decoder = make_decompressor(choice, input);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  // Stays unallocated as long as the sink offers room.
  std::vector<std::uint8_t> own;
  for (;;) {
    auto room = sink.space();
    // An empty room must not reach read(), whose result of 0 would look like the end of the
    // stream.
    if (room.empty()) {
      own.resize(kDecodedChunk);
      room = own;
    }
    auto n = (*decoder)->read(room);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
    // Hands over just the part that was filled, whether it lies in the sink's memory or in `own`.
    // The room is asked for anew each round.
    if (!sink.take(room.first(*n))) return std::unexpected(writer_closed());
  }
}

asio::awaitable<void> decoder_task(SyncCompression choice, tarno::kernel::Receiver<Bytes> input,
                                   std::shared_ptr<DecodedSink> sink,
                                   tarno::kernel::Sender<std::expected<void, std::string>> done) {
  // The input's end and this reference to the sink live in the job and go
  // when it returns, on the pool thread, before the result is told.
  auto job = tarno::kernel::spawn_blocking(
      [choice, input = std::move(input), sink = std::move(sink)]() mutable -> std::expected<void, std::string> {
        CompressionInput source(std::move(input));
        // Moved out of the capture into a local, so the reference is dropped when the job returns
        // and not whenever the closure is destroyed.
        auto out = std::move(sink);
        auto decoded = decode_into(choice, source, *out);
        // The sink is finished only after a complete decode; after a failed one, the decoding
        // error is reported as it is.
        if (decoded && !out->finish()) return std::unexpected(writer_closed());
        return decoded;
      });
  auto result = co_await std::move(job);
  std::expected<void, std::string> outcome;
  // Two layers of failure: the outer one means the job itself gave no outcome, the inner one is
  // the decoder's own result. Both reach the receiver as one message.
  if (!result)
    outcome = std::unexpected(std::move(result.error().message));
  else
    outcome = std::move(*result);
  (void)done.try_send(std::move(outcome));
}

}  // namespace

// Without compression there is nothing to run, so the caller gets no decoder and the sink is not
// used.
asio::awaitable<std::optional<Decoder>> start_decoder(SyncCompression choice, std::shared_ptr<DecodedSink> sink) {
  if (choice == SyncCompression::None) co_return std::nullopt;
  auto [input_tx, input_rx] = tarno::kernel::channel<Bytes>(kDecoderInputCapacity);
  // One slot is enough: the task sends a single outcome, so its try_send finds room without
  // waiting.
  auto [task_tx, task_rx] = tarno::kernel::channel<std::expected<void, std::string>>(1);
  auto executor = co_await asio::this_coro::executor;
  // Runs detached, so the task owns its channel ends and its share of the sink, and its result
  // comes back only through the second channel.
  asio::co_spawn(executor, decoder_task(choice, std::move(input_rx), std::move(sink), std::move(task_tx)),
                 asio::detached);
  co_return Decoder{std::move(input_tx), std::move(task_rx)};
}

}  // namespace keldaron::sync::protocol
