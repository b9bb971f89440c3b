/*
 * Keeps the most recent bytes of several output streams in ring buffers that share one memory
 * limit. An OutputBuffer is a handle to a Ring that lives in the budget's map, and the budget's
 * mutex guards the rings together with the count of bytes in use. A push settles how much its ring
 * may hold, cuts other rings back if room is short, then drops old bytes, adjusts the storage and
 * copies. Reads go by absolute stream position: the caller passes the last `next` back as cursor
 * and learns from `gap` that bytes were lost in between.
 */
#include "tarno/core/stream/output_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tarno::core::stream {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// ---- Ring ----

void Ring::drop_front(std::size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  size_ -= n;
  // An emptied ring starts again at 0, so the next append is less likely to wrap.
  head_ = size_ == 0 ? 0 : (head_ + n) % allocated_;
}

void Ring::reallocate(std::size_t allocation) {
  if (allocation == 0) {
    data_.reset();
  } else {
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(allocation);
    // Unwraps the content while copying: with 8 bytes allocated, head 6 and size 5, the first copy
    // takes 2 bytes from the end and the second 3 from the start. The new allocation must hold at
    // least size_ bytes.
    const std::size_t first = std::min(size_, allocated_ - head_);
    if (size_ > 0) {
      std::memcpy(fresh.get(), data_.get() + head_, first);
      std::memcpy(fresh.get() + first, data_.get(), size_ - first);
    }
    data_ = std::move(fresh);
  }
  allocated_ = allocation;
  head_ = 0;
}

void Ring::shrink_towards(std::size_t target) {
  const std::size_t floor = std::max(size_, target);
  if (allocated_ > floor) reallocate(floor);
}

void Ring::reserve(std::size_t n, std::size_t bound) {
  if (allocated_ - size_ >= n) return;
  const std::size_t needed = size_ + n;
  // Doubling keeps a stream of small appends from copying the ring each time.
  const std::size_t doubled = allocated_ > std::numeric_limits<std::size_t>::max() / 2 ? needed : allocated_ * 2;
  // The bound limits the doubling but not the need: with 100 allocated, 90 in use, 20 to add and a
  // bound of 150, 110 are needed and 150 are allocated.
  reallocate(std::max(needed, std::min(doubled, bound)));
}

