/*
 * Writes frames into a byte vector and cuts them out of a received stream. Encoding either copies
 * a whole payload behind its header or brackets one written in place, and both ways share
 * put_header(). The decoder keeps its unread bytes in buffer_ from start_ up to end_: feed() and
 * commit() move end_ forward, next() moves start_, and make_room() shifts or reallocates when the
 * tail is too short.
 */
#include "tarno/wire/frame.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace tarno::wire {

namespace {

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The header of a frame whose payload of `n` bytes is known to fit.
void put_header(std::uint8_t* header, std::size_t n, FrameKind kind, Lane lane, std::uint32_t id) {
  // The length counts kind, lane and id but not itself: a 2-byte payload gives 8.
  put_be32(header, static_cast<std::uint32_t>(n + 6));
  header[4] = static_cast<std::uint8_t>(kind);
  header[5] = static_cast<std::uint8_t>(lane);
  put_be32(header + 6, id);
}

// Storage is never resized in place, so that growing leaves no copy behind
// unwiped.
constexpr std::size_t kInitialCapacity = 16 * 1024;

}  // namespace

std::expected<void, Error> encode_frame(const Frame& frame, Bytes& out) {
  const std::size_t n = frame.payload.size();
  if (n > kMaxPayload) return std::unexpected(invalid(kInvalidFrameLength));
  std::uint8_t header[kHeaderSize];
  put_header(header, n, frame.kind, frame.lane, frame.id);
  // Inserting copies each byte once; resizing first would also zero them.
  out.reserve(out.size() + kHeaderSize + n);
  out.insert(out.end(), header, header + kHeaderSize);
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return {};
}

std::size_t begin_frame(Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + kHeaderSize);
  return start;
}

std::expected<void, Error> end_frame(Bytes& out, std::size_t start, FrameKind kind, Lane lane, std::uint32_t id) {
  // Everything behind the header counts as payload, so a frame must be ended before another is
  // begun on the same `out`.
  const std::size_t n = out.size() - start - kHeaderSize;
  if (n > kMaxPayload) {
    out.resize(start);
    return std::unexpected(invalid(kInvalidFrameLength));
  }
  put_header(out.data() + start, n, kind, lane, id);
  return {};
}

FrameDecoder::~FrameDecoder() {
  if (!buffer_.empty()) OPENSSL_cleanse(buffer_.data(), buffer_.size());
}

void FrameDecoder::make_room(std::size_t n) {
  if (buffer_.size() - end_ >= n) return;
  const std::size_t live = end_ - start_;
  // Sliding is enough when the consumed front makes up the shortfall: with 16,384 bytes, start_
  // 10,000 and end_ 16,000, a request for 5,000 fits after the move. The ranges may overlap, hence
  // memmove.
  if (buffer_.size() - live >= n && start_ != 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, live);
    start_ = 0;
    end_ = live;
    return;
  }
  Bytes bigger(std::max({kInitialCapacity, live + n, buffer_.size() * 2}));
  if (live != 0) std::memcpy(bigger.data(), buffer_.data() + start_, live);
  // Wiped after the copy and before the swap, because `bigger` then owns the old storage and frees
  // it on return. The whole size is covered, consumed payloads included.
  if (!buffer_.empty()) OPENSSL_cleanse(buffer_.data(), buffer_.size());
  buffer_.swap(bigger);
  start_ = 0;
  end_ = live;
}

void FrameDecoder::feed(ByteView bytes) {
  if (bytes.empty()) return;
  make_room(bytes.size());
  std::memcpy(buffer_.data() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

std::span<std::uint8_t> FrameDecoder::prepare(std::size_t n) {
  make_room(n);
  return {buffer_.data() + end_, buffer_.size() - end_};
}

// Clamped so that end_ cannot pass the end of the storage.
void FrameDecoder::commit(std::size_t n) { end_ += std::min(n, buffer_.size() - end_); }

std::expected<std::optional<Frame>, Error> FrameDecoder::next() {
  const std::size_t have = end_ - start_;
  if (have < 4) return std::nullopt;
  const std::uint8_t* p = buffer_.data() + start_;
  const std::uint32_t length = read_be32(p);
  // Unsigned wrap-around makes L < 6 a huge payload length as well.
  const std::uint32_t payload_length = length - 6;
  // Checked as soon as four bytes are there, without waiting for the rest. start_ has not moved,
  // so calling again gives the same error.
  if (payload_length > kMaxPayload) return std::unexpected(invalid(kInvalidFrameLength));
  const std::size_t total = std::size_t{length} + 4;
  if (have < total) return std::nullopt;
  start_ += total;
  // Resetting the offsets moves no bytes, so `p` and the returned payload stay readable, and the
  // next feed() gets the whole buffer.
  if (start_ == end_) start_ = end_ = 0;
  if (p[4] < 1 || p[4] > 10) return std::unexpected(invalid(kUnknownFrameKind));
  if (p[5] > 2) return std::unexpected(invalid(kUnknownFrameLane));
  return Frame{static_cast<FrameKind>(p[4]), static_cast<Lane>(p[5]), read_be32(p + 6),
               ByteView(p + kHeaderSize, payload_length)};
}

void FrameDecoder::wipe_consumed() {
  if (buffer_.empty()) return;
  if (start_ != 0) OPENSSL_cleanse(buffer_.data(), start_);
  // Once next() has emptied the buffer both offsets are 0, and the consumed payload lies in this
  // range.
  if (end_ != buffer_.size()) OPENSSL_cleanse(buffer_.data() + end_, buffer_.size() - end_);
}

}  // namespace tarno::wire
