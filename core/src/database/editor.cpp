/*
 * Lays out SQL text for reading and decides whether a text is a single query that only reads. Both
 * entry points first pass the text through the shared `sql_text` check. For PostgreSQL the
 * read-only decision walks the parse tree of libpg_query; the other engines are judged on a flat
 * list of tokens, from which comments are dropped and where literals keep no text. Formatting uses
 * the tokens for every engine and copies slices of the input, so it changes only blanks, line
 * breaks and the case of keywords. Nothing is kept between calls.
 */
#include "tarno/core/database/editor.hpp"

#include <pg_query.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sql_tokens.hpp"

namespace tarno::core::database::editor {
namespace {

using protocol::RpcError;
using protocol::database::DatabaseEngine;

// `other` tokens keep their place but carry no text, so a literal such as 'delete' can never match
// a word.
struct Token {
  enum Kind { word, semicolon, open, close, other } kind;
  std::string text;  // upper-cased for words
};

std::unexpected<RpcError> read_only() {
  return std::unexpected(RpcError("database_read_only", "Run one read-only query at a time."));
}
std::unexpected<RpcError> unparsed(std::string what) {
  return std::unexpected(RpcError("database_query", "The SQL text could not be parsed: " + what + "."));
}

// Words, brackets and semicolons outside comments, literals and quoted names.
std::expected<std::vector<Token>, RpcError> tokens(DatabaseEngine engine, std::string_view sql) {
  auto lexed = sql_tokens(engine, sql);
  if (!lexed) return unparsed(lexed.error());
  std::vector<Token> out;
  for (auto& t : *lexed) {
    if (t.kind == SqlToken::comment || t.kind == SqlToken::line_comment) continue;
    if (t.kind == SqlToken::word) {
      out.push_back({Token::word, std::move(t.value)});
    } else if (t.kind == SqlToken::punct && (t.value == ";" || t.value == "(" || t.value == ")")) {
      out.push_back({t.value == ";" ? Token::semicolon : t.value == "(" ? Token::open : Token::close, t.value});
    } else {
      out.push_back({Token::other, ""});
    }
  }
  return out;
}

bool is(const Token& token, std::string_view word) { return token.kind == Token::word && token.text == word; }

// A query body of the parse tree that only reads.
bool read_query(const nlohmann::json& select);

// The tree wraps each statement in an object keyed by its type, so an INSERT or a DROP lacks this
// key and is refused.
bool read_query_node(const nlohmann::json& node) {
  auto it = node.find("SelectStmt");
  return it != node.end() && read_query(*it);
}

// Follows the places where a SELECT can carry another statement. In `WITH d AS (DELETE FROM t
// RETURNING *) SELECT * FROM d` the outer statement is a SELECT, but the body of `d` is not, so
// the whole query is refused. SELECT INTO is refused because it creates a table.
bool read_query(const nlohmann::json& select) {
  if (select.contains("intoClause")) return false;
  if (auto with = select.find("withClause"); with != select.end())
    for (const auto& cte : with->value("ctes", nlohmann::json::array())) {
      auto expr = cte.find("CommonTableExpr");
      if (expr == cte.end() || !read_query_node(expr->value("ctequery", nlohmann::json::object()))) return false;
    }
  // Both sides of a UNION, INTERSECT or EXCEPT are bare select objects without the type key, hence
  // `read_query` and not `read_query_node`. A chain of them nests and is followed by recursion.
  if (select.value("op", "SETOP_NONE") != "SETOP_NONE") {
    for (const char* side : {"larg", "rarg"}) {
      auto arg = select.find(side);
      if (arg == select.end() || !read_query(*arg)) return false;
    }
  }
  return true;
}

// PostgreSQL text is judged on the server's own grammar.
std::expected<void, RpcError> validate_postgres(std::string_view sql) {
  // The C parser needs a terminating NUL, which a string_view does not promise.
  const std::string text(sql);
  PgQueryParseResult parsed = pg_query_parse(text.c_str());
  // Frees the parser's result on every return; the error message is copied into the RpcError
  // before that happens.
  struct Free {
    PgQueryParseResult& r;
    ~Free() { pg_query_free_parse_result(r); }
  } free_result{parsed};
  if (parsed.error) return std::unexpected(RpcError("database_query", parsed.error->message));
  const auto tree = nlohmann::json::parse(parsed.parse_tree, nullptr, false);
  if (tree.is_discarded()) return std::unexpected(RpcError("database_query", "The SQL text could not be parsed."));
  const auto stmts = tree.value("stmts", nlohmann::json::array());
  // Text with only comments parses to no statement at all and is refused here, as are two
  // statements.
  if (stmts.size() != 1 || !read_query_node(stmts[0].value("stmt", nlohmann::json::object()))) return read_only();
  return {};
}

std::unexpected<RpcError> unformatted() {
  return std::unexpected(RpcError("database_format", "The SQL could not be formatted. The text was preserved."));
}

// Compares in upper case, so it must be given a token's value and not the raw slice.
bool clause_word(std::string_view w) {
  static constexpr std::string_view kClauses[] = {
      "SELECT",    "FROM",   "WHERE", "GROUP", "ORDER",     "HAVING", "LIMIT",  "OFFSET", "UNION", "EXCEPT",
      "INTERSECT", "VALUES", "SET",   "WITH",  "RETURNING", "WINDOW", "INSERT", "UPDATE", "DELETE"};
  return std::find(std::begin(kClauses), std::end(kClauses), w) != std::end(kClauses);
}
bool join_word(std::string_view w) {
  return w == "JOIN" || w == "LEFT" || w == "RIGHT" || w == "INNER" || w == "FULL" || w == "CROSS" || w == "NATURAL";
}

}  // namespace

// Makes one pass over the tokens, deciding before each one between a new line, a blank or nothing.
// `(select 1)` becomes `(`, then `SELECT 1)` on a line indented by two, since the bracket has
// already raised `depth` when SELECT asks for its line.
std::expected<std::string, RpcError> format(DatabaseEngine engine, std::string_view sql) {
  if (auto checked = protocol::database::sql_text(sql); !checked) return std::unexpected(checked.error());
  if (engine == DatabaseEngine::postgresql) {
    const std::string text(sql);
    // Only the scanner's verdict is used: text it rejects is not formatted. The tokens come from
    // `sql_tokens` below.
    PgQueryScanResult scanned = pg_query_scan(text.c_str());
    const bool failed = scanned.error != nullptr;
    pg_query_free_scan_result(scanned);
    if (failed) return unformatted();
  }
  auto tokens = sql_tokens(engine, sql);
  if (!tokens) return unformatted();
  std::string out;
  bool line_start = true;
  bool glue = false;  // no blank before the next token
  int depth = 0;
  const auto newline = [&] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty()) out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    line_start = true;
  };
  std::string_view previous_word;
  bool call = false;  // the last token names a function
  for (const auto& t : *tokens) {
    const std::string_view raw = sql.substr(t.begin, t.end - t.begin);
    const bool is_keyword = t.kind == SqlToken::word && keyword(t.value);
    // A join word starts a line only if the word before it is not one, which keeps LEFT JOIN
    // together.
    if (is_keyword && (clause_word(t.value) || (join_word(t.value) && !join_word(previous_word))) && !line_start)
      newline();
    // An opening bracket sits tight only after a name, as in `my_fn(`; after a keyword it gets a
    // blank.
    const bool tight_before =
        t.kind == SqlToken::punct && (t.value == "," || t.value == ")" || t.value == "." || t.value == ";" ||
                                      t.value == "::" || (t.value == "(" && call));
    if (!line_start && !glue && !tight_before) out += ' ';
    out += is_keyword ? std::string_view(t.value) : raw;
    line_start = false;
    glue = t.kind == SqlToken::punct && (t.value == "(" || t.value == "." || t.value == "::");
    if (t.kind == SqlToken::punct && t.value == "(") ++depth;
    if (t.kind == SqlToken::punct && t.value == ")" && depth > 0) --depth;
    // A line comment would swallow whatever followed it on the same line, so a break is forced.
    // Depth is zero just for this break, which puts the next line at the margin, and is then
    // restored so that later closing brackets still match.
    if (t.kind == SqlToken::line_comment || (t.kind == SqlToken::punct && t.value == ";")) {
      const int kept = depth;
      depth = 0;
      newline();
      depth = kept;
    }
    previous_word = t.kind == SqlToken::word ? std::string_view(t.value) : std::string_view();
    call = (t.kind == SqlToken::word && !is_keyword) || t.kind == SqlToken::quoted;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out;
}

