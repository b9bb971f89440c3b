// The stored layout is read back at every start, and a newer or damaged
// text must neither crash the reader nor read as something that writes
// back differently; what reads must come out of the selection repair in
// the shape every later edit relies on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/protocol/workspace.hpp"

namespace ws = tarno::protocol::workspace;

namespace {

bool has_tab(const ws::WorkspaceWindow& window, std::string_view id) {
  return std::any_of(window.tabs.begin(), window.tabs.end(), [&](const ws::WorkspaceTab& t) { return t.id == id; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto layout = ws::read_layout(text);
  if (!layout) return 0;
  auto again = ws::read_layout(ws::write_layout(*layout));
  if (!again || !(*again == *layout)) std::abort();
  for (auto& window : layout->windows) {
    window.repair_selection();
    const auto& right = *window.right_tab_ids;
    if (window.tabs.empty() != !window.active_tab_id) std::abort();
    if (window.active_tab_id && !has_tab(window, *window.active_tab_id)) std::abort();
    if (!window.tabs.empty() && right.size() >= window.tabs.size()) std::abort();
    for (const auto& id : right)
      if (!has_tab(window, id)) std::abort();
    if (right.empty() && window.split_tab_id) std::abort();
    auto repaired = window;
    repaired.repair_selection();
    if (!(repaired == window)) std::abort();
  }
  return 0;
}
