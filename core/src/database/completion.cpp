// Completion in the SQL editor: the word at the cursor, the tables the text
// names and their aliases, and candidates chosen by what precedes the word
// (a qualifier and a dot, a clause that takes tables, or an expression).
#include <unicode/uchar.h>

#include <algorithm>
#include <map>

#include "sql_tokens.hpp"
#include "tarno/core/database/editor.hpp"
#include "tarno/core/database/rows.hpp"
#include "tarno/core/files/access.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::database::editor {
namespace {

using protocol::RpcError;
using protocol::database::DatabaseCompletion;
using protocol::database::DatabaseCompletionItem;

// Items drops whatever is added past this count, so the order of the calls in complete() decides
// which candidates win.
constexpr std::size_t kMaxItems = 35;
// Fills the place of the name after a dot. references() compares against its upper-case spelling,
// so both must change together.
constexpr std::string_view kPlaceholder = "__tarno_completion_cursor__";

std::unexpected<RpcError> too_large() {
  return std::unexpected(RpcError("database_sql", "The SQL editor text is too large."));
}
std::unexpected<RpcError> bad_cursor() {
  return std::unexpected(RpcError("database_cursor", "The completion offset is invalid."));
}

// The cursor counts UTF-16 units, where a scalar above U+FFFF takes two. With U+1F600 between a
// and b, cursor 3 gives byte 5, while cursor 2 falls inside the pair and is refused, as is a
// cursor past the end.
std::expected<std::size_t, RpcError> byte_offset(std::string_view sql, std::uint64_t cursor) {
  std::uint64_t units = 0;
  std::size_t i = 0;
  while (units < cursor) {
    if (i >= sql.size()) return bad_cursor();
    const char32_t c = text::utf8::next_scalar(sql, i);
    units += c > 0xFFFF ? 2 : 1;
  }
  if (units != cursor) return bad_cursor();
  return i;
}

std::uint64_t units_of(std::string_view sql, std::size_t bytes) {
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < bytes;) units += text::utf8::next_scalar(sql, i) > 0xFFFF ? 2 : 1;
  return units;
}

// Needs i above 0, since the first step would wrap around otherwise. Continuation bytes have the
// form 10xxxxxx and are stepped over, so from the end of a two-byte é it moves back by two.
std::size_t previous_boundary(std::string_view sql, std::size_t i) {
  do --i;
  while (i > 0 && (static_cast<unsigned char>(sql[i]) & 0xc0) == 0x80);
  return i;
}

// Folds case byte by byte, so letters that take several bytes in UTF-8 have to match exactly.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Reference {
  std::optional<std::string> schema;
  std::string name;
  std::optional<std::string> alias;
};

// A token's name as written: a bare word as typed, a quoted one unquoted.
std::string name_of(std::string_view sql, const SqlToken& token) {
  return token.kind == SqlToken::quoted ? token.value : std::string(sql.substr(token.begin, token.end - token.begin));
}

// Keywords are refused so that in FROM users WHERE the word WHERE does not become an alias.
bool is_name(const SqlToken& token) {
  return token.kind == SqlToken::quoted || (token.kind == SqlToken::word && !keyword(token.value));
}
bool is_punct(const SqlToken& token, std::string_view p) { return token.kind == SqlToken::punct && token.value == p; }
bool is_word(const SqlToken& token, std::string_view w) { return token.kind == SqlToken::word && token.value == w; }

// With comments gone, neighbours in the list are neighbours in the syntax; the byte positions of
// the remaining tokens still refer to the full text.
std::vector<SqlToken> significant(std::vector<SqlToken> tokens) {
  std::erase_if(tokens,
                [](const SqlToken& t) { return t.kind == SqlToken::comment || t.kind == SqlToken::line_comment; });
  return tokens;
}

