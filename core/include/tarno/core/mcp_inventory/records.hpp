#pragma once
// The records of the agent inventory: the kinds of resource it lists, one
// listed item, and the compact JSON every measure and hash of the listing
// is taken over.
//
// An item's JSON lists its members in ascending key order (actions,
// address, group, id, kind, name, state, target, uri), leaving absent
// optional members out; `in_workspace` is not written and only orders.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tarno/json/enumeration.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::mcp_inventory {

enum class Kind : std::uint8_t {
  ssh_host,
  ssh_session,
  execution,
  forward,
  local,
  local_shell,
  operation_recording,
  database_profile,
  database_session,
  redis_profile,
  redis_session,
  transfer,
  transfer_batch,
  android_device,
  android_shell,
  android_install,
  log_source,
  log_session,
  serial_profile,
  serial_session,
};

constexpr auto json_enum(json::tag<Kind>) {
  using enum Kind;
  return json::enumeration<Kind>("Kind", {{ssh_host, "ssh_host"},
                                          {ssh_session, "ssh_session"},
                                          {execution, "execution"},
                                          {forward, "forward"},
                                          {local, "local"},
                                          {local_shell, "local_shell"},
                                          {operation_recording, "operation_recording"},
                                          {database_profile, "database_profile"},
                                          {database_session, "database_session"},
                                          {redis_profile, "redis_profile"},
                                          {redis_session, "redis_session"},
                                          {transfer, "transfer"},
                                          {transfer_batch, "transfer_batch"},
                                          {android_device, "android_device"},
                                          {android_shell, "android_shell"},
                                          {android_install, "android_install"},
                                          {log_source, "log_source"},
                                          {log_session, "log_session"},
                                          {serial_profile, "serial_profile"},
                                          {serial_session, "serial_session"}});
}

std::string_view wire_name(Kind kind);
// Only the exact wire name.
std::optional<Kind> kind_named(std::string_view name);

inline constexpr std::size_t kNameBytes = 96;
inline constexpr std::string_view kUriPrefix = "tarno://inventory/";

// The longest prefix of at most `n` bytes that ends on a character boundary.
std::string short_text(std::string_view text, std::size_t n);
// invalid_input with `message` and no data.
protocol::RpcError invalid(std::string message);

// (state rank, kind wire name, name, id), compared member by member.
using Key = std::tuple<std::uint8_t, std::string, std::string, std::string>;

struct Item {
  Kind kind{};
  std::string id;
  std::string uri;
  std::string name;
  std::string state;
  std::optional<std::string> target;
  std::optional<std::string> group;
  std::optional<std::string> address;
  std::vector<std::string> actions;
  bool in_workspace = false;

  // The uri from the kind and id, the name cut to 96 bytes.
  static Item make(Kind kind, std::string id, std::string_view name, std::string state);

  std::uint8_t rank() const;
  Key key() const;
  json::Value to_json() const;
  std::string compact() const;
};

// "tarno://inventory/<kind>/<base64url of id>".
std::string item_uri(Kind kind, std::string_view id);

}  // namespace tarno::core::mcp_inventory
