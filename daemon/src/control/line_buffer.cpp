/*
 * Holds one request line in one of three places: borrowed reader bytes, the inline string, or a
 * mapping once an append would take it past kInline. release() readies the buffer for the next
 * line and keeps the mapping, while drop() unmaps it.
 */
#include "line_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tarno::daemon::control {

namespace {

std::size_t page_size() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

LineBuffer::~LineBuffer() { drop(); }

std::string_view LineBuffer::view() const {
  if (borrowed_.data()) return borrowed_;
  if (long_) return {mapped_, mapped_used_};
  return inline_;
}

bool LineBuffer::append(const char* bytes, std::size_t n, std::size_t limit) {
  if (!long_ && inline_.size() + n <= kInline) {
    inline_.append(bytes, n);
    return true;
  }
  if (!long_) {
    const auto page = page_size();
    // Rounded up to whole pages: with 4096-byte pages, a limit of 100000 gives 25 pages, 102400
    // bytes.
    const std::size_t size = (limit + page - 1) / page * page;
    if (mapped_ && mapped_size_ < size) drop();
    if (!mapped_) {
      // Pages are touched only as the line fills them.
      void* region = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (region == MAP_FAILED) return false;
      mapped_ = static_cast<char*>(region);
      mapped_size_ = size;
    }
    long_ = true;
    std::memcpy(mapped_, inline_.data(), inline_.size());
    mapped_used_ = inline_.size();
    inline_.clear();
  }
  // Both sides are capped at `limit`, so the unsigned subtraction cannot wrap: with 120 bytes used
  // and a limit of 100, the room is 0.
  if (n > std::min(mapped_size_, limit) - std::min(mapped_used_, limit)) return false;
  std::memcpy(mapped_ + mapped_used_, bytes, n);
  mapped_used_ += n;
  return true;
}

std::span<char> LineBuffer::spare(std::size_t limit) {
  if (!long_) return {};
  const std::size_t end = std::min(mapped_size_, limit);
  return {mapped_ + mapped_used_, end > mapped_used_ ? end - mapped_used_ : 0};
}

void LineBuffer::release() {
  borrowed_ = {};
  inline_.clear();
  if (!long_) return;
  long_ = false;
  // A high-water mark, since a short line may follow a longer one whose pages are still held:
  // after 1.5 MiB and then 1 MiB it stays at 1.5 MiB, below kKept, and nothing is trimmed.
  touched_ = std::max(touched_, mapped_used_);
  mapped_used_ = 0;
  if (touched_ <= kKept) return;
  // Pages beyond what is kept read as zeros again and cost nothing until
  // a longer line touches them.
  ::madvise(mapped_ + kKept, touched_ - kKept, MADV_DONTNEED);
  touched_ = kKept;
}

void LineBuffer::drop() {
  borrowed_ = {};
  inline_ = std::string();
  long_ = false;
  mapped_used_ = 0;
  touched_ = 0;
  if (!mapped_) return;
  ::munmap(mapped_, mapped_size_);
  mapped_ = nullptr;
  mapped_size_ = 0;
}

}  // namespace tarno::daemon::control
