#pragma once
// Host search: the query built from the user's text, the hit record, and the
// store's search of saved hosts over the trigram index of the host search
// tables (kept by triggers on `metadata`, so always in step with the
// committed hosts).
//
// A text of three or more characters is matched as one FTS5 phrase and
// ranked by bm25 (name weighs most, then address); a shorter one falls back
// to a case-insensitive substring scan, since the trigram index cannot
// answer it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::storage {
class Store;
}

namespace tarno::core::search {

struct SearchQuery {
  // The text without leading and trailing white space; never empty.
  std::string text;
  // From three characters (scalar values, not bytes) on: the text as one
  // quoted FTS5 string, its double quotes doubled, so that nothing in it
  // acts as query syntax.
  std::optional<std::string> match_expression;

  // Nothing when the text is empty or white space only.
  static std::optional<SearchQuery> create(std::string_view text);
};

struct Hit {
  std::string id;
  std::string kind;  // "host" or "recording"
  std::string title;
  std::string subtitle;

  friend bool operator==(const Hit&, const Hit&) = default;
  friend constexpr auto json_record(json::tag<Hit>) {
    return json::record<Hit>("Hit", json::field("id", &Hit::id), json::field("kind", &Hit::kind),
                             json::field("title", &Hit::title), json::field("subtitle", &Hit::subtitle));
  }
};

}  // namespace tarno::core::search

namespace tarno::core::storage {

// At most `limit` saved hosts that match, best first. Runs on the writer
// connection under the writer lock. Blocking.
std::expected<std::vector<search::Hit>, protocol::Error> search_hosts(const Store& store,
                                                                      const search::SearchQuery& query,
                                                                      std::uint64_t limit);

}  // namespace tarno::core::storage
