// mcp.logs.*: agents' log files. The sources and sessions are the desktop's
// log catalog; this handler adds what an agent needs: the agent path rule
// for every remote path it names, sessions scoped to its grant (and closed
// by a watchdog once the grant stops covering them), and compact reads
// whose grant is checked again after the wait.
#include "service/mcp/logs.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/agent_files.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/core/service/logs.hpp"
#include "tarno/core/service/workspaces.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::core::service::mcp_logs {

namespace asio = boost::asio;
using core::logs::SharedSession;
using core::logs::Source;
using dispatch::Call;
using dispatch::Result;
using protocol::Grant;
using protocol::RpcError;

namespace {

// Stripped from the method name to get the action, and the same text that the prefix entry in the
// method table is registered with.
constexpr std::string_view kPrefix = "mcp.logs.";
// Used by read_limit when a request gives no usable limit.
constexpr std::uint64_t kDefaultLimit = 10;

// Android targets carry a Logcat source and no remote file, so they skip the path rule and need a
// device client instead.
bool is_android(std::string_view target) { return target.starts_with("adb:"); }

// Returns a bare std::unexpected, which converts to any std::expected with an RpcError, so
// handlers with different result types can share it.
std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(std::string(code), std::string(message)));
}

// One answer for a session that does not exist, one that belongs to another grant and a source the
// agent may not see, so a reply does not tell these cases apart.
std::unexpected<RpcError> unavailable() { return fail("not_found", "The log session is unavailable."); }

