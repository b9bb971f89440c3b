// search.query through Core::call: the query rules, the index from three
// characters on and the substring scan below, the limit, the hit shape, and
// the index following saves and deletes.
#include <gtest/gtest.h>

#include <algorithm>

#include "core_fixture.hpp"
#include "tarno/core/storage/search.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::testing {
namespace {

using core::search::SearchQuery;

// Saves and searches through the RPC calls, so the tests see hosts and hits as a client would.
class SearchQueryTest : public CoreTest {
 protected:
  // The id doubles as name and as the start of the address, so a search for the id finds the host
  // unless `fields` replaces both. Saving an id again changes the existing host.
  void save(const std::string& id, Json fields) {
    Json profile{{"id", id}, {"name", id}, {"address", id + ".example.net"}, {"username", "ops"}};
    profile.update(fields);
    auto saved = admin_call("hosts.save", {{"host", profile}});
    ASSERT_TRUE(saved) << saved.error().message;
  }
  // After a failed call this returns null, over which the loop in `ids` runs zero times. It uses
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  Json hits(Json params) {
    auto found = admin_call("search.query", std::move(params));
    EXPECT_TRUE(found) << (found ? "" : found.error().message);
    return found ? (*found)["hits"] : Json();
  }
  // Keeps the order of the hits, which the ranking tests rely on.
  std::vector<std::string> ids(Json params) {
    std::vector<std::string> out;
    for (const auto& hit : hits(std::move(params))) out.push_back(hit["id"]);
    return out;
  }
};

TEST(SearchQueryBuild, TrimsAndQuotesFromThreeCharacters) {
  struct Case {
    const char* text;
    const char* query;       // nullptr: no query
    const char* expression;  // nullptr: substring search
  };
  const Case cases[] = {
      {"", nullptr, nullptr},
      {" \t\u3000 ", nullptr, nullptr},
      {" ab ", "ab", nullptr},
      {"\u00e9\u00e9", "\u00e9\u00e9", nullptr},
      {"abc", "abc", "\"abc\""},
      {"  a\"b  ", "a\"b", "\"a\"\"b\""},
      {"\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9", "\"\u00e9\u00e9\u00e9\""},
      {"a OR b", "a OR b", "\"a OR b\""},
  };
  for (const auto& c : cases) {
    auto query = SearchQuery::create(c.text);
    if (c.query == nullptr) {
      EXPECT_FALSE(query) << c.text;
      continue;
    }
    ASSERT_TRUE(query) << c.text;
    EXPECT_EQ(query->text, c.query);
    if (c.expression == nullptr) {
      EXPECT_FALSE(query->match_expression) << c.text;
    } else {
      EXPECT_EQ(query->match_expression, std::optional<std::string>(c.expression)) << c.text;
    }
  }
}

TEST_F(SearchQueryTest, QueriesAreCheckedBeforeAnything) {
  // 1024 bytes are the most allowed, and the length is checked before trimming: `padded` has 2 +
  // 1023 = 1025 and is refused, although 1023 would remain.
  const std::string exact(1024, 'x');
  const std::string padded = "  " + std::string(1023, 'x');
  struct Case {
    Json params;
    bool refused;
  };
  // The explicit length 3 keeps the zero byte inside the string; without it the text would end
  // after "a" and be a valid query.
  const Case cases[] = {
      {Json::object(), true},       {{{"query", 5}}, true},
      {{{"query", nullptr}}, true}, {{{"query", std::string("a\0b", 3)}}, true},
      {{{"query", padded}}, true},  {{{"query", exact}}, false},
      {Json::array({"web"}), true},
  };
  for (const auto& c : cases) {
    auto result = admin_call("search.query", c.params);
    if (c.refused) {
      ASSERT_FALSE(result) << c.params.dump().substr(0, 40);
      EXPECT_EQ(result.error().code, "invalid_input");
      EXPECT_EQ(result.error().message, "Invalid search query.");
    } else {
      EXPECT_TRUE(result) << c.params.dump().substr(0, 40);
    }
  }
  // A blank query is not an error: the call succeeds with no hits, while a missing or null one is
  // refused.
  auto blank = admin_call("search.query", {{"query", "  \t "}});
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank, (Json{{"hits", Json::array()}}));
}

TEST_F(SearchQueryTest, HitsNameTheHostAndItsEndpoint) {
  save("alpha", {{"address", "10.1.2.3"}, {"port", 2222}, {"group", "prod/web"}});
  // Written past the host rules: no user name, port or group at all.
  ASSERT_TRUE(
      core->store().put_text("hosts", "bravo", R"({"id":"bravo","name":"bravo","address":"bravo.example.net"})"));
  EXPECT_EQ(hits({{"query", "alpha"}}), (Json::array({{{"id", "alpha"},
                                                       {"kind", "host"},
                                                       {"title", "alpha"},
                                                       {"subtitle", "ops@10.1.2.3:2222 \u00b7 prod/web"}}})));
  // Without a user name the "@" goes too, the port falls back to 22, and no separator is left for
  // the missing group.
  EXPECT_EQ(hits({{"query", "bravo"}})[0]["subtitle"], "bravo.example.net:22");
}