// A flat scan without nesting, so tables of subqueries are collected with those of the outer
// query. FROM app.users u, orders AS o gives app.users with alias u and orders with alias o.
std::vector<Reference> references(std::string_view sql, const std::vector<SqlToken>& tokens) {
  std::vector<Reference> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (!(is_word(t, "FROM") || is_word(t, "JOIN") || is_word(t, "UPDATE") || is_word(t, "INTO"))) continue;
    const bool list = is_word(t, "FROM");
    std::size_t j = i + 1;
    for (;;) {
      if (j >= tokens.size() || !is_name(tokens[j]) || tokens[j].value == "__TARNO_COMPLETION_CURSOR__") break;
      Reference ref;
      ref.name = name_of(sql, tokens[j++]);
      if (j + 1 < tokens.size() && is_punct(tokens[j], ".") && is_name(tokens[j + 1])) {
        ref.schema = ref.name;
        ref.name = name_of(sql, tokens[j + 1]);
        j += 2;
      }
      if (j < tokens.size() && is_word(tokens[j], "AS")) ++j;
      if (j < tokens.size() && is_name(tokens[j])) ref.alias = name_of(sql, tokens[j++]);
      out.push_back(std::move(ref));
      if (!list || j >= tokens.size() || !is_punct(tokens[j], ",")) break;
      ++j;
    }
    // j is the first unread token and the loop adds one. For FROM users u JOIN, j is 3, i becomes
    // 2, and the next round sees JOIN.
    i = j > i ? j - 1 : i;
  }
  return out;
}

// The tokens of the text, or of what stands before the word when the rest
// does not read (an open string after the cursor).
std::vector<SqlToken> readable_tokens(DatabaseEngine engine, std::string_view text, std::size_t start) {
  if (auto all = sql_tokens(engine, text)) return significant(std::move(*all));
  if (auto before = sql_tokens(engine, text.substr(0, start))) return significant(std::move(*before));
  return {};
}

struct Prepared {
  std::size_t offset = 0;  // bytes
  std::string text;        // as the parser reads it
};

std::expected<Prepared, RpcError> prepare(std::string_view sql, std::uint64_t cursor) {
  if (sql.size() > protocol::database::kMaxSqlBytes) return too_large();
  auto offset = byte_offset(sql, cursor);
  if (!offset) return std::unexpected(std::move(offset.error()));
  Prepared out{*offset, std::string(sql)};
  // The insertion is at the offset, so the bytes before it are the same in sql and text, and
  // positions up to there hold for both.
  if (*offset > 0 && sql[*offset - 1] == '.') out.text.insert(*offset, kPlaceholder);
  return out;
}

// The first match wins, and since completion_catalog sorts schemas by search path, an unqualified
// name resolves along that path. The pointer goes into index and is valid only while index is
// unchanged.
const CompletionTable* find_table(const CompletionIndex& index, const std::optional<std::string>& schema,
                                  std::string_view name) {
  for (const auto& s : index.schemas)
    for (const auto& t : s.tables)
      if (same_name(t.name, name) && (!schema || same_name(*schema, t.schema))) return &t;
  return nullptr;
}

constexpr std::string_view kKeywordItems[] = {
    "SELECT", "FROM",    "WHERE",    "AND",       "OR",         "NOT",  "NULL",     "IS",       "IN",
    "LIKE",   "AS",      "JOIN",     "LEFT JOIN", "INNER JOIN", "ON",   "GROUP BY", "ORDER BY", "HAVING",
    "LIMIT",  "OFFSET",  "DISTINCT", "UNION",     "UNION ALL",  "CASE", "WHEN",     "THEN",     "ELSE",
    "END",    "BETWEEN", "EXISTS",   "WITH",      "VALUES",     "ASC",  "DESC",     "TRUE",     "FALSE"};
constexpr std::string_view kFunctions[] = {"count",    "sum",   "avg",   "min",    "max",
                                           "coalesce", "lower", "upper", "length", "cast"};

