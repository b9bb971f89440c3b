#pragma once
// The notifications.* methods over the core's notification hub.
#include <expected>
#include <string_view>

#include "tarno/json/value.hpp"
#include "tarno/protocol/error.hpp"

namespace tarno::core::service {

class Core;

// notifications.list {after, limit} (the page), .update {id, action, until},
// .clear and .test (true). Parameters absent or of another type take their
// defaults. Blocking: may write the history database.
std::expected<json::Value, protocol::Error> notification_command(Core& core, std::string_view method,
                                                                 const json::Value& params);

}  // namespace tarno::core::service