TEST_F(SearchQueryTest, ThreeCharactersUseTheIndexFewerScanForSubstrings) {
  save("db-main", {{"address", "pg.internal"}});
  save("web-1", {{"address", "w1.example.net"}, {"name", "Frontend"}});
  save("cache", {{"address", "redis.internal"}, {"username", "\u00e9\u00e9ric"}});
  auto internal = ids({{"query", "INTERNAL"}});
  // Sorted because this check is about which hosts match, not about their rank.
  std::sort(internal.begin(), internal.end());
  EXPECT_EQ(internal, (std::vector<std::string>{"cache", "db-main"}));
  // Matches inside a word and in either case: "ontEN" is found in "Frontend". The next three
  // queries have two characters and take the substring scan, with the same freedom of case.
  EXPECT_EQ(ids({{"query", "ontEN"}}), (std::vector<std::string>{"web-1"}));
  EXPECT_EQ(ids({{"query", "w1"}}), (std::vector<std::string>{"web-1"}));
  EXPECT_EQ(ids({{"query", "PG"}}), (std::vector<std::string>{"db-main"}));
  EXPECT_EQ(ids({{"query", "\u00e9\u00e9"}}), (std::vector<std::string>{"cache"}));
  // A name match weighs more than an address match.
  save("zeta", {{"address", "internal.example.net"}, {"name", "internal tools"}});
  EXPECT_EQ(ids({{"query", "internal"}}).front(), "zeta");
}

TEST_F(SearchQueryTest, QuotesAndQuerySyntaxAreSearchedLiterally) {
  save("quoted", {{"name", "say \"hi\" now"}});
  save("plain", {{"name", "hi there"}});
  // The quotes are part of the text sought, so "hi there" does not match. Read as operators, the
  // OR query below would find hosts; taken literally, it finds none.
  EXPECT_EQ(ids({{"query", "\"hi\""}}), (std::vector<std::string>{"quoted"}));
  EXPECT_TRUE(ids({{"query", "hi OR there*"}}).empty());
  EXPECT_TRUE(ids({{"query", "NEAR(a b)"}}).empty());
}

TEST_F(SearchQueryTest, TheLimitIsClampedAndDefaultsToTwenty) {
  // 60 hosts, more than the highest limit of 50, so the cap can be seen. Starting at 100 keeps the
  // numbers at three digits, so that their text order is also their numeric order.
  for (int i = 0; i < 60; ++i) save("node-" + std::to_string(100 + i), Json::object());
  struct Case {
    Json limit;
    std::size_t hosts;
  };
  // Null stands for a call without a limit. Unsigned integers are clamped to 1 to 50, so 0 gives 1
  // and 1000 gives 50; a string, a negative number or a fraction type such as 2.0 is ignored and
  // gives the default of 20.
  const Case cases[] = {{nullptr, 20}, {0, 1}, {1, 1}, {7, 7}, {50, 50}, {1000, 50}, {"5", 20}, {-3, 20}, {2.0, 20}};
  for (const auto& c : cases) {
    Json params{{"query", "node"}};
    if (!c.limit.is_null()) params["limit"] = c.limit;
    EXPECT_EQ(hits(params).size(), c.hosts) << c.limit.dump();
  }
  // Hosts that match equally well come in a fixed order, so a small limit gives the same ones each
  // time.
  EXPECT_EQ(ids({{"query", "node"}, {"limit", 2}}), (std::vector<std::string>{"node-100", "node-101"}));
}

TEST_F(SearchQueryTest, TheIndexFollowsSavesAndDeletes) {
  save("moving", {{"address", "old.example.net"}});
  EXPECT_EQ(ids({{"query", "old.example"}}).size(), 1u);
  // The old address must leave the index as the new one enters it; otherwise the next search would
  // still find the host by an address it no longer has.
  save("moving", {{"address", "new.example.net"}, {"port", 2201}});
  EXPECT_TRUE(ids({{"query", "old.example"}}).empty());
  EXPECT_EQ(hits({{"query", "new.example"}})[0]["subtitle"], "ops@new.example.net:2201");
  EXPECT_EQ(ids({{"query", ":2201"}}).size(), 1u);
  ASSERT_TRUE(admin_call("hosts.delete", {{"id", "moving"}}));
  EXPECT_TRUE(ids({{"query", "new.example"}}).empty());
}

TEST_F(SearchQueryTest, HostsAreFoundAgainAfterReopening) {
  save("persisted", {{"address", "198.51.100.7"}});
  reopen();
  // Three characters, so this goes through the index, and "100" occurs only in the address, not in
  // the id or name.
  EXPECT_EQ(ids({{"query", "100"}}), (std::vector<std::string>{"persisted"}));
}

}  // namespace
}  // namespace tarno::testing
