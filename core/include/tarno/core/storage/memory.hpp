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

// What a statement journal holds in memory before it goes to a file.
inline constexpr int kStatementJournalHeld = 8 << 20;

// Lets a statement that may need undoing keep the old pages it changes in
// memory up to kStatementJournalHeld bytes before they go to a file. The
// sync replica's row alone is several hundred KiB, past SQLite's own 64 KiB,
// and each of its rewrites made and removed a file in the temporary
// directory. Call as use_spare_blocks is called; false where SQLite has
// already started.
bool hold_statement_journals();

// Stops SQLite counting the memory it holds. It counts each allocation and
// free under one mutex for the whole process, which the audit writer and
// every reader of the store took in turns for each page they touched: with
// four threads reading, the writer's commits took three times the processor
// time. Nothing here reads the counts. Call as use_spare_blocks is called;
// false where SQLite has already started.
bool count_no_memory();

}  // namespace tarno::core::storage
