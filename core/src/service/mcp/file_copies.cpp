// mcp.file_copies.*: an agent edits a remote file through a managed copy.
// The agent method gate closes the family to every grant today; the handler
// stands ready behind it.
#include "service/mcp/file_copies.hpp"

#include <algorithm>

#include "tarno/core/managed_copies/record.hpp"
#include "tarno/json/codec.hpp"

namespace tarno::core::service::mcp_file_copies {

namespace asio = boost::asio;
using dispatch::Call;
using dispatch::Result;
using protocol::RpcError;

namespace {

// These names lack the "mcp." prefix and must match the entries of kMethods below. A method
// registered there but absent here would be refused by mcp_managed_copy as an unknown action.
constexpr std::string_view kNames[] = {
    "file_copies.list", "file_copies.create", "file_copies.get",    "file_copies.download", "file_copies.downloaded",
    "file_copies.read", "file_copies.write",  "file_copies.return", "file_copies.result",   "file_copies.delete",
};

}  // namespace

bool agent_action(std::string_view name) {
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

Result reshape(json::Value answer) {
  if (answer.is_null()) return json::Value{{"state", "running"}};
  // The path_on_disk member is what marks a full copy record. Lists, text and other answers
  // without it pass through as they are.
  if (!answer.is_object() || !answer.contains("path_on_disk")) return answer;
  auto copy = json::read<managed_copies::ManagedCopy>(answer);
  // A record that cannot be read becomes an error. Passing it on unchanged would show the agent
  // the internal members that the summary leaves out.
  if (!copy) return std::unexpected(RpcError("operation_failed", std::move(copy.error())));
  return managed_copies::copy_summary(*copy);
}

asio::awaitable<Result> mcp_managed_copy(Core& core, std::string name, json::Value params, protocol::Grant grant,
                                         std::string token, CopyAccess access) {
  // The name is checked before the service is called, so this function keeps to the agent subset
  // even when called directly and not through the method table.
  if (!agent_action(name)) co_return std::unexpected(RpcError("unknown_action", "Unknown managed copy action."));
  auto running =
      access(core, std::move(name), std::move(params), file_copies::AgentCaller{std::move(grant), std::move(token)});
  // The grant and token have moved into the AgentCaller, so the service can tell an agent's call
  // from one without a caller.
  auto answer = co_await std::move(running);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return reshape(std::move(*answer));
}

}  // namespace tarno::core::service::mcp_file_copies

namespace tarno::core::service::dispatch {

namespace {

// Takes the call by value, which lets it move the parameters and token out and keeps them alive
// while the coroutine is suspended.
boost::asio::awaitable<Result> managed_copy_method(Call call) {
  if (!call.grant())
    co_return std::unexpected(protocol::RpcError("permission_denied", "Use a registered MCP credential."));
  // Turns "mcp.file_copies.read" into "file_copies.read", the form agent_action expects. Each
  // method registered below carries the four-byte prefix, so substr stays in range.
  std::string name = call.method.substr(std::string_view("mcp.").size());
  auto running = mcp_file_copies::mcp_managed_copy(*call.core, std::move(name), std::move(call.params), *call.grant(),
                                                   std::move(call.token));
  co_return co_await std::move(running);
}

// One handler serves all the names and tells them apart by call.method. Only delete declares a
// published configuration change here.
constexpr Method kMethods[] = {
    async_method<managed_copy_method>("mcp.file_copies.list", Access::agent),
    async_method<managed_copy_method>("mcp.file_copies.create", Access::agent),
    async_method<managed_copy_method>("mcp.file_copies.get", Access::agent),
    async_method<managed_copy_method>("mcp.file_copies.download", Access::agent),
    async_method<managed_copy_method>("mcp.file_copies.downloaded", Access::agent),
    async_method<managed_copy_method>("mcp.file_copies.read", Access::agent),
    async_method<managed_copy_method>("mcp.file_copies.write", Access::agent),
    async_method<managed_copy_method>("mcp.file_copies.return", Access::agent),
    async_method<managed_copy_method>("mcp.file_copies.result", Access::agent),
    async_method<managed_copy_method>("mcp.file_copies.delete", Access::agent)
        .publishes(events::ResourceKind::configuration, true),
};

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const Method> mcp_file_copies_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