void Ring::append(ByteView bytes) {
  if (bytes.empty()) return;
  // Expects that reserve has made the room; nothing is checked here. The return on empty input
  // also avoids a modulo by zero while nothing is allocated.
  const std::size_t tail = (head_ + size_) % allocated_;
  const std::size_t first = std::min(bytes.size(), allocated_ - tail);
  std::memcpy(data_.get() + tail, bytes.data(), first);
  std::memcpy(data_.get(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

Bytes Ring::copy(std::size_t offset, std::size_t limit) const {
  Bytes out;
  append_to(offset, limit, out);
  return out;
}

std::size_t Ring::append_to(std::size_t offset, std::size_t limit, Bytes& out) const {
  if (offset >= size_) return 0;
  const std::size_t n = std::min(limit, size_ - offset);
  if (n == 0) return 0;
  const std::size_t start = (head_ + offset) % allocated_;
  const std::size_t first = std::min(n, allocated_ - start);
  // Inserted, not resized and copied over: the bytes are written once.
  out.reserve(out.size() + n);
  out.insert(out.end(), data_.get() + start, data_.get() + start + first);
  out.insert(out.end(), data_.get(), data_.get() + (n - first));
  return n;
}

// ---- OutputBudget ----

std::shared_ptr<OutputBudget> OutputBudget::create(std::uint64_t limit) {
  return std::shared_ptr<OutputBudget>(new OutputBudget(limit));
}

std::uint64_t OutputBudget::used() const {
  std::lock_guard lk(mutex_);
  return used_;
}

std::size_t OutputBudget::rings() const {
  std::lock_guard lk(mutex_);
  return rings_.size();
}

std::shared_ptr<OutputBudget> output_budget() {
  static const std::shared_ptr<OutputBudget> budget = OutputBudget::create(kOutputBudgetLimit);
  return budget;
}

// ---- OutputBuffer ----

OutputBuffer OutputBuffer::with_budget(std::uint64_t capacity, std::shared_ptr<OutputBudget> budget) {
  std::lock_guard lk(budget->mutex_);
  const std::uint64_t id = budget->next_id_++;
  auto [it, inserted] = budget->rings_.emplace(id, Ring(capacity));
  (void)inserted;
  // The handle keeps a raw pointer to the map's element, so the map must not move its elements
  // when others come and go.
  return OutputBuffer(std::move(budget), id, &it->second);
}

OutputBuffer::OutputBuffer(OutputBuffer&& other) noexcept
    : budget_(std::move(other.budget_)), id_(other.id_), ring_(std::exchange(other.ring_, nullptr)) {}

OutputBuffer& OutputBuffer::operator=(OutputBuffer&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    id_ = other.id_;
    ring_ = std::exchange(other.ring_, nullptr);
  }
  return *this;
}

OutputBuffer::~OutputBuffer() { release(); }

// A null ring_ marks a handle that was moved from or already released, so the bytes are given back
// to the budget once.
void OutputBuffer::release() {
  if (!ring_) return;
  std::lock_guard lk(budget_->mutex_);
  budget_->used_ -= ring_->size();
  budget_->rings_.erase(id_);
  ring_ = nullptr;
}

void OutputBuffer::push(ByteView bytes) {
  auto& budget = *budget_;
  std::lock_guard lk(budget.mutex_);
  Ring& ring = *ring_;
  const std::uint64_t limit = budget.limit_;
  // The division is sound because this buffer's own ring is in the map.
  const std::uint64_t share = limit / budget.rings_.size();
  const std::uint64_t len = ring.size();
  const std::uint64_t n = bytes.size();
  const std::uint64_t wanted = std::min(saturating_add(len, n), ring.capacity());
  const std::uint64_t projected = saturating_add(saturating_sub(budget.used_, len), wanted);
  // With a limit of 100, two rings, 30 bytes here, 60 in the other and a push of 40: wanted is 70,
  // projected 60 + 70 = 130, so the target falls to the share of 50.
  const std::uint64_t target = projected > limit ? std::min(share, wanted) : wanted;

  // In that example 20 more bytes are needed and 10 are free, so the other ring is cut from 60 to
  // 50. Rings within their share lose no bytes, only spare storage.
  if (saturating_sub(target, len) > saturating_sub(limit, budget.used_)) {
    for (auto& [id, other] : budget.rings_) {
      if (id == id_) continue;
      if (other.size() > share) {
        const std::uint64_t cut = other.size() - share;
        other.drop_front(cut);
        budget.used_ -= cut;
      }
      other.shrink_towards(share);
    }
  }

  // New bytes go before old ones: a target of 50 and a push of 40 leave room for 10 of the 30 old
  // bytes. If the push alone exceeds the target, only its end is kept.
  const std::uint64_t keep = std::min(target, n);
  const std::uint64_t old_kept = target - keep;
  if (len > old_kept) ring.drop_front(len - old_kept);
  // The storage goes back once it is well past what the ring may hold, so
  // that a ring cut down by the budget frees its memory while a growing one
  // is not reallocated at every append.
  if (ring.allocated() > 2 * target) ring.shrink_towards(target);
  ring.reserve(keep, projected > limit ? target : ring.capacity());
  ring.append(bytes.subspan(n - keep));
  // Counts the whole push, also the bytes not kept, or the stream positions that read_to derives
  // from the total would shift.
  ring.count(n);
  budget.used_ = budget.used_ - len + ring.size();
}

OutputRead OutputBuffer::read(std::uint64_t cursor, std::uint64_t limit) const {
  OutputRead out;
  const auto appended = read_to(cursor, limit, out.bytes);
  out.next = appended.next;
  out.gap = appended.gap;
  return out;
}

OutputAppended OutputBuffer::read_to(std::uint64_t cursor, std::uint64_t limit, Bytes& out) const {
  std::lock_guard lk(budget_->mutex_);
  const Ring& ring = *ring_;
  const std::uint64_t total = ring.total();
  const std::uint64_t start = total - ring.size();
  // With a total of 1000 and 200 bytes held, a cursor of 700 is moved to 800 and reported as a
  // gap, while one of 1200 falls back to 1000 and reads nothing.
  const std::uint64_t effective = std::min(std::max(cursor, start), total);
  OutputAppended read;
  const std::uint64_t want = std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max());
  read.size = ring.append_to(effective - start, want, out);
  read.next = effective + read.size;
  read.gap = cursor < start;
  return read;
}

std::uint64_t OutputBuffer::allocated_bytes() const {
  std::lock_guard lk(budget_->mutex_);
  return ring_->allocated();
}

std::uint64_t OutputBuffer::total() const {
  std::lock_guard lk(budget_->mutex_);
  return ring_->total();
}

}  // namespace tarno::core::stream
