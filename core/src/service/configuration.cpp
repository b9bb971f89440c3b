// The configuration family: host and group profiles (hosts.*, groups.*).
#include "tarno/core/service/configuration.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/config/ssh_config.hpp"
#include "tarno/core/config/ssh_config_files.hpp"
#include "tarno/core/config/ssh_import.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/text/paths.hpp"

namespace tarno::core::service::configuration {

using protocol::HostProfile;
using protocol::RpcError;

Result list_hosts(const Core& core, const std::optional<protocol::Grant>& grant) {
  auto hosts = core.store().list<protocol::HostProfile>("hosts");
  if (!hosts) return std::unexpected(failure(hosts.error()));
  json::Value out = json::Value::array();
  for (auto& host : *hosts) {
    if (grant) {
      if (!permissions::allows_host(*grant, host.id)) continue;
      host.terminal_profiles.clear();
    }
    out.push_back(json::to_value(host));
  }
  return out;
}

namespace {

RpcError host_not_found() { return RpcError::localized("operation_failed", "core.host.not.found.52f25cbe"); }

// hosts.save: the profile as given, a fresh id when it has none, validated,
// with its proxy and every jump host stored. The last save wins; there is no
// revision check on the desktop's side.
Result save_host(Core& core, const json::Value& params) {
  std::lock_guard lock(core.configuration_lock);
  auto host = json::read<HostProfile>(dispatch::member(params, "host"));
  if (!host) return std::unexpected(RpcError("operation_failed", std::move(host.error())));
  if (host->id.empty()) host->id = platform::uuid_v4_string();
  if (auto valid = host->validate(); !valid) return std::unexpected(std::move(valid.error()));

  auto& store = core.store();
  if (host->proxy_id) {
    auto proxy = store.get_text("proxies", *host->proxy_id);
    if (!proxy) return std::unexpected(failure(proxy.error()));
    if (!*proxy) return std::unexpected(RpcError::localized("proxy_not_found", "core.proxy.missing"));
  }
  for (const auto& jump : host->jumps) {
    if (jump == host->id)
      return std::unexpected(RpcError::localized("invalid_input", "core.a.host.cannot.be.its.own.cc4ad1e8"));
    auto stored = store.get_text("hosts", jump);
    if (!stored) return std::unexpected(failure(stored.error()));
    if (!*stored) return std::unexpected(host_not_found());
  }
  if (auto put = store.put("hosts", host->id, *host); !put) return std::unexpected(failure(put.error()));
  return json::to_value(*host);
}

// hosts.delete: refused while a Redis profile tunnels through the host.
// Other records that name the host (jumps, database profiles) are left as
// they are.
Result delete_host(Core& core, const json::Value& params) {
  auto id = string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  std::lock_guard lock(core.redis_profiles_lock);
  auto profiles = core.store().list<json::Value>("redis_profiles");
  if (!profiles) return std::unexpected(failure(profiles.error()));
  for (const auto& profile : *profiles) {
    const auto& tunnel = dispatch::member(profile, "ssh_host_id");
    if (tunnel.is_string() && tunnel.get_ref<const std::string&>() == *id)
      return std::unexpected(RpcError::localized("redis_ssh_in_use", "core.redis.ssh_in_use"));
  }
  if (auto removed = core.store().remove("hosts", *id); !removed) return std::unexpected(failure(removed.error()));
  return json::Value{{"deleted", true}};
}

// hosts.effective: each connection option of a saved host with the layer
// it comes from (the settings, the host's group, the host itself).
Result effective_options(Core& core, const json::Value& params) {
  auto id = string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto& store = core.store();
  auto host = store.get<HostProfile>("hosts", *id);
  if (!host) return std::unexpected(failure(host.error()));
  if (!*host) return std::unexpected(host_not_found());
  auto settings = core.settings();
  if (!settings) return std::unexpected(failure(settings.error()));

  config::OptionLayer global;
  for (const char* key : {"port", "timeout", "keepalive", "keepalive_max"})
    global[key] = dispatch::member(*settings, key);

  config::OptionLayer group;
  if (!(*host)->group.empty()) {
    auto options = store.get<std::map<std::string, json::Value>>("groups", (*host)->group);
    if (!options) return std::unexpected(failure(options.error()));
    if (*options)
      for (auto& [key, value] : **options) group[key] = std::move(value);
  }

  config::OptionLayer own;
  for (const auto& [key, value] : (*host)->options) own[key] = value;
  own["port"] = (*host)->port;
  own["username"] = (*host)->username;
  own["auth"] = (*host)->auth;

  return json::to_value(config::resolve_config(global, group, own, {}));
}

// The configuration an import reads: the file `path` with its includes
// when `path` is a text, else the configuration text `text`.
std::expected<std::vector<config::ImportItem>, RpcError> import_items(const json::Value& params) {
  const auto& path = dispatch::member(params, "path");
  if (path.is_string()) {
    auto items = config::parse_ssh_config_file(text::expand_path(path.get_ref<const std::string&>()));
    if (!items) return std::unexpected(failure(items.error()));
    return std::move(*items);
  }
  auto text = string(params, "text");
  if (!text) return std::unexpected(std::move(text.error()));
  return config::parse_ssh_config(*text);
}

Result import_preview(const json::Value& params) {
  auto items = import_items(params);
  if (!items) return std::unexpected(std::move(items.error()));
  return json::to_value(*items);
}

// hosts.import: the selected aliases of a preview, stored together or not
// at all. Takes no lock: the one transaction of the store keeps it whole.
Result import_hosts(Core& core, const json::Value& params) {
  auto names = json::read<std::vector<std::string>>(dispatch::member(params, "names"));
  if (!names) return std::unexpected(RpcError("operation_failed", std::move(names.error())));
  auto items = import_items(params);
  if (!items) return std::unexpected(std::move(items.error()));
  auto& store = core.store();
  auto saved = store.list<HostProfile>("hosts");
  if (!saved) return std::unexpected(failure(saved.error()));
  auto hosts = config::prepare_import(*items, *names, *saved);
  if (!hosts) return std::unexpected(std::move(hosts.error()));

  std::vector<std::pair<std::string, HostProfile>> rows;
  rows.reserve(hosts->size());
  for (auto& host : *hosts) rows.emplace_back(host.id, std::move(host));
  if (auto put = store.put_many<HostProfile>("hosts", rows); !put) return std::unexpected(failure(put.error()));
  return json::Value{{"imported", rows.size()}};
}

}  // namespace

}  // namespace tarno::core::service::configuration

namespace tarno::core::service::dispatch {

namespace {

using namespace configuration;
using events::ResourceKind;

Result hosts_list(const Call& call, const json::Value&) { return list_hosts(*call.core, call.grant()); }
Result hosts_import_preview(const Call&, const json::Value& params) { return import_preview(params); }

constexpr auto kConfiguration = ResourceKind::configuration;

constexpr Method kMethods[] = {
    sync_method<hosts_list>("hosts.list", Access::open, Runs::run),
    sync_method<of_core<save_host>>("hosts.save", Access::admin, Runs::run).wakes().publishes(kConfiguration, true),
    sync_method<of_core<delete_host>>("hosts.delete", Access::admin, Runs::run).wakes().publishes(kConfiguration, true),
    sync_method<of_core<effective_options>>("hosts.effective", Access::admin, Runs::run),
    sync_method<hosts_import_preview>("hosts.import_preview", Access::admin, Runs::run),
    // The cloud learns of the new hosts; clients reload them on their own.
    sync_method<of_core<import_hosts>>("hosts.import", Access::admin, Runs::run).wakes(),
};

}  // namespace

std::span<const Method> configuration_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
