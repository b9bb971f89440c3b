// mcp.monitor.*: an agent looks at a target's system as one more viewer of
// its shared monitor worker, with compact samples and a process table paged
// ten rows at a time against one sample.
#include "service/mcp/monitor.hpp"

#include <algorithm>

#include "tarno/core/monitor/manager.hpp"
#include "tarno/core/monitor/methods.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/json/write.hpp"

namespace tarno::core::service::mcp_monitor {

namespace asio = boost::asio;
using dispatch::Call;
using dispatch::Result;
using protocol::RpcError;

namespace {

constexpr std::string_view kPrefix = "mcp.monitor.";

void cut(json::Value& list) {
  if (list.is_array() && list.size() > kListEntries) list.erase(list.begin() + kListEntries, list.end());
}

const json::Value& field(const json::Value& object, std::string_view key) {
  static const json::Value null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

RpcError changed() { return RpcError("revision_conflict", "The monitor sample changed. Read the first page."); }

}  // namespace

std::string viewer_id(std::string_view grant_id, std::string_view target) {
  json::Value pair = json::Value::array();
  pair.push_back(std::string(grant_id));
  pair.push_back(std::string(target));
  return "mcp-" + permissions::hash_token(json::write(pair));
}

json::Value trimmed_sample(json::Value answer) {
  json::Value& sample = answer["sample"];
  sample.erase("processes");
  for (const char* key : {"disks", "networks", "disk_io", "warnings"})
    if (auto it = sample.find(key); it != sample.end()) cut(*it);
  auto rates = answer.find("rates");
  if (rates == answer.end() || rates->is_null()) {
    answer["rates"] = json::Value{{"disk_io", nullptr}, {"networks", nullptr}};
  } else if (rates->is_object()) {
    for (const char* key : {"networks", "disk_io"})
      if (auto it = rates->find(key); it != rates->end()) cut(*it);
  }
  return answer;
}

Result process_page(const json::Value& answer, const json::Value& params) {
  const json::Value& listed = field(field(answer, "sample"), "processes");
  const std::size_t total = listed.is_array() ? listed.size() : 0;
  const std::size_t start =
      static_cast<std::size_t>(std::min<std::uint64_t>(dispatch::unsigned_param(params, "offset").value_or(0), total));
  const std::size_t end = std::min(start + kPageProcesses, total);

  const json::Value& snapshot = field(answer, "snapshot_id");
  if (const json::Value& seen = dispatch::member(params, "snapshot_id"); seen.is_string() && snapshot != seen)
    return std::unexpected(changed());
  if (auto sequence = dispatch::unsigned_param(params, "sequence")) {
    if (dispatch::unsigned_param(answer, "sequence") != sequence) return std::unexpected(changed());
  }
  json::Value items = json::Value::array();
  for (std::size_t i = start; i < end; ++i) items.push_back(listed[i]);
  json::Value out = json::Value::object();
  out["items"] = std::move(items);
  out["snapshot_id"] = snapshot;
  out["sequence"] = field(answer, "sequence");
  out["sampled_at"] = field(answer, "process_sampled_at");
  out["next_offset"] = start + kPageProcesses < total ? json::Value(start + kPageProcesses) : json::Value(nullptr);
  return out;
}

asio::awaitable<Result> mcp_monitor(Call call) {
  if (!call.grant()) co_return std::unexpected(RpcError("permission_denied", "Use a registered MCP credential."));
  const std::string action = call.method.starts_with(kPrefix) ? call.method.substr(kPrefix.size()) : call.method;
  auto target_read = service::string(call.params, "target");
  if (!target_read) co_return std::unexpected(std::move(target_read.error()));
  const std::string target(*target_read);
  const protocol::Grant& grant = *call.grant();
  if (auto ok = permissions::authorize(grant, call.token, target, "monitor.read"); !ok)
    co_return std::unexpected(std::move(ok.error()));
  if (action == "terminate") {
    if (auto ok = permissions::authorize(grant, call.token, target, "exec"); !ok)
      co_return std::unexpected(std::move(ok.error()));
    auto terminating = monitoring::monitor_terminate(*call.core, std::move(call.params));
    co_return co_await std::move(terminating);
  }
  const std::string viewer = viewer_id(grant.id, target);
  if (action == "release") {
    auto releasing = call.core->monitors->release(viewer);
    (void)co_await std::move(releasing);
    co_return json::Value(true);
  }
  const bool processes = action == "processes";
  const json::Value& sort = dispatch::member(call.params, "sort");
  json::Value request = json::Value::object();
  request["target"] = target;
  request["viewer"] = viewer;
  request["activity"] = processes;
  request["processes"] = processes;
  request["process_sort"] = sort.is_string() ? sort : json::Value("cpu");
  request["disk_io"] = dispatch::flag_param(call.params, "disk_io");
  request["hardware"] = dispatch::flag_param(call.params, "hardware");
  auto sampling = monitoring::monitor_sample(*call.core, std::move(request));
  auto answer = co_await std::move(sampling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!field(*answer, "sample").is_object())
    co_return std::unexpected(RpcError("sample_unavailable", "No monitor sample is available yet."));
  if (processes) co_return process_page(*answer, call.params);
  co_return trimmed_sample(std::move(*answer));
}

}  // namespace tarno::core::service::mcp_monitor

namespace tarno::core::service::dispatch {

namespace {

// Any word after the prefix is served, the unknown ones as a sample.
constexpr Method kMethods[] = {
    async_prefix_method<mcp_monitor::mcp_monitor>("mcp.monitor.", Access::agent),
};

}  // namespace

std::span<const Method> mcp_monitor_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
