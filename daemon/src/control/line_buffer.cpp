#include "line_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace tarno::daemon::control {

LineBuffer::~LineBuffer() { release(); }

std::string_view LineBuffer::view() const {
  if (mapped_) return {mapped_, mapped_used_};
  return inline_;
}

bool LineBuffer::append(const char* bytes, std::size_t n, std::size_t limit) {
  if (!mapped_ && inline_.size() + n <= kInline) {
    inline_.append(bytes, n);
    return true;
  }
  if (!mapped_) {
    // Pages are touched only as the line fills them.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = (limit + page - 1) / page * page;
    void* region = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return false;
    mapped_ = static_cast<char*>(region);
    mapped_size_ = size;
    std::memcpy(mapped_, inline_.data(), inline_.size());
    mapped_used_ = inline_.size();
    inline_.clear();
  }
  if (n > mapped_size_ - mapped_used_) return false;
  std::memcpy(mapped_ + mapped_used_, bytes, n);
  mapped_used_ += n;
  return true;
}

void LineBuffer::release() {
  inline_.clear();
  if (!mapped_) return;
  ::munmap(mapped_, mapped_size_);
  mapped_ = nullptr;
  mapped_size_ = 0;
  mapped_used_ = 0;
}

}  // namespace tarno::daemon::control