class Items {
 public:
  Items(DatabaseEngine engine, std::string prefix) : engine_(engine), prefix_(std::move(prefix)) {}
  void add(std::string label, std::string insert, std::string kind, std::optional<std::string> detail) {
    if (out_.size() >= kMaxItems) return;
    // The label is tested rather than the inserted text, so a name that needs quotes is found
    // without typing one. The prefix must already be in lower case, because only the label is
    // folded here.
    if (!files::lower_case(label).starts_with(prefix_)) return;
    // Equal insert texts count as duplicates, so of two schemas holding a table users only the one
    // earlier in the index appears.
    if (std::any_of(out_.begin(), out_.end(), [&](const auto& item) { return item.insert == insert; })) return;
    out_.push_back({std::move(label), std::move(insert), std::move(kind), std::move(detail)});
  }
  void name(const std::string& label, std::string kind, std::optional<std::string> detail) {
    add(label, quoted_identifier(engine_, label), std::move(kind), std::move(detail));
  }
  void columns(const CompletionTable& table) {
    for (const auto& c : table.columns) name(c.name, "column", c.data_type);
  }
  void tables(const CompletionIndex& index) {
    for (const auto& s : index.schemas)
      for (const auto& t : s.tables) name(t.name, t.view ? "view" : "table", t.schema);
  }
  void schemas(const CompletionIndex& index) {
    for (const auto& s : index.schemas)
      if (!s.name.empty()) name(s.name, "schema", std::nullopt);
  }
  void keywords() {
    for (auto k : kKeywordItems) add(std::string(k), std::string(k), "keyword", std::nullopt);
    for (auto f : kFunctions) add(std::string(f), std::string(f) + "(", "function", std::nullopt);
  }
  std::vector<DatabaseCompletionItem> take() { return std::move(out_); }

 private:
  DatabaseEngine engine_;
  std::string prefix_;
  std::vector<DatabaseCompletionItem> out_;
};

}  // namespace

// U+0080 to U+009F are control characters. From U+00A0 on, everything but white space counts,
// which refuses the no-break space U+00A0 itself.
bool identifier_char(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) || c == '$' || c == '_';
  if (c < 0xA0) return false;
  return !u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string quoted_identifier(DatabaseEngine engine, std::string_view name) {
  bool plain = !name.empty();
  std::string upper;
  for (std::size_t i = 0; plain && i < name.size();) {
    const bool first = i == 0;
    const char32_t c = text::utf8::next_scalar(name, i);
    // A digit or $ may follow but not lead, so a1 can stay bare while 1a is quoted.
    if (first)
      plain = (c < 0x80 && (std::isalpha(static_cast<int>(c)) || c == '_')) ||
              (c >= 0xAA && u_isUAlphabetic(static_cast<UChar32>(c)));
    else
      plain = identifier_char(c);
    // PostgreSQL folds unquoted names to lower case, so Users written bare would look for users;
    // the other engines can keep it bare.
    if (engine == DatabaseEngine::postgresql &&
        ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && u_isUUppercase(static_cast<UChar32>(c)))))
      plain = false;
    // Non-ASCII characters become a byte that no ASCII keyword contains. The loop ends early once
    // plain is false, leaving upper incomplete, which is why plain is tested first below.
    upper += c < 0x80 ? static_cast<char>(std::toupper(static_cast<int>(c))) : '\x80';
  }
  if (plain && !keyword(upper)) return std::string(name);
  return desktop_database::identifier(engine, name);
}

