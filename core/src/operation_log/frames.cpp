/*
 * Encodes recorded operation events as compact binary frames, packs them into blocks and renders
 * them as JSON. A frame is a varint time, a varint kind tag equal to the variant index, and then
 * the fields of that kind. Chunk appends encoded frames to raw up to a limit while counting them
 * in next_seq; stored then yields a row, compressed where that helps. Reading goes the other way:
 * decompress restores the raw bytes and decode_frames splits them. encode_frame, encoded_size,
 * decode_frame and into_wire each spell out the fields per kind and must change together.
 */
#include "tarno/core/operation_log/frames.hpp"

#include <zstd.h>

#include <array>
#include <chrono>
#include <type_traits>
#include <utility>

#include "tarno/core/operation_log/records.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::operation_log {
namespace {

constexpr int kZstdLevel = 3;
// The order must match both the alternatives of Event and the case numbers in decode_frame. Since
// the index is written into each frame, inserting a kind in the middle would make existing
// recordings decode as the wrong kind.
constexpr std::array<std::string_view, std::variant_size_v<Event>> kKinds = {
    "output", "stderr", "resize", "input", "control", "paused", "resumed", "gap", "end"};

Error truncated_frame() { return Error("Operation recording frame is truncated"); }
Error bad_varint() { return Error("Operation recording frame holds an invalid integer"); }

void append_bytes(std::string& out, std::string_view bytes) {
  append_varint(out, bytes.size());
  out += bytes;
}

// Only a view, so `bytes` must outlive the result.
std::string_view as_text(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// A length-prefixed byte string from the front of `in`.
std::expected<std::string_view, Error> take_bytes(std::string_view& in) {
  auto length = take_varint(in, 64);
  // A failed take_varint leaves `in` untouched, so emptiness still tells a missing integer from a
  // malformed one. An integer cut off partway counts as invalid.
  if (!length) return std::unexpected(in.empty() ? truncated_frame() : bad_varint());
  if (*length > in.size()) return std::unexpected(truncated_frame());
  const std::string_view bytes = in.substr(0, *length);
  in.remove_prefix(*length);
  return bytes;
}

std::expected<std::string, Error> take_text(std::string_view& in) {
  auto bytes = take_bytes(in);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!text::utf8::valid(*bytes)) return std::unexpected(Error("Operation recording text is not UTF-8"));
  return std::string(*bytes);
}

std::expected<Actor, Error> take_actor(std::string_view& in) {
  auto id = take_text(in);
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = take_text(in);
  if (!name) return std::unexpected(std::move(name.error()));
  return Actor{std::move(*id), std::move(*name)};
}

std::expected<std::uint16_t, Error> take_u16(std::string_view& in) {
  const bool ended = in.empty();
  auto value = take_varint(in, 16);
  if (!value) return std::unexpected(ended ? truncated_frame() : bad_varint());
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

std::string_view kind_name(const Event& event) { return kKinds[event.index()]; }

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0 instead of wrapping to a huge unsigned value.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Frame Frame::now(Event event) { return {now_ms(), std::move(event)}; }

// Writes seven bits per byte, lowest first, with the high bit set on all but the last byte. 300
// becomes 0xAC 0x02: the low seven bits are 0x2C plus the flag, and 2 remains.
void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

std::optional<std::uint64_t> take_varint(std::string_view& in, unsigned bits) {
  // The last byte a width allows carries only the bits that are left.
  const unsigned max_bytes = (bits + 6) / 7;
  // For 16 bits there are at most 3 bytes and the last may carry 2 bits, so it must be below 4.
  // This check also rejects a continuation flag on the last byte.
  const unsigned last_bits = bits - 7 * (max_bytes - 1);
  std::uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes && i < in.size(); ++i) {
    const auto byte = static_cast<unsigned char>(in[i]);
    if (i + 1 == max_bytes && (byte >> last_bits) != 0) return std::nullopt;
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      // `in` moves forward only on success; on overlong or cut-off input the caller's view is
      // unchanged.
      in.remove_prefix(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

// Appends to `out` without clearing it, so frames can be written back to back. Kinds without a
// branch below write only their time and tag.
void encode_frame(std::string& out, const Frame& frame) {
  append_varint(out, frame.time_ms);
  append_varint(out, frame.event.index());
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Output> || std::is_same_v<E, Stderr>) {
          append_bytes(out, as_text(e.bytes));
        } else if constexpr (std::is_same_v<E, Resize>) {
          append_varint(out, e.cols);
          append_varint(out, e.rows);
        } else if constexpr (std::is_same_v<E, Input> || std::is_same_v<E, Control>) {
          append_bytes(out, e.actor.id);
          append_bytes(out, e.actor.name);
        }
      },
      frame.event);
}

// Computes the length of encode_frame's result without building it, so the two must match field
// for field. A Resize to 80 by 24 at time 300 takes 2 + 1 + 1 + 1 = 5 bytes.
std::size_t encoded_size(const Frame& frame) {
  const auto varint = [](std::uint64_t value) {
    std::size_t n = 1;
    for (; value >= 0x80; value >>= 7) ++n;
    return n;
  };
  const auto bytes = [&](std::size_t length) { return varint(length) + length; };
  std::size_t size = varint(frame.time_ms) + varint(frame.event.index());
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Output> || std::is_same_v<E, Stderr>) {
          size += bytes(e.bytes.size());
        } else if constexpr (std::is_same_v<E, Resize>) {
          size += varint(e.cols) + varint(e.rows);
        } else if constexpr (std::is_same_v<E, Input> || std::is_same_v<E, Control>) {
          size += bytes(e.actor.id.size()) + bytes(e.actor.name.size());
        }
      },
      frame.event);
  return size;
}

