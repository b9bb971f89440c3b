#pragma once
// The two trees of connection groups. A member record names its group in its
// member `group`; a group may also have a record of its own (kind `groups` or
// `database_groups`, id = the name) holding the options its hosts inherit.
// Beside the group records, the row with id "group_order" keeps the display
// order of each folder; it is not a group.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tarno::core::storage::groups {

enum class Scope { terminal, database };

// `groups` or `database_groups`.
std::string_view record_kind(Scope scope);
// `hosts` and `serial_profiles`, or `redis_profiles` and `database_profiles`.
std::array<std::string_view, 2> member_kinds(Scope scope);

// The key under which a member appears in the tree and in order lists
// ("entry:" + key): the connection target it stands for, i.e. a host's id,
// and "serial:", "redis:" or "database:" followed by the id for the others.
std::string member_key(std::string_view kind, std::string_view id);

// A group name as users may give it: the text trimmed of white space, when
// that is 1 to 256 bytes and the untrimmed text has no control character.
std::optional<std::string> normalize_name(std::string_view text);

// Whether an id of a group record kind names a group (the order row does not).
bool group_record(std::string_view id);

}  // namespace tarno::core::storage::groups
