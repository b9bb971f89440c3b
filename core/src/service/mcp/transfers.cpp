// mcp.transfer.*: an agent's single transfers. A start runs once per
// request id of the grant (transfers::start_once); the other actions read,
// cancel or resolve a transfer the grant started, once authorized_transfer
// accepts it under the grant as it is now. The core's agent gate refuses
// the whole family, and the file capabilities these actions need are held
// by no grant; the handler is reached by the wait and by tests in process.
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/mcp_transfers.hpp"

namespace tarno::core::service::mcp_transfers {

namespace asio = boost::asio;
using protocol::Grant;
using protocol::RpcError;

namespace {

// Shared by the whole process; the mutex guards only the pointer. The admission is const and
// shared, so callers can run it after letting go of the lock.
struct AdmissionSlot {
  std::mutex mutex;
  std::shared_ptr<const Admission> admission;
};

AdmissionSlot& admission_slot() {
  static AdmissionSlot slot;
  return slot;
}

// The returned pointer keeps the admission alive even if another one is installed while it runs.
// Null means that none is installed.
std::shared_ptr<const Admission> current_admission() {
  auto& slot = admission_slot();
  std::lock_guard lock(slot.mutex);
  return slot.admission;
}

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// Absent values are written as explicit nulls, so the answer has the same fields whether or not
// there is an error, a conflict or a warning.
json::Value detail(const transfers::TransferInfo& info) {
  json::Value out = json::Value::object();
  out["summary"] = transfers::transfer_summary(info);
  out["current_path"] = info.progress.current_path;
  out["error"] = optional_text(info.error);
  out["error_path"] = optional_text(info.progress.error_path);
  if (const auto& c = info.progress.pending_conflict)
    out["pending_conflict"] = {{"version", c->version},
                               {"path", c->path},
                               {"source_kind", c->source_kind},
                               {"destination_kind", c->destination_kind}};
  else
    out["pending_conflict"] = nullptr;
  out["cleanup_warning"] = optional_text(info.progress.cleanup_warning);
  return out;
}

}  // namespace

// An empty admission clears the slot, after which the grant's own capabilities decide again.
void admit_file_endpoints_for_testing(Admission admission) {
  auto& slot = admission_slot();
  std::lock_guard lock(slot.mutex);
  slot.admission = admission ? std::make_shared<const Admission>(std::move(admission)) : nullptr;
}

// An admission that accepts the grant supplies the scope grant, and the acting grant is left
// empty. Without one, or when it declines, the same grant fills both places.
transfers::AgentScope agent_scope(const Grant& grant, std::string_view token) {
  if (const auto admission = current_admission())
    if (auto scope_grant = (*admission)(grant)) return {std::nullopt, std::string(token), std::move(*scope_grant)};
  // The grant's capabilities count, and no grant holds the file ones.
  return {grant, std::string(token), grant};
}

// Needs both read and write, even for batch actions that only look. An installed admission can
// only add access: when it declines, the capabilities are still checked.
bool file_access(const Grant& grant) {
  if (const auto admission = current_admission())
    if ((*admission)(grant)) return true;
  return permissions::has_capability(grant, "files.read") && permissions::has_capability(grant, "files.write");
}

// Runs the check on a blocking thread with its own copies of the id and scope. A refusal comes
// back as the error, unlike in a batch's look_up, where it leaves an empty slot.
asio::awaitable<std::expected<transfers::TransferInfo, RpcError>> authorized(Core& core, std::string id,
                                                                             transfers::AgentScope scope) {
  auto checking = blocking::run([core = core.shared_from_this(), id = std::move(id), scope = std::move(scope)] {
    return transfers::authorized_transfer(*core, id, scope.grant, scope.scope_grant, scope.token);
  });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(failure(checked.error()));
  co_return std::move(*checked);
}

// A start has no transfer yet, so it branches off before the id is read. Every other method must
// pass `authorized` first, unknown ones included.
asio::awaitable<Answer> mcp_transfer(Core& core, std::string method, json::Value params, Grant grant,
                                     std::string token) {
  transfers::AgentScope scope = agent_scope(grant, token);
  if (method == "mcp.transfer.start") {
    auto starting = transfers::start_once(core, std::move(scope), std::move(params));
    co_return co_await std::move(starting);
  }
  // The id and the transfer come before the action's name, so an unknown
  // action without an id reports the missing field.
  auto id = service::string(params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto checking = authorized(core, std::string(*id), std::move(scope));
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Answers from the record the check returned, without a second lookup.
  if (method == "mcp.transfer.get") co_return transfers::transfer_summary(*checked);
  if (method == "mcp.transfer.detail") co_return detail(*checked);
  if (method == "mcp.transfer.cancel" || method == "mcp.transfer.resolve") {
    // The desktop method receives "local" and the params but neither grant nor token, so the check
    // above is what ties the transfer to this agent. It must stay ahead of this call.
    const std::string desktop = method == "mcp.transfer.cancel" ? "transfers.cancel" : "transfers.resolve";
    auto running = transfers::transfer(core, desktop, "local", std::move(params));
    co_return co_await std::move(running);
  }
  co_return std::unexpected(RpcError("unknown_action", "Unknown transfer action."));
}

}  // namespace tarno::core::service::mcp_transfers

namespace tarno::core::service::dispatch {

namespace {

namespace asio = boost::asio;
using protocol::RpcError;

RpcError unregistered() { return RpcError("permission_denied", "Use a registered MCP credential."); }

// The table sends the whole family here with the full method name, which mcp_transfer compares
// itself. A call without a grant is refused before its params are looked at.
asio::awaitable<Result> transfer_call(Call call) {
  if (!call.grant()) co_return std::unexpected(unregistered());
  auto running = mcp_transfers::mcp_transfer(*call.core, call.method, std::move(call.params), *call.grant(),
                                             std::move(call.token));
  co_return co_await std::move(running);
}

constexpr std::string_view kBatchPrefix = "mcp.transfer.batch.";

// Passes on only what follows the prefix: "mcp.transfer.batch.retry" becomes "retry". Names are
// not checked here; mcp_transfer_batch refuses an unknown one.
asio::awaitable<Result> batch_call(Call call) {
  if (!call.grant()) co_return std::unexpected(unregistered());
  auto running = mcp_transfers::mcp_transfer_batch(*call.core, call.method.substr(kBatchPrefix.size()),
                                                   std::move(call.params), *call.grant(), std::move(call.token));
  co_return co_await std::move(running);
}

constexpr std::string_view kZmodemPrefix = "mcp.zmodem.";

// Works like batch_call, but the handler takes the grant without the token.
asio::awaitable<Result> zmodem_call(Call call) {
  if (!call.grant()) co_return std::unexpected(unregistered());
  auto running = mcp_transfers::mcp_zmodem(*call.core, call.method.substr(kZmodemPrefix.size()), std::move(call.params),
                                           *call.grant());
  co_return co_await std::move(running);
}

using events::ResourceKind;

// mcp.transfer.batch. is the longer prefix, so it is matched first.
constexpr Method kMethods[] = {
    async_prefix_method<transfer_call>("mcp.transfer.", Access::agent),
    async_method<transfer_call>("mcp.transfer.start", Access::agent).publishes(ResourceKind::transfers),
    async_method<transfer_call>("mcp.transfer.get", Access::agent).locks(Lock::none),
    async_method<transfer_call>("mcp.transfer.cancel", Access::agent).publishes(ResourceKind::transfers),
    async_prefix_method<batch_call>("mcp.transfer.batch.", Access::agent),
    async_prefix_method<zmodem_call>("mcp.zmodem.", Access::agent),
};

}  // namespace

// The span points at a constant table with static storage, so it stays valid for the life of the
// process.
std::span<const Method> mcp_transfer_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