// Gives nullopt both for a missing value and for one that is not a string. In an update that
// leaves the field as it was; it is not an error.
std::optional<std::string> text_param(const json::Value& params, std::string_view key) {
  const json::Value& value = dispatch::member(params, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The remote path as the agent may read it; any refusal of the path rule
// reads as an unavailable session, its own error for a missing file.
asio::awaitable<std::expected<std::string, RpcError>> agent_path(Core& core, const std::string& target,
                                                                 std::string path, const Grant& grant) {
  // The core, target and grant are references that are used again after this suspends, so the
  // caller must keep them alive until the result arrives.
  auto opening = file_access::access(core, target);
  auto access = co_await std::move(opening);
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto resolving = mcp_files::agent_log_path(core, std::move(*access), target, std::move(path), grant);
  co_return co_await std::move(resolving);
}

// The stored source `id`, when the agent may see it.
asio::awaitable<std::expected<Source, RpcError>> visible_source(const Call& call, std::string id) {
  auto core = call.core->shared_from_this();
  // The lookup and the visibility test run together off the coroutine. A missing source and a
  // hidden one give the same error.
  auto finding = blocking::run(
      [core, id = std::move(id), grant = call.grant(), token = call.token]() -> std::expected<Source, RpcError> {
        auto source = core->logs->source(id);
        if (!source || !logs::log_source_visible(*core, *source, grant, token)) return unavailable();
        return std::move(*source);
      });
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(failure(found.error()));
  co_return std::move(*found);
}

// Gets, updates or deletes a stored source. Seeing the source is checked first for all three; the
// two that write then also need logs.manage on its target and the revision they were based on.
asio::awaitable<Result> source_action(const Call& call, std::string_view action) {
  auto id = service::string(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto finding = visible_source(call, std::string(*id));
  auto stored = co_await std::move(finding);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (action == "source.get") co_return source_details(*stored);

  // This dereference relies on mcp_logs, which turns away calls without a grant before it
  // dispatches.
  const Grant& grant = *call.grant();
  if (auto ok = permissions::authorize(grant, call.token, stored->target, "logs.manage"); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto expected = service::string(call.params, "expected_revision");
  if (!expected) co_return std::unexpected(std::move(expected.error()));
  // The revision covers the whole source, so any change saved since the agent last read it stops
  // the write here, before anything is altered.
  if (*expected != source_revision(*stored))
    co_return fail("revision_conflict", "The profile changed. Read its current revision.");
  auto core = call.core->shared_from_this();

  if (action == "source.delete") {
    // The test above and this delete are separate steps, so the copy that was tested goes along
    // with the id.
    auto deleting = blocking::database(
        [core, stored = *stored] { return workspaces::delete_workspace_log_source_checked(*core, stored.id, stored); });
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(failure(deleted.error()));
    co_return json::Value(true);
  }

  // Starts from the stored source, so fields the request leaves out keep their values. The target
  // cannot be changed here: the permission checks above were made for the stored one.
  Source next = *stored;
  // A new path has to pass the agent path rule again, and the resolved path is what gets saved,
  // not the text the agent sent.
  if (auto path = text_param(call.params, "path")) {
    if (is_android(next.target)) co_return fail("invalid_input", "Save a Logcat source for the new package.");
    auto resolving = agent_path(*call.core, next.target, std::move(*path), grant);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    next.path = std::move(*resolved);
  }
  if (auto name = text_param(call.params, "name")) next.name = std::move(*name);
  if (auto group = text_param(call.params, "group")) next.group = std::move(*group);
  if (auto parser = text_param(call.params, "parser")) next.parser = std::move(*parser);
  // Null or missing leaves the display mode alone. Anything else must parse, unlike the text
  // fields above, where a wrong type is ignored.
  if (const json::Value& display = dispatch::member(call.params, "display"); !display.is_null()) {
    auto mode = json::read<core::logs::DisplayMode>(display);
    if (!mode) co_return fail("invalid_input", "Choose raw or formatted display.");
    next.display = *mode;
  }
  auto saving = blocking::database([core, next = std::move(next), stored = *stored] {
    return core->logs->save_source_checked(core->store(), next, stored);
  });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(failure(saved.error()));
  // Built from what was saved, so the reply carries the new revision, which the agent needs for
  // its next update.
  co_return source_details(*saved);
}

// Saves a source for a remote file. The target is authorized before the path is resolved, so a
// refused agent causes no access to the host.
asio::awaitable<Result> add_source(const Call& call) {
  auto target = service::string(call.params, "target");
  if (!target) co_return std::unexpected(std::move(target.error()));
  const std::string where(*target);
  if (is_android(where)) co_return fail("invalid_input", "Use android.log.save for Logcat.");
  if (auto ok = logs::authorize_log_target(*call.core, where, call.grant(), call.token); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto path = service::string(call.params, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto resolving = agent_path(*call.core, where, std::string(*path), *call.grant());
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  Source source;
  source.target = where;
  source.path = std::move(*resolved);
  source.name = text_param(call.params, "name").value_or(std::string());
  auto core = call.core->shared_from_this();
  auto saving =
      blocking::database([core, source = std::move(source)] { return core->logs->save_source(core->store(), source); });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(failure(saved.error()));
  // This reply has no revision, unlike source.get and source.update, so an agent that wants to
  // edit the new source reads it first.
  co_return json::to_value(*saved);
}

// Opens a session on a stored source, or returns the one that already exists. The source is
// authorized by its stored target, as the request names only the source id.
asio::awaitable<Result> open(const Call& call) {
  auto source_id = service::string(call.params, "source_id");
  if (!source_id) co_return std::unexpected(std::move(source_id.error()));
  auto core = call.core->shared_from_this();
  auto loading = blocking::run([core, id = std::string(*source_id)] { return core->logs->source(id); });
  auto source = co_await std::move(loading);
  if (!source) co_return std::unexpected(failure(source.error()));
  const Source& found = *source;
  if (auto ok = logs::authorize_log_target(*call.core, found.target, call.grant(), call.token); !ok)
    co_return std::unexpected(std::move(ok.error()));

  // Ties the session to this grant, target and path; session_action later compares the grant id to
  // decide who may close it. The authorized path is filled in below for remote files, while an
  // Android session has no file to resolve and goes without.
  core::logs::LogScope scope{call.grant()->id, found.target, found.path, std::nullopt};
  if (is_android(found.target)) {
    // Only tests that a client for the device can be had, so that opening fails now with its
    // error; the client itself is not kept.
    if (auto client = android_client(*call.core, found.target); !client) co_return std::unexpected(client.error());
  } else {
    auto resolving = agent_path(*call.core, found.target, found.path, *call.grant());
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    scope.authorized_path = std::move(*resolved);
  }
  // Only a JSON true asks for history. A missing value, the number 1 or the string "true" all
  // count as false.
  const bool history = dispatch::member(call.params, "history") == json::Value(true);
  auto adding = blocking::run([core, id = found.id, scope = std::move(scope), history] {
    return core->logs->add_scoped_session(id, scope, history, core->cancel());
  });
  auto added = co_await std::move(adding);
  if (!added) co_return std::unexpected(failure(added.error()));
  auto& [session, created] = *added;
  // When an existing session was returned its reader is already in place, so starting the reader
  // and the tracking again would double them.
  if (created) {
    logs::start_reader(*call.core, session, found);
    logs::track_scoped_log(*call.core, session);
  }
  co_return session->status();
}

// The session `id` through the session checks of `grant`.
asio::awaitable<std::expected<SharedSession, RpcError>> checked_session(const Call& call, std::string id,
                                                                        std::optional<Grant> grant) {
  // The grant is a separate parameter and not taken from the call, because read passes one it has
  // just loaded again.
  auto core = call.core->shared_from_this();
  auto checking = blocking::run([core, id = std::move(id), grant = std::move(grant), token = call.token] {
    return logs::authorized_log_session(*core, id, grant, token);
  });
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(failure(checked.error()));
  co_return std::move(*checked);
}

// Caps the limit at 20 and falls back to 10: 50 gives 20, 5 stays 5, and a request without a limit
// gives 10.
std::size_t read_limit(const json::Value& params) {
  const auto limit = dispatch::unsigned_param(params, "limit");
  return limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*limit, 20)) : kDefaultLimit;
}

// Waits for lines on a session that was already checked, then loads the grant and checks the
// session again before reading. A change to the grant during a long wait therefore takes effect on
// the same request.
asio::awaitable<Result> read(const Call& call, std::string id, SharedSession session) {
  auto options = json::read<core::logs::ReadOptions>(call.params);
  if (!options) co_return fail("invalid_input", "Invalid log filters or cursor.");
  // The same compact options go to the wait and to the read, so what ends the wait is judged by
  // the filters the page is then read with.
  const auto compact = core::logs::ReadOptions::compact(std::move(*options), read_limit(call.params));
  auto waiting = call.core->logs->wait(session, compact);
  co_await std::move(waiting);

  // The grant may have been revoked or narrowed while this waited.
  auto core = call.core->shared_from_this();
  // Resolved from the token, since call.grant() is still the one from the start of the request. A
  // token that no longer leads to a grant ends as an unavailable session.
  auto resolving = blocking::database([core, token = call.token] { return core->grant(token); });
  auto grant = co_await std::move(resolving);
  if (!grant) co_return std::unexpected(failure(grant.error()));
  if (!*grant) co_return unavailable();
  auto checking = checked_session(call, std::move(id), std::move(*grant));
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto reading = blocking::run([core, session = *checked, compact] { return core->logs->read(*session, compact); });
  auto page = co_await std::move(reading);
  if (!page) co_return std::unexpected(failure(page.error()));
  co_return std::move(*page);
}

// Handles the actions on one open session. The id must name an existing session before the action
// is looked at, so an unknown action with a bad id reports the session and not the action.
asio::awaitable<Result> session_action(const Call& call, std::string_view action) {
  auto id_read = service::string(call.params, "id");
  if (!id_read) co_return std::unexpected(std::move(id_read.error()));
  const std::string id(*id_read);
  auto session = call.core->logs->session(id);
  if (!session) co_return unavailable();
  // Closing asks only that the session was opened under this grant and skips the full session
  // check, so an agent can still close a session whose target its grant no longer covers. A
  // session without a scope cannot be closed here.
  if (action == "close") {
    const auto& scope = (*session)->scope;
    if (!scope || scope->grant_id != call.grant()->id) co_return unavailable();
    call.core->logs->close(id);
    co_return json::Value{{"id", id}, {"state", "closed"}};
  }
  auto checking = checked_session(call, id, call.grant());
  auto checked = co_await std::move(checking);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  if (action == "get") co_return (*checked)->status();
  if (action == "reconnect") {
    // For Android the client must be available before the reader is woken; otherwise its error is
    // returned and the reader is left alone.
    if (const auto& scope = (*checked)->scope; scope && is_android(scope->target))
      if (auto client = android_client(*call.core, scope->target); !client) co_return std::unexpected(client.error());
    (*checked)->wake.notify_one();
    // Read straight after the wake, so the status may still show the state from before the
    // reconnect.
    co_return (*checked)->status();
  }
  if (action == "read") {
    auto reading = read(call, id, std::move(*checked));
    co_return co_await std::move(reading);
  }
  co_return fail("unknown_action", "Unknown log action.");
}

}  // namespace

// Derived from the source's whole JSON form, so a change to any field written there counts as a
// new revision, not just a change to the path or name.
std::string source_revision(const Source& source) { return protocol::revision_of(json::write(source)); }

// Adds the value that an agent sends back as expected_revision when it updates or deletes the
// source.
json::Value source_details(const Source& source) {
  json::Value out = json::to_value(source);
  out["revision"] = source_revision(source);
  return out;
}

// The single entry for all mcp.logs methods. It refuses calls without a grant, which the functions
// below rely on when they dereference it, and owns the call that they take by reference.
asio::awaitable<Result> mcp_logs(Call call) {
  if (!call.grant()) co_return fail("permission_denied", "Use a registered MCP credential.");
  // Drops the nine characters of the prefix: "mcp.logs.source.get" becomes "source.get".
  const std::string action = call.method.starts_with(kPrefix) ? call.method.substr(kPrefix.size()) : call.method;
  if (action == "source.get" || action == "source.update" || action == "source.delete")
    co_return co_await source_action(call, action);
  if (action == "source.add") co_return co_await add_source(call);
  if (action == "open") co_return co_await open(call);
  // Any action not matched above lands here, including unknown ones, and so needs a session id.
  co_return co_await session_action(call, action);
}

}  // namespace tarno::core::service::mcp_logs

namespace tarno::core::service::dispatch {

namespace {

using events::ResourceKind;

// All entries share one handler. The prefix entry covers methods without a line of their own, such
// as source.get or reconnect; the named ones are there to change the locking or to announce what
// they modified.
constexpr Method kMethods[] = {
    async_prefix_method<mcp_logs::mcp_logs>("mcp.logs.", Access::agent),
    // A read may wait for lines; it runs beside a restore.
    async_method<mcp_logs::mcp_logs>("mcp.logs.read", Access::agent).locks(Lock::none),
    async_method<mcp_logs::mcp_logs>("mcp.logs.open", Access::agent).publishes(ResourceKind::sessions),
    async_method<mcp_logs::mcp_logs>("mcp.logs.close", Access::agent).publishes(ResourceKind::sessions),
    async_method<mcp_logs::mcp_logs>("mcp.logs.source.update", Access::agent)
        .wakes()
        .publishes(ResourceKind::configuration),
    async_method<mcp_logs::mcp_logs>("mcp.logs.source.delete", Access::agent)
        .wakes()
        .publishes(ResourceKind::configuration, true),
};

}  // namespace

// Points into a constant array with static storage, so the caller may keep the span.
std::span<const Method> mcp_logs_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
