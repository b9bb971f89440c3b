#pragma once
// Bearer tokens (the admin token and agent tokens) and the owner-only files
// that hold them.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarno::core::service::tokens {

inline constexpr std::size_t kTokenLength = 72;

// Two fresh v4 UUIDs in canonical form, one after the other.
std::string make_token();

// Whether `text` has the form make_token gives: 72 characters, two UUIDs in
// canonical (hyphenated, lower-case) form.
bool well_formed(std::string_view text);

}  // namespace tarno::core::service::tokens
