/*
 * Keeps at most one large string and one large malloc block for reuse, so that repeated big
 * buffers need not go through the allocator each time. Buffers come back through the keep and free
 * functions, which hold on to the larger candidate, and a later request takes the spare if it is
 * big enough. One mutex guards both spares. Block reuse depends on the allocator reporting block
 * sizes, and is otherwise plain malloc, realloc and free.
 */
#include "tarno/platform/memory.hpp"

// Any C library header defines __GLIBC__ where it is glibc.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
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

// Asks glibc to hand unused heap pages back to the system, keeping no extra space at the top of
// the heap.
void release_free_memory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

namespace {

std::mutex spare_mutex;
std::string spare;  // empty capacity-wise when none is kept
void* spare_block = nullptr;

bool kept_size(std::size_t size) { return size >= kSpareMin && size <= kSpareMax; }

}  // namespace

std::string spare_string(std::size_t capacity) {
  std::string out;
  if (capacity >= kSpareMin) {
    std::lock_guard lock(spare_mutex);
    if (spare.capacity() >= capacity) out = std::exchange(spare, std::string());
  }
  // A reused spare still holds its old text; clearing it keeps the capacity.
  out.clear();
  out.reserve(capacity);
  return out;
}

std::string copy_to_spare(std::string_view text) {
  std::string out = spare_string(text.size());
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
  // Declared outside the locked scope so that the old buffer is freed after the mutex is released.
  std::string old;
  void* block = nullptr;
  {
    std::lock_guard lock(spare_mutex);
    old = std::exchange(spare, std::string());
    block = std::exchange(spare_block, nullptr);
  }
  std::free(block);
}

std::size_t block_size(void* block) {
#if defined(__GLIBC__)
  return block != nullptr ? ::malloc_usable_size(block) : 0;
#else
  (void)block;
  return 0;
#endif
}

void* allocate_block(std::size_t size) {
  if (kKnowsBlockSizes && size >= kSpareMin) {
    std::lock_guard lock(spare_mutex);
    if (block_size(spare_block) >= size) return std::exchange(spare_block, nullptr);
  }
  return std::malloc(size);
}

// Works like realloc: the contents are kept, and on failure null is returned while `block` stays
// valid and owned by the caller. A block that is already large enough is returned unchanged, so
// shrinking moves nothing.
void* resize_block(void* block, std::size_t size) {
  const std::size_t had = block_size(block);
  if (block != nullptr && had >= size) return block;
  if (!kKnowsBlockSizes || (size < kSpareMin && !kept_size(had))) return std::realloc(block, size);
  void* moved = allocate_block(size);
  if (moved == nullptr) return nullptr;  // `block` stays as it was
  if (block != nullptr) std::memcpy(moved, block, std::min(had, size));
  free_block(block);
  return moved;
}

void free_block(void* block) {
  if (kKnowsBlockSizes && kept_size(block_size(block))) {
    // After the swap `block` is the former spare, possibly null, which free() accepts.
    std::lock_guard lock(spare_mutex);
    // The smaller of the two goes.
    if (block_size(spare_block) < block_size(block)) std::swap(spare_block, block);
  }
  std::free(block);
}

}  // namespace tarno::platform
