// Bounded receipt inserts: a kind fills up to its maximum and never past it,
// and an existing receipt is never replaced.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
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
  // Found by argument-dependent lookup through tag<Receipt>, which is how the store's typed calls
  // can turn a Receipt into JSON and back.
  friend constexpr auto json_record(tarno::json::tag<Receipt>) {
    return tarno::json::record<Receipt>("Receipt", tarno::json::field("request", &Receipt::request),
                                        tarno::json::field("session", &Receipt::session));
  }
};

class Receipts : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can dereference store
  // without checking it.
  void SetUp() override {
    auto opened = Store::open(dir / "tarno.sqlite");
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
  }
  // Writes ids r0 to r(n-1) through put_many, which takes no maximum, to bring a kind to a chosen
  // size cheaply. The ASSERT only returns from this helper; the calling test carries on after a
  // failure.
  void fill(const std::string& kind, std::size_t n) {
    std::vector<std::pair<std::string, Value>> items;
    for (std::size_t i = 0; i < n; ++i) items.emplace_back("r" + std::to_string(i), Value(true));
    ASSERT_TRUE(store->put_many<Value>(kind, items));
  }
  // Declared before store so that it is destroyed after it: the database is closed before its
  // directory goes away.
  tarno::testing::TempDir dir;
  std::optional<Store> store;
};

