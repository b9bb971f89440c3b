// The configuration family: host and group profiles (hosts.*, groups.*).
#include "tarno/core/service/configuration.hpp"

#include <nlohmann/json.hpp>

#include "dispatch.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/service/core.hpp"
#include "tarno/core/service/helpers.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::core::service::configuration {

std::expected<json::Value, protocol::RpcError> list_hosts(const Core& core, const std::optional<protocol::Grant>& grant) {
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

}  // namespace tarno::core::service::configuration

namespace tarno::core::service::dispatch {

namespace {

Result hosts_list(const Call& call) { return configuration::list_hosts(*call.core, call.grant); }

constexpr Method kMethods[] = {
    sync_method("hosts.list", Access::open, Runs::run, hosts_list),
};

}  // namespace

std::span<const Method> configuration_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
