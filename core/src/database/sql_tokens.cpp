/*
 * Splits SQL text into tokens in one pass from left to right: the first character or two decide
 * what begins, and the engine decides which quotes, comments and escapes count. Each token carries
 * its half-open byte range in the input, so only white space lies between tokens. Reserved words
 * are not marked here: they come out as plain words, upper-cased so that a caller can pass the
 * value to the keyword lookup. An unterminated construct fails the whole call and drops the tokens
 * read so far.
 */
#include "sql_tokens.hpp"

#include <algorithm>
#include <cctype>

namespace tarno::core::database::editor {
namespace {

using protocol::database::DatabaseEngine;

// Bytes from 0x80 up count as letters, so a name in UTF-8 stays one word. The parameter is
// unsigned because the cctype functions are undefined for negative values other than EOF.
bool word_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
// Digits and the dollar sign may continue a word but not start one: a$1 is a single word.
bool word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// Sorted: the words of the three dialects that cannot stand as bare names.
constexpr std::string_view kKeywords[] = {"ADD",
                                          "ALL",
                                          "ALTER",
                                          "ANALYZE",
                                          "AND",
                                          "ANY",
                                          "AS",
                                          "ASC",
                                          "BETWEEN",
                                          "BOTH",
                                          "BY",
                                          "CASE",
                                          "CAST",
                                          "CHECK",
                                          "COLLATE",
                                          "COLUMN",
                                          "CONSTRAINT",
                                          "CREATE",
                                          "CROSS",
                                          "CURRENT",
                                          "CURRENT_DATE",
                                          "CURRENT_TIME",
                                          "CURRENT_TIMESTAMP",
                                          "CURRENT_USER",
                                          "DEFAULT",
                                          "DELETE",
                                          "DESC",
                                          "DISTINCT",
                                          "DROP",
                                          "ELSE",
                                          "END",
                                          "EXCEPT",
                                          "EXISTS",
                                          "FALSE",
                                          "FETCH",
                                          "FOR",
                                          "FOREIGN",
                                          "FROM",
                                          "FULL",
                                          "GRANT",
                                          "GROUP",
                                          "HAVING",
                                          "IF",
                                          "ILIKE",
                                          "IN",
                                          "INDEX",
                                          "INNER",
                                          "INSERT",
                                          "INTERSECT",
                                          "INTERVAL",
                                          "INTO",
                                          "IS",
                                          "JOIN",
                                          "KEY",
                                          "LATERAL",
                                          "LEADING",
                                          "LEFT",
                                          "LIKE",
                                          "LIMIT",
                                          "LOCALTIME",
                                          "LOCALTIMESTAMP",
                                          "NATURAL",
                                          "NOT",
                                          "NULL",
                                          "OFFSET",
                                          "ON",
                                          "ONLY",
                                          "OR",
                                          "ORDER",
                                          "OUTER",
                                          "OVER",
                                          "PARTITION",
                                          "PRIMARY",
                                          "RECURSIVE",
                                          "REFERENCES",
                                          "RETURNING",
                                          "RIGHT",
                                          "ROW",
                                          "ROWS",
                                          "SELECT",
                                          "SESSION_USER",
                                          "SET",
                                          "SOME",
                                          "TABLE",
                                          "THEN",
                                          "TO",
                                          "TRAILING",
                                          "TRUE",
                                          "UNION",
                                          "UNIQUE",
                                          "UPDATE",
                                          "USER",
                                          "USING",
                                          "VALUES",
                                          "VIEW",
                                          "WHEN",
                                          "WHERE",
                                          "WINDOW",
                                          "WITH",
                                          "ASYMMETRIC",
                                          "SYMMETRIC"};

}  // namespace

// A linear scan, so the result does not depend on the table's order; ASYMMETRIC and SYMMETRIC
// stand after WITH. The match is exact, so a lower-case select is not found.
bool keyword(std::string_view upper) {
  return std::find(std::begin(kKeywords), std::end(kKeywords), upper) != std::end(kKeywords);
}

std::expected<std::vector<SqlToken>, std::string> sql_tokens(DatabaseEngine engine, std::string_view sql) {
  const bool mysql = engine == DatabaseEngine::mysql;
  const bool postgres = engine == DatabaseEngine::postgresql;
  std::vector<SqlToken> out;
  std::size_t i = 0;
  // From the opening quote at i to past the closing one; the value inside.
  const auto quoted = [&](char quote, bool backslash, std::string& value) -> bool {
    // The first step skips the opening quote. The loop moves the caller's i, so on success the
    // main loop goes on right after the closing quote.
    for (++i; i < sql.size(); ++i) {
      // Must come before the quote test, so that an escaped quote does not end the string. The
      // escaped character is kept as it stands, not decoded: \n adds the letter n.
      if (backslash && sql[i] == '\\' && i + 1 < sql.size()) {
        value += sql[++i];
        continue;
      }
      if (sql[i] == quote) {
        // A doubled quote stands for one quote inside the value: 'it''s' gives it's. Only a quote
        // without a twin closes.
        if (i + 1 < sql.size() && sql[i + 1] == quote) {
          value += quote;
          ++i;
          continue;
        }
        ++i;
        return true;
      }
      value += sql[i];
    }
    return false;
  };
  while (i < sql.size()) {
    const auto c = static_cast<unsigned char>(sql[i]);
    const std::size_t begin = i;
    // Starts as punct with an empty value, and the branches below change what differs. Comments
    // and numbers leave the value empty; their text is read from the input through begin and end.
    SqlToken token{SqlToken::punct, begin, begin, {}};
    if (std::isspace(c)) {
      ++i;
      continue;
    } else if (sql.substr(i, 2) == "--" || (mysql && c == '#')) {
      // The line break stays outside the token and is skipped as white space on the next pass. A
      // comment on the last line has no break to find, so the end is held to the size of the
      // input.
      i = std::min(sql.find('\n', i), sql.size());
      token.kind = SqlToken::line_comment;
    } else if (sql.substr(i, 2) == "/*") {
      // PostgreSQL nests block comments; the others end at the first close.
      int depth = 0;
      // Starts on the opening mark itself, which raises the depth to 1.
      std::size_t j = i;
      for (; j < sql.size(); ++j) {
        if (sql.substr(j, 2) == "/*") {
          ++depth;
          ++j;
        } else if (sql.substr(j, 2) == "*/") {
          --depth;
          ++j;
          if (depth == 0 || !postgres) break;
        }
      }
      // The break leaves j on the closing slash, inside the text, so only a scan that ran off the
      // end gets here.
      if (j >= sql.size()) return std::unexpected("unterminated comment");
      i = j + 1;
      token.kind = SqlToken::comment;
    } else if (c == '\'') {
      // PostgreSQL's E'...' takes backslash escapes; the E joins the string.
      const bool prefixed = postgres && !out.empty() && out.back().end == i && out.back().value == "E";
      // The E has already been pushed as a word, so it is taken back and the string starts where
      // it did: E'a' at the start of the input spans 0 to 4. The two must touch; with a space
      // between them they stay a word and a string. Words are upper-cased, so e'a' works too.
      if (prefixed) {
        token.begin = out.back().begin;
        out.pop_back();
      }
      if (!quoted('\'', mysql || prefixed, token.value)) return std::unexpected("unterminated quoted string");
      token.kind = SqlToken::string;
    } else if (c == '"' || (mysql && c == '`')) {
      // One flag settles both the kind and the escapes: in MySQL double quotes hold a string with
      // backslash escapes, while backticks hold a name in which a backslash is an ordinary
      // character.
      const bool string = mysql && c == '"';
      if (!quoted(static_cast<char>(c), string, token.value)) return std::unexpected("unterminated quoted identifier");
      token.kind = string ? SqlToken::string : SqlToken::quoted;
    } else if (engine == DatabaseEngine::sqlite && c == '[') {
      // The first closing bracket ends the name, with no doubling or escape: [a b] gives a b. For
      // the other engines the bracket is plain punct.
      const auto close = sql.find(']', i);
      if (close == std::string_view::npos) return std::unexpected("unterminated quoted identifier");
      token.value = std::string(sql.substr(i + 1, close - i - 1));
      i = close + 1;
      token.kind = SqlToken::quoted;
    } else if (postgres && c == '$' && i + 1 < sql.size() &&
               (sql[i + 1] == '$' || word_start(static_cast<unsigned char>(sql[i + 1])))) {
      // The scan for the tag tests for the dollar sign separately because word_char accepts it
      // too. In $$ it stops at once and the tag is $$ itself. A digit after the dollar never gets
      // here, so $1 becomes the punct $ and the number 1.
      std::size_t j = i + 1;
      while (j < sql.size() && sql[j] != '$' && word_char(static_cast<unsigned char>(sql[j]))) ++j;
      if (j < sql.size() && sql[j] == '$') {
        const std::string tag(sql.substr(i, j - i + 1));
        // The search starts past the opening tag, so that cannot match as its own close.
        // Everything between is taken raw: $q$it's$q$ gives it's.
        const auto close = sql.find(tag, j + 1);
        if (close == std::string_view::npos) return std::unexpected("unterminated dollar-quoted string");
        token.value = std::string(sql.substr(j + 1, close - j - 1));
        i = close + tag.size();
        token.kind = SqlToken::string;
      } else {
        i = j;
      }
    } else if (std::isdigit(c)) {
      while (i < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '.')) ++i;
      // Letters and dots join the digits without further checks, so 1.5, 0x1F and 1e5 are each one
      // token.
      token.kind = SqlToken::number;
    } else if (word_start(c)) {
      while (i < sql.size() && word_char(static_cast<unsigned char>(sql[i]))) ++i;
      token.kind = SqlToken::word;
      token.value = std::string(sql.substr(begin, i - begin));
      // Only the value is upper-cased; the spelling as typed remains in the input between begin
      // and end.
      for (auto& ch : token.value) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    } else {
      // Two-character operators stay whole.
      static constexpr std::string_view kPairs[] = {"<=", ">=", "<>", "!=", "::", "||", "->", "=>"};
      // On the last character this holds one character, matches no pair and advances by 1.
      // Matching stops at two, so ->> gives -> and then >.
      const auto pair = sql.substr(i, 2);
      i += std::find(std::begin(kPairs), std::end(kPairs), pair) != std::end(kPairs) ? 2 : 1;
      token.value = std::string(sql.substr(begin, i - begin));
    }
    // Set once for every branch, when i stands one past the token's last byte.
    token.end = i;
    out.push_back(std::move(token));
  }
  // Empty or blank input gives an empty list, not an error.
  return out;
}

}  // namespace tarno::core::database::editor
