// The search of saved hosts over the host search tables.
#include "tarno/core/storage/search.hpp"

#include <limits>

#include "store_impl.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::search {

// Turns a typed text into a query and runs it against the host tables under the writer
// connection's lease. A blank text gives no query. Three or more Unicode scalars also give a
// full-text phrase, quoted with inner quotes doubled, so a"bc becomes "a""bc" and operators in it
// are plain text. A shorter text is looked for by a substring scan. Both statements give the same
// four columns, so one reader builds the hits.
std::optional<SearchQuery> SearchQuery::create(std::string_view text) {
  const std::string_view trimmed = protocol::text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  SearchQuery query{std::string(trimmed), std::nullopt};
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < trimmed.size() && scalars < 3; ++scalars) text::utf8::next_scalar(trimmed, i);
  if (scalars >= 3) {
    std::string expression = "\"";
    for (char c : trimmed) {
      if (c == '"') expression += '"';
      expression += c;
    }
    expression += '"';
    query.match_expression = std::move(expression);
  }
  return query;
}

}  // namespace tarno::core::search

namespace tarno::core::storage {
namespace {

// bm25 gives better matches lower numbers, so ascending order puts the best first; name and id
// settle ties.
constexpr std::string_view kMatch = R"sql(
SELECT h.id,h.name,h.endpoint,h.group_name
FROM host_search
JOIN host_search_fields h ON h.rowid=host_search.rowid
WHERE host_search MATCH ?1
ORDER BY bm25(host_search,6.0,4.0,2.0,1.0,2.0,1.0),h.name,h.id
LIMIT ?2
)sql";

// instr takes the text literally, so % and _ are no wildcards here.
constexpr std::string_view kScan =
    "SELECT id,name,endpoint,group_name FROM host_search_fields WHERE instr(lower(name),lower(?1)) OR "
    "instr(lower(address),lower(?1)) OR instr(lower(username),lower(?1)) OR instr(lower(group_name),lower(?1)) OR "
    "instr(lower(endpoint),lower(?1)) OR instr(lower(id),lower(?1)) ORDER BY name,id LIMIT ?2";

// One row (id, name, endpoint, group name) as the hit the search answers.
std::expected<search::Hit, Error> host_hit(const sqlite::Statement& stmt) {
  auto id = stmt.text(0);
  if (!id) return failed(id);
  auto name = stmt.text(1);
  if (!name) return failed(name);
  auto endpoint = stmt.text(2);
  if (!endpoint) return failed(endpoint);
  auto group = stmt.text(3);
  if (!group) return failed(group);
  search::Hit hit{std::string(*id), "host", std::string(*name), std::string(*endpoint)};
  // Endpoint "a:22" with group "lab" reads "a:22 · lab"; an empty group adds no separator.
  if (!group->empty()) {
    hit.subtitle += " \u00b7 ";
    hit.subtitle += *group;
  }
  return hit;
}

}  // namespace

std::expected<std::vector<search::Hit>, Error> search_hosts(const Store& store, const search::SearchQuery& query,
                                                            std::uint64_t limit) {
  // Declared before the statement, so the statement returns to the cache while the lease is still
  // held.
  auto db = store.impl().write_db();
  auto stmt = db->cached(query.match_expression ? kMatch : kScan);
  if (!stmt) return failed(stmt);
  if (auto b = stmt->bind_text(1, query.match_expression ? *query.match_expression : query.text); !b) return failed(b);
  // A limit above the signed maximum would turn negative in the cast, and SQLite reads a negative
  // LIMIT as none.
  const auto bounded =
      static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  if (auto b = stmt->bind_int64(2, bounded); !b) return failed(b);
  std::vector<search::Hit> hits;
  for (;;) {
    auto row = stmt->step();
    if (!row) return failed(row);
    if (!*row) break;
    auto hit = host_hit(*stmt);
    if (!hit) return failed(hit);
    hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace tarno::core::storage
