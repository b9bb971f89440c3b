// mcp.android.shell.*: the agents' Android shells. Each is an agent console
// of the transport "adb" on the device target "adb:<id>", checked against
// android.shell; opening, receipts, input, pages and close are the
// consoles' own (service/mcp/consoles.cpp). Open and close publish the
// session list.
#include "service/mcp/consoles.hpp"
#include "tarno/core/rpc/core.hpp"

namespace tarno::core::service::mcp_android_shell {

namespace asio = boost::asio;
using dispatch::Call;
using dispatch::Result;

namespace {

constexpr std::string_view kPrefix = "mcp.android.shell.";

asio::awaitable<Result> shell(Call call) {
  std::string action = call.method.substr(kPrefix.size());
  auto acting = mcp_consoles::console(std::move(call), "adb", std::move(action));
  co_return co_await std::move(acting);
}

}  // namespace

}  // namespace tarno::core::service::mcp_android_shell

namespace tarno::core::service::dispatch {

namespace {

constexpr auto kSessions = events::ResourceKind::sessions;

constexpr Method kMethods[] = {
    async_method<mcp_android_shell::shell>("mcp.android.shell.open", Access::agent).publishes(kSessions),
    async_method<mcp_android_shell::shell>("mcp.android.shell.close", Access::agent).publishes(kSessions),
    async_prefix_method<mcp_android_shell::shell>("mcp.android.shell.", Access::agent),
};

}  // namespace

std::span<const Method> mcp_android_shell_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
