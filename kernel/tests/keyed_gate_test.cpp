// Keyed gates: one lock per key while it is held, pruned once let go.
#include <gtest/gtest.h>

#include "tarno/kernel/keyed_gate.hpp"

namespace {

namespace kernel = tarno::kernel;

TEST(KeyedGate, SameKeySharesOneLockUntilReleased) {
  kernel::GateMap map;
  auto a = kernel::keyed_gate(map, "host-1");
  auto b = kernel::keyed_gate(map, "host-1");
  auto other = kernel::keyed_gate(map, "host-2");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, other);
  std::weak_ptr<kernel::Mutex> old = a;
  a.reset();
  b.reset();
  other.reset();
  EXPECT_TRUE(old.expired());
  auto fresh = kernel::keyed_gate(map, "host-1");
  EXPECT_EQ(map.gates.size(), 1u) << "dead entries are pruned";
  EXPECT_TRUE(old.expired());
}

}  // namespace
