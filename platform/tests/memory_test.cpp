#include "tarno/platform/memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

namespace platform = tarno::platform;

// A long string given back is the buffer of the next long copy that fits
// in it; every copy holds exactly its text, whatever the buffer held.
TEST(SpareString, ALongStringGivenBackHoldsTheNextLongCopy) {
  platform::drop_spare_string();
  std::string given(platform::kSpareMin * 2, 'x');
  const char* buffer = given.data();
  platform::keep_spare_string(std::move(given));

  const std::string shorter(platform::kSpareMin + 1, 'y');
  std::string copy = platform::copy_to_spare(shorter);
  EXPECT_EQ(copy.data(), buffer);
  EXPECT_EQ(copy, shorter);

  // None is kept now: the next copy is an ordinary one.
  const std::string next = platform::copy_to_spare(shorter);
  EXPECT_NE(next.data(), buffer);
  EXPECT_EQ(next, shorter);

  // Back again, then too small for a longer text, which is copied apart
  // and leaves the spare for a text that fits.
  platform::keep_spare_string(std::move(copy));
  const std::string longer(platform::kSpareMin * 3, 'z');
  const std::string apart = platform::copy_to_spare(longer);
  EXPECT_NE(apart.data(), buffer);
  EXPECT_EQ(apart, longer);
  const std::string fits(platform::kSpareMin, 'w');
  std::string reused = platform::copy_to_spare(fits);
  EXPECT_EQ(reused.data(), buffer);
  EXPECT_EQ(reused, fits);

  // Of two buffers given back, the larger is kept, in either order.
  std::string larger(platform::kSpareMin * 3, 'l');
  const char* larger_buffer = larger.data();
  platform::keep_spare_string(std::move(reused));
  platform::keep_spare_string(std::move(larger));
  std::string got = platform::copy_to_spare(std::string(platform::kSpareMin, 'g'));
  EXPECT_EQ(got.data(), larger_buffer);
  std::string smaller(platform::kSpareMin, 's');
  platform::keep_spare_string(std::move(got));
  platform::keep_spare_string(std::move(smaller));
  EXPECT_EQ(platform::copy_to_spare(std::string(platform::kSpareMin, 'h')).data(), larger_buffer);
}

// Short texts never take the spare, and buffers outside the kept sizes are
// not kept.
TEST(SpareString, OnlyBuffersOfTheKeptSizesAreKept) {
  platform::drop_spare_string();
  std::string kept(platform::kSpareMin, 'k');
  const char* buffer = kept.data();
  platform::keep_spare_string(std::move(kept));
  const std::string small = platform::copy_to_spare("short");
  EXPECT_EQ(small, "short");
  EXPECT_EQ(platform::copy_to_spare(std::string(platform::kSpareMin, 'a')).data(), buffer);

  // A buffer too small or too large is refused, and leaves the place to
  // the next buffer of a kept size.
  for (const std::size_t size : {platform::kSpareMin / 2, platform::kSpareMax * 2}) {
    platform::drop_spare_string();
    platform::keep_spare_string(std::string(size, 'o'));
    std::string right(platform::kSpareMin, 'r');
    const char* right_buffer = right.data();
    platform::keep_spare_string(std::move(right));
    EXPECT_EQ(platform::copy_to_spare(std::string(platform::kSpareMin, 'c')).data(), right_buffer) << size;
  }
  platform::drop_spare_string();
}

// A large block given back is the next large block that fits in it, whose
// bytes a resize keeps; small blocks and drops leave it alone.
TEST(SpareBlock, ALargeBlockGivenBackIsTheNextThatFits) {
  if (!platform::kKnowsBlockSizes) GTEST_SKIP() << "the C library tells no block sizes";
  platform::drop_spare_string();
  void* block = platform::allocate_block(platform::kSpareMin * 2);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(platform::block_size(block), platform::kSpareMin * 2);
  platform::free_block(block);

  void* small = platform::allocate_block(64);
  EXPECT_NE(small, block);
  void* again = platform::allocate_block(platform::kSpareMin + 1);
  EXPECT_EQ(again, block);
  // Taken: the next one is a block of its own.
  void* other = platform::allocate_block(platform::kSpareMin + 1);
  EXPECT_NE(other, block);

  // Growing within the block keeps it; beyond it the bytes move along.
  std::memset(again, 'a', platform::kSpareMin);
  EXPECT_EQ(platform::resize_block(again, platform::kSpareMin * 2), again);
  void* grown = platform::resize_block(again, platform::kSpareMin * 3);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(static_cast<char*>(grown)[0], 'a');
  EXPECT_EQ(static_cast<char*>(grown)[platform::kSpareMin - 1], 'a');
  // The old block was kept as the spare on the way, and a small block grows
  // as usual.
  small = platform::resize_block(small, 128);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(platform::allocate_block(platform::kSpareMin), again);

  // A block beyond the kept sizes is not kept; a drop frees the spare.
  platform::free_block(again);
  void* huge = platform::allocate_block(platform::kSpareMax * 2);
  ASSERT_NE(huge, nullptr);
  platform::free_block(huge);
  EXPECT_EQ(platform::allocate_block(platform::kSpareMin), again);
  platform::free_block(again);
  platform::drop_spare_string();
  void* fresh = platform::allocate_block(platform::kSpareMin);
  platform::free_block(fresh);
  platform::free_block(grown);
  platform::free_block(other);
  platform::free_block(small);
  platform::drop_spare_string();
}

}  // namespace
