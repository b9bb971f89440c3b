#pragma once
#include <filesystem>
#include <string_view>

namespace tarno::core {

// A leading "~" or "~/" in a user-supplied path is the home directory;
// "~user" and everything else stays as written.
std::filesystem::path expand_path(std::string_view text);

}  // namespace tarno::core
