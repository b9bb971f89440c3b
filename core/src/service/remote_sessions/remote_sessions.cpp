// remote_sessions.list, .create, .rename and .end: the persistent sessions of
// a saved SSH host, for the desktop and for agents with the capability
// "remote_sessions" (listing, creating) or "remote_sessions.manage"
// (renaming, ending) on the host.
//
// Every method holds the host's gate for its whole run, so persistent-session
// work on one host happens one call at a time. The caller's access is checked
// again after every wait (the gate, the connection, the host's answers, the
// store), so that a grant revoked meanwhile stops the call at the next check.
//
// Creation keeps a receipt per caller and request id: recorded before the
// host is asked, confirmed with the new session's key afterwards. A repeated
// request answers the confirmed session; one whose first outcome is unknown
// is never run again.
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/remote_sessions/create_request.hpp"
#include "tarno/core/service/remote_sessions.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/ssh_sessions.hpp"
#include "tarno/core/storage/kinds.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/protocol/text.hpp"

namespace tarno::core::service::dispatch {

namespace {

namespace asio = boost::asio;
namespace mux = remote_sessions;
using protocol::RpcError;

constexpr std::size_t kMostNameBytes = 64;

struct CallAccess {
  std::shared_ptr<Core> core;
  std::string token;
  std::string target;
  std::string capability;
  bool admin = false;
};

// The desktop's access never changes; an agent's grant is read again.
asio::awaitable<std::expected<void, RpcError>> recheck(const CallAccess& access) {
  if (access.admin) co_return access.core->allowed(std::nullopt, access.token, access.target, access.capability);
  auto resolving = blocking::database([core = access.core, token = access.token] { return core->grant(token); });
  auto grant = co_await std::move(resolving);
  if (!grant) co_return std::unexpected(failure(grant.error()));
  co_return access.core->allowed(*grant, access.token, access.target, access.capability);
}

// The target and the first check, before anything waits.
std::expected<CallAccess, RpcError> admit(const Call& call, std::string capability) {
  auto target = string(call.params, "target");
  if (!target) return std::unexpected(std::move(target.error()));
  CallAccess access{call.core->shared_from_this(), call.token, std::string(*target), std::move(capability),
                    call.admin()};
  if (auto allowed = call.core->allowed(call.grant(), call.token, access.target, access.capability); !allowed)
    return std::unexpected(std::move(allowed.error()));
  return access;
}

// A call that holds the host's gate and its connection.
struct OnHost {
  CallAccess access;
  std::shared_ptr<kernel::Mutex> gate;
  kernel::MutexGuard guard;
  mux::MuxHost host;
};

asio::awaitable<std::expected<OnHost, RpcError>> reach_host(CallAccess access) {
  OnHost on{std::move(access), nullptr, {}, {}};
  on.gate = kernel::keyed_gate(on.access.core->host_gates(), on.access.target);
  on.guard = co_await on.gate->lock();
  auto checking = recheck(on.access);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  auto connecting = connections::connection(*on.access.core, on.access.target, std::nullopt);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  on.host = mux::MuxHost{std::move(*connection), std::nullopt};
  checking = recheck(on.access);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return on;
}

asio::awaitable<Result> list_remote_sessions(Call call) {
  auto access = admit(call, "remote_sessions");
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto reaching = reach_host(std::move(*access));
  auto on = co_await std::move(reaching);
  if (!on) co_return std::unexpected(std::move(on.error()));
  auto listing = mux::mux_inventory(*on->access.core, on->host);
  auto inventory = co_await std::move(listing);
  if (!inventory) co_return std::unexpected(std::move(inventory.error()));
  auto querying = mux::query_activity(*on->access.core, on->host, *inventory);
  co_await std::move(querying);
  auto checking = recheck(on->access);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return mux::to_json(*inventory);
}

RpcError request_limit() { return RpcError("resource_limit", "The persistent session request ID limit was reached."); }

asio::awaitable<Result> create_remote_session(Call call) {
  auto access = admit(call, "remote_sessions");
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto request = ssh_sessions::session_request_key(call.params);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (!*request)
    co_return std::unexpected(RpcError("invalid_input", "Provide a request_id to create a persistent session."));
  const std::string id = std::move(**request);
  auto reaching = reach_host(std::move(*access));
  auto on = co_await std::move(reaching);
  if (!on) co_return std::unexpected(std::move(on.error()));
  const std::shared_ptr<Core> core = on->access.core;
  const std::string& target = on->access.target;

  const std::string kind = "remote_session_create:" + permissions::hash_token(call.caller.client_id());
  auto request_gate = kernel::keyed_gate(core->request_gates(), kind + ":" + id);
  auto request_guard = co_await request_gate->lock();
  auto checking = recheck(on->access);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  auto reading = blocking::database([core, kind, id] { return core->store().get<mux::CreateRequest>(kind, id); });
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(failure(stored.error()));

  if (*stored) {
    const mux::CreateRequest& first = **stored;
    if (first.target != target)
      co_return std::unexpected(RpcError("invalid_input", "This request_id was used for a different host."));
    if (!first.remote_session_key)
      co_return std::unexpected(
          RpcError("result_expired",
                   "Creation could not be confirmed. List the host's persistent sessions before creating another."));
    auto finding = mux::find_mux(*core, on->host, *first.remote_session_key);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found.error()));
    checking = recheck(on->access);
    if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
    co_return mux::to_json(*found);
  }

