/*
 * Replaces a leading "~" or "~/" with the value of HOME and turns any other text, "~name"
 * included, into a path unchanged.
 */
#include "tarno/text/paths.hpp"

#include <cstdlib>

namespace tarno::text {

std::filesystem::path expand_path(std::string_view text) {
  const char* home_env = std::getenv("HOME");
  std::filesystem::path home = home_env ? home_env : "";
  if (text == "~") return home;
  if (text.starts_with("~/")) return home / std::filesystem::path(text.substr(2));
  return std::filesystem::path(text);
}

}  // namespace tarno::text