// Success only means the text may be run; it is not changed. The MySQL comment markers are
// searched in the raw text, because `tokens` drops comments; a string literal containing one is
// refused too.
std::expected<void, RpcError> validate_query(DatabaseEngine engine, std::string_view sql) {
  if (auto checked = protocol::database::sql_text(sql); !checked) return std::unexpected(checked.error());
  if (engine == DatabaseEngine::postgresql) return validate_postgres(sql);
  // MySQL and MariaDB run the body of these comments.
  if (engine == DatabaseEngine::mysql &&
      (sql.find("/*!") != std::string_view::npos || sql.find("/*M!") != std::string_view::npos))
    return read_only();
  auto list = tokens(engine, sql);
  if (!list) return std::unexpected(std::move(list.error()));
  auto& all = *list;
  // One statement: nothing but further semicolons after the first.
  const auto end = std::find_if(all.begin(), all.end(), [](const Token& t) { return t.kind == Token::semicolon; });
  // `SELECT 1;;` passes, `SELECT 1; SELECT 2` does not. Without a semicolon `end` is the end of
  // the list and there is nothing to test.
  if (std::any_of(end, all.end(), [](const Token& t) { return t.kind != Token::semicolon; })) return read_only();
  const std::vector<Token> statement(all.begin(), end);
  int depth = 0;
  for (const auto& token : statement) {
    if (token.kind == Token::open) ++depth;
    // Testing at each closing bracket catches `)(`, whose final count would be zero.
    if (token.kind == Token::close && --depth < 0) return unparsed("unbalanced parentheses");
  }
  if (depth != 0) return unparsed("unbalanced parentheses");
  // Skips leading brackets, so `(SELECT 1)` is judged by its SELECT. Empty text finds no such
  // token and is refused.
  auto first = std::find_if(statement.begin(), statement.end(), [](const Token& t) { return t.kind != Token::open; });
  if (first == statement.end() ||
      !(is(*first, "SELECT") || is(*first, "WITH") || is(*first, "VALUES") || is(*first, "TABLE")))
    return read_only();
  // Anything that writes or creates, wherever it stands; row locks
  // (FOR UPDATE, FOR NO KEY UPDATE) are left to the read-only transaction.
  static constexpr std::string_view kWriting[] = {"INSERT", "UPDATE", "DELETE",   "MERGE", "INTO",   "CREATE",
                                                  "DROP",   "ALTER",  "TRUNCATE", "GRANT", "REVOKE", "COPY",
                                                  "CALL",   "DO",     "HANDLER",  "LOAD",  "ATTACH", "DETACH"};
  // Matches bare words wherever they stand, so an unquoted column named `load` is refused as well,
  // while a quoted one passes.
  for (std::size_t i = 0; i < statement.size(); ++i) {
    const auto& token = statement[i];
    if (token.kind != Token::word) continue;
    if (std::find(std::begin(kWriting), std::end(kWriting), token.text) == std::end(kWriting)) continue;
    const bool row_lock =
        token.text == "UPDATE" && i > 0 && (is(statement[i - 1], "FOR") || is(statement[i - 1], "KEY"));
    if (!row_lock) return read_only();
  }
  return {};
}

}  // namespace tarno::core::database::editor
