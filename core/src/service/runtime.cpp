// The live part of a snapshot: SSH connections, saved forwards with their
// live state, terminal sessions, transfers and transfer batches. Each group
// is rebuilt only when a counter it follows moved since the client's.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/service/android_forwards.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/forwarding.hpp"
#include "tarno/core/service/snapshots.hpp"
#include "tarno/core/service/transfers.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/core/tunnels/tunnel.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/forward_rule.hpp"
#include "tarno/protocol/session_info.hpp"

namespace tarno::core::service::snapshots {
namespace {

using protocol::ForwardRule;
using protocol::RpcError;
using Answer = std::expected<json::Value, RpcError>;

// Sorted by `key`, byte order, keeping the order of equal keys.
void sort_by(json::Value& list, const char* key) {
  std::stable_sort(list.begin(), list.end(), [key](const json::Value& a, const json::Value& b) {
    return a[key].get_ref<const std::string&>() < b[key].get_ref<const std::string&>();
  });
}

boost::asio::awaitable<json::Value> connection_entries(Core& core) {
  json::Value out = json::Value::array();
  if (!core.connections) co_return out;
  std::vector<std::shared_ptr<ssh::SshConnection>> live;
  {
    auto guard = co_await core.connections->pool_lock.lock();
    for (const auto& [id, connection] : core.connections->pool) live.push_back(connection);
  }
  // The SFTP view is opened once per connection and kept; its cell is
  // written once, so reading it without its lock is enough.
  for (const auto& connection : live)
    out.push_back(json::Value{{"target", connection->host_id()},
                              {"state", connection->healthy_now() ? "connected" : "disconnected"},
                              {"sftp", std::atomic_load(&connection->files) != nullptr}});
  sort_by(out, "target");
  co_return out;
}

boost::asio::awaitable<Answer> forward_entries(Core& core) {
  auto reading =
      blocking::database([held = core.shared_from_this()] { return held->store().list<ForwardRule>("forwards"); });
  auto rules = co_await std::move(reading);
  if (!rules) co_return std::unexpected(failure(rules.error()));
  std::map<std::string, std::shared_ptr<ssh::SshConnection>, std::less<>> tunnels;
  if (core.forwarding) {
    std::lock_guard lock(core.forwarding->running_lock);
    for (const auto& [id, tunnel] : core.forwarding->running_tunnels) tunnels.emplace(id, tunnel->connection());
  }
  json::Value out = json::Value::array();
  for (ForwardRule& rule : *rules) {
    const auto running = tunnels.find(rule.id);
    const auto live = forwarding::is_android_forward(rule.kind) ? android::android_forward_state(core, rule.id)
                                                                : tunnels::android::AndroidTunnelState{};
    if (live.kind == tunnels::android::AndroidTunnelState::Kind::listening) {
      rule.state = "running";
      rule.listen_port = live.port;
    } else if (live.kind == tunnels::android::AndroidTunnelState::Kind::cleanup_pending) {
      rule.state = "result_unknown";
    } else if (running != tunnels.end())
      rule.state = running->second && running->second->healthy_now() ? "running" : "disconnected";
    else
      rule.state = rule.error ? "failed" : "stopped";
    out.push_back(json::to_value(rule));
  }
  co_return out;
}

json::Value session_entries(Core& core) {
  json::Value out = json::Value::array();
  if (!core.sessions) return out;
  for (const auto& session : core.sessions->all()) out.push_back(json::to_value(session->snapshot()));
  sort_by(out, "id");
  return out;
}

}  // namespace

boost::asio::awaitable<std::expected<json::Value, RpcError>> runtime_since(Core& core,
                                                                           std::optional<ResourceVersions> since,
                                                                           ResourceVersions current) {
  json::Value out = json::Value::object();
  if (!since || since->connections != current.connections || since->configuration != current.configuration) {
    auto listing = forward_entries(core);
    auto forwards = co_await std::move(listing);
    if (!forwards) co_return std::unexpected(std::move(forwards.error()));
    out["forwards"] = std::move(*forwards);
    auto copying = connection_entries(core);
    out["connections"] = co_await std::move(copying);
  }
  if (!since || since->sessions != current.sessions) out["sessions"] = session_entries(core);
  if (!since || since->transfers != current.transfers) {
    if (core.transfers && core.batches) {
      transfers::put_runtime_transfers(core, out);
    } else {
      out["transfers"] = json::Value::array();
      out["transfer_batches"] = json::Value::array();
    }
  }
  co_return out;
}

}  // namespace tarno::core::service::snapshots
