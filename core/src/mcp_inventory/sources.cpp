/*
 * Maps hosts, sessions, consoles, forwards, profiles and recordings to inventory items. The
 * builders keep no state: each takes a source record with the caller's permissions or flags, picks
 * a state word, and lists the actions on offer. Nothing here carries out an action. The state word
 * also feeds Item::rank, so choosing another one moves the item in the list as well as relabelling
 * it.
 */
#include "tarno/core/mcp_inventory/sources.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tarno/json/record.hpp"

namespace tarno::core::mcp_inventory {

namespace {

constexpr std::size_t kAddressBytes = 128;

using protocol::SessionState;

// A session asked to cancel still counts as live until it has exited or disconnected.
bool live(SessionState state) { return state == SessionState::running || state == SessionState::cancel_requested; }

// With no default label, compilers can warn about an enumerator left out; the last return covers a
// value outside the enum.
std::string_view state_name(SessionState state) {
  switch (state) {
    case SessionState::running:
      return "running";
    case SessionState::cancel_requested:
      return "cancel_requested";
    case SessionState::exited:
      return "exited";
    case SessionState::disconnected:
      return "disconnected";
  }
  return "disconnected";
}

// The result points into the caller's span and lives no longer than it. Null is an ordinary
// answer, as for a target that is not a host id.
const protocol::HostProfile* find_host(std::span<const protocol::HostProfile> hosts, std::string_view id) {
  for (const auto& host : hosts)
    if (host.id == id) return &host;
  return nullptr;
}

// Tests whether element[object].id equals text, as in {"controller":{"id":"admin"}} with
// "controller" and "admin". A missing or mistyped level counts as no match, so the action that
// depends on it is withheld and no error arises.
bool string_member_is(const json::Value& element, std::string_view object, std::string_view text) {
  if (!element.is_object()) return false;
  const auto outer = element.find(object);
  if (outer == element.end() || !outer->is_object()) return false;
  const auto id = outer->find("id");
  return id != outer->end() && id->is_string() && id->get_ref<const std::string&>() == text;
}

}  // namespace

// The target is recorded even if no host has that id; the item then gets no group from here, and a
// group filter passes it over.
void tag(Item& item, std::span<const protocol::HostProfile> hosts, std::string_view target) {
  item.target = std::string(target);
  if (const auto* host = find_host(hosts, target)) item.group = host->group;
}

std::string address_text(std::string_view address, std::uint16_t port) {
  std::string text(address);
  text += ':';
  text += std::to_string(port);
  return short_text(text, kAddressBytes);
}

// The connection affects just the state word and monitor.sample; the other actions depend on the
// permissions and the grant.
Item host_item(const protocol::HostProfile& host, bool connected, const Caller& caller, const Allowed& allowed) {
  Item item = Item::make(Kind::ssh_host, host.id, host.name, connected ? "connected" : "saved");
  // A span over this one host lets tag find its group without the full host list.
  tag(item, std::span(&host, 1), host.id);
  item.address = address_text(host.address, host.port);
  auto& a = item.actions;
  const std::string_view h = host.id;
  if (allowed(h, "connections")) a.emplace_back("connection.open");
  if (allowed(h, "terminal")) a.emplace_back("session.open");
  if (allowed(h, "remote_sessions")) {
    a.emplace_back("remote_sessions.list");
    a.emplace_back("remote_sessions.create");
  }
  if (allowed(h, "remote_sessions.manage")) {
    a.emplace_back("remote_sessions.rename");
    a.emplace_back("remote_sessions.end");
  }
  if (allowed(h, "exec")) a.emplace_back("exec.start");
  // The two kinds of caller get different file actions. Without a grant the files.* pair is
  // offered without asking allowed; with one, the agent_files.* actions follow the separate
  // sftp.read and sftp.write permissions.
  if (!caller.grant) {
    a.emplace_back("files.list");
    a.emplace_back("files.write");
  } else {
    if (allowed(h, "sftp.read")) {
      a.emplace_back("agent_files.browse");
      a.emplace_back("agent_files.download");
    }
    if (allowed(h, "sftp.write")) a.emplace_back("agent_files.upload");
  }
  if (allowed(h, "profiles.manage")) a.emplace_back("hosts.get");
  // Sampling needs an open connection as well as the permission, so a host that is merely saved
  // does not offer it.
  if (connected && allowed(h, "monitor.read")) a.emplace_back("monitor.sample");
  if (allowed(h, "operation_log.read")) a.emplace_back("operation_log.list");
  return item;
}

// The state is fixed at "ready", since the local machine needs no connection. No group is set, so
// a group filter leaves this item out.
Item local_item(const Allowed& allowed) {
  Item item = Item::make(Kind::local, "local", "Local machine", "ready");
  item.target = "local";
  // One permission covers both running a command and opening a local shell.
  if (allowed("local", "exec")) {
    item.actions.emplace_back("exec.start");
    item.actions.emplace_back("local.shell.open");
  }
  if (allowed("local", "monitor.read")) item.actions.emplace_back("monitor.sample");
  if (allowed("local", "files.read")) item.actions.emplace_back("files.list");
  if (allowed("local", "files.write")) item.actions.emplace_back("files.write");
  return item;
}

// The element wraps the session record together with can_input, controller and actor, which decide
// the later actions. A session that cannot be read returns the reader's error, leaving the caller
// to skip the item or fail.
std::expected<Item, std::string> ssh_session_item(const json::Value& element,
                                                  std::span<const protocol::HostProfile> hosts,
                                                  std::span<const std::string> workspace, const Caller& caller) {
  // The null is static so that the reference below has a lasting object to bind to when there is
  // no session member.
  static const json::Value kNull;
  const json::Value& session = element.is_object() && element.contains("session") ? element["session"] : kNull;
  auto info = json::read<protocol::SessionInfo>(session);
  if (!info) return std::unexpected(std::move(info.error()));
  // A running session is called "ready", which lets Item::rank put those of the workspace first;
  // other states keep their own names.
  std::string state = info->state == SessionState::running ? "ready" : std::string(state_name(info->state));
  Item item = Item::make(Kind::ssh_session, info->id, info->title, std::move(state));
  item.in_workspace = std::find(workspace.begin(), workspace.end(), info->id) != workspace.end();
  tag(item, hosts, info->target);
  auto& a = item.actions;
  a.emplace_back("session.attach");
  a.emplace_back("session.screen");
  a.emplace_back("session.read");
  const auto can_input = element.find("can_input");
  // Only a JSON true counts: a missing member, a number or a string withholds input.
  if (can_input != element.end() && can_input->is_boolean() && can_input->get<bool>()) a.emplace_back("session.input");
  // Resizing is for the controller of a live session. Closing also requires being its actor or
  // "admin": a caller who controls a session that another actor opened gets resize without close,
  // and "admin" gets neither unless in control.
  if (live(info->state) && string_member_is(element, "controller", caller.identity)) {
    a.emplace_back("session.resize");
    if (caller.identity == "admin" || string_member_is(element, "actor", caller.identity))
      a.emplace_back("session.close");
  }
  return item;
}

// A running execution keeps the word "running", unlike a session or console, which becomes
// "ready". The name is that of the host, or "Local command" if the target matches no host.
Item execution_item(const protocol::SessionInfo& info, std::span<const protocol::HostProfile> hosts) {
  const auto* host = find_host(hosts, info.target);
  Item item = Item::make(Kind::execution, info.id, host ? std::string_view(host->name) : "Local command",
                         std::string(state_name(info.state)));
  tag(item, hosts, info.target);
  item.actions = {"exec.get", "exec.output"};
  // One of the two is offered: cancel while the command is live, release once it has ended.
  item.actions.emplace_back(live(info.state) ? "exec.cancel" : "exec.release");
  return item;
}

// Tells consoles apart by the prefix of their target; the part after the prefix may be empty.
// Other targets, such as a plain host id, give nullopt. A local shell is paired with "exec", the
// same word local_item tests before offering one.
std::optional<ConsoleKind> console_kind(std::string_view target) {
  if (target.size() > 3 && target.starts_with("adb:")) return ConsoleKind{Kind::android_shell, "android.shell"};
  if (target.size() >= 7 && target.starts_with("serial:")) return ConsoleKind{Kind::serial_session, "serial.shell"};
  if (target == "local") return ConsoleKind{Kind::local_shell, "exec"};
  return std::nullopt;
}

// The state has two values here: a console being cancelled is still "ready", and one that exited
// is "disconnected" like one that lost its link.
Item console_item(Kind kind, const protocol::SessionInfo& info, bool delegated) {
  Item item = Item::make(kind, info.id, info.title, live(info.state) ? "ready" : "disconnected");
  item.target = info.target;
  const bool android = kind == Kind::android_shell;
  // Kinds other than the Android and serial ones take the local names, so a new console kind needs
  // its own branch.
  const std::string prefix = android                        ? "android.shell."
                             : kind == Kind::serial_session ? "serial.shell."
                                                            : "local.shell.";
  // These two stay on offer after the console has ended, so its output can still be read.
  item.actions = {prefix + "get", prefix + "read"};
  if (live(info.state)) {
    item.actions.push_back(prefix + "input");
    // A delegated caller hands the console back instead of closing it.
    item.actions.push_back(delegated ? std::string("session.handoff.release") : prefix + "close");
    if (kind != Kind::serial_session) item.actions.push_back(prefix + "resize");
  }
  return item;
}

// Live facts outrank the stored rule: its error is consulted only when there is no port, tunnel,
// pending operation or unknown result. An unhealthy tunnel whose rule also has an error is thus
// "disconnected", not "failed".
Item forward_item(const protocol::ForwardRule& rule, const ForwardLive& live_state,
                  std::span<const protocol::HostProfile> hosts, const Caller& caller, bool reverse_capability,
                  const Allowed& allowed) {
  std::string state;
  if (live_state.android_port)
    state = "running";
  else if (live_state.android_unknown)
    state = "result_unknown";
  else if (live_state.tunnel)
    state = live_state.healthy ? "running" : "disconnected";
  else if (live_state.pending)
    state = "result_unknown";
  else if (rule.error)
    state = "failed";
  else
    state = "stopped";
  Item item = Item::make(Kind::forward, rule.id, rule.name, state);
  tag(item, hosts, rule.host_id);
  if (live_state.android_port) item.address = "127.0.0.1:" + std::to_string(*live_state.android_port);
  // False in one case: an adb_reverse rule seen by a caller with a grant but without the
  // capability. Save and start are then withheld, while delete and stop remain possible.
  const bool reverse = !(rule.kind == "adb_reverse" && caller.grant && !reverse_capability);
  // An unknown result counts as active because the forward may still be up: it can be stopped, but
  // not saved, deleted or started.
  const bool active = state == "running" || state == "result_unknown";
  if (allowed(rule.host_id, "tunnels.manage")) {
    item.actions.emplace_back("tunnels.get");
    if (!live_state.pending && !active) {
      if (reverse) item.actions.emplace_back("tunnels.save");
      item.actions.emplace_back("tunnels.delete");
    }
  }
  // While an operation is pending, neither stop nor start is offered, nor save or delete above,
  // which leaves at most tunnels.get. Once settled, a "disconnected" or "failed" forward is
  // inactive and can be started again.
  if (!live_state.pending) {
    if (active)
      item.actions.emplace_back("tunnels.stop");
    else if (reverse)
      item.actions.emplace_back("tunnels.start");
  }
  return item;
}

// The two flags add actions and do not hide the item: with both false it is still listed, with no
// actions.
Item database_profile_item(const protocol::database::DatabaseProfile& profile, bool database_access,
                           bool profile_access) {
  Item item = Item::make(Kind::database_profile, profile.id, profile.name, "saved");
  item.target = "database:" + profile.id;
  item.group = profile.group;
  // SQLite opens a file, so there is no host and port to show.
  if (profile.engine != protocol::database::DatabaseEngine::sqlite)
    item.address = address_text(profile.address, profile.port);
  if (database_access) item.actions.emplace_back("database.open");
  if (profile_access) item.actions.emplace_back("database.profile.get");
  return item;
}

// The id is the session's own, while name, group and target come from the profile, so a search for
// the profile finds its open sessions too.
Item database_session_item(const protocol::database::DatabaseProfile& profile, std::string session_id, bool delegated) {
  Item item = Item::make(Kind::database_session, std::move(session_id), profile.name, "ready");
  item.target = "database:" + profile.id;
  item.group = profile.group;
  item.actions = {"database.browse", "database.query.start", delegated ? "session.handoff.release" : "database.close"};
  return item;
}

// Follows database_profile_item, except that the address is set for every profile.
Item redis_profile_item(const protocol::redis::RedisProfile& profile, bool redis_access, bool profile_access) {
  Item item = Item::make(Kind::redis_profile, profile.id, profile.name, "saved");
  item.target = "redis:" + profile.id;
  item.group = profile.group;
  item.address = address_text(profile.address, profile.port);
  if (redis_access) item.actions.emplace_back("redis.open");
  if (profile_access) item.actions.emplace_back("redis.profile.get");
  return item;
}

// As with database sessions, a delegated caller is offered the handoff release in place of close.
Item redis_session_item(const protocol::redis::RedisProfile& profile, std::string session_id, bool delegated) {
  Item item = Item::make(Kind::redis_session, std::move(session_id), profile.name, "ready");
  item.target = "redis:" + profile.id;
  item.group = profile.group;
  item.actions = {"redis.keys", "redis.inspect", "redis.string.read",
                  delegated ? "session.handoff.release" : "redis.close"};
  return item;
}

// Returns nothing if the caller may neither open nor manage the port, so the profile stays out of
// the list, unlike database and Redis profiles.
std::optional<Item> serial_profile_item(const protocol::serial::SerialProfile& profile, bool shell, bool manage) {
  std::vector<std::string> actions;
  if (shell) actions.emplace_back("serial.shell.open");
  if (manage) actions.insert(actions.end(), {"serial.get", "serial.save", "serial.delete"});
  if (actions.empty()) return std::nullopt;
  Item item = Item::make(Kind::serial_profile, profile.id, profile.name, "saved");
  item.target = "serial:" + profile.id;
  item.group = profile.group;
  item.actions = std::move(actions);
  return item;
}

// "ended" has no rank of its own and sorts last with 4, while a live entry sorts as "running" with
// 1. Reading is offered only if something was recorded; get is offered either way.
Item recording_item(const operation_log::Entry& entry) {
  Item item = Item::make(Kind::operation_recording, entry.id, entry.title, entry.live ? "running" : "ended");
  item.target = entry.target;
  item.actions.emplace_back("operation_log.get");
  if (entry.recorded) item.actions.emplace_back("operation_log.read");
  return item;
}

}  // namespace tarno::core::mcp_inventory
