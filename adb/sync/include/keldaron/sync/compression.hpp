#pragma once
// Compression of sync v2 transfers: the choice against the device's
// features, the flag word of RCV2/SND2, the push's streaming compressor and
// the pull's decompressor.
//
// A compressed transfer is one continuous stream (one Brotli stream, one LZ4
// frame, one Zstandard frame) cut into DATA chunks anywhere. The encoder
// flushes after every chunk, so what it returned so far decodes to all input
// so far. The decompressor of a pull runs on a blocking-pool thread for the
// whole transfer, fed through a channel of 2 compressed chunks and draining
// into one of 8 decompressed chunks; the pull keeps taking output while it
// waits for input room, so the two never wait on each other.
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

inline constexpr std::size_t kDecoderInputCapacity = 2;
inline constexpr std::size_t kDecoderOutputCapacity = 8;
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
  static std::expected<StreamingEncoder, SyncError> create(SyncCompression choice);
  StreamingEncoder(StreamingEncoder&&) noexcept;
  StreamingEncoder& operator=(StreamingEncoder&&) noexcept;
  ~StreamingEncoder();

  // What the input so far compresses to and was not handed out yet.
  std::expected<std::vector<std::uint8_t>, SyncError> encode(std::span<const std::uint8_t> bytes);
  // The last bytes, ending the compressed stream. The encoder is spent.
  std::expected<std::vector<std::uint8_t>, SyncError> finish();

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
};

// Reads the compressed chunks of a channel, blocking its thread: only ever
// on the blocking pool, never in a coroutine. Empty chunks are skipped.
class CompressionInput final : public ByteSource {
 public:
  explicit CompressionInput(tarno::kernel::Receiver<keldaron::protocol::Bytes> receiver)
      : receiver_(std::move(receiver)) {}
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  keldaron::protocol::Bytes chunk_;
  std::size_t position_ = 0;
  tarno::kernel::Receiver<keldaron::protocol::Bytes> receiver_;
};

// The decoder loop, on the calling thread: decompresses `input` to the end
// of the compressed stream, handing each piece (at most 65,536 bytes, sized
// to its content) to `emit`; `emit` answering false (the writer is gone)
// ends it with "download writer was closed". Its failure is a text.
std::expected<void, std::string> run_decoder(SyncCompression choice, ByteSource& input,
                                             const std::function<bool(std::vector<std::uint8_t>)>& emit);

struct Decoder {
  tarno::kernel::Sender<keldaron::protocol::Bytes> input;
  tarno::kernel::Receiver<keldaron::protocol::Bytes> output;
  // Receives the task's result once it has ended.
  tarno::kernel::Receiver<std::expected<void, std::string>> task;
};

// None gives nothing; otherwise the decoder task is started on the blocking
// pool of the calling coroutine's runtime.
boost::asio::awaitable<std::optional<Decoder>> start_decoder(SyncCompression choice);

}  // namespace keldaron::sync::protocol
