#pragma once
// A lexical reading of SQL text in one engine's dialect, keeping every
// token's text and place: what the formatter lays out and the completion
// engine reads its scopes from.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/protocol/database.hpp"

namespace tarno::core::database::editor {

struct SqlToken {
  enum Kind { word, quoted, string, number, punct, comment, line_comment } kind;
  std::size_t begin = 0;
  std::size_t end = 0;
  // Words upper-cased; a quoted name without its quotes and doubled quotes.
  std::string value;
};

// Fails on an unterminated string, quoted name or comment, with its reason.
std::expected<std::vector<SqlToken>, std::string> sql_tokens(protocol::database::DatabaseEngine engine,
                                                             std::string_view sql);

// Reserved words that a bare name may not be.
bool keyword(std::string_view upper);

}  // namespace tarno::core::database::editor
