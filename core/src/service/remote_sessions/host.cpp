// Running multiplexer commands on a host: read_mux, the two listings, the
// merged inventory, the lookup by key and the creation of a session.
#include "tarno/core/service/remote_sessions.hpp"

#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"

namespace tarno::core::service::remote_sessions {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::RpcError;

namespace {

constexpr auto kCloseAllowance = 250ms;
constexpr int kScreenConfirmations = 5;
constexpr auto kScreenConfirmWait = 75ms;

RpcError create_failed() { return remote_error("remote_session_create_failed", "core.remote_sessions.create_failed"); }

// A tool that is not installed lists nothing.
Listing or_empty(Listing listing) {
  if (listing && !*listing) return std::optional<std::vector<RemoteSession>>(std::vector<RemoteSession>{});
  return listing;
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

asio::awaitable<std::expected<ssh_terminal::RemoteCommandOutput, RpcError>> read_mux(Core& core, MuxHost host,
                                                                                     std::string command) {
  auto opening = connections::open_ssh_session_channel(core, host.password, host.connection);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  ssh::SessionChannel channel = std::move(*opened);
  // The operation limit is the one of the connection the channel is on.
  ssh_terminal::ConnectionPtr on = channel.overflow ? channel.overflow : host.connection;
  auto running = ssh_terminal::remote_command_output(on, channel, std::move(command));
  auto output = co_await std::move(running);
  auto closing = ssh_terminal::close_channel(channel, kCloseAllowance);
  (void)co_await std::move(closing);
  co_return output;
}

asio::awaitable<Listing> list_tmux(Core& core, MuxHost host) {
  auto reading = read_mux(core, std::move(host), mux_shell(tmux_list_script()));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return tmux_listing(read->standard_output, read->standard_error, read->exit_status);
}

asio::awaitable<Listing> list_screen(Core& core, MuxHost host) {
  auto reading = read_mux(core, std::move(host), mux_shell(screen_list_script()));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return screen_listing(read->standard_output, read->exit_status);
}

asio::awaitable<std::expected<Inventory, RpcError>> mux_inventory(Core& core, MuxHost host) {
  using namespace tarno::kernel::awaitable_operators;
  auto tmux = list_tmux(core, host);
  auto screen = list_screen(core, std::move(host));
  auto both = std::move(tmux) && std::move(screen);
  auto [tmux_listed, screen_listed] = co_await std::move(both);
  co_return merge(std::move(tmux_listed), std::move(screen_listed));
}

asio::awaitable<std::expected<RemoteSession, RpcError>> find_mux(Core& core, MuxHost host, std::string key) {
  Listing listed;
  if (key.starts_with("tmux:")) {
    auto listing = list_tmux(core, std::move(host));
    listed = co_await std::move(listing);
  } else if (key.starts_with("screen:")) {
    auto listing = list_screen(core, std::move(host));
    listed = co_await std::move(listing);
  } else {
    co_return std::unexpected(missing());
  }
  listed = or_empty(std::move(listed));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (const auto* found = find_key(**listed, key)) co_return *found;
  co_return std::unexpected(missing());
}

asio::awaitable<void> query_activity(Core& core, MuxHost host, Inventory& inventory) {
  if (inventory.sessions.empty()) co_return;
  auto reading = read_mux(core, std::move(host), mux_shell(activity_script()));
  auto read = co_await std::move(reading);
  if (!read || read->exit_status != 0) co_return;
  apply_activity_output(inventory.sessions, read->standard_output);
}

asio::awaitable<std::expected<RemoteSession, RpcError>> create_mux(Core& core, MuxHost host, CreateHook hook) {
  auto listing = mux_inventory(core, host);
  auto inventory = co_await std::move(listing);
  if (!inventory) co_return std::unexpected(std::move(inventory.error()));
  if (!inventory->create_backend) {
    if (inventory->incomplete) co_return std::unexpected(query_failed());
    co_return std::unexpected(remote_error("remote_session_unavailable", "core.remote_sessions.install"));
  }
  const Backend backend = *inventory->create_backend;
  const std::string name = free_name(inventory->sessions);
  if (hook) {
    auto hooking = hook();
    if (auto hooked = co_await std::move(hooking); !hooked) co_return std::unexpected(std::move(hooked.error()));
  }
  auto creating = read_mux(core, host, create_mux_command(backend, name));
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  if (created->exit_status != 0) co_return std::unexpected(create_failed());
  if (backend == Backend::tmux) {
    for (auto line : listing_lines(created->standard_output))
      if (auto session = parse_tmux(line)) co_return std::move(*session);
    co_return std::unexpected(create_failed());
  }
  // screen prints nothing of the new session; it shows up in its listing
  // once its server process has set up the socket.
  for (int attempt = 0; attempt < kScreenConfirmations; ++attempt) {
    auto confirming = list_screen(core, host);
    auto listed = or_empty(co_await std::move(confirming));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    if (const auto* found = find_name(**listed, name)) co_return *found;
    auto waiting = pause(kScreenConfirmWait);
    co_await std::move(waiting);
  }
  co_return std::unexpected(create_failed());
}

}  // namespace tarno::core::service::remote_sessions
