#pragma once
// Compression of sync v2 transfers: the choice against the device's
// features, the flag word of RCV2/SND2, the push's streaming compressor and
// the pull's decompressor.
//
// A compressed transfer is one continuous stream (one Brotli stream, one LZ4
// frame, one Zstandard frame) cut into DATA chunks anywhere. The encoder
// flushes after every chunk, so what it returned so far decodes to all input
// so far, unless it compresses on threads of its own. The decompressor of a
// pull runs on a blocking-pool thread for the whole transfer, fed through a
// channel of compressed chunks and handing what it decodes to a sink on its
// own thread: the pull's exchange only reads DATA, so that it keeps taking
// what the device sends while a large block is decoded and written.
#include "keldaron/client/client.hpp"
#include "keldaron/protocol/bytes.hpp"
#include "keldaron/sync/error.hpp"
#include "keldaron/sync/model.hpp"

#include "tarno/kernel/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldaron::sync::protocol {

using model::SyncCompression;

// Room for a burst of DATA (up to 2 MiB) while the decoder is busy: a
// device that compresses in large blocks sends each one at once, and
// waits for the link meanwhile.
inline constexpr std::size_t kDecoderInputCapacity = 32;
inline constexpr std::size_t kDecodedChunk = 65536;

// The flag word of the version-2 requests: 0, 0, 1, 2, 4 by value.
std::uint32_t compression_flag(SyncCompression choice);
// The device feature of an algorithm ("sendrecv_v2_zstd"); empty for Auto
// and None.
std::string_view compression_feature(SyncCompression choice);

// `version2`: whether the device has "sendrecv_v2". Never gives Auto.
std::expected<SyncCompression, SyncError> select_compression(const client::AdbClient& client, SyncCompression requested,
                                                             bool version2);
std::expected<SyncCompression, SyncError> select_compression(const std::function<bool(std::string_view)>& has_feature,
                                                             SyncCompression requested, bool version2);

// SyncError::Protocol with CompressionFailed{operation, reason}.
SyncError compression_error(std::string_view operation, std::string reason);

class StreamingEncoder {
 public:
  // `threads` above 1 lets a codec that can compress on that many threads
  // of its own: LZ4 makes a stretch's chunks into blocks side by side;
  // zstd's encode() then gives what is done so far, and the rest comes
  // with later calls and finish().
  static std::expected<StreamingEncoder, SyncError> create(SyncCompression choice, unsigned threads = 1);
  StreamingEncoder(StreamingEncoder&&) noexcept;
  StreamingEncoder& operator=(StreamingEncoder&&) noexcept;
  ~StreamingEncoder();

  // What the input so far compresses to and was not handed out yet.
  std::expected<std::vector<std::uint8_t>, SyncError> encode(std::span<const std::uint8_t> bytes);
  // The last bytes, ending the compressed stream. The encoder is spent.
  std::expected<std::vector<std::uint8_t>, SyncError> finish();
  // How much input one encode() best takes: a chunk, or a stretch that its
  // threads share.
  std::size_t input_size() const;

  class Codec;

 private:
  explicit StreamingEncoder(std::unique_ptr<Codec> codec);
  std::unique_ptr<Codec> codec_;
};

// The blocking byte reader a decompressor reads from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to out.size() bytes; 0 only at the end of the input (or for an empty
  // `out`).
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
  // The next piece of input, which stays valid until the next call; empty
  // only at the end. A source that holds its input in memory gives it where
  // it lies, others read it into `scratch`.
  virtual std::span<const std::uint8_t> next(std::span<std::uint8_t> scratch) { return scratch.first(read(scratch)); }
  // Whether next() gives the input where it lies and never uses `scratch`:
  // a decoder then keeps no scratch buffer of its own.
  virtual bool gives_in_place() const { return false; }
};

// Reads the compressed chunks of a channel, blocking its thread: only ever
// on the blocking pool, never in a coroutine. Empty chunks are skipped.
class CompressionInput final : public ByteSource {
 public:
  explicit CompressionInput(tarno::kernel::Receiver<keldaron::protocol::Bytes> receiver)
      : receiver_(std::move(receiver)) {}
  std::size_t read(std::span<std::uint8_t> out) override;
  // The rest of the current chunk, or the next non-empty one.
  std::span<const std::uint8_t> next(std::span<std::uint8_t> scratch) override;
  bool gives_in_place() const override { return true; }

 private:
  keldaron::protocol::Bytes chunk_;
  std::size_t position_ = 0;
  tarno::kernel::Receiver<keldaron::protocol::Bytes> receiver_;
};

// The decoder loop, on the calling thread: decompresses `input` to the end
// of the compressed stream, handing each piece (at most 65,536 bytes) to
// `emit`; `emit` answering false (the writer is gone) ends it with
// "download writer was closed". Its failure is a text.
std::expected<void, std::string> run_decoder(SyncCompression choice, ByteSource& input,
                                             const std::function<bool(std::span<const std::uint8_t>)>& emit);

// Where a decoder task puts what it decodes, on the task's thread: `take`
// gets each piece as run_decoder gives it, `finish` is told once the
// compressed stream ended whole. Either answering false ends the task with
// "download writer was closed".
class DecodedSink {
 public:
  virtual ~DecodedSink() = default;
  virtual bool take(std::span<const std::uint8_t> piece) = 0;
  virtual bool finish() = 0;
  // Where the next piece may be decoded, so that `take` finds it in place
  // and copies nothing: at least kDecodedChunk bytes, or none, and then the
  // task decodes into a buffer of its own.
  virtual std::span<std::uint8_t> space() { return {}; }
};

struct Decoder {
  tarno::kernel::Sender<keldaron::protocol::Bytes> input;
  // Receives the task's result once it has ended and let go of its sink.
  tarno::kernel::Receiver<std::expected<void, std::string>> task;
};

// None gives nothing; otherwise the decoder task is started on the blocking
// pool of the calling coroutine's runtime. It ends when the input's sender
// is gone.
boost::asio::awaitable<std::optional<Decoder>> start_decoder(SyncCompression choice, std::shared_ptr<DecodedSink> sink);

}  // namespace keldaron::sync::protocol
