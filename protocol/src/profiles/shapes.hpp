/*
 * Lists the member names of stored profiles as compile-time shapes, for check_record_text() to
 * compare against the text.
 */
#pragma once
// The member tables of the records that are read from stored text.
#include <array>
#include <string_view>

#include "record_text.hpp"

namespace tarno::protocol::profiles {

inline constexpr std::array<std::string_view, 5> kTerminalProfileFields{"id", "name", "directory", "command",
                                                                        "run_on_reconnect"};
inline constexpr std::array<std::string_view, 12> kHostProfileFields{
    "id",    "name",     "address",  "port", "username", "group", "auth", "identity_id",
    "proxy_id", "jumps", "options", "terminal_profiles"};

inline constexpr RecordShape kTerminalProfileShape{kTerminalProfileFields};
// 11 is the zero-based position of terminal_profiles in the list above, so it must follow if
// fields are added or reordered.
inline constexpr RecordShape kHostProfileShape{kHostProfileFields, 11, &kTerminalProfileShape};

}  // namespace tarno::protocol::profiles
