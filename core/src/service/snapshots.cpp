// snapshot and snapshot.sync: the desktop learns the daemon's whole state in
// one answer and then asks only for what moved. The configuration object is
// rebuilt only when the store's configuration revision moved, and is sent
// only when the client's revision text differs; the workspace and each
// live list only when their counters differ from the ones the client holds.
#include "tarno/core/service/snapshots.hpp"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "rpc/configuration_cache.hpp"
#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/workspaces.hpp"
#include "tarno/core/storage/groups.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/database.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/identity.hpp"
#include "tarno/protocol/proxy.hpp"
#include "tarno/protocol/redis.hpp"
#include "tarno/protocol/serial.hpp"
#include "tarno/version.hpp"

namespace tarno::core::service::snapshots {
namespace {

using protocol::Error;
using protocol::RpcError;
using protocol::workspace::ResourceRevision;

constexpr int kProtocol = 4;

// An empty table gives an empty JSON array, because `out` starts as an array and not as null. A
// failed listing passes its error up unchanged, and no partial list is returned.
template <class T>
std::expected<json::Value, Error> records(const Core& core, std::string_view kind) {
  auto listed = core.store().list<T>(kind);
  if (!listed) return std::unexpected(std::move(listed.error()));
  json::Value out = json::Value::array();
  for (const auto& record : *listed) out.push_back(json::to_value(record));
  return out;
}

std::expected<json::Value, Error> names(const Core& core, storage::groups::Scope scope) {
  auto listed = core.store().group_names(scope);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return json::Value(std::move(*listed));
}

// Turns the stored order into one object keyed by group name, with each group's members as its
// value. No stored order gives an empty object rather than null.
std::expected<json::Value, Error> order(const Core& core, storage::groups::Scope scope) {
  auto stored = core.store().group_order(scope);
  if (!stored) return std::unexpected(std::move(stored.error()));
  json::Value out = json::Value::object();
  for (auto& [name, members] : *stored) out[name] = std::move(members);
  return out;
}

// The stored grants as an agent sees them, and without the hash of their
// token, which never leaves the daemon.
std::expected<json::Value, Error> reduced_grants(const Core& core) {
  auto stored = core.store().list<protocol::Grant>("grants");
  if (!stored) return std::unexpected(std::move(stored.error()));
  json::Value out = json::Value::array();
  for (auto& grant : *stored) {
    protocol::Grant seen = permissions::agent_grant(std::move(grant));
    seen.token_hash.clear();
    out.push_back(json::to_value(seen));
  }
  return out;
}

// Assembles the configuration object from separate store reads. The first failure ends the chain:
// later steps are skipped, the half-filled object is dropped and that error is returned, so a
// caller gets either the whole configuration or none of it.
std::expected<json::Value, Error> build(const Core& core) {
  using storage::groups::Scope;
  auto grants = reduced_grants(core);
  if (!grants) return std::unexpected(std::move(grants.error()));
  json::Value out = json::Value::object();
  out["version"] = kTarnodVersion;
  out["protocol"] = kProtocol;
  // Takes the finished part by value and moves it in under `key`. The read that produces a part is
  // an argument of the call, so it runs only if the `if (step)` before it let the call happen.
  const auto add = [&out](const char* key, std::expected<json::Value, Error> part) -> std::expected<void, Error> {
    if (!part) return std::unexpected(std::move(part.error()));
    out[key] = std::move(*part);
    return {};
  };
  std::expected<void, Error> step = add("hosts", records<protocol::HostProfile>(core, "hosts"));
  if (step) step = add("serial_profiles", records<protocol::serial::SerialProfile>(core, "serial_profiles"));
  if (step) step = add("identities", records<protocol::Identity>(core, "identities"));
  // Set directly rather than through `add`, since the error case of the grants was already handled
  // at the top.
  if (step) out["grants"] = std::move(*grants);
  if (step) step = add("settings", core.settings());
  if (step) step = add("redis_profiles", records<protocol::redis::RedisProfile>(core, "redis_profiles"));
  if (step) step = add("database_profiles", records<protocol::database::DatabaseProfile>(core, "database_profiles"));
  if (step) step = add("proxies", records<protocol::proxy::ProxyProfile>(core, "proxies"));
  if (step) step = add("groups", names(core, Scope::terminal));
  if (step) step = add("database_groups", names(core, Scope::database));
  if (step) step = add("group_order", order(core, Scope::terminal));
  if (step) step = add("database_group_order", order(core, Scope::database));
  if (!step) return std::unexpected(std::move(step.error()));
  return out;
}

// A blocking step of a snapshot, on the database gate, holding the core.
template <class F>
auto on_database(Core& core, F work) {
  // The lambda owns a shared pointer to the core, so the core stays alive while the work runs on
  // the blocking side, whatever becomes of the coroutine that asked for it.
  return blocking::database([held = core.shared_from_this(), work = std::move(work)] { return work(*held); });
}

boost::asio::awaitable<std::expected<json::Value, RpcError>> snapshot(Core& core) {
  auto building = on_database(core, [](Core& c) { return configuration_snapshot(c); });
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(failure(built.error()));
  json::Value out = std::move(built->second);
  // With no earlier counters to compare against, nothing can be left out as unchanged.
  auto computing = runtime_since(core, std::nullopt, core.events().versions());
  auto runtime = co_await std::move(computing);
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));
  // The runtime parts join the configuration at the top level here, so a runtime key with the same
  // name as a configuration key would replace it. In sync_snapshot they stay apart under
  // `runtime`.
  for (auto& [key, value] : runtime->items()) out[key] = std::move(value);
  co_return out;
}

