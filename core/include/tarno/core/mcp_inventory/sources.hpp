#pragma once
// The items each inventory source builds from what the core copied out of
// its services: saved records, session snapshots, connection and tunnel
// health. The grant test `allowed` and everything live are the caller's;
// these functions only decide states, tags and action lists.
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/core/mcp_inventory/records.hpp"
#include "tarno/core/operation_log/records.hpp"
#include "tarno/protocol/database.hpp"
#include "tarno/protocol/forward_rule.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/redis.hpp"
#include "tarno/protocol/serial.hpp"
#include "tarno/protocol/session_info.hpp"

namespace tarno::core::mcp_inventory {

// Whether the caller may use a capability on a target; always true for the
// desktop.
using Allowed = std::function<bool(std::string_view target, std::string_view capability)>;

struct Caller {
  bool grant = false;    // an agent
  std::string identity;  // "admin" or the grant's id
};

// The target set to `target` and the group of the first saved host of that
// id, if any.
void tag(Item& item, std::span<const protocol::HostProfile> hosts, std::string_view target);
// "address:port", cut to 128 bytes.
std::string address_text(std::string_view address, std::uint16_t port);

Item host_item(const protocol::HostProfile& host, bool connected, const Caller& caller, const Allowed& allowed);
Item local_item(const Allowed& allowed);

// One element of session.list: {session, can_input, controller, actor}.
// invalid_input with the reader's text when `session` is no SessionInfo.
std::expected<Item, std::string> ssh_session_item(const json::Value& element,
                                                  std::span<const protocol::HostProfile> hosts,
                                                  std::span<const std::string> workspace, const Caller& caller);

Item execution_item(const protocol::SessionInfo& info, std::span<const protocol::HostProfile> hosts);

// The console kind of a terminal's target: android_shell for "adb:…",
// serial_session for "serial:…", local_shell for "local", else none; with
// the capability it needs.
struct ConsoleKind {
  Kind kind;
  std::string_view capability;
};
std::optional<ConsoleKind> console_kind(std::string_view target);
Item console_item(Kind kind, const protocol::SessionInfo& info, bool delegated);

// What the forwarding service knows of a rule's tunnel.
struct ForwardLive {
  bool tunnel = false;                        // a live tunnel runs the rule
  bool healthy = false;                       // and its connection is healthy
  bool pending = false;                       // a remote listener's outcome is unknown
  std::optional<std::uint16_t> android_port;  // an Android listener runs on this port
  bool android_unknown = false;
};
Item forward_item(const protocol::ForwardRule& rule, const ForwardLive& live,
                  std::span<const protocol::HostProfile> hosts, const Caller& caller, bool reverse_capability,
                  const Allowed& allowed);

Item database_profile_item(const protocol::database::DatabaseProfile& profile, bool database_access,
                           bool profile_access);
Item database_session_item(const protocol::database::DatabaseProfile& profile, std::string session_id, bool delegated);
Item redis_profile_item(const protocol::redis::RedisProfile& profile, bool redis_access, bool profile_access);
Item redis_session_item(const protocol::redis::RedisProfile& profile, std::string session_id, bool delegated);

// None when the grant can neither open nor manage the profile.
std::optional<Item> serial_profile_item(const protocol::serial::SerialProfile& profile, bool shell, bool manage);

Item recording_item(const operation_log::Entry& entry);

}  // namespace tarno::core::mcp_inventory
