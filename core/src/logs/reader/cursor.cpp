// Where a file reader stands, and how the bytes it read become lines.
#include <algorithm>
#include <limits>

#include "logs/reader/reader.hpp"
#include "tarno/core/logs/errors.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::logs::reader {

// Plans the next read without changing the cursor. The order of the cases matters: a replaced file
// is reported as rotated even if it is also shorter. After any event the read starts from byte 0.
Range Cursor::range(std::uint64_t size, bool rotated, bool changed) const {
  Range r;
  if (!position) {
    const std::uint64_t window = large ? kFirstWindowLarge : kFirstWindow;
    // A first read takes only the end of a long file: at 3,000,000 bytes a normal cursor starts at
    // 1,951,424.
    r.start = size > window ? size - window : 0;
  } else if (rotated) {
    r.event = "rotated";
  } else if (size < *position) {
    r.event = "truncated";
  } else if (changed) {
    r.event = "changed";
  } else {
    r.start = *position;
  }
  // A normal first read covers its whole window at once. A large one goes back much further, so it
  // works through its window in steps of kReadStep.
  const std::uint64_t step = (position || large) ? kReadStep : kFirstWindow;
  const std::uint64_t limit = r.start > std::numeric_limits<std::uint64_t>::max() - step
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : r.start + step;
  r.end = std::min(size, limit);
  if (r.end < r.start) r.end = r.start;
  return r;
}

std::optional<std::uint64_t> Cursor::anchor_position(std::uint64_t size) const {
  if (!position || *position > size || anchor.empty()) return std::nullopt;
  // The anchor holds fewer bytes only at the start of a file.
  return *position - anchor.size();
}

// Each span must begin where the last one ended, unless it carries an event. An unfinished last
// line waits in pending for the next span.
Cursor::Batch Cursor::cut(const ReadSpan& span) {
  Batch batch;
  const bool first = !position;
  // After an event the bytes no longer continue the old ones, so half a line and the old anchor
  // must not be joined to them.
  if (span.event) {
    pending.clear();
    pending_truncated = false;
    skip_partial = false;
    anchor.clear();
    batch.event = span.event;
  } else if (first) {
    // A window that starts inside the file may begin mid-line, so everything up to the first
    // newline is skipped.
    skip_partial = span.start != 0;
  }
  const std::string_view bytes = span.bytes;
  const std::size_t tail = std::min(bytes.size(), kAnchorBytes);
  anchor.append(bytes.substr(bytes.size() - tail));
  // The anchor is the last 256 bytes before position, gathered across reads: 10 new bytes push out
  // the oldest 10.
  if (anchor.size() > kAnchorBytes) anchor.erase(0, anchor.size() - kAnchorBytes);
  position = span.start + bytes.size();

  const std::size_t cap = large ? kLargeBatch : (first ? kFirstBatch : kBatch);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t newline = bytes.find('\n', at);
    const bool complete = newline != std::string_view::npos;
    const std::size_t end = complete ? newline : bytes.size();
    const std::string_view segment = bytes.substr(at, end - at);
    at = complete ? newline + 1 : bytes.size();
    if (skip_partial) {
      if (complete) skip_partial = false;
      continue;
    }
    // With 16,000 bytes pending there is room for 384 more. The rest of the line is discarded up
    // to its newline and the line is marked as cut.
    const std::size_t room = kLineLimit - std::min(pending.size(), kLineLimit);
    pending.append(segment.substr(0, std::min(room, segment.size())));
    if (segment.size() > room) pending_truncated = true;
    if (!complete) break;
    std::string_view raw = pending;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string text = text::utf8::lossy(raw);
    bool cut_short = false;
    // Decoding can make the text longer than the raw bytes, so the limit is applied a second time.
    if (text.size() > kLineLimit) {
      text.resize(text::utf8::prefix_within(text, kLineLimit).size());
      cut_short = true;
    }
    // The newest lines are kept. Those pushed out of a first batch are not counted as dropped,
    // because that read is only meant to show the end of the file.
    if (batch.lines.size() >= cap) {
      batch.lines.pop_front();
      if (!first) ++batch.dropped;
    }
    batch.lines.emplace_back(std::move(text), pending_truncated || cut_short);
    pending.clear();
    pending_truncated = false;
  }
  batch.gap = first && span.start != 0 && large;
  batch.more = !bytes.empty() && span.start + bytes.size() < span.size;
  return batch;
}

RpcError error(std::string_view code, std::string_view key) { return log_error(code, key); }

RpcError transport() { return error("log_transport", "log.error.transport"); }

}  // namespace tarno::core::logs::reader
