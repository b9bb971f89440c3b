#pragma once
// Engine values as the text a result keeps. `full` is set when the values
// go to a file (a stored run or an export) and must not lose anything;
// otherwise they are for display.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarno::core::database {

// "0x" and two lower-case hex digits a byte: all bytes with `full`, else
// the first 16,385 when there are more than 16,384.
std::string binary(std::string_view bytes, bool full);
// The shortest decimal text that reads back to the same value, never in
// exponent form.
std::string shortest_decimal(double value);
std::string shortest_decimal(float value);

// A MySQL value in the text protocol, with its column's type number and
// whether its character set is binary (63).
std::optional<std::string> mysql_value(std::optional<std::string_view> value, unsigned type, bool binary_charset,
                                       bool full);

}  // namespace tarno::core::database