CompletionIndex completion_catalog(const protocol::database::DatabaseCatalog& catalog) {
  std::map<std::string, CompletionSchema> by_name;
  for (const auto& object : catalog.objects) {
    auto& schema = by_name[object.schema];
    schema.name = object.schema;
    CompletionTable table{object.schema, object.name, object.kind == "view", {}};
    for (const auto& c : object.columns) table.columns.push_back({c.name, c.data_type, c.nullable});
    schema.tables.push_back(std::move(table));
  }
  CompletionIndex index;
  for (auto& [name, schema] : by_name) index.schemas.push_back(std::move(schema));
  // A schema missing from the search path gets the path's length as rank and so sorts last. With
  // the path app, public and the schemas app, archive, public the ranks are 0, 2, 1, giving app,
  // public, archive.
  const auto rank = [&](const CompletionSchema& s) {
    auto it = std::find(catalog.search_path.begin(), catalog.search_path.end(), s.name);
    return static_cast<std::size_t>(it - catalog.search_path.begin());
  };
  std::stable_sort(index.schemas.begin(), index.schemas.end(),
                   [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  return index;
}

// The set drops repeated mentions, and aliases are left out, so a self-join yields one entry.
std::expected<std::set<TableReference>, RpcError> completion_references(DatabaseEngine engine, std::string_view sql,
                                                                        std::uint64_t cursor) {
  auto prepared = prepare(sql, cursor);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  std::set<TableReference> out;
  const auto tokens = readable_tokens(engine, prepared->text, prepared->offset);
  for (auto& ref : references(prepared->text, tokens)) out.insert({ref.schema, ref.name});
  return out;
}

// The returned range covers the whole word, while only the part before the cursor filters the
// candidates: with the cursor after us in SELECT user, the prefix is us and the range 7 to 11.
std::expected<DatabaseCompletion, RpcError> complete(DatabaseEngine engine, std::string_view sql, std::uint64_t cursor,
                                                     const CompletionIndex& index) {
  auto prepared = prepare(sql, cursor);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const std::size_t n = prepared->offset;
  std::size_t start = n;
  while (start > 0) {
    const std::size_t before = previous_boundary(sql, start);
    std::size_t i = before;
    if (!identifier_char(text::utf8::next_scalar(sql, i))) break;
    start = before;
  }
  std::size_t end = n;
  while (end < sql.size()) {
    std::size_t i = end;
    if (!identifier_char(text::utf8::next_scalar(sql, i))) break;
    end = i;
  }
  Items items(engine, files::lower_case(sql.substr(start, n - start)));

  const auto tokens = readable_tokens(engine, prepared->text, start);
  const auto refs = references(prepared->text, tokens);
  // The last token wholly before the word.
  std::ptrdiff_t last = -1;
  // Tokens come in text order, so the loop can stop at the first one that ends beyond the word's
  // start; -1 remains when there is none.
  for (std::size_t i = 0; i < tokens.size() && tokens[i].end <= start; ++i) last = static_cast<std::ptrdiff_t>(i);
  const auto at = [&](std::ptrdiff_t i) -> const SqlToken* {
    return i >= 0 && i < static_cast<std::ptrdiff_t>(tokens.size()) ? &tokens[static_cast<std::size_t>(i)] : nullptr;
  };
  const SqlToken* previous = at(last);
  // The dot has to touch the word; with a space after it, as in u. na, the word is not treated as
  // qualified.
  if (previous && is_punct(*previous, ".") && previous->end == start && at(last - 1) && is_name(*at(last - 1))) {
    const std::string qualifier = name_of(prepared->text, *at(last - 1));
    const CompletionTable* table = nullptr;
    // Aliases come before table names, so in FROM orders users the qualifier users gives the
    // columns of orders. If an alias occurs twice, the last mention decides.
    for (const auto& ref : refs)
      if (ref.alias && same_name(*ref.alias, qualifier)) table = find_table(index, ref.schema, ref.name);
    if (!table) table = find_table(index, std::nullopt, qualifier);
    if (table) items.columns(*table);
    for (const auto& s : index.schemas)
      if (same_name(s.name, qualifier))
        for (const auto& t : s.tables) items.name(t.name, t.view ? "view" : "table", t.schema);
  } else {
    // The clause the word stands in: the last clause word before it.
    std::string clause;
    for (std::ptrdiff_t i = last; i >= 0 && clause.empty(); --i) {
      const auto& t = *at(i);
      for (auto w : {"FROM", "JOIN", "UPDATE", "INTO", "TABLE", "SELECT", "WHERE", "ON", "BY", "HAVING", "SET"})
        if (is_word(t, w)) clause = w;
    }
    // A comma alone is ambiguous: after FROM a it asks for another table, after SELECT a for an
    // expression.
    const bool wants_table =
        previous &&
        (is_word(*previous, "FROM") || is_word(*previous, "JOIN") || is_word(*previous, "UPDATE") ||
         is_word(*previous, "INTO") || is_word(*previous, "TABLE") || (is_punct(*previous, ",") && clause == "FROM"));
    if (wants_table) {
      items.tables(index);
      items.schemas(index);
    } else {
      // Columns of the mentioned tables go in first, ahead of keywords and the general table list,
      // since the limit cuts from the end.
      for (const auto& ref : refs)
        if (const auto* table = find_table(index, ref.schema, ref.name)) items.columns(*table);
      items.keywords();
      items.tables(index);
    }
  }
  // Both offsets are measured in sql, not in the prepared text, so the placeholder cannot shift
  // the range.
  return DatabaseCompletion{units_of(sql, start), units_of(sql, end), items.take()};
}

}  // namespace tarno::core::database::editor
