#include "tarno/platform/memory.hpp"

// Any C library header defines __GLIBC__ where it is glibc.
#include <cstddef>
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

}  // namespace tarno::platform
