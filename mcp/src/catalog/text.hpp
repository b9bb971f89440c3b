#pragma once
// Unicode helpers of discovery: queries are compared after trimming white
// space and full lower-casing, and split into words at white space.
#include <string>
#include <string_view>
#include <vector>

namespace tarno::mcp::catalog::text {

// Unicode white space (the White_Space property) trimmed at both ends, then
// full Unicode lower-casing with no locale's special rules.
std::string normalize_query(std::string_view text);

// The non-empty pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> words(std::string_view text);

// Whether `text` holds a byte outside ASCII.
bool has_non_ascii(std::string_view text);
// The number of UTF-8 characters of `text`.
std::size_t characters(std::string_view text);

}  // namespace tarno::mcp::catalog::text
