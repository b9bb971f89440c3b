#include "tarno/platform/memory.hpp"

// Any C library header defines __GLIBC__ where it is glibc.
#include <cstddef>
#include <mutex>
#include <utility>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarno::platform {

void keep_allocator_thresholds() {
#if defined(__GLIBC__)
  // Setting one threshold stops glibc from moving either of them.
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

namespace {

std::mutex spare_mutex;
std::string spare;  // empty capacity-wise when none is kept

}  // namespace

std::string copy_to_spare(std::string_view text) {
  std::string out;
  if (text.size() >= kSpareMin) {
    std::lock_guard lock(spare_mutex);
    if (spare.capacity() >= text.size()) out = std::exchange(spare, std::string());
  }
  out.assign(text);
  return out;
}

void keep_spare_string(std::string text) {
  if (text.capacity() < kSpareMin || text.capacity() > kSpareMax) return;
  // The smaller buffer goes, freed with `text` after the lock.
  std::lock_guard lock(spare_mutex);
  if (spare.capacity() < text.capacity()) spare.swap(text);
}

void drop_spare_string() {
  std::string old;
  std::lock_guard lock(spare_mutex);
  old = std::exchange(spare, std::string());
}

}  // namespace tarno::platform
