// Bounded receipt inserts: a kind fills up to its maximum and never past it,
// and an existing receipt is never replaced.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tarno/core/storage/kinds.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace {

using tarno::core::storage::Store;
using tarno::json::Value;

struct Receipt {
  std::string request;
  std::uint64_t session = 0;
  friend bool operator==(const Receipt&, const Receipt&) = default;
  friend constexpr auto json_record(tarno::json::tag<Receipt>) {
    return tarno::json::record<Receipt>("Receipt", tarno::json::field("request", &Receipt::request),
                                        tarno::json::field("session", &Receipt::session));
  }
};

class Receipts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir / "tarno.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
  }
  void fill(const std::string& kind, std::size_t n) {
    std::vector<std::pair<std::string, Value>> items;
    for (std::size_t i = 0; i < n; ++i) items.emplace_back("r" + std::to_string(i), Value(true));
    ASSERT_TRUE(store->put_many<Value>(kind, items));
  }
  tarno::testing::TempDir dir;
  std::optional<Store> store;
};

TEST_F(Receipts, MaximumZeroNeverInserts) {
  for (int i = 0; i < 3; ++i) {
    auto inserted = store->insert_bounded("console_open:h", "r" + std::to_string(i), Value(true), 0);
    ASSERT_TRUE(inserted);
    EXPECT_FALSE(*inserted);
  }
  EXPECT_EQ(*store->count("console_open:h"), 0u);
}

struct Maximum {
  const char* kind;
  std::uint64_t max;
};

class ReceiptMaximum : public Receipts, public ::testing::WithParamInterface<Maximum> {};

TEST_P(ReceiptMaximum, FillsExactlyToTheMaximum) {
  const auto [kind, max] = GetParam();
  fill(kind, max - 1);
  auto last = store->insert_bounded(kind, "last", Receipt{"q", 7}, max);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_TRUE(*last);
  auto refused = store->insert_bounded(kind, "past", Receipt{"q", 8}, max);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(*store->count(kind), max);
  EXPECT_FALSE(store->get<Receipt>(kind, "past")->has_value());
  EXPECT_EQ(**store->get<Receipt>(kind, "last"), (Receipt{"q", 7}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReceiptMaximum,
                         ::testing::Values(Maximum{"terminal_open:abc", tarno::core::storage::kReceiptMaximum},
                                           Maximum{"mcp_batches:abc", tarno::core::storage::kBatchReceiptMaximum}),
                         [](const auto& info) { return std::to_string(info.param.max); });

TEST_F(Receipts, OtherKindsDoNotCount) {
  fill("mcp_transfer:other", 5);
  fill("mcp_transfer:mine", 1);
  EXPECT_TRUE(*store->insert_bounded("mcp_transfer:mine", "new", Value(true), 2));
  EXPECT_FALSE(*store->insert_bounded("mcp_transfer:mine", "newer", Value(true), 2));
}

TEST_F(Receipts, AnExistingReceiptIsAnErrorAndStaysAsItWas) {
  ASSERT_TRUE(*store->insert_bounded("dedupe:h:n", "req", Receipt{"first", 1}, 3));
  auto again = store->insert_bounded("dedupe:h:n", "req", Receipt{"second", 2}, 3);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("UNIQUE constraint failed"), std::string::npos) << again.error().message();
  EXPECT_EQ(**store->get<Receipt>("dedupe:h:n", "req"), (Receipt{"first", 1}));
  // The failed attempt took no place.
  EXPECT_TRUE(*store->insert_bounded("dedupe:h:n", "b", Receipt{"b", 0}, 3));
  EXPECT_TRUE(*store->insert_bounded("dedupe:h:n", "c", Receipt{"c", 0}, 3));
  EXPECT_FALSE(*store->insert_bounded("dedupe:h:n", "d", Receipt{"d", 0}, 3));
}

TEST_F(Receipts, AReleasedMarkerReadsBackAsTrue) {
  ASSERT_TRUE(*store->insert_bounded("mcp_batches:abc:released", "b1", true, 10));
  EXPECT_FALSE(store->get<std::string>("mcp_batches:abc:released", "b1"));
  auto flag = store->get<bool>("mcp_batches:abc:released", "b1");
  ASSERT_TRUE(flag && *flag);
  EXPECT_TRUE(**flag);
  // Rewritten in place by a plain put.
  ASSERT_TRUE(store->put("mcp_batches:abc:released", "b1", false));
  EXPECT_FALSE(**store->get<bool>("mcp_batches:abc:released", "b1"));
}

}  // namespace
