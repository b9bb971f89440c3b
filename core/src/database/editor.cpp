#include "tarno/core/database/editor.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace tarno::core::database::editor {
namespace {

using protocol::RpcError;
using protocol::database::DatabaseEngine;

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

bool word_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

// Words, brackets and semicolons outside comments, literals and quoted names.
std::expected<std::vector<Token>, RpcError> tokens(DatabaseEngine engine, std::string_view sql) {
  const bool mysql = engine == DatabaseEngine::mysql;
  const bool postgres = engine == DatabaseEngine::postgresql;
  std::vector<Token> out;
  std::size_t i = 0;
  const auto skip_quoted = [&](char quote, bool backslash) -> bool {
    for (++i; i < sql.size(); ++i) {
      if (backslash && sql[i] == '\\') {
        ++i;
        continue;
      }
      if (sql[i] == quote) {
        if (i + 1 < sql.size() && sql[i + 1] == quote) {
          ++i;
          continue;
        }
        ++i;
        return true;
      }
    }
    return false;
  };
  while (i < sql.size()) {
    const auto c = static_cast<unsigned char>(sql[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (sql.substr(i, 2) == "--" || (mysql && c == '#')) {
      i = std::min(sql.find('\n', i), sql.size());
    } else if (sql.substr(i, 2) == "/*") {
      // PostgreSQL nests block comments; the others end at the first close.
      int depth = 0;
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
      if (j >= sql.size()) return unparsed("unterminated comment");
      i = j + 1;
    } else if (c == '\'') {
      const bool escapes = mysql || (postgres && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e'));
      if (!skip_quoted('\'', escapes)) return unparsed("unterminated quoted string");
      out.push_back({Token::other, ""});
    } else if (c == '"' || (mysql && c == '`')) {
      if (!skip_quoted(static_cast<char>(c), mysql && c == '"')) return unparsed("unterminated quoted identifier");
      out.push_back({Token::other, ""});
    } else if (engine == DatabaseEngine::sqlite && c == '[') {
      const auto end = sql.find(']', i);
      if (end == std::string_view::npos) return unparsed("unterminated quoted identifier");
      i = end + 1;
      out.push_back({Token::other, ""});
    } else if (postgres && c == '$' && i + 1 < sql.size() &&
               (sql[i + 1] == '$' || word_start(static_cast<unsigned char>(sql[i + 1])))) {
      std::size_t j = i + 1;
      while (j < sql.size() && sql[j] != '$' && word_char(static_cast<unsigned char>(sql[j]))) ++j;
      if (j >= sql.size() || sql[j] != '$') {
        i = j;
        out.push_back({Token::other, ""});
        continue;
      }
      const std::string tag(sql.substr(i, j - i + 1));
      const auto end = sql.find(tag, j + 1);
      if (end == std::string_view::npos) return unparsed("unterminated dollar-quoted string");
      i = end + tag.size();
      out.push_back({Token::other, ""});
    } else if (word_start(c)) {
      std::size_t j = i;
      while (j < sql.size() && word_char(static_cast<unsigned char>(sql[j]))) ++j;
      std::string word(sql.substr(i, j - i));
      for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      out.push_back({Token::word, std::move(word)});
      i = j;
    } else {
      out.push_back({c == ';'   ? Token::semicolon
                     : c == '(' ? Token::open
                     : c == ')' ? Token::close
                                : Token::other,
                     std::string(1, static_cast<char>(c))});
      ++i;
    }
  }
  return out;
}

bool is(const Token& token, std::string_view word) { return token.kind == Token::word && token.text == word; }

}  // namespace

std::expected<void, RpcError> validate_query(DatabaseEngine engine, std::string_view sql) {
  if (auto checked = protocol::database::sql_text(sql); !checked) return std::unexpected(checked.error());
  // MySQL and MariaDB run the body of these comments.
  if (engine == DatabaseEngine::mysql &&
      (sql.find("/*!") != std::string_view::npos || sql.find("/*M!") != std::string_view::npos))
    return read_only();
  auto list = tokens(engine, sql);
  if (!list) return std::unexpected(std::move(list.error()));
  auto& all = *list;
  // One statement: nothing but further semicolons after the first.
  const auto end = std::find_if(all.begin(), all.end(), [](const Token& t) { return t.kind == Token::semicolon; });
  if (std::any_of(end, all.end(), [](const Token& t) { return t.kind != Token::semicolon; })) return read_only();
  const std::vector<Token> statement(all.begin(), end);
  int depth = 0;
  for (const auto& token : statement) {
    if (token.kind == Token::open) ++depth;
    if (token.kind == Token::close && --depth < 0) return unparsed("unbalanced parentheses");
  }
  if (depth != 0) return unparsed("unbalanced parentheses");
  auto first = std::find_if(statement.begin(), statement.end(), [](const Token& t) { return t.kind != Token::open; });
  if (first == statement.end() ||
      !(is(*first, "SELECT") || is(*first, "WITH") || is(*first, "VALUES") || is(*first, "TABLE")))
    return read_only();
  // Anything that writes or creates, wherever it stands; row locks
  // (FOR UPDATE, FOR NO KEY UPDATE) are left to the read-only transaction.
  static constexpr std::string_view kWriting[] = {"INSERT", "UPDATE", "DELETE",   "MERGE", "INTO",   "CREATE",
                                                  "DROP",   "ALTER",  "TRUNCATE", "GRANT", "REVOKE", "COPY",
                                                  "CALL",   "DO",     "HANDLER",  "LOAD",  "ATTACH", "DETACH"};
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
