#pragma once
// The process's own memory, where the C library decides how it is kept.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarno::platform {

// Keeps the allocator's thresholds at their initial values. glibc raises
// them each time a large block is freed, after which blocks of megabytes
// (session buffers, long lines) come from the threads' arenas, and what
// they free stays at the top of those arenas for good: malloc_trim does not
// reach it. With the thresholds kept, large blocks are mapped on their own
// and free arena tops shrink as they are freed. Call once at start, before
// threads exist; a no-op where the C library has no such settings.
void keep_allocator_thresholds();

// Hands free memory inside the arenas (whole free pages of free blocks, and
// the main arena's top) back to the system. Worth calling after a burst of
// buffers has gone. Costs time in proportion to the heap; a no-op where the
// C library offers no such call.
void release_free_memory();

// One spare buffer for strings of a megabyte or so (a request's Base64
// text). With the thresholds kept, each such string is mapped on its own,
// faulted in page by page and unmapped when freed; a request that hands its
// finished string back here lets the next one reuse the touched pages. At
// most one buffer of kSpareMin to kSpareMax bytes is kept, until
// drop_spare_string().
inline constexpr std::size_t kSpareMin = 256 * 1024;
inline constexpr std::size_t kSpareMax = 4 * 1024 * 1024;
// A copy of `text`, in the spare buffer when one is kept and large enough.
std::string copy_to_spare(std::string_view text);
// An empty string with room for `capacity` bytes: the spare buffer when one
// is kept and large enough.
std::string spare_string(std::size_t capacity);
// Keeps the buffer of `text` as the spare when its size fits and it is
// larger than the spare kept, if any; the smaller of the two is freed.
void keep_spare_string(std::string text);
// Frees the spare buffers, if any (the string's and the block's below):
// when the process idles.
void drop_spare_string();

// The same for the blocks of an allocator of our own (SQLite's: the record
// of a long draft is built anew in a block of its own for every write). A
// freed block of kSpareMin to kSpareMax bytes is kept, the larger of two,
// and the next large block that fits in it is that one, its pages already
// there. Only where the C library tells the size of a block.
inline constexpr bool kKnowsBlockSizes =
#if defined(__GLIBC__)
    true;
#else
    false;
#endif
// The bytes usable in a block from malloc() or allocate_block().
std::size_t block_size(void* block);
// A block of at least `size` bytes, to give back with free_block().
void* allocate_block(std::size_t size);
// A block of at least `size` bytes holding the first bytes of `block`, which
// is given up (null for a new one).
void* resize_block(void* block, std::size_t size);
void free_block(void* block);

}  // namespace tarno::platform
