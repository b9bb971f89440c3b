// The desktop's SSH terminals in the core: opening, the reads over a
// terminal's connection, connection.open, and the operation-log header.
#include "tarno/core/service/ssh_terminals.hpp"

#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "tarno/core/blocking.hpp"
#include "tarno/core/service/remote_sessions.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/ssh/connection.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/local_shell.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/core/terminal/shell_integration.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/protocol/grant.hpp"

namespace tarno::core::ssh_terminal {

namespace asio = boost::asio;
namespace connections = service::connections;
namespace remote_sessions = service::remote_sessions;
using protocol::HostProfile;
using protocol::RpcError;
using service::failure;

namespace {

// The two failures that the user can answer by supplying credentials, as opposed to a host that
// cannot be reached.
bool asks_for_credentials(const RpcError& error) {
  return error.code == "authentication_required" || error.code == "authentication_challenge";
}

// A view without a copy, so the string must outlive it.
ByteView bytes_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

// Searches only the profiles of this host; the id of another host's profile gives not_found. The
// profile is returned as a copy, since the loaded host goes away with this call.
std::expected<protocol::SshTerminalProfile, RpcError> terminal_profile(Core& core, std::string_view host_id,
                                                                       std::string_view profile_id) {
  auto host = connections::host(core, host_id);
  if (!host) return std::unexpected(std::move(host.error()));
  for (const auto& profile : host->terminal_profiles)
    if (profile.id == profile_id) return profile;
  return std::unexpected(RpcError::localized("not_found", "core.terminal_profile.not_found"));
}

// Connects to a host that is not in the store. The route is worked out on the database pool, and
// the network work starts only after that has returned.
asio::awaitable<std::expected<ssh_terminal::ConnectionPtr, RpcError>> connect_draft(
    Core& core, HostProfile host, std::optional<std::string> password) {
  Core* owner = &core;
  auto resolving = blocking::database(
      [owner, host = std::move(host)]() mutable -> std::expected<connections::ResolvedRoute, RpcError> {
        // Held over both steps, so that the options and the route come from the same
        // configuration. It is released with the lambda, before the connection is attempted.
        std::lock_guard lock(owner->configuration_lock);
        if (auto resolved = connections::resolve_host_options(*owner, host); !resolved)
          return std::unexpected(std::move(resolved.error()));
        auto route = connections::route_for_host(*owner, host);
        if (!route) return std::unexpected(std::move(route.error()));
        connections::ResolvedRoute out{std::move(route->jumps), std::move(route->proxy)};
        // The target goes last, after its jump hosts: jumps a and b with host c give a, b, c.
        out.hosts.push_back(std::move(host));
        return out;
      });
  auto route = co_await std::move(resolving);
  if (!route) co_return std::unexpected(failure(route.error()));
  auto connecting = connections::connect_route(core, std::move(*route), std::move(password), false);
  co_return co_await std::move(connecting);
}

// The password is passed on as a copy each time, because it may be needed for the connection and
// again for the channel.
asio::awaitable<std::expected<ssh_terminal::DesktopTerminal, RpcError>> open_terminal(Core& core, OpenSsh request) {
  std::expected<ssh_terminal::ConnectionPtr, RpcError> connection;
  if (request.unsaved) {
    auto connecting = connect_draft(core, std::move(*request.unsaved), request.password);
    connection = co_await std::move(connecting);
    // Only failures that ask for credentials get the mark, so that the desktop can tell that the
    // answer belongs to an unsaved host.
    if (!connection && asks_for_credentials(connection.error())) {
      // Setting a key on a JSON string or array would throw, so data that is not an object is
      // replaced first.
      if (!connection.error().data.is_object()) connection.error().data = json::Value::object();
      connection.error().data["quick_ssh"] = true;
    }
  } else {
    auto connecting = connections::connection(core, request.host_id, request.password);
    connection = co_await std::move(connecting);
  }
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // Not awaited here. The pending channel is handed to open_desktop_terminal, which decides when
  // it runs.
  auto channel = connections::open_ssh_session_channel(core, request.password, *connection);
  // A saved session's command runs whenever the desktop opens it.
  auto opening =
      ssh_terminal::open_desktop_terminal(*connection, std::move(channel), std::move(request.profile), true, true);
  co_return co_await std::move(opening);
}

// A key attaches to the session it names, and no key creates a new one. Either way the rest works
// from what was found or created, so both paths attach alike.
asio::awaitable<std::expected<std::shared_ptr<terminal::Session>, RpcError>> open_remote_session(
    Core& core, std::string host_id, std::optional<std::string> password, std::optional<std::string> key) {
  auto connecting = connections::connection(core, host_id, password);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // Carries the connection together with the password, for the lookup or creation that follows.
  const remote_sessions::MuxHost host{*connection, password};
  std::expected<remote_sessions::RemoteSession, RpcError> found;
  if (key) {
    auto finding = remote_sessions::find_mux(core, host, std::move(*key));
    found = co_await std::move(finding);
  } else {
    auto creating = remote_sessions::create_mux(core, host, nullptr);
    found = co_await std::move(creating);
  }
  if (!found) co_return std::unexpected(std::move(found.error()));
  // Opened only once the remote session is known, so a key that is not found costs no channel.
  auto opening = connections::open_ssh_session_channel(core, password, *connection);
  auto channel = co_await std::move(opening);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  // The key and name come from the remote session itself and not from the request, which has
  // neither when a session was just created.
  auto attaching = ssh_terminal::open_mux_terminal(*connection, std::move(*channel), found->attach_command(),
                                                   found->key, found->name);
  co_return co_await std::move(attaching);
}

// An empty list means that there is nothing to offer: no SSH connection, a host that is not
// stored, or shell integration switched off. Errors are kept for a store or a history file that
// could not be read.
asio::awaitable<std::expected<json::Value, RpcError>> command_history(Core& core,
                                                                      std::shared_ptr<terminal::Session> session,
                                                                      std::string path, bool zsh) {
  // The copied pointer keeps the connection alive over the waits below, even if the session ends
  // meanwhile.
  auto connection = session->ssh.copy();
  if (!connection) co_return json::Value::array();
  Core* owner = &core;
  // The host is read from the store on each call, so a changed shell integration setting also
  // counts for terminals that are already open.
  auto loading =
      blocking::database([owner, id = session->target()] { return owner->store().get<HostProfile>("hosts", id); });
  auto host = co_await std::move(loading);
  if (!host) co_return std::unexpected(failure(host.error()));
  if (!host->has_value() || !(*host)->shell_integration_enabled()) co_return json::Value::array();
  auto reading = ssh_terminal::read_shell_history(connection, std::move(path));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  json::Value commands = json::Value::array();
  // The zsh flag selects how the file is parsed. The view points into read, which lives until the
  // loop is done.
  for (auto& command : terminal::shell_integration::parse(bytes_of(*read), zsh)) commands.push_back(std::move(command));
  co_return commands;
}

// Answers POSIX whenever nothing says otherwise. The result is a ShellKind as a plain byte, which
// terminal_cd casts back.
asio::awaitable<std::uint8_t> directory_shell(std::shared_ptr<terminal::Session> session, std::string path) {
  auto connection = session->ssh.copy();
  // The path is judged first because it costs nothing; a path that cannot be a Windows one spares
  // the question to the host.
  if (!connection || !terminal::could_be_windows_path(path)) co_return std::uint8_t(terminal::ShellKind::posix);
  auto asking = ssh_terminal::windows_terminal_shell(connection);
  // Three outcomes: empty for no Windows shell, true for PowerShell and false for the command
  // prompt.
  const auto windows = co_await std::move(asking);
  if (!windows) co_return std::uint8_t(terminal::ShellKind::posix);
  co_return std::uint8_t(*windows ? terminal::ShellKind::powershell : terminal::ShellKind::command_prompt);
}

asio::awaitable<std::expected<json::Value, RpcError>> connection_open(Core& core, std::string target,
                                                                      std::optional<std::string> password) {
  // The target is passed as a copy because the reply names it again; the password has its last use
  // here and is moved.
  auto connecting = connections::connection(core, target, std::move(password));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return json::Value{{"state", "connected"}, {"target", target}};
}

// Always yields an actor, so a log entry is never held back by a grant that was deleted or a store
// that cannot be read; such a caller appears with its id and no name. A grant with a shared
// identity also stays nameless, as in integration_actor.
terminal::Actor operation_actor(Core& core, std::string_view caller) {
  if (caller == terminal::Actor::desktop().id) return terminal::Actor::desktop();
  auto grant = core.store().get<protocol::Grant>("grants", caller);
  if (grant && *grant) return {(*grant)->id, (*grant)->shared_terminal_identity ? "" : (*grant)->name};
  return {std::string(caller), ""};
}

operation_log::Entry ssh_operation_entry(Core& core, terminal::Session& session, const protocol::SessionInfo& info,
                                         std::string_view caller, operation_log::OperationTask task,
                                         std::optional<std::string> tab_id) {
  operation_log::Entry entry;
  entry.actor = operation_actor(core, caller);
  {
    // Held only for this block, so that the endpoint and the host name come from the same
    // connection.
    auto held = session.ssh.lock();
    const auto& connection = *held;
    // Without a connection the endpoint keeps its default. With one it reads like user@host:22.
    if (connection) {
      const auto& host = connection->host();
      entry.endpoint = host.username + "@" + host.address + ":" + std::to_string(host.port);
    }
    // Only an operation tied to a tab gets the SSH session part. Its name falls back to the
    // session title when no connection is held.
    if (tab_id)
      entry.ssh_session = operation_log::SshSession{*tab_id, connection ? connection->host().name : info.title,
                                                    info.remote_session_key};
  }
  entry.id = info.id;
  entry.target = info.target;
  entry.title = info.title;
  entry.execution = info.kind == protocol::SessionKind::execution;
  entry.task_id = std::move(task.task_id);
  entry.task_title = std::move(task.task_title);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would turn into a huge number as
  // unsigned, so it is recorded as 0.
  entry.started_ms = since_epoch.count() < 0
                         ? 0
                         : std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // The size at the moment of the snapshot; later resizes do not reach this entry.
  entry.cols = info.cols;
  entry.rows = info.rows;
  return entry;
}

}  // namespace tarno::core::ssh_terminal
