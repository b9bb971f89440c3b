#pragma once
// Paths as people write them.
#include <filesystem>
#include <string_view>

namespace tarno::text {

// A leading "~" or "~/" in a user-supplied path is the home directory ($HOME,
// empty when unset); "~user" and everything else stays as written.
std::filesystem::path expand_path(std::string_view text);

}  // namespace tarno::text
