// Terminal output is whatever a host or a program writes, and the desktop
// resizes at any time: no stream or resize may crash or hang the screen
// model, and the cursor stays on the grid.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <vterm.h>
}

#include "tarno/core/terminal/screen.hpp"
#include "tarno/platform/bytes.hpp"

namespace {

#define NO_COVERAGE __attribute__((no_sanitize("coverage")))

// ASan maps every block past 128 KiB afresh and unmaps it when it leaves the
// quarantine. libvterm's grid takes two such blocks (the screen and the
// alternate screen) once it has more than some 3,600 cells, and allocates
// both anew at each resize: faulting their pages in was half the time of a
// run. Here those blocks are kept from input to input. A block given back
// stays poisoned and is not handed out again before the next input (as the
// quarantine would keep it), and then comes zeroed, as libvterm's calloc
// gives it; bytes past what was asked stay poisoned. Smaller blocks are
// ASan's own. None of this is instrumented for coverage, so that the
// fuzzer is not led by which blocks were at hand.
class LargeBlocks {
 public:
  NO_COVERAGE ~LargeBlocks() {
    for (std::size_t i = 0; i < resting_count_; ++i) release(resting_[i]);
  }

  NO_COVERAGE void* take(std::size_t n) {
    if (n < kLarge) return std::calloc(1, n);
    const std::size_t capacity = (n + kGranule - 1) / kGranule * kGranule;
    Block b{nullptr, capacity, input_};
    for (std::size_t i = 0; i < resting_count_; ++i) {
      if (resting_[i].capacity == capacity && resting_[i].input != input_) {
        b.p = resting_[i].p;
        remove_resting(i);
        break;
      }
    }
    if (!b.p && !(b.p = std::malloc(capacity))) return nullptr;
    if (lent_count_ == kLentSlots) {
      release(b);
      return std::calloc(1, n);
    }
    ASAN_UNPOISON_MEMORY_REGION(b.p, n);
    std::memset(b.p, 0, n);
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(b.p) + n, capacity - n);
    lent_[lent_count_++] = b;
    return b.p;
  }

  NO_COVERAGE void give_back(void* p) {
    std::size_t i = 0;
    while (i < lent_count_ && lent_[i].p != p) ++i;
    if (i == lent_count_) {
      std::free(p);
      return;
    }
    Block b = lent_[i];
    lent_[i] = lent_[--lent_count_];
    b.input = input_;
    ASAN_POISON_MEMORY_REGION(b.p, b.capacity);
    // What an input gives back past the budget goes to ASan, oldest first.
    while (resting_count_ > 0 && (resting_count_ == kRestingSlots || resting_bytes_ + b.capacity > kBudget)) {
      release(resting_[0]);
      remove_resting(0);
    }
    resting_[resting_count_++] = b;
    resting_bytes_ += b.capacity;
  }

  NO_COVERAGE void input_ended() { ++input_; }

 private:
  static constexpr std::size_t kLarge = 128 * 1024;
  static constexpr std::size_t kGranule = 64 * 1024;
  static constexpr std::size_t kBudget = 64 * 1024 * 1024;
  static constexpr std::size_t kRestingSlots = 512;
  static constexpr std::size_t kLentSlots = 64;

  struct Block {
    void* p;
    std::size_t capacity;
    std::uint64_t input;  // the one it was given back in
  };

  NO_COVERAGE static void release(const Block& b) {
    ASAN_UNPOISON_MEMORY_REGION(b.p, b.capacity);
    std::free(b.p);
  }

  // Keeps the order, oldest first.
  NO_COVERAGE void remove_resting(std::size_t i) {
    resting_bytes_ -= resting_[i].capacity;
    std::memmove(&resting_[i], &resting_[i + 1], (resting_count_ - i - 1) * sizeof(Block));
    --resting_count_;
  }

  Block lent_[kLentSlots];
  std::size_t lent_count_ = 0;
  Block resting_[kRestingSlots];
  std::size_t resting_count_ = 0;
  std::size_t resting_bytes_ = 0;
  std::uint64_t input_ = 0;
};

LargeBlocks blocks;

NO_COVERAGE void* take_block(std::size_t n, void*) { return blocks.take(n); }
NO_COVERAGE void give_back_block(void* p, void*) { blocks.give_back(p); }

VTermAllocatorFunctions allocator{&take_block, &give_back_block};

}  // namespace

// The screen model's libvterm comes from here rather than from the library,
// with the same calloc and free for all but the large blocks above.
extern "C" NO_COVERAGE VTerm* vterm_new(int rows, int cols) {
  return vterm_new_with_allocator(rows, cols, &allocator, nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarno::core::terminal::Screen;
  {
    Screen screen(24, 80);
    // A 0xff byte followed by two more is a resize; other bytes are fed in
    // pieces cut at those bytes.
    std::size_t at = 0;
    while (at < size) {
      if (data[at] == 0xff && at + 2 < size) {
        screen.resize(static_cast<std::uint16_t>(data[at + 1] % 70), static_cast<std::uint16_t>(data[at + 2] % 160));
        at += 3;
        continue;
      }
      std::size_t end = at;
      while (end < size && data[end] != 0xff) ++end;
      if (end == at) end = at + 1;
      screen.feed(tarno::ByteView(data + at, end - at));
      at = end;
    }
    const auto cursor = screen.cursor();
    const auto grid = screen.size();
    if (cursor.row >= grid.rows || cursor.col >= grid.cols) std::abort();
    (void)screen.formatted();
    (void)screen.plain_text();
  }
  blocks.input_ended();
  return 0;
}