std::string encode_frame(const Frame& frame) {
  std::string out;
  encode_frame(out, frame);
  return out;
}

std::expected<Frame, Error> decode_frame(std::string_view& in) {
  // Parsing works on a copy, and `in` is advanced only once the whole frame is read, so a failure
  // leaves the caller at the start of the bad frame.
  std::string_view rest = in;
  if (rest.empty()) return std::unexpected(truncated_frame());
  auto time = take_varint(rest, 64);
  if (!time) return std::unexpected(bad_varint());
  if (rest.empty()) return std::unexpected(truncated_frame());
  auto tag = take_varint(rest, 32);
  if (!tag) return std::unexpected(bad_varint());
  if (*tag >= kKinds.size()) return std::unexpected(Error("Operation recording frame has an unknown kind"));

  // Gap is just a placeholder here; each case below sets the real event.
  Frame frame{*time, Gap{}};
  switch (*tag) {
    case 0:
    case 1: {
      auto bytes = take_bytes(rest);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      Bytes data(bytes->begin(), bytes->end());
      if (*tag == 0)
        frame.event = Output{std::move(data)};
      else
        frame.event = Stderr{std::move(data)};
      break;
    }
    case 2: {
      auto cols = take_u16(rest);
      if (!cols) return std::unexpected(std::move(cols.error()));
      auto rows = take_u16(rest);
      if (!rows) return std::unexpected(std::move(rows.error()));
      frame.event = Resize{*cols, *rows};
      break;
    }
    case 3:
    case 4: {
      auto actor = take_actor(rest);
      if (!actor) return std::unexpected(std::move(actor.error()));
      if (*tag == 3)
        frame.event = Input{std::move(*actor)};
      else
        frame.event = Control{std::move(*actor)};
      break;
    }
    case 5:
      frame.event = Paused{};
      break;
    case 6:
      frame.event = Resumed{};
      break;
    case 7:
      frame.event = Gap{};
      break;
    // The range check above leaves only tag 8 for this branch. A newly added kind needs its own
    // case, or it would decode as End.
    default:
      frame.event = End{};
      break;
  }
  in = rest;
  return frame;
}

// One bad frame fails the whole call, and the frames decoded before it are not returned. The loop
// ends because each decoded frame takes at least two bytes.
std::expected<std::vector<Frame>, Error> decode_frames(std::string_view raw) {
  std::vector<Frame> frames;
  while (!raw.empty()) {
    auto frame = decode_frame(raw);
    if (!frame) return std::unexpected(std::move(frame.error()));
    frames.push_back(std::move(*frame));
  }
  return frames;
}

