#pragma once
// Recording frames and the chunks they are stored in.
//
// A frame is a timestamped event. Its compact form, which recordings are
// stored in and which later builds must still read, is
//   varint time_ms · varint tag · payload
// with every integer an unsigned LEB128 varint written in the fewest bytes,
// byte strings and texts as a varint length and the bytes. Tags and payloads:
//   0 output, 1 stderr   the bytes
//   2 resize             varint cols, varint rows
//   3 input, 4 control   the actor's id and name as texts
//   5 paused, 6 resumed, 7 gap, 8 end   nothing
// The typed bytes of an input are never recorded, only who typed.
//
// A chunk holds the encodings of consecutive frames, at most 131,072 bytes;
// frames are numbered from 0 in the order they were accepted, and a chunk
// knows the numbers of its first frame and of the one after its last. A
// stored chunk is raw below 64 bytes or when zstd does not shrink it, else
// zstd (level 3).
//
// Nothing here touches a file or the runtime, so the decoder can be fuzzed
// on its own.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarno/core/terminal/actor.hpp"
#include "tarno/json/value.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::operation_log {

using protocol::Error;
using terminal::Actor;

struct Output {
  Bytes bytes;
  friend bool operator==(const Output&, const Output&) = default;
};
struct Stderr {
  Bytes bytes;
  friend bool operator==(const Stderr&, const Stderr&) = default;
};
struct Resize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Resize&, const Resize&) = default;
};
// Someone typed; the bytes are not kept.
struct Input {
  Actor actor;
  friend bool operator==(const Input&, const Input&) = default;
};
// Input control passed to this actor.
struct Control {
  Actor actor;
  friend bool operator==(const Control&, const Control&) = default;
};
struct Paused {
  friend bool operator==(const Paused&, const Paused&) = default;
};
struct Resumed {
  friend bool operator==(const Resumed&, const Resumed&) = default;
};
// Frames were lost here.
struct Gap {
  friend bool operator==(const Gap&, const Gap&) = default;
};
struct End {
  friend bool operator==(const End&, const End&) = default;
};

// The alternative's index is the stored tag.
using Event = std::variant<Output, Stderr, Resize, Input, Control, Paused, Resumed, Gap, End>;

// "output", "stderr", "resize", …: the JSON `kind` of an event.
std::string_view kind_name(const Event& event);

struct Frame {
  std::uint64_t time_ms = 0;  // milliseconds since the Unix epoch
  Event event;

  // Stamped with the wall clock now (0 before the epoch).
  static Frame now(Event event);

  friend bool operator==(const Frame&, const Frame&) = default;
};

// Milliseconds since the Unix epoch by the wall clock, 0 before it.
std::uint64_t now_ms();

// ---- Compact form ----

void append_varint(std::string& out, std::uint64_t value);
// Reads a varint of at most `bits` (16, 32 or 64) from the front of `in`
// and leaves `in` after it; nullopt when the bytes end inside it or it does
// not fit its width.
std::optional<std::uint64_t> take_varint(std::string_view& in, unsigned bits);

void encode_frame(std::string& out, const Frame& frame);
// The length of the frame's encoding, without making it.
std::size_t encoded_size(const Frame& frame);
std::string encode_frame(const Frame& frame);
// One frame from the front of `in`, leaving `in` after it. Fails on bytes
// that end inside the frame, a bad varint, a tag above 8 or text that is not
// UTF-8.
std::expected<Frame, Error> decode_frame(std::string_view& in);
// Every frame of a chunk's bytes, or the first failure.
std::expected<std::vector<Frame>, Error> decode_frames(std::string_view raw);

// ---- Chunks ----

inline constexpr std::size_t kChunkLimit = 131'072;
// Stored raw below this many bytes: too small for compression to pay.
inline constexpr std::size_t kCompressFrom = 64;

enum class Codec : std::uint8_t { raw = 0, zstd = 1 };

// A chunk as one row of the recordings database.
struct StoredChunk {
  std::uint64_t first_seq = 0;
  Codec codec = Codec::raw;
  std::uint64_t raw_bytes = 0;
  std::string payload;
};

struct Chunk {
  std::string raw;  // the frames' encodings, back to back
  std::uint64_t first_seq = 0;
  std::uint64_t next_seq = 0;

  bool empty() const { return raw.empty(); }
  std::uint64_t frames() const { return next_seq - first_seq; }

  // Appends one frame, or fails with "Operation recording block exceeds its
  // limit" and leaves the chunk as it was.
  std::expected<void, Error> append(const Frame& frame);
  std::expected<void, Error> append_encoded(std::string_view encoding);

  // The empty chunk that continues after this one.
  Chunk successor() const { return {{}, next_seq, next_seq}; }

  // The row to store; none for an empty chunk.
  std::expected<std::optional<StoredChunk>, Error> stored() const;

  // A stored row's raw bytes again (codec as stored, 0 or 1).
  static std::expected<std::string, Error> decompress(std::int64_t codec, std::uint64_t raw_bytes,
                                                      std::string_view payload);
};

// ---- JSON form ----

// {kind, time_ms} and, by kind, data (Base64), cols and rows, or actor.
json::Value into_wire(const Frame& frame);
json::Value wire_events(const std::vector<Frame>& frames);
// The bytes a frame's payload adds to its JSON, roughly: the Base64 length
// of output, six per byte of an actor's texts, nothing for the rest.
std::uint64_t wire_estimate(const Frame& frame);

}  // namespace tarno::core::operation_log
