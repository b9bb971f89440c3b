#pragma once
// The stored keyboard shortcuts of the settings member `shortcuts`: one or
// more modifier words and one letter or digit, joined by "+".
#include <expected>
#include <string>
#include <string_view>

#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::config {

// The shortcut in its one stored form: lower case, the modifiers in the
// order cmd, shift, ctrl, alt, then the key ("Shift + CMD + k" gives
// "cmd+shift+k"). Refused with invalid_input when a modifier or the key is
// missing, or when a part is no modifier word, a modifier repeats, or the key
// is not one letter or digit.
std::expected<std::string, protocol::RpcError> normalize_shortcut(std::string_view shortcut);

}  // namespace tarno::core::config
