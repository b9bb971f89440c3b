#pragma once
// The reader of one row of notifications.sqlite, kept apart from the
// database so that damaged rows can be tried on it alone.
#include <optional>
#include <string_view>

#include "tarno/protocol/notifications.hpp"

namespace tarno::core::notifications {

// One stored row's JSON as an event; none when it is not one.
std::optional<protocol::notifications::NotificationEvent> read_stored_event(std::string_view data);

}  // namespace tarno::core::notifications
