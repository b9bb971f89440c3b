/*
 * Checks a byte ring that keeps the newest part of an output stream, and the budget that many
 * rings share. Each stream carries bytes computed from their absolute position, so a read can be
 * verified from its returned cursor alone, whatever was dropped before. Pushes raise the total and
 * the budget's used count; reads take a cursor, move it forward to the oldest held byte when
 * needed and report that as a gap. The later tests fill the budget to the last byte to see which
 * ring pays for growth, then use seeded random pushes and a concurrent reader.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "tarno/core/stream/output_buffer.hpp"

namespace stream = tarno::core::stream;
using stream::OutputBudget;
using stream::OutputBuffer;
using tarno::Bytes;

namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// The byte every stream carries at absolute position p, so that any byte a
// read returns can be checked against the cursor it claims.
std::uint8_t pattern(std::uint64_t p) { return static_cast<std::uint8_t>(p % 251); }

// The pattern repeats every 251 bytes, which does not divide ring sizes such as 4096 (4096 % 251
// is 80). A byte left over from the previous lap of the ring therefore differs from the expected
// one.
Bytes pattern_bytes(std::uint64_t from, std::uint64_t n) {
  Bytes out(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = pattern(from + i);
  return out;
}

// Appends n pattern bytes continuing the buffer's stream.
void push_pattern(OutputBuffer& buffer, std::uint64_t n) { buffer.push(pattern_bytes(buffer.total(), n)); }

// The first position whose bytes a read returned does not match.
std::int64_t first_mismatch(const stream::OutputRead& r) {
  // `next` is the position after the last returned byte, so a read of 100 bytes with next 1600
  // began at 1500.
  const std::uint64_t first = r.next - r.bytes.size();
  for (std::size_t i = 0; i < r.bytes.size(); ++i) {
    if (r.bytes[i] != pattern(first + i)) return static_cast<std::int64_t>(first + i);
  }
  // Also the answer for an empty read, which has nothing to compare.
  return -1;
}

// Cursor 0 is moved to the oldest held byte and the limit is beyond any ring here, so the read
// returns the whole content. It copies that content to count it.
std::uint64_t held(const OutputBuffer& buffer) {
  const auto r = buffer.read(0, std::uint64_t{1} << 40);
  return r.bytes.size();
}

TEST(OutputBuffer, NewBufferReadsEmpty) {
  auto budget = OutputBudget::create();
  auto buffer = OutputBuffer::with_budget(stream::kStandardOutputCapacity, budget);
  const auto r = buffer.read(0, 4096);
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_EQ(r.next, 0u);
  EXPECT_FALSE(r.gap);
  // Creating a ring takes no memory for bytes; that comes with the pushes.
  EXPECT_EQ(buffer.allocated_bytes(), 0u);
  EXPECT_EQ(budget->used(), 0u);
}

TEST(OutputBuffer, ThreeMebibytesIntoTwoKeepTheNewestAndReportTheGap) {
  auto budget = OutputBudget::create();
  auto buffer = OutputBuffer::with_budget(2 * kMiB, budget);
  // A single push larger than the ring. The total counts all 3 MiB, while the budget is charged
  // only for the 2 MiB that stay.
  buffer.push(pattern_bytes(0, 3 * kMiB));
  EXPECT_EQ(buffer.total(), 3'145'728u);
  EXPECT_EQ(budget->used(), 2'097'152u);

  const auto r = buffer.read(0, 4096);
  ASSERT_EQ(r.bytes.size(), 4096u);
  // The oldest held byte is at 1,048,576, and 4096 bytes further is 1,052,672.
  EXPECT_EQ(r.next, 1'052'672u);
  EXPECT_TRUE(r.gap);
  EXPECT_EQ(r.next - r.bytes.size(), 1'048'576u);
  EXPECT_EQ(first_mismatch(r), -1);
}

TEST(OutputBuffer, CursorsAreClampedToTheHeldRange) {
  auto budget = OutputBudget::create();
  auto buffer = OutputBuffer::with_budget(1000, budget);
  buffer.push(pattern_bytes(0, 2500));  // holds 1500..2500
  struct Case {
    std::uint64_t cursor, limit;
    std::size_t bytes;
    std::uint64_t next;
    bool gap;
  };
  // The gap depends on the cursor alone: 1499 is one byte before the oldest held position and
  // reports it even with limit 0, while 1500 does not.
  const Case cases[] = {
      {0, 100, 100, 1600, true},         // old cursor: forward to the oldest byte
      {1499, 0, 0, 1500, true},          // limit 0 still reports where reading resumes
      {1500, 0, 0, 1500, false},         //
      {2000, 10'000, 500, 2500, false},  // up to the end
      {2500, 10, 0, 2500, false},        // at the end
      {9999, 10, 0, 2500, false},        // beyond the end: back to it, no gap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    const auto r = buffer.read(c.cursor, c.limit);
    EXPECT_EQ(r.bytes.size(), c.bytes);
    EXPECT_EQ(r.next, c.next);
    EXPECT_EQ(r.gap, c.gap);
    EXPECT_EQ(first_mismatch(r), -1);
  }
}

TEST(OutputBuffer, AReaderThatKeepsUpSeesEveryByteOnceAcrossTheWrap) {
  auto budget = OutputBudget::create();
  auto buffer = OutputBuffer::with_budget(4096, budget);
  std::mt19937 rng(7);
  std::uint64_t cursor = 0;
  for (int round = 0; round < 2000; ++round) {
    // At most 2999 bytes, less than the 4096 the ring holds. As the reader has caught up before
    // each push, nothing unread can be overwritten.
    push_pattern(buffer, rng() % 3000);
    // Reads in pieces; everything pushed since the last round is still held.
    while (true) {
      // The limit is at least 1, so an empty result can only mean that the end is reached.
      const auto r = buffer.read(cursor, 1 + rng() % 700);
      ASSERT_FALSE(r.gap) << "round " << round;
      ASSERT_EQ(r.next - r.bytes.size(), cursor);
      ASSERT_EQ(first_mismatch(r), -1);
      cursor = r.next;
      if (r.bytes.empty()) break;
    }
    ASSERT_EQ(cursor, buffer.total());
  }
}

// A read appended to a buffer that already holds bytes (a frame's header)
// leaves them as they were and gives what a plain read gives, across the
// wrap and past a gap.
TEST(OutputBuffer, AReadAppendedBehindAHeaderMatchesAPlainRead) {
  auto budget = OutputBudget::create();
  auto buffer = OutputBuffer::with_budget(4096, budget);
  const Bytes header = {0xde, 0xad, 0xbe, 0xef, 0x01};
  std::mt19937 rng(11);
  std::uint64_t cursor = 0;
  Bytes out;
  for (int round = 0; round < 500; ++round) {
    // Up to 5999 bytes, more than the ring holds, so some rounds overtake the reader and cover the
    // gap case too.
    push_pattern(buffer, rng() % 6000);
    const std::uint64_t limit = 1 + rng() % 5000;
    // Reading does not consume anything, so the second read below starts from the same state and
    // must agree in size, cursor and gap.
    const auto plain = buffer.read(cursor, limit);
    // Puts the bare header back each round; otherwise the output of earlier rounds would stay in
    // front.
    out = header;
    const auto appended = buffer.read_to(cursor, limit, out);
    ASSERT_EQ(appended.size, plain.bytes.size()) << "round " << round;
    ASSERT_EQ(appended.next, plain.next);
    ASSERT_EQ(appended.gap, plain.gap);
    ASSERT_EQ(out.size(), header.size() + plain.bytes.size());
    ASSERT_TRUE(std::equal(header.begin(), header.end(), out.begin()));
    ASSERT_TRUE(std::equal(plain.bytes.begin(), plain.bytes.end(), out.begin() + header.size()));
    cursor = appended.next;
  }
}

TEST(OutputBuffer, AReaderThatFallsBehindSeesAGapOfTheMissedBytes) {
  auto budget = OutputBudget::create();
  auto buffer = OutputBuffer::with_budget(1000, budget);
  push_pattern(buffer, 300);
  auto r = buffer.read(0, 100);
  EXPECT_FALSE(r.gap);
  push_pattern(buffer, 5000);
  const std::uint64_t asked = r.next;
  // 5300 bytes were pushed and 1000 are held, so the oldest is at 4300. The reader asked for 100
  // and missed 4200.
  r = buffer.read(asked, 10);
  EXPECT_TRUE(r.gap);
  // Missed bytes: the cursor of the first returned byte minus the one asked.
  EXPECT_EQ(r.next - r.bytes.size() - asked, 5300u - 1000u - 100u);
  EXPECT_EQ(first_mismatch(r), -1);
}

TEST(OutputBuffer, EmptyAppendChangesNothing) {
  auto budget = OutputBudget::create();
  auto buffer = OutputBuffer::with_budget(1000, budget);
  push_pattern(buffer, 700);
  buffer.push({});
  EXPECT_EQ(buffer.total(), 700u);
  EXPECT_EQ(budget->used(), 700u);
  EXPECT_EQ(held(buffer), 700u);
}

TEST(OutputBuffer, DroppingABufferGivesItsBytesBack) {
  auto budget = OutputBudget::create();
  auto a = OutputBuffer::with_budget(1000, budget);
  push_pattern(a, 400);
  {
    auto b = OutputBuffer::with_budget(1000, budget);
    push_pattern(b, 650);
    EXPECT_EQ(budget->used(), 1050u);
    EXPECT_EQ(budget->rings(), 2u);
    // The charge of 650 bytes moves along with the content. Both objects end with this block, and
    // the used count must drop by 650 once, to 400.
    auto moved = std::move(b);  // a moved-from buffer gives nothing back twice
    EXPECT_EQ(budget->used(), 1050u);
  }
  EXPECT_EQ(budget->used(), 400u);
  EXPECT_EQ(budget->rings(), 1u);
}

// 200 rings share the real budget: 671,088 bytes each.
class FullBudget : public ::testing::Test {
 protected:
  static constexpr std::size_t kRings = 200;
  // Rounded down. The share counts rings, not bytes, so a ring that is still empty has its part in
  // it.
  static constexpr std::uint64_t kShare = stream::kOutputBudgetLimit / kRings;

  void SetUp() override {
    budget = OutputBudget::create();
    for (std::size_t i = 0; i < kRings; ++i)
      buffers.push_back(OutputBuffer::with_budget(stream::kStandardOutputCapacity, budget));
  }

  // Fills rings 1..199 so that, with `first` bytes in ring 0, the budget is
  // exactly used up; no fill step is short of room, so nothing is cut.
  void fill(std::uint64_t first) {
    push_pattern(buffers[0], first);
    const std::uint64_t rest = stream::kOutputBudgetLimit - first;
    const std::uint64_t each = rest / (kRings - 1);
    // The remainder of the division goes out one byte per ring, so the sum hits the limit exactly
    // and the next byte pushed is already too much.
    std::uint64_t extra = rest % (kRings - 1);
    for (std::size_t i = 1; i < kRings; ++i) {
      push_pattern(buffers[i], each + (extra > 0 ? 1 : 0));
      if (extra > 0) --extra;
    }
    ASSERT_EQ(budget->used(), stream::kOutputBudgetLimit);
    // Keeps the sizes by ring index, so a test can show that the rings it did not push to were
    // left alone.
    for (auto& b : buffers) before.push_back(held(b));
  }

  std::shared_ptr<OutputBudget> budget;
  std::vector<OutputBuffer> buffers;
  std::vector<std::uint64_t> before;
};

TEST_F(FullBudget, AShortRingThatGrowsCutsEveryOtherRingToTheShare) {
  fill(0);
  // Ring 0 is empty and so below the share, which makes the others pay for its one byte. They hold
  // about 1/199 of the budget each, slightly more than the 1/200 they are cut to.
  buffers[0].push(pattern_bytes(0, 1));
  EXPECT_EQ(held(buffers[0]), 1u);
  for (std::size_t i = 1; i < kRings; ++i) {
    ASSERT_EQ(held(buffers[i]), kShare) << i;
    const auto r = buffers[i].read(0, 16);
    EXPECT_TRUE(r.gap);
    EXPECT_EQ(r.next - r.bytes.size(), buffers[i].total() - kShare);  // its newest bytes
    EXPECT_EQ(first_mismatch(r), -1);
    // The cut gives memory back as well; it does not just hide the old bytes.
    EXPECT_LE(buffers[i].allocated_bytes(), kShare);
  }
  EXPECT_EQ(budget->used(), (kRings - 1) * kShare + 1);
}

TEST_F(FullBudget, ALongRingThatGrowsIsCutAloneToTheShare) {
  fill(1'000'000);
  const std::uint64_t total = buffers[0].total();
  // With 1,000,000 bytes the ring is over the share of 671,088, so it pays for its own growth. It
  // falls right down to the share, although only 10 bytes were missing.
  push_pattern(buffers[0], 10);
  EXPECT_EQ(held(buffers[0]), kShare);
  const auto r = buffers[0].read(0, kShare);
  EXPECT_EQ(r.next, total + 10);  // the newest bytes, new data included
  EXPECT_EQ(first_mismatch(r), -1);
  for (std::size_t i = 1; i < kRings; ++i) ASSERT_EQ(held(buffers[i]), before[i]) << i;
  EXPECT_EQ(budget->used(), stream::kOutputBudgetLimit - 1'000'000 + kShare);
}

TEST_F(FullBudget, ARingAtItsCapacityMakesRoomFromItsOwnOldestBytes) {
  fill(stream::kStandardOutputCapacity);
  // A full ring drops 100 old bytes for 100 new ones. Its size stays the same, so it needs nothing
  // from the budget even though that is used up.
  push_pattern(buffers[0], 100);
  EXPECT_EQ(held(buffers[0]), stream::kStandardOutputCapacity);
  EXPECT_EQ(first_mismatch(buffers[0].read(0, 1 << 22)), -1);
  for (std::size_t i = 1; i < kRings; ++i) ASSERT_EQ(held(buffers[i]), before[i]) << i;
  EXPECT_EQ(budget->used(), stream::kOutputBudgetLimit);
}

TEST(OutputBudget, TwoHundredSessionsNeverExceedTheBudget) {
  auto budget = OutputBudget::create();
  std::vector<OutputBuffer> out, err;
  for (int i = 0; i < 200; ++i) {
    out.push_back(OutputBuffer::with_budget(stream::kStandardOutputCapacity, budget));
    err.push_back(OutputBuffer::with_budget(stream::kStandardErrorCapacity, budget));
  }
  std::mt19937 rng(11);
  for (int step = 0; step < 600; ++step) {
    // About one push in four goes to an error ring, the others to an output ring.
    auto& pick = (rng() % 4 == 0 ? err : out)[rng() % 200];
    push_pattern(pick, rng() % (3 * kMiB / 2));
    ASSERT_LE(budget->used(), stream::kOutputBudgetLimit) << step;
  }
  std::uint64_t sum = 0;
  for (auto* list : {&out, &err}) {
    for (auto& b : *list) {
      const auto r = b.read(0, std::uint64_t{1} << 40);
      EXPECT_LE(r.bytes.size(), std::max(stream::kStandardOutputCapacity, stream::kStandardErrorCapacity));
      EXPECT_EQ(r.next, b.total());
      EXPECT_EQ(first_mismatch(r), -1);
      sum += r.bytes.size();
    }
  }
  // The budget's own count must equal what the rings really hold after all the cutting.
  EXPECT_EQ(sum, budget->used());
}

TEST(OutputBudget, UsedIsTheSumOfTheRingsUnderEveryAppend) {
  // A small budget makes cutting the common case.
  auto budget = OutputBudget::create(10'000);
  std::vector<OutputBuffer> buffers;
  std::mt19937 rng(3);
  for (int step = 0; step < 5000; ++step) {
    // Keeps at least three rings and adds others now and then, with capacities from 100 to 4099
    // bytes, so three or more can together ask for more than the budget of 10,000.
    if (buffers.size() < 3 || rng() % 50 == 0) buffers.push_back(OutputBuffer::with_budget(100 + rng() % 4000, budget));
    // Erasing from the middle moves the later buffers down, so this also checks that moving and
    // dropping rings keeps the count right.
    if (buffers.size() > 3 && rng() % 60 == 0) buffers.erase(buffers.begin() + rng() % buffers.size());
    auto& b = buffers[rng() % buffers.size()];
    push_pattern(b, rng() % 5000);
    std::uint64_t sum = 0;
    for (auto& x : buffers) {
      const auto r = x.read(0, 1 << 20);
      ASSERT_EQ(first_mismatch(r), -1);
      sum += r.bytes.size();
    }
    ASSERT_EQ(sum, budget->used()) << step;
    ASSERT_LE(sum, budget->limit());
  }
}

TEST(OutputBuffer, ConcurrentReaderNeverSeesCorruptedBytes) {
  auto budget = OutputBudget::create();
  auto buffer = OutputBuffer::with_budget(64 * 1024, budget);
  constexpr std::uint64_t kTotal = 64 * kMiB;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::mt19937 rng(5);
    while (buffer.total() < kTotal) push_pattern(buffer, 1 + rng() % 20'000);
    done = true;
  });
  std::uint64_t cursor = 0, gaps = 0, seen = 0;
  // A flag instead of an ASSERT in the loop: returning early would destroy the running thread
  // object and end the program before the join.
  bool bad = false;
  while (!bad) {
    // Has to be read before the buffer. Once it is true no more pushes come, so an empty read
    // after it proves the end; read the other way round, bytes pushed in between could be missed.
    const bool finished = done;
    const auto r = buffer.read(cursor, 32 * 1024);
    if (r.gap) ++gaps;
    // Besides wrong bytes this catches a read that starts before the cursor and so returns bytes a
    // second time.
    bad = first_mismatch(r) != -1 || r.next - r.bytes.size() < cursor;
    seen += r.bytes.size();
    cursor = r.next;
    if (finished && r.bytes.empty()) break;
  }
  // The join comes before the final checks, so the total they compare with no longer changes.
  writer.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(cursor, buffer.total());
  EXPECT_GT(seen, 0u);
}

}  // namespace