TEST_F(Receipts, MaximumZeroNeverInserts) {
  for (int i = 0; i < 3; ++i) {
    // The result has two layers: the outer one says whether the call worked, the inner bool
    // whether the row was added. A full kind is therefore a success holding false, not an error.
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

// Receipts already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ReceiptMaximum : public Receipts, public ::testing::WithParamInterface<Maximum> {};

TEST_P(ReceiptMaximum, FillsExactlyToTheMaximum) {
  const auto [kind, max] = GetParam();
  // Leaves exactly one free place, so "last" must fit and "past" must not.
  fill(kind, max - 1);
  auto last = store->insert_bounded(kind, "last", Receipt{"q", 7}, max);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_TRUE(*last);
  auto refused = store->insert_bounded(kind, "past", Receipt{"q", 8}, max);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(*store->count(kind), max);
  // The arrow reaches through the outer result to the optional inside: the read succeeds and finds
  // nothing.
  EXPECT_FALSE(store->get<Receipt>(kind, "past")->has_value());
  EXPECT_EQ(**store->get<Receipt>(kind, "last"), (Receipt{"q", 7}));
}

// The maximum itself becomes the test name suffix, so the two constants must differ, since
// GoogleTest rejects duplicate names.
INSTANTIATE_TEST_SUITE_P(Kinds, ReceiptMaximum,
                         ::testing::Values(Maximum{"terminal_open:abc", tarno::core::storage::kReceiptMaximum},
                                           Maximum{"mcp_batches:abc", tarno::core::storage::kBatchReceiptMaximum}),
                         [](const auto& info) { return std::to_string(info.param.max); });

TEST_F(Receipts, OtherKindsDoNotCount) {
  // Five rows already exceed the maximum of 2 used below, so a count that took in the other kind
  // would refuse "new" as well.
  fill("mcp_transfer:other", 5);
  fill("mcp_transfer:mine", 1);
  EXPECT_TRUE(*store->insert_bounded("mcp_transfer:mine", "new", Value(true), 2));
  EXPECT_FALSE(*store->insert_bounded("mcp_transfer:mine", "newer", Value(true), 2));
}

TEST_F(Receipts, AnExistingReceiptIsAnErrorAndStaysAsItWas) {
  ASSERT_TRUE(*store->insert_bounded("dedupe:h:n", "req", Receipt{"first", 1}, 3));
  // Only one of three places is taken, so a full kind cannot be the cause. A duplicate id is
  // reported as an error carrying SQLite's constraint message, unlike the plain false for a full
  // kind.
  auto again = store->insert_bounded("dedupe:h:n", "req", Receipt{"second", 2}, 3);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("UNIQUE constraint failed"), std::string::npos) << again.error().message();
  EXPECT_EQ(**store->get<Receipt>("dedupe:h:n", "req"), (Receipt{"first", 1}));
  // The failed attempt took no place.
  EXPECT_TRUE(*store->insert_bounded("dedupe:h:n", "b", Receipt{"b", 0}, 3));
  // With "req" and "b" stored this is the third and last place, which leaves none for "d".
  EXPECT_TRUE(*store->insert_bounded("dedupe:h:n", "c", Receipt{"c", 0}, 3));
  EXPECT_FALSE(*store->insert_bounded("dedupe:h:n", "d", Receipt{"d", 0}, 3));
}

TEST_F(Receipts, AReleasedMarkerReadsBackAsTrue) {
  ASSERT_TRUE(*store->insert_bounded("mcp_batches:abc:released", "b1", true, 10));
  // The row exists but holds a JSON boolean, so reading it as a string fails in the outer result
  // rather than coming back as absent.
  EXPECT_FALSE(store->get<std::string>("mcp_batches:abc:released", "b1"));
  auto flag = store->get<bool>("mcp_batches:abc:released", "b1");
  // Checks the call first, then that a row was found; only then may the next line read the bool
  // itself with a double dereference.
  ASSERT_TRUE(flag && *flag);
  EXPECT_TRUE(**flag);
  // Rewritten in place by a plain put.
  ASSERT_TRUE(store->put("mcp_batches:abc:released", "b1", false));
  EXPECT_FALSE(**store->get<bool>("mcp_batches:abc:released", "b1"));
}

// Receipts whose outcome is known give way, oldest first, when their kind
// is full; receipts still waiting for theirs never do.
TEST_F(Receipts, AFullKindDropsItsOldestSettledReceiptsOnly) {
  const std::string kind = "remote_session_create:h";
  // JSON path of the member that decides whether a receipt is settled: a string there counts as
  // settled, null as still waiting.
  const std::string settled = "$.key";
  auto receipt = [](std::optional<std::string> key) {
    Value v = Value::object();
    v["key"] = key ? Value(*key) : Value(nullptr);
    return tarno::json::write(v);
  };
  // Added in this order; the ids sort the other way round.
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"z", std::nullopt}, {"y", "s1"}, {"x", std::nullopt}, {"w", "s2"}};
  // These four rows fill the kind to its maximum of 4, so each later insert needs a row to give
  // way. Because the ids run backwards, dropping by id order would pick "w" first and fail the
  // steps below.
  for (const auto& [id, key] : rows) ASSERT_TRUE(*store->insert_receipt_text(kind, id, receipt(key), 4, settled));
  // Settling one later keeps its place.
  ASSERT_TRUE(store->put_text(kind, "z", receipt("s0")));

  struct Step {
    const char* id;
    bool inserted;
    const char* gone;  // the receipt that made room
  };
  // "v" displaces "z", which was added first though settled last; "u" displaces "y"; "t" passes
  // over the waiting "x" and displaces "w". By then x, v, u and t all have a null key, so "s" is
  // refused.
  const Step steps[] = {{"v", true, "z"}, {"u", true, "y"}, {"t", true, "w"}, {"s", false, nullptr}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.id);
    auto inserted = store->insert_receipt_text(kind, step.id, receipt(std::nullopt), 4, settled);
    ASSERT_TRUE(inserted) << inserted.error().message();
    EXPECT_EQ(*inserted, step.inserted);
    EXPECT_EQ(*store->count(kind), 4u);
    if (step.gone) {
      EXPECT_FALSE(store->get_text(kind, step.gone)->has_value());
    }
  }
  // Only unsettled receipts are left: x, v, u and t.
  for (const char* id : {"x", "v", "u", "t"}) EXPECT_TRUE(store->get_text(kind, id)->has_value()) << id;
  // Another kind is not touched.
  fill("remote_session_create:other", 2);
  EXPECT_FALSE(*store->insert_receipt_text(kind, "r", receipt(std::nullopt), 4, settled));
  EXPECT_EQ(*store->count("remote_session_create:other"), 2u);
}

// A receipt whose settled member is false (a publication not confirmed)
// is still waiting for its outcome; true ones give way.
TEST_F(Receipts, AFalseMemberIsNotSettled) {
  const std::string kind = "agent_file_publications";
  auto receipt = [](bool completed) { return std::string("{\"completed\":") + (completed ? "true" : "false") + "}"; };
  ASSERT_TRUE(*store->insert_receipt_text(kind, "a", receipt(false), 2, "$.completed"));
  ASSERT_TRUE(*store->insert_receipt_text(kind, "b", receipt(true), 2, "$.completed"));
  // The kind is full with "a" and "b". Although "a" is older, its member is false, so "b" makes
  // room; "d" then finds only false members and is refused.
  ASSERT_TRUE(*store->insert_receipt_text(kind, "c", receipt(false), 2, "$.completed"));
  EXPECT_TRUE(store->get_text(kind, "a")->has_value());
  EXPECT_FALSE(store->get_text(kind, "b")->has_value());
  EXPECT_FALSE(*store->insert_receipt_text(kind, "d", receipt(false), 2, "$.completed"));
}

}  // namespace