// The counters the client holds, when they are of this run and read.
std::optional<ResourceVersions> callers_counters(const Core& core, const json::Value& params) {
  const json::Value& instance = dispatch::member(params, "event_instance");
  // The type is tested before get_ref, which throws on a value that is not a string. Counters from
  // another instance are discarded, because equal numbers from two runs say nothing about equal
  // state.
  if (!instance.is_string() || instance.get_ref<const std::string&>() != core.instance_id()) return std::nullopt;
  // Counters that cannot be read count as none, so the client gets the full state instead of an
  // error.
  auto read = json::read<ResourceVersions>(dispatch::member(params, "resources"));
  if (!read) return std::nullopt;
  return *read;
}

boost::asio::awaitable<std::expected<json::Value, RpcError>> sync_snapshot(Core& core, json::Value params) {
  // Both are read before any state and sent back as they were here. If the workspace counter is 7
  // now and moves to 8 during the reads below, the answer still says 7; the next call compares 7
  // with 8 and sends the workspace again. Reading them last could label old data with a new
  // counter, and that change would be missed.
  const std::uint64_t revision = core.events().revision();
  const ResourceVersions current = core.events().versions();
  const std::optional<ResourceVersions> since = callers_counters(core, params);

  json::Value out = json::Value::object();
  const std::string text = configuration_revision_text(core, core.store().configuration_revision());
  const json::Value& held = dispatch::member(params, "config_revision");
  // A null configuration tells the client to keep the one it holds. A missing or non-string
  // revision falls to the other branch and gets the full object.
  if (held.is_string() && held.get_ref<const std::string&>() == text) {
    out["configuration"] = nullptr;
    out["config_revision"] = text;
  } else {
    auto building = on_database(core, [](Core& c) { return configuration_snapshot(c); });
    auto built = co_await std::move(building);
    if (!built) co_return std::unexpected(failure(built.error()));
    out["configuration"] = std::move(built->second);
    // The revision comes from the build and not from `text`, since the store may have moved on
    // between the comparison and the build.
    out["config_revision"] = configuration_revision_text(core, built->first);
  }

  // Compared for equality, not order: any difference sends the layout again.
  if (since && since->workspace == current.workspace) {
    out["workspace"] = nullptr;
  } else {
    auto reading = on_database(core, [](Core& c) { return workspaces::workspace_snapshot(c); });
    auto layout = co_await std::move(reading);
    if (!layout) co_return std::unexpected(failure(layout.error()));
    out["workspace"] = std::move(*layout);
  }

  auto computing = runtime_since(core, since, current);
  auto runtime = co_await std::move(computing);
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));
  out["runtime"] = std::move(*runtime);
  out["events"] = json::to_value(ResourceRevision{core.instance_id(), revision, false, current});
  co_return out;
}

}  // namespace

// The instance id is part of the text, so revision 42 of instance "a" gives "a:42" and does not
// match "b:42" from another run.
std::string configuration_revision_text(const Core& core, std::uint64_t revision) {
  return core.instance_id() + ":" + std::to_string(revision);
}

// The revision is read before the records, so an object is never older
// than the revision it is paired with; a change that lands during the
// build is read again by the next call.
std::expected<std::pair<std::uint64_t, json::Value>, Error> configuration_snapshot(Core& core) {
  ConfigurationCache& cache = core.configuration_cache();
  // Held through the revision check and the build, so callers that arrive together do not build
  // twice: the later one waits and then finds the fresh object. The wait blocks its thread, which
  // is why the coroutines here reach this function through on_database.
  std::lock_guard lock(cache.snapshot_mutex);
  const std::uint64_t revision = core.store().configuration_revision();
  if (cache.snapshot && cache.snapshot_revision == revision) return std::pair{revision, *cache.snapshot};
  auto built = build(core);
  if (!built) return std::unexpected(std::move(built.error()));
  // Reached only after a full build, so a failure leaves the earlier object and its revision
  // paired as they were. The cache takes a copy and the caller gets the original.
  cache.snapshot_revision = revision;
  cache.snapshot = *built;
  return std::pair{revision, std::move(*built)};
}

}  // namespace tarno::core::service::snapshots

namespace tarno::core::service::dispatch {
namespace {

// The call is taken by value, so the coroutine frame owns it and the core it points through for as
// long as the answer is being built.
boost::asio::awaitable<Result> snapshot_call(Call call) {
  auto answering = snapshots::snapshot(*call.core);
  co_return co_await std::move(answering);
}

boost::asio::awaitable<Result> sync_snapshot_call(Call call) {
  auto answering = snapshots::sync_snapshot(*call.core, std::move(call.params));
  co_return co_await std::move(answering);
}

// Read-only and waited for by the desktop: neither waits for a restore.
constexpr Method kMethods[] = {
    async_method<snapshot_call>("snapshot", Access::admin).locks(Lock::none),
    async_method<sync_snapshot_call>("snapshot.sync", Access::admin).locks(Lock::none),
};

}  // namespace

std::span<const Method> snapshot_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
