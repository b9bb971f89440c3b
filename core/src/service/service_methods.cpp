// The service's own methods: the handshake, diagnostics, the change
// long-poll, the stop request and the settings defaults.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/stream/output_buffer.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/tunnels/flows.hpp"
#include "tarno/json/record.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/protocol/capabilities.hpp"
#include "tarno/protocol/settings.hpp"
#include "tarno/version.hpp"

namespace tarno::core::service::dispatch {

namespace {

constexpr std::string_view kVersion = kTarnodVersion;
constexpr int kProtocol = 4;
constexpr std::uint64_t kAuditShown = 100;
constexpr std::uint64_t kQueueSlots = 128;

const json::Value& capability_names() {
  static const json::Value names = [] {
    json::Value list = json::Value::array();
    for (const auto& name : protocol::capabilities()) list.push_back(name);
    return list;
  }();
  return names;
}

// The answer is the same for the life of a core; each worker keeps the one
// of the core it last answered for, so that a hello costs one copy and no
// system call.
Result hello(const Call& call, const json::Value&) {
  struct Answer {
    std::string instance_id;
    json::Value value;
  };
  static thread_local Answer answer;
  const std::string& instance = call.core->instance_id();
  if (answer.value.is_null() || answer.instance_id != instance) {
    answer.value = json::Value{{"protocol", kProtocol},
                               {"version", kVersion},
                               {"instance_id", instance},
                               {"capabilities", capability_names()},
                               {"pid", ::getpid()}};
    answer.instance_id = instance;
  }
  return answer.value;
}

json::Value resources(const Core& core) {
  return json::Value{
      {"output_retained_bytes", stream::output_budget()->used()},
      {"output_budget_bytes", stream::kOutputBudgetLimit},
      {"tracked_tasks", core.tasks().size()},
      {"forward_connections", tunnels::forward_connections_in_use()},
      {"transfer_queue_used", kQueueSlots - std::min(kQueueSlots, std::uint64_t{core.transfer_queue->available()})},
      {"retained_batches", core.batches ? transfers::batch_count(*core.batches) : std::size_t{0}},
      {"retained_sessions", core.sessions ? core.sessions->size() : std::size_t{0}},
      {"retained_transfers", core.transfers ? core.transfers->size() : std::size_t{0}},
  };
}

Result diagnostics(const Call& call, const json::Value&) {
  const Core& core = *call.core;
  auto pending = core.store().list<json::Value>("credential_pending");
  if (!pending) return std::unexpected(failure(pending.error()));
  auto audit = core.store().recent<json::Value>("audit", kAuditShown, 0);
  if (!audit) return std::unexpected(failure(audit.error()));
  auto dedupe = core.store().dedupe_count();
  if (!dedupe) return std::unexpected(failure(dedupe.error()));
  auto audited = core.store().count("audit");
  if (!audited) return std::unexpected(failure(audited.error()));

  json::Value counted = resources(core);
  counted["dedupe_records"] = *dedupe;
  counted["audit_records"] = *audited;
  const auto& dir = core.data_dir();
  return json::Value{
      {"version", kVersion},
      {"protocol", kProtocol},
      {"pid", ::getpid()},
      {"metrics", core.metrics.snapshot()},
      {"connection_metrics", connections::connection_metrics(*call.core)},
      {"pending_credentials", std::move(*pending)},
      {"cleanup_pending", (dir / "transfer-cleanup" / "pending").string()},
      {"cleanup_quarantine", (dir / "transfer-cleanup" / "quarantine").string()},
      {"database", "Available"},
      {"sqlite", ::sqlite3_libversion()},
      {"ssh_agent", std::getenv("SSH_AUTH_SOCK") != nullptr},
      {"data_directory", dir.string()},
      {"capabilities", capability_names()},
      {"capability_matrix", protocol::capability_registry()},
      {"limits",
       {"Following remote directories requires explicit shell integration installation",
        "Sandbox, minimum macOS, Intel and physical serial devices require separate acceptance",
        "Transfer rate limits are unavailable"}},
      {"resources", std::move(counted)},
      {"audit", std::move(*audit)},
      {"startup_log", (dir / "startup.log").string()},
  };
}

// Waits only for a client of this run of the service; any other is told to
// resynchronise at once.
boost::asio::awaitable<Result> events_wait(Call call) {
  Core& core = *call.core;
  const auto& instance = member(call.params, "instance_id");
  const bool same_run = instance.is_string() && instance.get_ref<const std::string&>() == core.instance_id();
  std::uint64_t revision = 0;
  if (same_run) {
    auto waiting = core.events().wait(unsigned_param(call.params, "revision").value_or(0), core.cancel());
    revision = co_await std::move(waiting);
  } else {
    revision = core.events().revision();
  }
  co_return json::to_value(
      protocol::workspace::ResourceRevision{core.instance_id(), revision, !same_run, core.events().versions()});
}

// Cancelling the root token ends the accept loops and starts the shut-down;
// the reply still goes out.
Result service_stop(const Call& call, const json::Value&) {
  call.core->cancel().cancel();
  return true;
}

Result settings_defaults(const Call&, const json::Value&) { return protocol::default_settings(); }

constexpr Method kMethods[] = {
    sync_method<hello>("hello", Access::open, Runs::worker),
    sync_method<diagnostics>("diagnostics", Access::admin, Runs::database),
    // A long wait: it must not hold up a restore.
    async_method<events_wait>("events.wait", Access::admin).locks(Lock::none),
    sync_method<service_stop>("service.stop", Access::admin, Runs::worker),
    sync_method<settings_defaults>("settings.defaults", Access::admin, Runs::worker),
};

}  // namespace

std::span<const Method> service_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
