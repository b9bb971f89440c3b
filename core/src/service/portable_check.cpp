// The check of a portable configuration document before a restore: the
// confirmation, the envelope, the ten record lists, every record by its own
// rules and the references between them.
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/core/service/portable_check.hpp"
#include "tarno/core/service/forwarding.hpp"
#include "tarno/core/service/settings.hpp"
#include "tarno/core/storage/kinds.hpp"
#include "tarno/core/storage/portable.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/database.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/forward_rule.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/protocol/proxy.hpp"
#include "tarno/protocol/serial.hpp"
#include "tarno/protocol/redis.hpp"
#include "tarno/protocol/settings.hpp"

namespace tarno::core::storage {
namespace {

using json::Value;
using protocol::RpcError;
using Ids = std::unordered_set<std::string>;

constexpr std::size_t kMaxDocumentBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxHosts = 10000;
constexpr std::size_t kMaxItems = 256;
constexpr std::size_t kMaxIdBytes = 256;

RpcError backup_error() { return RpcError("invalid_input", "Invalid Tarno configuration backup"); }

using Checked = std::expected<void, RpcError>;
std::unexpected<RpcError> refused() { return std::unexpected(backup_error()); }

// What one check has seen, for the references between kinds.
struct Seen {
  Ids hosts;
  Ids proxies;
  Ids identities;
  std::vector<protocol::HostProfile> host_records;
};

bool integer_one(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 1;
  if (v.is_number_integer()) return v.get<std::int64_t>() == 1;
  return false;
}

// A record held to the rules of a saved one, under its item's id. The rules
// come first: a record that breaks one refuses with the validator's own
// error, which says what is wrong, whatever id it carries.
template <class Record>
std::expected<Record, RpcError> validated(const std::string& id, const Value& data) {
  auto record = json::read<Record>(data);
  if (!record) return refused();
  if (auto valid = record->validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (record->id != id) return refused();
  return std::move(*record);
}

// The keychain account of a profile belongs to the machine the document
// came from (or to another profile here): the profile is stored without it
// and the user enters the secret again.
template <class Profile>
void store_without_credential(Profile& profile, Value& data) {
  profile.credential_id.reset();
  data = json::to_value(profile);
}

Checked check_host(const std::string& id, Value& data, Seen& seen) {
  auto host = validated<protocol::HostProfile>(id, data);
  if (!host) return std::unexpected(std::move(host.error()));
  seen.hosts.insert(id);
  seen.host_records.push_back(std::move(*host));
  return {};
}

// Group records are read as maps of options wherever hosts inherit from
// them, so one that is not an object would break every host of its group.
Checked check_group(const std::string&, Value& data, Seen&) {
  if (!data.is_object()) return refused();
  return {};
}

// The folder order, kept beside the group records under an id of its own:
// folder name to the names of its items.
bool order_row(const std::string& id, const Value& data) {
  if (id != storage::kGroupOrderId || !data.is_object()) return false;
  for (const auto& [folder, items] : data.items()) {
    if (!items.is_array()) return false;
    for (const auto& item : items)
      if (!item.is_string()) return false;
  }
  return true;
}

// A database group holds no options; its order row is the one other record
// of the kind, and an exported store with reordered folders must restore.
Checked check_database_group(const std::string& id, Value& data, Seen&) {
  if (data == Value::object() || order_row(id, data)) return {};
  return refused();
}

Checked check_identity(const std::string& id, Value& data, Seen& seen) {
  auto identity = json::read<protocol::Identity>(data);
  if (!identity || identity->id != id) return refused();
  if (identity->name.size() > protocol::kMaxIdentityNameBytes) return refused();
  if (identity->kind != "key" && identity->kind != "password") return refused();
  seen.identities.insert(id);
  return {};
}

// Only the members the defaults know, the missing ones filled in, and MCP
// off whatever the document said.
Checked check_settings(const std::string& id, Value& data, Seen&) {
  if (id != "global" || !data.is_object()) return refused();
  const Value defaults = protocol::default_settings();
  for (const auto& [key, value] : data.items())
    if (!defaults.contains(key)) return refused();
  for (const auto& [key, value] : defaults.items())
    if (!data.contains(key)) data[key] = value;
  data["mcp_enabled"] = false;
  return service::settings::validate_settings(data);
}

// A database profile restores as the profile service would store it: its
// own id, and the rules of a save applied, whose refusal says which rule the
// profile broke. Unlike the other profiles, the id is compared first. The
// credential id is dropped for every engine: a kept one would hand that
// account's password to the restored profile's server.
Checked check_database_profile(const std::string& id, Value& data, Seen&) {
  auto profile = json::read<protocol::database::DatabaseProfile>(data);
  if (!profile || profile->id != id) return refused();
  if (auto valid = profile->validate(); !valid) return std::unexpected(std::move(valid.error()));
  store_without_credential(*profile, data);
  return {};
}

constexpr std::size_t kMaxForwardNameBytes = 256;

// A forwarding rule is held to the rules of a saved one and stored as its
// record writes it, stopped and without the error of its last run: a
// restored rule runs nowhere yet. Its host is checked with the references.
Checked check_forward(const std::string& id, Value& data, Seen&) {
  auto rule = json::read<protocol::ForwardRule>(data);
  if (!rule || rule->id != id) return refused();
  if (rule->name.empty() || rule->name.size() > kMaxForwardNameBytes) return refused();
  if (rule->kind != "dynamic" && rule->target_port == 0) return refused();
  if (service::forwarding::is_android_forward(rule->kind)) {
    if (!service::forwarding::valid_android_forward(*rule)) return refused();
  } else if (rule->listen_port == 0 || (rule->kind != "local" && rule->kind != "remote" && rule->kind != "dynamic")) {
    return refused();
  }
  rule->state = "stopped";
  rule->error.reset();
  rule->error_message.reset();
  data = json::to_value(*rule);
  return {};
}

// Stored as the document holds it.
Checked check_serial_profile(const std::string& id, Value& data, Seen&) {
  auto profile = validated<protocol::serial::SerialProfile>(id, data);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return {};
}

Checked check_redis_profile(const std::string& id, Value& data, Seen&) {
  auto profile = validated<protocol::redis::RedisProfile>(id, data);
  if (!profile) return std::unexpected(std::move(profile.error()));
  store_without_credential(*profile, data);
  return {};
}

Checked check_proxy(const std::string& id, Value& data, Seen& seen) {
  auto profile = validated<protocol::proxy::ProxyProfile>(id, data);
  if (!profile) return std::unexpected(std::move(profile.error()));
  store_without_credential(*profile, data);
  seen.proxies.insert(id);
  return {};
}

struct KindRule {
  std::string_view kind;
  std::size_t limit;
  Checked (*check)(const std::string& id, Value& data, Seen& seen);
};

const KindRule kRules[] = {
    {"hosts", kMaxHosts, check_host},
    {"groups", kMaxItems, check_group},
    {"database_groups", kMaxItems, check_database_group},
    {"serial_profiles", kMaxItems, check_serial_profile},
    {"redis_profiles", kMaxItems, check_redis_profile},
    {"database_profiles", kMaxItems, check_database_profile},
    {"identities", kMaxItems, check_identity},
    {"proxies", kMaxItems, check_proxy},
    {"forwards", kMaxItems, check_forward},
    {"settings", kMaxItems, check_settings},
};
static_assert(std::size(kRules) == storage::kPortableKinds.size());

Checked check_items(const KindRule& rule, Value& items, Seen& seen) {
  if (!items.is_array() || items.size() > rule.limit) return refused();
  Ids ids;
  for (Value& item : items) {
    if (!item.is_object()) return refused();
    auto id = item.find("id");
    if (id == item.end() || !id->is_string()) return refused();
    const std::string text = id->get<std::string>();
    if (text.empty() || text.size() > kMaxIdBytes || protocol::text::has_control_character(text)) return refused();
    if (!ids.insert(text).second) return refused();
    if (!item.contains("data")) item["data"] = nullptr;
    if (auto checked = rule.check(text, item["data"], seen); !checked) return checked;
  }
  return {};
}

// The text of a member of an item's data; empty when it is missing or not
// a string.
std::string_view data_text(const Value& item, std::string_view key, bool& present) {
  present = false;
  auto data = item.find("data");
  if (data == item.end() || !data->is_object()) return {};
  auto member = data->find(key);
  if (member == data->end() || !member->is_string()) return {};
  present = true;
  return member->get_ref<const std::string&>();
}

// Every host a host jumps through is in the document and is not itself; its
// proxy and identity are too. A Redis or database profile that tunnels
// through SSH names a host of the document, as does every forwarding rule
// but an Android one, whose device is no host.
Checked check_references(const Seen& seen, const Value& entries) {
  for (const auto& host : seen.host_records) {
    for (const auto& jump : host.jumps)
      if (jump == host.id || !seen.hosts.contains(jump)) return refused();
    if (host.proxy_id && !seen.proxies.contains(*host.proxy_id)) return refused();
    if (host.identity_id && !seen.identities.contains(*host.identity_id)) return refused();
  }
  const auto known_host = [&](std::string_view id) { return seen.hosts.contains(std::string(id)); };
  for (const char* kind : {"redis_profiles", "database_profiles"})
    for (const Value& item : entries.at(kind)) {
      bool present = false;
      const std::string_view host = data_text(item, "ssh_host_id", present);
      if (present && !known_host(host)) return refused();
    }
  for (const Value& item : entries.at("forwards")) {
    bool present = false;
    const std::string_view kind = data_text(item, "kind", present);
    if (service::forwarding::is_android_forward(kind)) continue;
    const std::string_view host = data_text(item, "host_id", present);
    if (!present || !known_host(host)) return refused();
  }
  return {};
}

}  // namespace

std::expected<CheckedBackup, RpcError> check_backup(const json::Value& params) {
  static const Value kNull;
  const auto member = [](const Value& object, std::string_view key) -> const Value& {
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
  };
  const Value& confirm = member(params, "confirm");
  if (!confirm.is_boolean() || !confirm.get<bool>()) return refused();
  Value backup = member(params, "backup");
  const Value& format = member(backup, "format");
  if (!format.is_string() || format.get_ref<const std::string&>() != storage::kPortableFormat) return refused();
  if (!integer_one(member(backup, "version"))) return refused();
  if (json::write(backup).size() > kMaxDocumentBytes) return refused();
  auto entries_it = backup.find("entries");
  if (entries_it == backup.end() || !entries_it->is_object()) return refused();
  Value& entries = *entries_it;

  CheckedBackup checked;
  checked.legacy_groups = !entries.contains("database_groups");
  for (const char* later : {"database_groups", "redis_profiles", "database_profiles"})
    if (!entries.contains(later)) entries[later] = Value::array();
  if (entries.size() != storage::kPortableKinds.size()) return refused();

  Seen seen;
  for (const auto& rule : kRules) {
    auto items = entries.find(rule.kind);
    if (items == entries.end()) return refused();
    if (auto done = check_items(rule, *items, seen); !done) return std::unexpected(std::move(done.error()));
  }
  if (auto done = check_references(seen, entries); !done) return std::unexpected(std::move(done.error()));
  checked.entries = std::move(entries);
  return checked;
}

}  // namespace tarno::core::storage
