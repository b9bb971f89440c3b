/*
 * Makes bearer tokens by joining two UUID texts, and checks a given text for that form.
 */
#include "token_files.hpp"

#include "tarno/platform/random.hpp"

namespace tarno::core::service::tokens {

std::string make_token() { return platform::uuid_v4_string() + platform::uuid_v4_string(); }

bool well_formed(std::string_view text) {
  if (text.size() != kTokenLength) return false;
  for (std::string_view half : {text.substr(0, 36), text.substr(36)}) {
    // Formatting the parsed half back must reproduce it, so upper-case digits fail.
    const auto uuid = platform::parse_uuid(half);
    if (!uuid || platform::format_uuid(*uuid) != half) return false;
  }
  return true;
}

}  // namespace tarno::core::service::tokens
