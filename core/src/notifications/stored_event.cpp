/*
 * Reads a stored notification event from text through the JSON codec, reducing a failed read to an
 * empty result without its error.
 */
#include "tarno/core/notifications/stored_event.hpp"

#include "tarno/json/codec.hpp"

namespace tarno::core::notifications {

std::optional<protocol::notifications::NotificationEvent> read_stored_event(std::string_view data) {
  auto event = json::read_text<protocol::notifications::NotificationEvent>(data);
  if (!event) return std::nullopt;
  return std::move(*event);
}

}  // namespace tarno::core::notifications
