/*
 * Defines the inventory item and the forms in which it leaves: a sort key, a JSON value and that
 * value as compact text. Item::make fills the common fields, and the builders add target, group,
 * address and actions afterwards. One name table serves both directions of the Kind conversion,
 * and its names go into URIs, JSON and sort keys, so a renamed entry changes all three.
 */
#include "tarno/core/mcp_inventory/records.hpp"

#include <nlohmann/json.hpp>

#include "tarno/json/write.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::mcp_inventory {

namespace {

// Indexed by the numeric value of Kind, so the order must match the enum. A list shorter than 20
// would still compile and leave empty names at the end.
constexpr std::array<std::string_view, 20> kNames = {"ssh_host",
                                                     "ssh_session",
                                                     "execution",
                                                     "forward",
                                                     "local",
                                                     "local_shell",
                                                     "operation_recording",
                                                     "database_profile",
                                                     "database_session",
                                                     "redis_profile",
                                                     "redis_session",
                                                     "transfer",
                                                     "transfer_batch",
                                                     "android_device",
                                                     "android_shell",
                                                     "android_install",
                                                     "log_source",
                                                     "log_session",
                                                     "serial_profile",
                                                     "serial_session"};

}  // namespace

// There is no range check: the kind must have an entry in the table.
std::string_view wire_name(Kind kind) { return kNames[static_cast<std::size_t>(kind)]; }

std::optional<Kind> kind_named(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<Kind>(i);
  return std::nullopt;
}

std::string short_text(std::string_view text, std::size_t n) { return std::string(text::utf8::prefix_within(text, n)); }

protocol::RpcError invalid(std::string message) { return protocol::RpcError("invalid_input", std::move(message)); }

// The id is encoded so that its own characters cannot split the path: "a/b" becomes "YS9i", with
// no slash.
std::string item_uri(Kind kind, std::string_view id) {
  std::string uri(kUriPrefix);
  uri += wire_name(kind);
  uri += '/';
  uri += text::base64url::encode(id);
  return uri;
}

// The URI is built before id is moved away. The name is shortened here, so search and sorting see
// the short form, while the id stays whole.
Item Item::make(Kind kind, std::string id, std::string_view name, std::string state) {
  Item item;
  item.kind = kind;
  item.uri = item_uri(kind, id);
  item.id = std::move(id);
  item.name = short_text(name, kNameBytes);
  item.state = std::move(state);
  return item;
}

// Lower ranks sort first. A ready item of the workspace leads with 0; other ready items share 1
// with running ones. States not named here, such as "failed" or "disconnected", fall to 4.
std::uint8_t Item::rank() const {
  if (state == "ready") return in_workspace ? 0 : 1;
  if (state == "running") return 1;
  if (state == "connected") return 2;
  if (state == "saved" || state == "stopped") return 3;
  return 4;
}

// Compares by rank, kind name, name and then id, which separates items of equal name. Text
// compares by bytes, so "Zeta" sorts before "alpha".
Key Item::key() const { return Key{rank(), std::string(wire_name(kind)), name, id}; }

// Absent optionals are left out, not written as null. in_workspace is not written either; it shows
// in the order alone.
json::Value Item::to_json() const {
  json::Value out = json::Value::object();
  out["actions"] = actions;
  if (address) out["address"] = *address;
  if (group) out["group"] = *group;
  out["id"] = id;
  out["kind"] = wire_name(kind);
  out["name"] = name;
  out["state"] = state;
  if (target) out["target"] = *target;
  out["uri"] = uri;
  return out;
}

std::string Item::compact() const { return json::write(to_json()); }

}  // namespace tarno::core::mcp_inventory
