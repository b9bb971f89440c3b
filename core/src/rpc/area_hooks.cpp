// Stand-ins for the areas of area_hooks.hpp that this build does not have
// yet. Each goes when its area brings its own definition.
#include "tarno/core/rpc/area_hooks.hpp"

#include "tarno/core/terminal/hooks.hpp"

namespace tarno::core::service {

// Until the agent-file area: its rules without the staging names.
namespace mcp_files {

bool file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  return true;
}

bool directory(std::string_view path) {
  if (path == "/") return true;
  if (path.size() > 4096 || !path.starts_with('/')) return false;
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    if (!file_name(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return false;
  }
  return true;
}

}  // namespace mcp_files

}  // namespace tarno::core::service
