#pragma once
// The strict reader for JSON text that comes from outside.
//
// A text is exactly one JSON value with nothing around it but JSON
// whitespace (space, tab, CR, LF); no byte order mark, no comments, no
// trailing text. Strings must be valid UTF-8. Objects and arrays may nest
// `max_depth` levels deep (the outermost one counts as level 1). A key met
// twice in one object is refused unless the options keep the last one.
// Numbers keep their kind: a non-negative integer is number_unsigned, a
// negative one number_integer, and anything with a fraction or an exponent,
// or beyond 64 bits, number_float; a number too large for a double is refused.
//
// The error texts name the problem the way serde_json does ("trailing
// characters at line 1 column 4", "duplicate field `x`", "recursion limit
// exceeded"); they are for people and logs, not for matching.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tarno/json/value.hpp"

namespace tarno::json {

enum class Duplicates { refuse, keep_last };

struct ParseOptions {
  std::size_t max_depth = 128;
  Duplicates duplicates = Duplicates::refuse;
};

struct ParseError {
  enum class Kind {
    syntax,               // a token that cannot stand where it is
    eof,                  // the text ends inside a value, or is empty
    trailing_characters,  // something after the value
    invalid_string,       // bad escape, control character or bad UTF-8
    invalid_number,       // a malformed number
    number_out_of_range,  // a number beyond the range of a double
    duplicate_field,
    recursion_limit,
  };
  Kind kind = Kind::syntax;
  std::string message;  // the complete English text
  // Where the problem was met, 1-based; 0 when not known (the last two kinds).
  std::size_t line = 0;
  std::size_t column = 0;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

std::expected<Value, ParseError> parse(std::string_view text, ParseOptions options = {});

}  // namespace tarno::json
