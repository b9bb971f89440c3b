#pragma once
// The process's own memory, where the C library decides how it is kept.
namespace tarno::platform {

// Hands memory that the allocator holds free back to the system, from the
// top of every arena and from whole free pages inside them. Worth calling
// after a burst of large buffers has gone; the allocator keeps what it has
// otherwise. Costs time in proportion to the heap; a no-op where the C
// library offers no such call.
void release_free_memory();

}  // namespace tarno::platform
