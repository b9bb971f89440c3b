#pragma once
// The compact JSON writer: no whitespace; in strings only the mandatory
// escapes (\" \\ \b \f \n \r \t, other characters below U+0020 as \u00xx in
// lower-case hex) and everything else, `/`, DEL and non-ASCII included, as
// raw UTF-8. Bytes that are not valid UTF-8 (possible in a value built by
// code) are written as U+FFFD, one for each maximal ill-formed subsequence.
// Object members come out in ascending byte order of their keys, which is
// the order the value keeps them in. The text equals nlohmann's
// dump(-1, ' ', false, error_handler_t::replace).
//
// Records are written by the record framework (record.hpp) through the same
// string writer, in their declared member order.
#include <string>
#include <string_view>

#include "tarno/json/value.hpp"

namespace tarno::json {

std::string write(const Value& value);
void write_to(std::string& out, const Value& value);

// Appends `text` as a JSON string, quotes included.
void write_string(std::string& out, std::string_view text);

}  // namespace tarno::json
