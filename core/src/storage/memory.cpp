#include "tarno/core/storage/memory.hpp"

#include <sqlite3.h>

#include <cstddef>

#include "tarno/platform/memory.hpp"

namespace tarno::core::storage {
namespace {

void* allocate(int size) { return platform::allocate_block(static_cast<std::size_t>(size)); }
void release(void* block) { platform::free_block(block); }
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

bool hold_statement_journals() {
  constexpr int kHeld = 8 << 20;
  return sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kHeld) == SQLITE_OK;
}

}  // namespace tarno::core::storage
