// remote_sessions.list: the persistent sessions of a saved SSH host, for the
// desktop and for agents with the capability "remote_sessions" on the host.
// The caller's access is checked again after every wait (the host's gate,
// its connection, its answer), so that a grant revoked meanwhile stops the
// call at the next check.
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/remote_sessions/service.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/service/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/kernel/keyed_gate.hpp"

namespace tarno::core::service::dispatch {

namespace {

namespace asio = boost::asio;
namespace mux = remote_sessions;
using protocol::RpcError;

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

asio::awaitable<Result> list_remote_sessions(Call call) {
  auto target = string(call.params, "target");
  if (!target) co_return std::unexpected(std::move(target.error()));
  CallAccess access{call.core->shared_from_this(), call.token, std::string(*target), "remote_sessions", call.admin()};
  if (auto allowed = call.core->allowed(call.grant(), call.token, access.target, access.capability); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto gate = keyed_gate(call.core->host_gates(), access.target);
  auto guard = co_await gate->lock();
  auto checking = recheck(access);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  auto connecting = connections::connection(*access.core, access.target, std::nullopt);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  checking = recheck(access);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  auto listing = mux::mux_inventory(*access.core, mux::MuxHost{std::move(*connection), std::nullopt});
  auto inventory = co_await std::move(listing);
  if (!inventory) co_return std::unexpected(std::move(inventory.error()));
  checking = recheck(access);
  if (auto checked = co_await std::move(checking); !checked) co_return std::unexpected(std::move(checked.error()));
  co_return mux::to_json(*inventory);
}

constexpr Method kMethods[] = {
    async_method<list_remote_sessions>("remote_sessions.list", Access::open),
};

}  // namespace

std::span<const Method> remote_session_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
