// configuration.export and configuration.restore. The portable
// configuration is the saved configuration as one JSON document
// {"entries", "format": "tarno.configuration", "version": 1} that a client
// keeps and hands back later. It carries no secret, and a restore never
// brings MCP access back on.
//
// A restore is checked whole before anything happens, refused while
// anything runs, then, holding the settings, configuration and Redis
// profile locks in that order, copies the store to
// backups/before-restore-<uuid>.sqlite (the directory 0700) and replaces the
// ten record kinds in one transaction. Old copies are never removed.
#include "tarno/core/service/portable_check.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/android_forwards.hpp"
#include "tarno/core/service/forwarding.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/core/service/redis.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/storage/paths.hpp"
#include "tarno/core/storage/portable.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::service::portable {
namespace {

using storage::check_backup;
using storage::CheckedBackup;

using json::Value;
using protocol::RpcError;

using Answer = std::expected<Value, RpcError>;

// Whether a session runs or is being cancelled (sessions that exited or
// disconnected do not count), a tunnel runs or waits for its cleanup, or a
// transfer is queued, running or waiting for a decision, or an Android
// tunnel runs or waits for its device to confirm a reverse is gone.
bool active_resources(const Core& core) {
  if (core.forwarding && forwarding::busy(*core.forwarding)) return true;
  if (android::android_forwards_busy(core)) return true;
  if (core.transfers && transfers::busy(*core.transfers)) return true;
  if (!core.sessions) return false;
  for (const auto& session : core.sessions->all()) {
    const auto state = session->info.lock()->state;
    if (state == protocol::SessionState::running || state == protocol::SessionState::cancel_requested) return true;
  }
  return false;
}

// The store step of a restore, on a blocking thread; the path of the copy.
std::expected<std::string, RpcError> restore_store(Core& core, const CheckedBackup& backup) {
  std::lock_guard settings_lock(core.administration_lock);
  std::lock_guard configuration_lock(core.configuration_lock);
  std::lock_guard redis_lock(core.redis_profiles_lock);
  auto& store = core.store();

  auto profiles = store.list<Value>("redis_profiles");
  if (!profiles) return std::unexpected(failure(profiles.error()));
  for (const auto& profile : *profiles) {
    const auto& credential = dispatch::member(profile, "credential_id");
    if (!credential.is_string()) continue;
    if (auto marked = redis::mark_redis_cleanup(core, credential.get<std::string>()); !marked)
      return std::unexpected(std::move(marked.error()));
  }

  const auto directory = core.data_dir() / "backups";
  if (auto made = storage::private_dir(directory); !made)
    return std::unexpected(RpcError("operation_failed", "The backups directory " + directory.string() +
                                                            " cannot be created: " + made.error().message()));
  const auto copy = directory / ("before-restore-" + platform::uuid_v4_string() + ".sqlite");
  if (auto restored = storage::portable_restore(store, backup.entries, backup.legacy_groups, copy); !restored)
    return std::unexpected(failure(restored.error()));
  (void)redis::clean_redis_secrets(core);
  return copy.string();
}

boost::asio::awaitable<Answer> export_configuration(std::shared_ptr<Core> core) {
  auto job = blocking::database([core] { return storage::portable_export(core->store()); });
  auto document = co_await std::move(job);
  if (!document) co_return std::unexpected(failure(document.error()));
  co_return std::move(*document);
}

boost::asio::awaitable<Answer> restore_configuration(std::shared_ptr<Core> core, json::Value params) {
  auto checked = check_backup(params);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (active_resources(*core))
    co_return std::unexpected(RpcError("busy", "Close active resources before restoring configuration"));
  auto job = blocking::database([core, backup = std::move(*checked)] { return restore_store(*core, backup); });
  auto copy = co_await std::move(job);
  if (!copy) co_return std::unexpected(failure(copy.error()));
  core->events().publish_resource(events::ResourceKind::configuration);
  Value answer{
      {"backup_path", std::move(*copy)}, {"credentials_restored", false}, {"mcp_enabled", false}, {"restored", true}};
  co_return answer;
}

}  // namespace
}  // namespace tarno::core::service::portable

namespace tarno::core::service::dispatch {
namespace {

boost::asio::awaitable<Result> configuration_export(Call call) {
  auto exporting = portable::export_configuration(call.core->shared_from_this());
  co_return co_await std::move(exporting);
}

boost::asio::awaitable<Result> configuration_restore(Call call) {
  auto restoring = portable::restore_configuration(call.core->shared_from_this(), std::move(call.params));
  co_return co_await std::move(restoring);
}

constexpr Method kMethods[] = {
    async_method<configuration_export>("configuration.export", Access::admin),
    // A restore replaces the whole configuration: it runs alone, and the
    // event is its own (published once the store is replaced).
    async_method<configuration_restore>("configuration.restore", Access::admin).locks(Lock::exclusive, true).wakes(),
};

}  // namespace

std::span<const Method> portable_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
