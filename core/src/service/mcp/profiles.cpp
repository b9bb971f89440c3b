// The agents' SSH profile methods: mcp.host_get, mcp.host_create,
// mcp.host_update, mcp.host_rename, mcp.host_move, mcp.host_delete,
// mcp.group_create and mcp.ssh.profile.{list,get,save,delete}.
#include "tarno/core/service/mcp_profiles.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/configuration_cache.hpp"
#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/service/configuration.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/storage/enrollment.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/json/write.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/identity.hpp"

namespace tarno::core::service::mcp_profiles {

namespace {

using protocol::Grant;
using protocol::HostProfile;
using protocol::Identity;
using protocol::RpcError;
using protocol::SshTerminalProfile;
using Result = std::expected<json::Value, RpcError>;

constexpr std::string_view kManage = "profiles.manage";
constexpr std::size_t kMaxRouteHops = 64;

RpcError denied(std::string message) { return RpcError("permission_denied", std::move(message)); }
RpcError bad_input(std::string message) { return RpcError("invalid_input", std::move(message)); }

RpcError revision_conflict() {
  return RpcError("revision_conflict", "The profile changed. Call hosts.get for its current revision.");
}
RpcError session_unavailable() { return RpcError("not_found", "The saved SSH session is unavailable."); }

const json::Value& member(const json::Value& params, std::string_view key) { return dispatch::member(params, key); }

std::optional<std::string> text_member(const json::Value& params, std::string_view key) {
  const auto& value = member(params, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::string trimmed(std::string_view text) { return std::string(protocol::text::trim(text)); }

// The stored host as Core::host answers it for the route walk.
std::expected<HostProfile, RpcError> stored_host(const Core& core, std::string_view id) {
  auto host = core.store().get<HostProfile>("hosts", id);
  if (!host) return std::unexpected(failure(host.error()));
  if (!*host) return std::unexpected(RpcError::localized("not_found", "core.host.not.found.52f25cbe"));
  return std::move(**host);
}

// Every host the new jump list reaches, each once: never the edited host
// itself, never more than 64, never one the grant does not reach.
std::expected<void, RpcError> check_route(const Core& core, const HostProfile& host, const Grant& grant) {
  std::vector<std::string> stack = host.jumps;
  std::set<std::string, std::less<>> visited;
  while (!stack.empty()) {
    std::string hop = std::move(stack.back());
    stack.pop_back();
    if (hop == host.id || visited.size() >= kMaxRouteHops) return std::unexpected(bad_input("Invalid SSH jump route."));
    if (hop == "local" ||
        (!grant.full_access && std::find(grant.hosts.begin(), grant.hosts.end(), hop) == grant.hosts.end()))
      return std::unexpected(denied("The connection's SSH route is outside this grant."));
    if (visited.contains(hop)) continue;
    auto next = stored_host(core, hop);
    if (!next) return std::unexpected(std::move(next.error()));
    visited.insert(std::move(hop));
    stack.insert(stack.end(), next->jumps.begin(), next->jumps.end());
  }
  return {};
}

std::expected<void, RpcError> require_stored_proxy(const Core& core, std::string_view id) {
  auto proxy = core.store().get_text("proxies", id);
  if (!proxy) return std::unexpected(failure(proxy.error()));
  if (!*proxy) return std::unexpected(RpcError::localized("proxy_not_found", "core.proxy.missing"));
  return {};
}

}  // namespace

std::string profile_revision(const HostProfile& host) { return host.revision(); }

std::string profile_revision(const protocol::proxy::ProxyProfile& proxy) {
  return protocol::revision_of(json::write(proxy));
}

std::expected<void, RpcError> check_revision(const json::Value& params, const protocol::proxy::ProxyProfile& stored) {
  auto expected = string(params, "expected_revision");
  if (!expected) return std::unexpected(std::move(expected.error()));
  if (*expected != profile_revision(stored))
    return std::unexpected(RpcError("revision_conflict", "The profile changed. Read its current revision."));
  return {};
}

namespace {

template <class T>
std::string record_revision(const T& record) {
  return protocol::revision_of(json::write(record));
}

template <class T>
std::expected<void, RpcError> check_record_revision(const json::Value& params, const T& stored) {
  auto expected = string(params, "expected_revision");
  if (!expected) return std::unexpected(std::move(expected.error()));
  if (*expected != record_revision(stored))
    return std::unexpected(RpcError("revision_conflict", "The profile changed. Read its current revision."));
  return {};
}

template <class T>
std::expected<json::Value, RpcError> record_view(const T& record) {
  const std::string text = json::write(record);
  auto value = json::parse(text);
  if (!value) return std::unexpected(RpcError("operation_failed", value.error().message));
  if (!value->is_object()) return std::unexpected(RpcError("operation_failed", "Invalid profile"));
  bool credentials = false;
  if (const auto it = value->find("credential_id"); it != value->end()) {
    credentials = !it->is_null();
    value->erase(it);
  }
  (*value)["has_credentials"] = credentials;
  (*value)["revision"] = protocol::revision_of(text);
  return std::move(*value);
}

}  // namespace

std::string profile_revision(const protocol::redis::RedisProfile& profile) { return record_revision(profile); }
std::string profile_revision(const protocol::database::DatabaseProfile& profile) { return record_revision(profile); }

std::expected<void, RpcError> check_revision(const json::Value& params, const protocol::redis::RedisProfile& stored) {
  return check_record_revision(params, stored);
}
std::expected<void, RpcError> check_revision(const json::Value& params,
                                             const protocol::database::DatabaseProfile& stored) {
  return check_record_revision(params, stored);
}

std::expected<json::Value, RpcError> public_profile(const protocol::proxy::ProxyProfile& profile) {
  return record_view(profile);
}
std::expected<json::Value, RpcError> public_profile(const protocol::redis::RedisProfile& profile) {
  return record_view(profile);
}
std::expected<json::Value, RpcError> public_profile(const protocol::database::DatabaseProfile& profile) {
  return record_view(profile);
}
std::expected<json::Value, RpcError> public_profile(const json::Value& proxy) {
  if (!proxy.is_object()) return std::unexpected(RpcError("operation_failed", "Invalid profile"));
  auto record = json::read<protocol::proxy::ProxyProfile>(proxy);
  if (!record) return std::unexpected(RpcError("operation_failed", "Invalid profile"));
  return record_view(*record);
}

std::expected<void, RpcError> allow_profile_route(const std::optional<std::string>& route, const Grant& grant) {
  if (!route) return {};
  if (*route != "local" &&
      (grant.full_access || std::find(grant.hosts.begin(), grant.hosts.end(), *route) != grant.hosts.end()))
    return {};
  return std::unexpected(denied("The connection's SSH route is outside this grant."));
}

json::Value summary(const HostProfile& host) {
  return json::Value{{"id", host.id},
                     {"name", host.name},
                     {"address", host.address},
                     {"port", host.port},
                     {"username", host.username},
                     {"group", host.group},
                     {"auth", host.auth},
                     {"revision", profile_revision(host)}};
}

std::expected<void, RpcError> edit_mcp_host(const Core& core, HostProfile& host, const json::Value& params,
                                            const Grant& grant) {
  const HostProfile original = host;

  if (auto address = text_member(params, "address")) host.address = trimmed(*address);
  if (auto username = text_member(params, "username")) host.username = trimmed(*username);
  if (auto port = dispatch::unsigned_param(params, "port")) {
    if (*port > 65535) return std::unexpected(bad_input("Invalid SSH port."));
    host.port = static_cast<std::uint16_t>(*port);
  }

  if (const auto& jumps = member(params, "jumps"); jumps.is_array()) {
    std::vector<std::string> list;
    for (const auto& jump : jumps) {
      if (!jump.is_string()) return std::unexpected(bad_input("Invalid SSH jump host."));
      list.push_back(jump.get<std::string>());
    }
    host.jumps = std::move(list);
    if (auto route = check_route(core, host, grant); !route) return route;
  }

  const auto proxy_id = text_member(params, "proxy_id");
  if (proxy_id || dispatch::flag_param(params, "clear_proxy")) {
    if (!grant.full_access) return std::unexpected(denied("Changing the shared proxy requires full Tarno access."));
    if (proxy_id) {
      if (auto stored = require_stored_proxy(core, *proxy_id); !stored) return stored;
      host.proxy_id = *proxy_id;
    } else {
      host.proxy_id.reset();
    }
  }

  const auto auth = text_member(params, "auth");
  const auto identity_id = text_member(params, "identity_id");
  const bool clear_identity = dispatch::flag_param(params, "clear_identity");
  if (auth || identity_id || clear_identity) {
    if (!grant.full_access)
      return std::unexpected(denied("Setting the SSH authentication method requires full Tarno access."));
    if (auth) host.auth = *auth;
    if (identity_id) {
      auto identity = core.store().get<Identity>("identities", *identity_id);
      if (!identity) return std::unexpected(failure(identity.error()));
      if (!*identity || (*identity)->kind != host.auth)
        return std::unexpected(
            RpcError("not_found", "The identity does not match the selected authentication method."));
      host.identity_id = (*identity)->id;
    } else if (clear_identity || host.auth != original.auth) {
      host.identity_id.reset();
    }
  }

  // A saved credential goes to the destination it was saved for and to no
  // other: moving the route or the proxy of a host that signs in with one
  // needs that credential replaced or cleared in the same edit.
  const bool credential_reset = host.identity_id != original.identity_id || host.auth != original.auth;
  const bool route_changed = host.address != original.address || host.port != original.port ||
                             host.username != original.username || host.jumps != original.jumps;
  const bool proxy_changed = host.proxy_id != original.proxy_id;
  const bool unbound = original.auth == "agent" || credential_reset;
  const bool direct = !original.proxy_id && !original.options.contains("proxy_command");
  if ((route_changed && !(direct && unbound)) || (proxy_changed && !unbound))
    return std::unexpected(RpcError(
        "credential_update_required",
        "Changing a credential's destination requires a replacement credential or clearing the saved credential."));

  for (std::string_view key : {"timeout", "keepalive", "keepalive_max", "shell_integration", "system_monitoring"}) {
    const auto& value = member(params, key);
    if (!value.is_null()) host.options.insert_or_assign(std::string(key), value);
  }
  return {};
}

namespace {

// What every method runs under: the caller's grant, the credential it came
// with, and the core.
using HostsById = std::unordered_map<std::string, HostProfile>;

struct Caller {
  Core& core;
  const Grant& grant;
  std::string_view token;
  // The hosts held for the current configuration revision, when the call
  // found them so on the workers; reads of one host then use them.
  std::shared_ptr<const HostsById> hosts = nullptr;
};

std::expected<void, RpcError> authorize(const Caller& caller, std::string_view host_id, std::string_view capability) {
  return permissions::authorize(caller.grant, caller.token, host_id, capability);
}

Result create_host(const Caller& caller, const json::Value& params) {
  std::lock_guard lock(caller.core.configuration_lock);
  std::string texts[3];
  const std::string_view keys[3] = {"name", "address", "username"};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = string(params, keys[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    texts[i] = trimmed(*text);
  }
  const auto group = text_member(params, "group");
  std::string group_name = group ? trimmed(*group) : std::string();

  std::uint64_t port = 22;
  if (auto given = dispatch::unsigned_param(params, "port")) port = *given;
  const bool control = std::any_of(std::begin(texts), std::end(texts), protocol::text::has_control_character) ||
                       protocol::text::has_control_character(group_name);
  if (port == 0 || port > 65535 || control)
    return std::unexpected(bad_input("Invalid SSH profile name, address, account, group, or port."));

  HostProfile host;
  host.id = platform::uuid_v4_string();
  host.name = std::move(texts[0]);
  host.address = std::move(texts[1]);
  host.username = std::move(texts[2]);
  host.group = std::move(group_name);
  host.port = static_cast<std::uint16_t>(port);

  if (auto edited = edit_mcp_host(caller.core, host, params, caller.grant); !edited)
    return std::unexpected(std::move(edited.error()));
  if (auto valid = host.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (auto stored = storage::create_mcp_host(caller.core.store(), host, caller.grant); !stored)
    return std::unexpected(failure(stored.error()));
  return summary(host);
}

// What groups.create answers for the name alone: a group of the terminal
// tree.
Result create_group(const Caller& caller, const json::Value& params) {
  auto name = string(params, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  return configuration::create_group(caller.core, json::Value{{"name", std::string(*name)}});
}

Result host_details(const Caller& caller, const HostProfile& host) {
  json::Value out = summary(host);
  json::Value jumps = json::Value::array();
  for (const auto& jump : host.jumps) {
    if (jump == "local") continue;
    if (!caller.grant.full_access &&
        std::find(caller.grant.hosts.begin(), caller.grant.hosts.end(), jump) == caller.grant.hosts.end())
      continue;
    jumps.push_back(jump);
  }
  out["jumps"] = std::move(jumps);
  if (caller.grant.full_access) {
    out["proxy_id"] = host.proxy_id ? json::Value(*host.proxy_id) : json::Value();
    out["identity_id"] = host.identity_id ? json::Value(*host.identity_id) : json::Value();
  }
  json::Value options = json::Value::object();
  for (std::string_view key : {"timeout", "keepalive", "keepalive_max", "shell_integration", "system_monitoring"}) {
    if (auto it = host.options.find(key); it != host.options.end()) options[std::string(key)] = it->second;
  }
  if (!options.empty()) out["options"] = std::move(options);
  return out;
}

Result list_sessions(const HostProfile& host) {
  json::Value items = json::Value::array();
  for (const auto& profile : host.terminal_profiles) {
    items.push_back(json::Value{{"id", profile.id},
                                {"name", profile.name},
                                {"directory", profile.directory},
                                {"command_bytes", profile.command.size()},
                                {"run_on_reconnect", profile.run_on_reconnect}});
  }
  return json::Value{{"items", std::move(items)}, {"revision", profile_revision(host)}};
}

Result get_session(const Caller& caller, const HostProfile& host, const json::Value& params) {
  if (auto allowed = authorize(caller, host.id, "exec"); !allowed) return std::unexpected(std::move(allowed.error()));
  auto id = string(params, "profile_id");
  if (!id) return std::unexpected(std::move(id.error()));
  for (const auto& profile : host.terminal_profiles) {
    if (profile.id == *id)
      return json::Value{{"profile", json::to_value(profile)}, {"revision", profile_revision(host)}};
  }
  return std::unexpected(session_unavailable());
}

// Saves the session `profile` into the host: replaces the one with its id,
// or appends it when the agent gave no id. Returns the session's id.
std::expected<std::string, RpcError> save_session(const Caller& caller, HostProfile& host, const json::Value& params) {
  if (auto allowed = authorize(caller, host.id, "exec"); !allowed) return std::unexpected(std::move(allowed.error()));
  json::Value copy = member(params, "profile");
  if (copy.is_null()) copy = json::Value::object();
  bool given = false;
  if (copy.is_object()) {
    const auto& id = member(copy, "id");
    given = id.is_string() && !id.get_ref<const std::string&>().empty();
    if (!given) copy["id"] = platform::uuid_v4_string();
  }
  auto profile = json::read<SshTerminalProfile>(copy);
  if (!profile) return std::unexpected(bad_input(std::move(profile.error())));

  auto slot = std::find_if(host.terminal_profiles.begin(), host.terminal_profiles.end(),
                           [&](const SshTerminalProfile& p) { return p.id == profile->id; });
  if (slot != host.terminal_profiles.end()) {
    *slot = *profile;
  } else if (given) {
    return std::unexpected(session_unavailable());
  } else {
    host.terminal_profiles.push_back(*profile);
  }
  return profile->id;
}

std::expected<void, RpcError> delete_session(const Caller& caller, HostProfile& host, const json::Value& params) {
  if (auto allowed = authorize(caller, host.id, "exec"); !allowed) return allowed;
  auto id = string(params, "profile_id");
  if (!id) return std::unexpected(std::move(id.error()));
  std::erase_if(host.terminal_profiles, [&](const SshTerminalProfile& p) { return p.id == *id; });
  return {};
}

// A control character in a new name or group is refused; white space at
// either end goes.
std::expected<std::string, RpcError> new_label(const json::Value& params, std::string_view key) {
  auto text = string(params, key);
  if (!text) return std::unexpected(std::move(text.error()));
  if (protocol::text::has_control_character(*text))
    return std::unexpected(bad_input("The name contains a control character."));
  return trimmed(*text);
}

// Whether a saved Redis or SQL database profile tunnels through the host.
std::expected<bool, RpcError> tunnelled_through(const Core& core, std::string_view host_id) {
  for (std::string_view kind : {"redis_profiles", "database_profiles"}) {
    auto profiles = core.store().list<json::Value>(kind);
    if (!profiles) return std::unexpected(failure(profiles.error()));
    for (const auto& profile : *profiles) {
      const auto& route = member(profile, "ssh_host_id");
      if (route.is_string() && route.get_ref<const std::string&>() == host_id) return true;
    }
  }
  return false;
}

Result delete_host(Caller& caller, const HostProfile& host, const std::string& read_json) {
  std::lock_guard lock(caller.core.redis_profiles_lock);
  auto used = tunnelled_through(caller.core, host.id);
  if (!used) return std::unexpected(std::move(used.error()));
  if (*used) return std::unexpected(RpcError("profile_in_use", "A saved database profile references this SSH host."));
  auto replaced = storage::replace_mcp_host(caller.core.store(), host.id, read_json, nullptr);
  if (!replaced) return std::unexpected(failure(replaced.error()));
  if (!*replaced) return std::unexpected(revision_conflict());
  return json::Value{{"id", host.id}, {"deleted", true}};
}

// The host an operation names, checked against the grant and loaded under
// the configuration lock, which the operation keeps to its end.
struct Named {
  std::unique_lock<SpinningMutex> lock;
  HostProfile host;
};

std::expected<Named, RpcError> named_host(Caller& caller, const json::Value& params) {
  auto id = string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto allowed = authorize(caller, *id, kManage); !allowed) return std::unexpected(std::move(allowed.error()));
  std::unique_lock lock(caller.core.configuration_lock);
  auto loaded = caller.core.store().get<HostProfile>("hosts", *id);
  if (!loaded) return std::unexpected(failure(loaded.error()));
  if (!*loaded) return std::unexpected(RpcError("not_found", "SSH profile is unavailable."));
  return Named{std::move(lock), std::move(**loaded)};
}

// The host as read, when it is the revision the agent last read
// (`expected_revision`); the store compares it again as it writes.
std::expected<std::string, RpcError> as_expected(const HostProfile& host, const json::Value& params) {
  auto expected = string(params, "expected_revision");
  if (!expected) return std::unexpected(std::move(expected.error()));
  std::string read_json = json::write(host);
  if (protocol::revision_of(read_json) != *expected) return std::unexpected(revision_conflict());
  return read_json;
}

// The hosts held for the current configuration revision, if any. Never
// blocks.
std::shared_ptr<const HostsById> held_hosts(const Core& core) {
  auto& cache = core.configuration_cache();
  const auto revision = core.store().configuration_revision();
  std::lock_guard lock(cache.mutex);
  if (cache.hosts_revision != revision) return nullptr;
  return cache.hosts;
}

// The stored hosts as of the configuration revision, read once per revision:
// the agents' reads of one host then touch neither the store nor a lock
// that writers hold. The revision is taken before the rows, so a change that
// lands between the two is read again by the next call. None for the first
// read after a change, which reads its one host, so that an agent that
// changes and reads a host in turn never reads them all; and none when the
// hosts cannot all be read.
std::shared_ptr<const HostsById> hosts_by_id(Core& core) {
  auto& cache = core.configuration_cache();
  const auto revision = core.store().configuration_revision();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.hosts && cache.hosts_revision == revision) return cache.hosts;
    if (cache.host_reads_revision != revision) {
      cache.host_reads_revision = revision;
      cache.host_reads = 0;
    }
    if (++cache.host_reads < 2) return nullptr;
  }
  auto listed = core.store().list<HostProfile>("hosts");
  if (!listed) return nullptr;
  auto hosts = std::make_shared<HostsById>();
  for (auto& host : *listed) {
    std::string id = host.id;
    hosts->insert_or_assign(std::move(id), std::move(host));
  }
  std::shared_ptr<const HostsById> held = std::move(hosts);
  std::lock_guard lock(cache.mutex);
  cache.hosts_revision = revision;
  cache.hosts = held;
  return held;
}

// A read of the named host. It takes no configuration lock: a change under
// the lock replaces the stored row in one transaction, so a read sees the
// host before or after it, as with the lock.
template <class Read>
Result read_host(Caller& caller, const json::Value& params, Read read) {
  auto id = string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto allowed = authorize(caller, *id, kManage); !allowed) return std::unexpected(std::move(allowed.error()));
  if (auto hosts = caller.hosts ? caller.hosts : hosts_by_id(caller.core)) {
    const auto it = hosts->find(std::string(*id));
    if (it == hosts->end()) return std::unexpected(RpcError("not_found", "SSH profile is unavailable."));
    return read(it->second);
  }
  // The one host; a row that cannot be read fails only the reads of its own
  // host.
  auto loaded = caller.core.store().get<HostProfile>("hosts", *id);
  if (!loaded) return std::unexpected(failure(loaded.error()));
  if (!*loaded) return std::unexpected(RpcError("not_found", "SSH profile is unavailable."));
  return read(**loaded);
}

// A change of the named host, made only when the agent's `expected_revision`
// is the stored one. `edit` changes the copy and answers the id of a saved
// session, if any; the copy is validated and replaces the stored host
// unless the host changed meanwhile.
template <class Edit>
Result change_host(Caller& caller, const json::Value& params, Edit edit) {
  auto named = named_host(caller, params);
  if (!named) return std::unexpected(std::move(named.error()));
  HostProfile& host = named->host;
  auto read = as_expected(host, params);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string& read_json = *read;

  std::expected<std::optional<std::string>, RpcError> saved_session = edit(host);
  if (!saved_session) return std::unexpected(std::move(saved_session.error()));
  if (auto valid = host.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto replaced = storage::replace_mcp_host(caller.core.store(), host.id, read_json, &host);
  if (!replaced) return std::unexpected(failure(replaced.error()));
  if (!*replaced) return std::unexpected(revision_conflict());
  json::Value out = summary(host);
  if (*saved_session) out["profile_id"] = std::move(**saved_session);
  return out;
}

using Edited = std::expected<std::optional<std::string>, RpcError>;

Result host_get(Caller& caller, const json::Value& params) {
  return read_host(caller, params, [&](const HostProfile& host) { return host_details(caller, host); });
}

Result ssh_profile_list(Caller& caller, const json::Value& params) {
  return read_host(caller, params, [](const HostProfile& host) { return list_sessions(host); });
}

Result ssh_profile_get(Caller& caller, const json::Value& params) {
  return read_host(caller, params, [&](const HostProfile& host) { return get_session(caller, host, params); });
}

Result host_update(Caller& caller, const json::Value& params) {
  return change_host(caller, params, [&](HostProfile& host) -> Edited {
    if (auto edited = edit_mcp_host(caller.core, host, params, caller.grant); !edited)
      return std::unexpected(std::move(edited.error()));
    return std::nullopt;
  });
}

// mcp.host_rename and mcp.host_move: a new name or group.
Result relabel_host(Caller& caller, const json::Value& params, std::string_view key, std::string HostProfile::*field) {
  return change_host(caller, params, [&](HostProfile& host) -> Edited {
    auto label = new_label(params, key);
    if (!label) return std::unexpected(std::move(label.error()));
    host.*field = std::move(*label);
    return std::nullopt;
  });
}

Result host_rename(Caller& caller, const json::Value& params) {
  return relabel_host(caller, params, "name", &HostProfile::name);
}

Result host_move(Caller& caller, const json::Value& params) {
  return relabel_host(caller, params, "group", &HostProfile::group);
}

Result ssh_profile_save(Caller& caller, const json::Value& params) {
  return change_host(caller, params, [&](HostProfile& host) -> Edited {
    auto session = save_session(caller, host, params);
    if (!session) return std::unexpected(std::move(session.error()));
    return std::move(*session);
  });
}

Result ssh_profile_delete(Caller& caller, const json::Value& params) {
  return change_host(caller, params, [&](HostProfile& host) -> Edited {
    if (auto removed = delete_session(caller, host, params); !removed)
      return std::unexpected(std::move(removed.error()));
    return std::nullopt;
  });
}

Result host_delete(Caller& caller, const json::Value& params) {
  auto named = named_host(caller, params);
  if (!named) return std::unexpected(std::move(named.error()));
  auto read = as_expected(named->host, params);
  if (!read) return std::unexpected(std::move(read.error()));
  return delete_host(caller, named->host, *read);
}

// Every method of the family is the agents' alone, and needs the grant's
// own capability for profile management.
template <auto Operation>
Result managed_with(const dispatch::Call& call, const json::Value& params, std::shared_ptr<const HostsById> hosts) {
  const auto& grant = call.grant();
  if (!grant) return std::unexpected(denied("Use a registered MCP credential."));
  if (!permissions::has_capability(*grant, kManage))
    return std::unexpected(denied("Connection profile management requires its own grant."));
  Caller caller{*call.core, *grant, call.token, std::move(hosts)};
  return Operation(caller, params);
}

template <auto Operation>
Result managed(const dispatch::Call& call, const json::Value& params) {
  return managed_with<Operation>(call, params, nullptr);
}

// A read of one host: answered on the worker when the hosts are held for
// the current revision, which needs neither the store nor a pool thread;
// otherwise on the general pool, which reads them.
template <auto Operation>
boost::asio::awaitable<Result> held_read(dispatch::Call call) {
  if (auto hosts = held_hosts(*call.core)) co_return managed_with<Operation>(call, call.params, std::move(hosts));
  auto owner = call.core->shared_from_this();
  auto job = blocking::run(
      [owner = std::move(owner), call = std::move(call)] { return managed<Operation>(call, call.params); });
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(failure(done.error()));
  co_return std::move(*done);
}

}  // namespace

}  // namespace tarno::core::service::mcp_profiles

namespace tarno::core::service::dispatch {

namespace {

using namespace mcp_profiles;
using events::ResourceKind;

constexpr auto kConfiguration = ResourceKind::configuration;

// The dispatcher lets every caller through: the handler refuses the desktop
// itself, after the caller was audited as an agent would be.
constexpr Method kMethods[] = {
    async_method<held_read<host_get>>("mcp.host_get", Access::open),
    sync_method<managed<create_host>>("mcp.host_create", Access::open, Runs::database)
        .wakes()
        .publishes(kConfiguration),
    sync_method<managed<host_update>>("mcp.host_update", Access::open, Runs::database)
        .wakes()
        .publishes(kConfiguration),
    sync_method<managed<host_rename>>("mcp.host_rename", Access::open, Runs::database)
        .wakes()
        .publishes(kConfiguration),
    sync_method<managed<host_move>>("mcp.host_move", Access::open, Runs::database).wakes().publishes(kConfiguration),
    sync_method<managed<host_delete>>("mcp.host_delete", Access::open, Runs::database)
        .wakes()
        .publishes(kConfiguration),
    sync_method<managed<create_group>>("mcp.group_create", Access::open, Runs::database)
        .wakes()
        .publishes(kConfiguration),
    async_method<held_read<ssh_profile_list>>("mcp.ssh.profile.list", Access::open),
    async_method<held_read<ssh_profile_get>>("mcp.ssh.profile.get", Access::open),
    sync_method<managed<ssh_profile_save>>("mcp.ssh.profile.save", Access::open, Runs::database)
        .wakes()
        .publishes(kConfiguration, true),
    sync_method<managed<ssh_profile_delete>>("mcp.ssh.profile.delete", Access::open, Runs::database)
        .wakes()
        .publishes(kConfiguration, true),
};

}  // namespace

std::span<const Method> mcp_profiles_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