std::expected<void, Error> Chunk::append(const Frame& frame) { return append_encoded(encode_frame(frame)); }

// `encoding` must hold exactly one frame, since next_seq advances by one per call. A refused frame
// changes neither raw nor next_seq, so the caller can put it into another block.
std::expected<void, Error> Chunk::append_encoded(std::string_view encoding) {
  if (encoding.size() > kChunkLimit - raw.size())
    return std::unexpected(Error("Operation recording block exceeds its limit"));
  raw += encoding;
  ++next_seq;
  return {};
}

std::expected<std::optional<StoredChunk>, Error> Chunk::stored() const {
  // An empty block yields no row, which is a success and not an error.
  if (raw.empty()) return std::nullopt;
  StoredChunk row{first_seq, Codec::raw, raw.size(), raw};
  if (raw.size() < kCompressFrom) return row;
  // ZSTD_compressBound gives the worst-case size, so the output buffer cannot be too small.
  std::string packed(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t size = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), kZstdLevel);
  if (ZSTD_isError(size)) return std::unexpected(Error(std::string("zstd: ") + ZSTD_getErrorName(size)));
  // The compressed form is kept only if it is smaller. Codec and payload change together, while
  // the recorded size remains the uncompressed one that decompress needs.
  if (size < raw.size()) {
    packed.resize(size);
    row.codec = Codec::zstd;
    row.payload = std::move(packed);
  }
  return row;
}

std::expected<std::string, Error> Chunk::decompress(std::int64_t codec, std::uint64_t raw_bytes,
                                                    std::string_view payload) {
  if (codec != static_cast<std::int64_t>(Codec::raw) && codec != static_cast<std::int64_t>(Codec::zstd))
    return std::unexpected(Error("Invalid recording block codec"));
  // Checked before the buffer is allocated, so a bad stored size cannot ask for more than
  // kChunkLimit bytes.
  if (raw_bytes > kChunkLimit) return std::unexpected(Error("Invalid recording block size"));
  if (codec == static_cast<std::int64_t>(Codec::raw)) {
    if (payload.size() != raw_bytes) return std::unexpected(Error("Invalid recording block length"));
    return std::string(payload);
  }
  std::string raw(raw_bytes, '\0');
  // The buffer has exactly the recorded size: longer content makes zstd report an error, and
  // shorter content is caught by the length check below.
  const std::size_t size = ZSTD_decompress(raw.data(), raw.size(), payload.data(), payload.size());
  if (ZSTD_isError(size)) return std::unexpected(Error(std::string("zstd: ") + ZSTD_getErrorName(size)));
  if (size != raw_bytes) return std::unexpected(Error("Invalid recording block length"));
  return raw;
}

json::Value into_wire(const Frame& frame) {
  json::Value out = json::Value::object();
  out["kind"] = kind_name(frame.event);
  out["time_ms"] = frame.time_ms;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Output> || std::is_same_v<E, Stderr>) {
          // Output may hold arbitrary bytes, which a JSON string cannot carry directly, so it is
          // sent as Base64.
          out["data"] = text::base64::encode(e.bytes);
        } else if constexpr (std::is_same_v<E, Resize>) {
          out["cols"] = e.cols;
          out["rows"] = e.rows;
        } else if constexpr (std::is_same_v<E, Input> || std::is_same_v<E, Control>) {
          out["actor"] = json::to_value(e.actor);
        }
      },
      frame.event);
  return out;
}

json::Value wire_events(const std::vector<Frame>& frames) {
  json::Value out = json::Value::array();
  for (const Frame& frame : frames) out.push_back(into_wire(frame));
  return out;
}

std::uint64_t wire_estimate(const Frame& frame) {
  return std::visit(
      [](const auto& e) -> std::uint64_t {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Output> || std::is_same_v<E, Stderr>) {
          return 4 * ((e.bytes.size() + 2) / 3);
        } else if constexpr (std::is_same_v<E, Input> || std::is_same_v<E, Control>) {
          return 6 * (e.actor.id.size() + e.actor.name.size());
        } else {
          return 0;
        }
      },
      frame.event);
}

}  // namespace tarno::core::operation_log
