#pragma once
// Two fixed lists that share a word and nothing else: the capabilities an
// agent grant may hold, and the feature registry the service reports to its
// clients.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/value.hpp"

namespace tarno::protocol {

// Every capability name a grant may list, in their fixed order.
inline constexpr std::array<std::string_view, 27> kGrantCapabilities{"connections",
                                                                     "profiles.manage",
                                                                     "database.read",
                                                                     "database.write",
                                                                     "redis.read",
                                                                     "redis.write",
                                                                     "exec",
                                                                     "terminal",
                                                                     "sftp.read",
                                                                     "sftp.write",
                                                                     "remote_sessions",
                                                                     "remote_sessions.manage",
                                                                     "tunnels",
                                                                     "tunnels.manage",
                                                                     "android.connect",
                                                                     "android.enroll",
                                                                     "android.reverse",
                                                                     "android.apps.read",
                                                                     "android.apps.write",
                                                                     "android.shell",
                                                                     "android.logs",
                                                                     "logs.read",
                                                                     "logs.manage",
                                                                     "monitor.read",
                                                                     "operation_log.read",
                                                                     "serial.shell",
                                                                     "serial.manage"};

bool is_grant_capability(std::string_view name);

// The service's feature registry: a list of {id, direct, sandbox} objects,
// built once and shared read-only.
const json::Value& capability_registry();

// The id of every registry entry whose `direct` is true, in registry order.
const std::vector<std::string>& capabilities();

// The default target of request records that carry one.
std::string_view local_target();

}  // namespace tarno::protocol
