#pragma once
// The process's own memory, where the C library decides how it is kept.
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

}  // namespace tarno::platform
