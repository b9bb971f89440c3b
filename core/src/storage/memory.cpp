#include "tarno/core/storage/memory.hpp"

#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarno/platform/memory.hpp"

namespace tarno::core::storage {
namespace {

constexpr int kHeld = kStatementJournalHeld;
// SQLite gives each statement journal one block of kHeld bytes and a link at
// its first write, and frees it when the statement ends: every write inside
// a transaction to a table with triggers has one, an agent's audit record
// among them. A block that large is a mapping of its own, made, faulted in
// and unmapped for each statement, which took an audit commit as long as
// its writes did. The last one freed is kept for the next, with no more
// than its first kJournalKept bytes left in memory.
constexpr std::size_t kJournalLink = 64;
constexpr std::size_t kJournalKept = 1 << 20;

std::atomic<void*> kept_journal{nullptr};

bool journal_request(std::size_t size) { return size > kHeld && size <= kHeld + kJournalLink; }
// A block of a journal's request: its usable size is the request's rounded
// up to a page, less the allocator's header.
bool journal_block(std::size_t usable) { return usable > kHeld && usable <= kHeld + kJournalLink + 8192; }

// Left in the last bytes of the part a kept block keeps in memory once the
// rest is given back. A journal only ever appends, so one that finds it
// whole never wrote past it: nothing beyond is in memory, and the block is
// kept again without a look at its pages, a call that walked 7 MiB of them
// for every audit record. A journal that happened to write these very bytes
// only leaves its pages in memory until the next one is trimmed.
constexpr unsigned char kUntouched[16] = {0x9d, 0x3e, 0x71, 0xc4, 0x0b, 0xe8, 0x56, 0xa2,
                                          0x2f, 0xd7, 0x84, 0x19, 0x6c, 0xb3, 0xf0, 0x45};
constexpr std::size_t kUntouchedAt = kJournalKept - sizeof kUntouched;

// Gives the pages of the block past its first kJournalKept bytes back, where
// a journal may have written any: a journal writes from the start, and most
// touch a page or two.
void trim_journal(void* block, std::size_t usable) {
  auto* bytes = static_cast<unsigned char*>(block);
  if (std::memcmp(bytes + kUntouchedAt, kUntouched, sizeof kUntouched) == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t from = (start + kJournalKept + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + usable) & ~(page - 1);
  if (end > from) (void)::madvise(reinterpret_cast<void*>(from), end - from, MADV_DONTNEED);
  std::memcpy(bytes + kUntouchedAt, kUntouched, sizeof kUntouched);
}

void* allocate(int size) {
  const auto wanted = static_cast<std::size_t>(size);
  if (journal_request(wanted)) {
    if (void* kept = kept_journal.exchange(nullptr, std::memory_order_acquire)) {
      // Where large blocks come from the heap, one kept for a request at the
      // low end of the range is smaller than one at its high end.
      if (platform::block_size(kept) >= wanted) return kept;
      platform::free_block(kept);
    }
  }
  return platform::allocate_block(wanted);
}

void release(void* block) {
  const std::size_t usable = platform::block_size(block);
  if (block != nullptr && journal_block(usable)) {
    trim_journal(block, usable);
    block = kept_journal.exchange(block, std::memory_order_acq_rel);
    if (block == nullptr) return;
  }
  platform::free_block(block);
}

void* resize(void* block, int size) { return platform::resize_block(block, static_cast<std::size_t>(size)); }
int size_of(void* block) { return static_cast<int>(platform::block_size(block)); }
int round_up(int size) { return (size + 7) & ~7; }
int start(void*) { return SQLITE_OK; }
void stop(void*) {}

}  // namespace

bool use_spare_blocks() {
  if (!platform::kKnowsBlockSizes) return false;
  static const sqlite3_mem_methods methods{allocate, release, resize, size_of, round_up, start, stop, nullptr};
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}

bool hold_statement_journals() { return sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kHeld) == SQLITE_OK; }

bool count_no_memory() { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }

}  // namespace tarno::core::storage
