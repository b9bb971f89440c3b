#pragma once
// Where SQLite takes its memory.

namespace tarno::core::storage {

// Lets SQLite's large blocks (the record of a long draft, built anew for
// every write of it) come from the process's spare block, whose pages are
// already there, instead of a mapping of their own faulted in page by page.
// Call once at start, before any database is opened and before threads
// exist. False, and SQLite left as it was, where the C library does not tell
// block sizes or SQLite has already started.
bool use_spare_blocks();

}  // namespace tarno::core::storage