// A kind far from its maximum is not counted on every insert; whatever else
// wrote to the store between two inserts, through this store or another
// connection, the kind still fills exactly to its maximum.
struct Between {
  // Also used as the test name suffix, so it may hold only letters, digits and underscores and
  // must be unique in the suite.
  const char* name;
  std::function<void(Store& store, Store& other, const std::string& kind)> write;
  int rows_after;  // the kind's rows after the write, of kMost - 2 before
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Between. It prints the name in place of the object's raw bytes.
void PrintTo(const Between& between, std::ostream* out) { *out << between.name; }

constexpr int kMost = 6;

class ReceiptsBetween : public Receipts, public ::testing::WithParamInterface<Between> {};

TEST_P(ReceiptsBetween, TheKindStillFillsExactlyToItsMaximum) {
  const std::string kind = "mcp_transfer:bounded";
  // A second connection to the same database file, whose writes do not pass through the first
  // Store object.
  auto other = Store::open(dir / "tarno.sqlite");
  ASSERT_TRUE(other) << other.error().message();
  auto insert = [&](const std::string& id) {
    // The null id keeps these receipts unsettled, so none gives way to a later one and the number
    // accepted equals the free places.
    auto inserted = store->insert_receipt_text(kind, id, "{\"id\":null}", kMost, "$.id");
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void and this lambda returns bool.
    EXPECT_TRUE(inserted) << inserted.error().message();
    return inserted && *inserted;
  };
  for (int i = 0; i < kMost - 2; ++i) ASSERT_TRUE(insert("r" + std::to_string(i)));
  GetParam().write(*store, *other, kind);
  // Confirms that the write had its intended effect; an ASSERT failing inside the write callback
  // leaves only that callback, not this test.
  ASSERT_EQ(*store->count(kind), static_cast<std::uint64_t>(GetParam().rows_after));
  int accepted = 0;
  // Eight attempts are more than the six places even an emptied kind offers, so every case ends in
  // refusals. After "removed", three rows remain: three inserts are accepted and five refused.
  for (int i = 0; i < kMost + 2; ++i) accepted += insert("n" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(accepted, kMost - GetParam().rows_after);
  EXPECT_EQ(*store->count(kind), static_cast<std::uint64_t>(kMost));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, ReceiptsBetween,
    ::testing::Values(
        Between{"put", [](Store& s, Store&, const std::string& k) { ASSERT_TRUE(s.put_text(k, "p", "{}")); },
                kMost - 1},
        Between{"relaxed_put",
                [](Store& s, Store&, const std::string& k) { ASSERT_TRUE(s.put_text_relaxed(k, "p", "{}")); },
                kMost - 1},
        Between{"many",
                [](Store& s, Store&, const std::string& k) {
                  // Two new rows on top of the four present reach the maximum of 6 in one call, so
                  // no later insert may be accepted.
                  const std::vector<std::pair<std::string, std::string>> items{{"p", "{}"}, {"q", "{}"}};
                  ASSERT_TRUE(s.put_many_text(k, items));
                },
                kMost},
        Between{"apply",
                [](Store& s, Store&, const std::string& k) {
                  const std::vector<Store::Change> changes{{Store::Change::Op::put, k, "p", "{}"}};
                  ASSERT_TRUE(s.apply(changes));
                },
                kMost - 1},
        Between{"other_connection",
                [](Store&, Store& o, const std::string& k) { ASSERT_TRUE(o.put_text(k, "p", "{}")); }, kMost - 1},
        Between{"rewrite", [](Store& s, Store&, const std::string& k) { ASSERT_TRUE(s.put_text(k, "r0", "{}")); },
                kMost - 2},
        Between{"removed", [](Store& s, Store&, const std::string& k) { ASSERT_TRUE(s.remove(k, "r0")); }, kMost - 3},
        Between{"cleared", [](Store& s, Store&, const std::string& k) { ASSERT_TRUE(s.clear_kind(k)); }, 0},
        Between{"other_kind_log",
                [](Store& s, Store&, const std::string&) {
                  std::vector<std::pair<std::string, std::string>> records;
                  // Counting from 100 gives all ids the same length, so their text order matches
                  // their numeric order. The records go to another kind, so the bounded one keeps
                  // its four rows and still takes two more.
                  for (int i = 0; i < 50; ++i) records.emplace_back("l" + std::to_string(100 + i), "{}");
                  ASSERT_TRUE(s.append_log_texts("bounded_log", records, 10));
                },
                kMost - 2}),
    [](const auto& info) { return std::string(info.param.name); });
