#pragma once
// Cursor-addressed output stores under one process-wide memory budget.
//
// An OutputBuffer keeps the newest bytes of one output stream (a terminal's
// standard output, an execution's standard error) in a ring of its own
// maximum size. Positions are absolute byte cursors counted from the
// buffer's creation, so a reader can attach late, re-read, or read only
// what is new:
//
//   auto r = buffer.read(cursor, 65536);
//   if (r.gap) …  // bytes before r.next - r.bytes.size() were dropped
//   cursor = r.next;
//
// Every ring of the process is charged to one OutputBudget (128 MiB). While
// the budget has room an append touches only its own ring; when it has not,
// the appending ring is capped at an equal share of the budget (limit /
// number of rings) and, if its growth still does not fit, every other ring
// is cut down to that share, oldest bytes first. So the budget is never
// exceeded, and with 64 rings or fewer nothing is ever cut.
//
// All operations on all buffers of one budget are serialised by the
// budget's mutex, held only for memory work. A session wraps each buffer in
// a lock of its own, always taken before the budget's.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "tarno/platform/bytes.hpp"

namespace tarno::core::stream {

inline constexpr std::uint64_t kOutputBudgetLimit = 134'217'728;  // 128 MiB
inline constexpr std::uint64_t kStandardOutputCapacity = 2'097'152;
inline constexpr std::uint64_t kStandardErrorCapacity = 524'288;

// The retained bytes of one buffer: a circular store whose allocated size
// is tracked apart from its length.
class Ring {
 public:
  explicit Ring(std::uint64_t capacity) : capacity_(capacity) {}
  Ring(Ring&&) noexcept = default;
  Ring& operator=(Ring&&) noexcept = default;

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t total() const { return total_; }
  std::size_t size() const { return size_; }
  std::size_t allocated() const { return allocated_; }

  // Drops the oldest `n` bytes (at most size()).
  void drop_front(std::size_t n);
  // Reallocates down to max(size(), target) when more is allocated.
  void shrink_towards(std::size_t target);
  // Makes room for `n` more bytes without ever allocating past `bound`
  // (or past size() + n, when that is larger).
  void reserve(std::size_t n, std::size_t bound);
  // Appends bytes that fit in the room reserved.
  void append(ByteView bytes);
  void count(std::uint64_t n) { total_ += n; }
  // Copies up to `limit` bytes starting `offset` bytes after the oldest.
  Bytes copy(std::size_t offset, std::size_t limit) const;
  // The same bytes appended to `out`; how many.
  std::size_t append_to(std::size_t offset, std::size_t limit, Bytes& out) const;

 private:
  void reallocate(std::size_t allocation);

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t allocated_ = 0;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint64_t total_ = 0;
};

class OutputBudget {
 public:
  // A budget of its own; the process uses the one of output_budget().
  static std::shared_ptr<OutputBudget> create(std::uint64_t limit = kOutputBudgetLimit);

  std::uint64_t limit() const { return limit_; }
  std::uint64_t used() const;
  std::size_t rings() const;

 private:
  friend class OutputBuffer;
  explicit OutputBudget(std::uint64_t limit) : limit_(limit) {}

  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::uint64_t used_ = 0;
  std::map<std::uint64_t, Ring> rings_;
};

// The process-wide budget, created on first use.
std::shared_ptr<OutputBudget> output_budget();

struct OutputRead {
  Bytes bytes;
  std::uint64_t next = 0;  // the cursor to pass next time
  bool gap = false;        // bytes between the cursor asked for and the first returned were lost
};

// A read whose bytes went to the end of a buffer of the caller's.
struct OutputAppended {
  std::size_t size = 0;  // the bytes appended
  std::uint64_t next = 0;
  bool gap = false;
};

class OutputBuffer {
 public:
  static OutputBuffer with_budget(std::uint64_t capacity, std::shared_ptr<OutputBudget> budget);

  OutputBuffer(OutputBuffer&& other) noexcept;
  OutputBuffer& operator=(OutputBuffer&& other) noexcept;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer();  // gives the ring's bytes back to the budget

  // Appends; never fails. Bytes that do not fit are dropped from the oldest
  // end but always counted in the stream's total.
  void push(ByteView bytes);
  // At most `limit` bytes from `cursor`. A cursor older than the oldest held
  // byte moves forward to it (and reports a gap); one past the end moves
  // back to the end.
  OutputRead read(std::uint64_t cursor, std::uint64_t limit) const;
  // read(), with the bytes appended to `out` (behind a frame's header, say)
  // instead of a buffer of their own.
  OutputAppended read_to(std::uint64_t cursor, std::uint64_t limit, Bytes& out) const;
  // The ring's allocated storage, which can exceed what it holds.
  std::uint64_t allocated_bytes() const;
  // The cursor of the end of the stream: every byte ever appended.
  std::uint64_t total() const;

  const std::shared_ptr<OutputBudget>& budget() const { return budget_; }

 private:
  OutputBuffer(std::shared_ptr<OutputBudget> budget, std::uint64_t id, Ring* ring)
      : budget_(std::move(budget)), id_(id), ring_(ring) {}
  void release();

  std::shared_ptr<OutputBudget> budget_;
  std::uint64_t id_ = 0;
  Ring* ring_ = nullptr;  // the budget's map entry; map nodes do not move
};

}  // namespace tarno::core::stream