  // Recorded before the host is asked: whatever happens from there on, a
  // retry of this request id never creates a second session.
  mux::CreateHook record = [&]() -> asio::awaitable<std::expected<void, RpcError>> {
    auto rechecking = recheck(on->access);
    if (auto checked = co_await std::move(rechecking); !checked) co_return std::unexpected(std::move(checked.error()));
    auto inserting = blocking::database([core, kind, id, text = json::write(mux::CreateRequest{target, std::nullopt})] {
      return core->store().insert_receipt_text(kind, id, text, storage::kReceiptMaximum, "$.remote_session_key");
    });
    auto inserted = co_await std::move(inserting);
    if (!inserted) co_return std::unexpected(failure(inserted.error()));
    if (!*inserted) co_return std::unexpected(request_limit());
    co_return std::expected<void, RpcError>{};
  };
  auto creating = mux::create_mux(*core, on->host, std::move(record));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto confirming = blocking::database([core, kind, id, receipt = mux::CreateRequest{target, created->key}] {
    return core->store().put(kind, id, receipt);
  });
  if (auto confirmed = co_await std::move(confirming); !confirmed)
    co_return std::unexpected(failure(confirmed.error()));
  checking = recheck(on->access);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return mux::to_json(*created);
}

// Names the user chooses also keep clear of what the multiplexers treat
// specially: an option's dash, screen's pid.name separator, tmux's target
// separators.
bool acceptable_name(std::string_view name) {
  return mux::usable_name(name) && name.size() <= kMostNameBytes && !name.starts_with('-') &&
         name.find_first_of(".:/;") == std::string_view::npos;
}

RpcError action_failed() {
  return mux::remote_error("remote_session_operation_failed", "core.remote_sessions.action_failed");
}

asio::awaitable<Result> manage_remote_session(Call call, bool rename) {
  auto access = admit(call, "remote_sessions.manage");
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto reaching = reach_host(std::move(*access));
  auto on = co_await std::move(reaching);
  if (!on) co_return std::unexpected(std::move(on.error()));
  const std::shared_ptr<Core> core = on->access.core;
  const std::string target = on->access.target;

  auto key = string(call.params, "key");
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto finding = mux::find_mux(*core, on->host, std::string(*key));
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::string name;
  if (rename) {
    auto given = string(call.params, "name");
    if (!given) co_return std::unexpected(std::move(given.error()));
    name = protocol::text::trim(*given);
    if (!acceptable_name(name))
      co_return std::unexpected(mux::remote_error("invalid_input", "core.remote_sessions.invalid_name"));
  }
  auto checking = recheck(on->access);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));

  auto running = mux::read_mux(*core, on->host, found->management_command(rename ? "rename" : "end", name));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  if (ran->exit_status != 0) co_return std::unexpected(action_failed());

  if (!rename) {
    auto returning = blocking::run([core, target, key = found->key, host = on->host.connection->host().name] {
      auto workspace = hold_workspace(*core);
      return mux::return_ended_mux_tabs_to_shell(*core, *workspace, target, key, host);
    });
    if (auto returned = co_await std::move(returning); !returned) co_return std::unexpected(failure(returned.error()));
    co_return json::Value(true);
  }
  finding = mux::find_mux(*core, on->host, found->key);
  auto renamed = co_await std::move(finding);
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  if (renamed->name != name) co_return std::unexpected(action_failed());
  auto retitling =
      blocking::run([core, target, key = found->key, name] { return rename_workspace_tabs(*core, target, key, name); });
  if (auto retitled = co_await std::move(retitling); !retitled) co_return std::unexpected(failure(retitled.error()));
  co_return json::Value(true);
}

asio::awaitable<Result> rename_remote_session(Call call) {
  auto renaming = manage_remote_session(std::move(call), true);
  co_return co_await std::move(renaming);
}

asio::awaitable<Result> end_remote_session(Call call) {
  auto ending = manage_remote_session(std::move(call), false);
  co_return co_await std::move(ending);
}

constexpr Method kMethods[] = {
    async_method<list_remote_sessions>("remote_sessions.list", Access::open),
    async_method<create_remote_session>("remote_sessions.create", Access::open),
    async_method<rename_remote_session>("remote_sessions.rename", Access::open),
    async_method<end_remote_session>("remote_sessions.end", Access::open),
};

}  // namespace

std::span<const Method> remote_session_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
