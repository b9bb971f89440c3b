// remote_tasks.enable and remote_tasks.list: the task journal of a saved
// SSH host, for the desktop only. Enabling installs the journal's programs
// in the remote account; listing reads the journal and the Codex panes of
// the host, keeps the pane questions, raises the notifications the hub has
// not recorded yet and answers the tasks.
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/remote_sessions/mux.hpp"
#include "tarno/core/service/remote_sessions.hpp"
#include "tarno/core/remote_tasks/host.hpp"
#include "tarno/core/remote_tasks/notify.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/terminal/shell_integration.hpp"

namespace tarno::core::service::dispatch {

namespace {

namespace asio = boost::asio;
namespace tasks = remote_tasks;
using protocol::RpcError;

asio::awaitable<Result> enable_remote_tasks(Call call) {
  auto target = string(call.params, "target");
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto connecting = connections::connection(*call.core, std::string(*target), std::nullopt);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  const std::string launch = terminal::shell_integration::launch((*connection)->host().address, tasks::kMuxToken, true);
  auto running = remote_sessions::read_mux(*call.core, {*connection, std::nullopt}, tasks::install_command(launch));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  if (ran->exit_status == 0) co_return json::Value(true);
  co_return std::unexpected(RpcError::localized("remote_tasks_install_failed", ran->exit_status == tasks::kNoPython
                                                                                   ? "remote_tasks.python_required"
                                                                                   : "remote_tasks.install_failed"));
}

asio::awaitable<Result> list_remote_tasks(Call call) {
  auto target = string(call.params, "target");
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::string host(*target);
  auto connecting = connections::connection(*call.core, host, std::nullopt);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto running = remote_sessions::read_mux(*call.core, {*connection, std::nullopt},
                                           remote_sessions::mux_shell(tasks::listing_script()));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  auto listing = tasks::parse_listing(ran->standard_output, ran->exit_status);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  tasks::record_listing(*call.core->mux_questions, call.core->notifications.get(), host, listing->tasks,
                        listing->panes);
  json::Value list = json::Value::array();
  for (const auto& task : listing->tasks) list.push_back(tasks::to_json(task));
  json::Value out = json::Value::object();
  out["enabled"] = listing->enabled;
  out["tasks"] = std::move(list);
  co_return out;
}

constexpr Method kMethods[] = {
    async_method<enable_remote_tasks>("remote_tasks.enable", Access::admin),
    async_method<list_remote_tasks>("remote_tasks.list", Access::admin),
    // Every other name is the desktop's too, and unknown.
    reserved("remote_tasks.", Access::admin),
};

}  // namespace

std::span<const Method> remote_task_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
