#pragma once
// The user's settings: one JSON object, stored as the record (settings,
// global). Its members and their defaults are listed once, here.
#include <array>
#include <string_view>

#include "tarno/json/value.hpp"

namespace tarno::protocol {

// The default settings object, one member per setting. Never fails.
json::Value default_settings();

// The six stored keyboard shortcuts of the member `shortcuts`, in the order
// in which they are checked.
inline constexpr std::array<std::string_view, 6> kShortcutNames{"search", "new_terminal", "close_tab",
                                                                "hosts",  "files",        "find"};

}  // namespace tarno::protocol
