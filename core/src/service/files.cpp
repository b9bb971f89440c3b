// files.*: the desktop's file methods on a target (the local disk or a
// saved SSH host over SFTP). Each takes the target's connection context,
// resolves its FileAccess, scopes the path and makes one facade call;
// files.list and mcp.files_list page through snapshots (listings.cpp).
#include "tarno/core/service/files.hpp"

#include "tarno/kernel/awaitable_operators.hpp"
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/core/files/android.hpp"
#include "tarno/core/files/durable.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/core/service/connections.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/sftp/remote_files.hpp"
#include "tarno/core/files/cleanup_journal.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/json/json.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/text/paths.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::service::file_access {

namespace asio = boost::asio;
using protocol::RpcError;

namespace {

// Resolving an access and computing a context both refuse serial targets with this same error.
RpcError serial_refused() {
  return RpcError::localized("unsupported", "core.serial.sessions.do.not.support.file.3c04260b");
}
bool is_android(std::string_view target) { return core::android::is_target(target); }

}  // namespace

namespace {

// The kinds are tested in order, and whatever is not serial, local or Android is taken as a saved
// SSH host. Only that last case awaits anything: first the connection, then the SFTP view on it.
asio::awaitable<std::expected<files::FileAccess, RpcError>> resolve_access(Core& core, std::string target) {
  if (target.starts_with("serial:")) co_return std::unexpected(serial_refused());
  if (target == "local") co_return files::FileAccess::local();
  if (is_android(target)) {
    auto client = android::android_client(core, target);
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto device = std::make_shared<files::AndroidFiles>();
    device->temp_dir = core.data_dir();
    device->client = std::move(*client);
    co_return files::FileAccess::android(std::move(device));
  }
  auto connecting = connections::connection(core, target, std::nullopt);
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto opening = sftp::files(std::move(*connection));
  auto view = co_await std::move(opening);
  if (!view) co_return std::unexpected(failure(view.error()));
  co_return files::FileAccess::remote(std::move(*view));
}

// The least time between two recoveries that start_recovery begins for one target.
constexpr std::chrono::seconds kRecoveryInterval{60};
// The longest one such recovery may run, so that a host that does not answer cannot hold the
// target's gate for long.
constexpr std::chrono::seconds kRecoveryLimit{5};

// Holding the target's gate, the recovery of its pending records, ended by
// the time limit or the core's stop; the outcome is not reported.
asio::awaitable<void> recover_target(std::shared_ptr<Core> core, std::string target, files::FileAccess access) {
  using namespace tarno::kernel::awaitable_operators;
  // The gate is keyed by the target's name, the same key recover_local_transfers uses for the
  // local disk, so two recoveries of one target never overlap.
  auto gate = kernel::keyed_gate(core->request_gates(), target);
  auto locking = gate->lock();
  auto guard = co_await std::move(locking);
  // The limit is set up only once the gate is held, so time spent waiting for another recovery
  // does not count against it.
  auto recovering =
      kernel::with_timeout(kRecoveryLimit, transfer_cleanup::recover(core->data_dir(), target, std::move(access)));
  co_await (core->cancel().cancelled() || std::move(recovering));
}

}  // namespace

bool recovery_due(std::optional<std::chrono::steady_clock::time_point> last,
                  std::chrono::steady_clock::time_point now) {
  // A target with no recorded time is due at once. Otherwise the elapsed time is cut to whole
  // seconds: after 59.9 seconds it counts as 59 and is not due, after 60 it is.
  if (!last) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= kRecoveryInterval;
}

void start_recovery(Core& core, const std::string& target, const files::FileAccess& access) {
  {
    // The check and the new time are made under one lock, so of two accesses arriving together
    // only one starts a recovery.
    std::lock_guard lock(core.access_times.mutex);
    const auto now = std::chrono::steady_clock::now();
    auto found = core.access_times.times.find(target);
    if (!recovery_due(found == core.access_times.times.end() ? std::nullopt : std::optional(found->second), now))
      return;
    // The time is that of the start, whatever the outcome. A recovery that fails is therefore not
    // repeated before the interval has passed, unless cleanup.retry erases the time.
    core.access_times.times.insert_or_assign(target, now);
  }
  // The task can outlive the caller, so it gets a shared reference to the core and its own copies
  // of the target and the access.
  core.tasks().spawn(recover_target(core.shared_from_this(), target, access));
}

asio::awaitable<std::expected<files::FileAccess, RpcError>> access(Core& core, std::string target) {
  auto resolving = resolve_access(core, target);
  auto resolved = co_await std::move(resolving);
  // A recovery needs a working access, so none is started for a target that failed to resolve. The
  // caller gets its access without waiting for it.
  if (resolved) start_recovery(core, target, *resolved);
  co_return resolved;
}

asio::awaitable<void> recover_local_transfers(std::shared_ptr<Core> core) {
  using namespace tarno::kernel::awaitable_operators;
  auto gate = kernel::keyed_gate(core->request_gates(), "local");
  auto locking = gate->lock();
  auto guard = co_await std::move(locking);
  // Unlike recover_target, this sets no time limit and does not race the core's stop. It also
  // records no access time, so the next local access may start a recovery of its own.
  auto recovering = transfer_cleanup::recover(core->data_dir(), "local", files::FileAccess::local());
  co_await std::move(recovering);
}

// The result changes when the settings that lead to the target change, which is how open and
// expected_access notice an edit. The instance id in front ties it to this core. The function
// blocks, so coroutines call it through a job.
std::expected<std::string, RpcError> transfer_source_context(Core& core, std::string_view target) {
  if (target == "local") return core.instance_id() + ":local";
  if (target.starts_with("serial:")) return std::unexpected(serial_refused());
  if (is_android(target)) {
    // The client is looked up only so that an unknown device fails here; the context itself is
    // made of the instance id and the target's name.
    if (auto client = android::android_client(core, target); !client) return std::unexpected(std::move(client.error()));
    std::string context = core.instance_id();
    context += ':';
    context += target;
    return context;
  }
  auto route = connections::resolved_route(core, target);
  if (!route) return std::unexpected(std::move(route.error()));
  // The route is written as one JSON text and hashed: hosts A and B without a proxy give
  // [[A,B],null]. A change to any host on the way or to the proxy gives another hash, and so does
  // a change to how they are written.
  std::string text = "[[";
  for (std::size_t i = 0; i < route->hosts.size(); ++i) {
    if (i) text += ',';
    text += json::write(route->hosts[i]);
  }
  text += "],";
  text += route->proxy ? route->proxy->dump() : std::string("null");
  text += ']';
  return core.instance_id() + ":" + files::content_revision(text);
}

namespace {

// Whether `path` begins with all the components of `root`.
bool inside(std::string_view path, std::string_view root) {
  return permissions::path_in_roots(path, std::vector<std::string>{std::string(root)});
}

}  // namespace

// The order and number of the roots must stay as they are, because scope_path_with_root pairs each
// form with the stored root at the same index.
std::vector<std::string> local_root_forms(std::vector<std::string> roots) {
  // A local root is compared resolved; one that cannot be resolved is
  // compared as stored.
  for (auto& form : roots) {
    std::error_code ec;
    // The error_code overload keeps a missing root from throwing. A resolved name that is not
    // valid UTF-8 is dropped in favour of the stored one.
    auto real = std::filesystem::canonical(text::expand_path(form), ec);
    if (!ec && text::utf8::valid(real.string())) form = real.string();
  }
  return roots;
}

asio::awaitable<std::expected<ScopedPath, RpcError>> scope_path_with_root(std::string path,
                                                                          std::optional<protocol::Grant> scope,
                                                                          files::FileAccess access,
                                                                          bool allow_missing) {
  using namespace tarno::kernel::awaitable_operators;
  // Without a grant nothing is resolved or checked, and the path is returned as given.
  if (!scope) co_return ScopedPath{std::move(path), std::nullopt};
  // What is resolved: the path, or for a name that may be missing its
  // parent, with the last name put back after it.
  std::string resolve = path;
  std::optional<std::string> last;
  if (allow_missing) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    // For "/srv/data/new.txt/" the slash at the end is dropped, `last` is "new.txt" and
    // "/srv/data" is resolved. For "/new" the slash is at 0, so the root itself is resolved.
    const auto slash = trimmed.rfind('/');
    if (trimmed.empty() || trimmed == "/" || slash == std::string_view::npos)
      co_return std::unexpected(RpcError::localized("invalid_input", "core.an.absolute.path.is.required.c5969c48"));
    last = std::string(trimmed.substr(slash + 1));
    // The last name is appended after the parent was resolved and is not resolved itself, so ".."
    // here would step out of the directory that gets compared with the roots.
    if (last->empty() || *last == "." || *last == "..")
      co_return std::unexpected(RpcError::localized("invalid_input", "core.invalid.file.name.96a06a4d"));
    resolve = std::string(slash == 0 ? std::string_view("/") : trimmed.substr(0, slash));
  }
  // A local side's roots are resolved on the disk too, while the path is.
  std::vector<std::string> forms = scope->roots;
  std::expected<std::string, protocol::Error> resolved;
  if (access.is_local()) {
    auto resolving = access.canonicalize(std::move(resolve));
    auto forming = blocking::run([forms]() mutable { return local_root_forms(std::move(forms)); });
    // Both run at once and both are waited for; if both fail, the path's error is the one
    // reported.
    auto both = std::move(resolving) && std::move(forming);
    auto [path_resolved, forms_resolved] = co_await std::move(both);
    if (!path_resolved) co_return std::unexpected(failure(path_resolved.error()));
    if (!forms_resolved) co_return std::unexpected(failure(forms_resolved.error()));
    resolved = std::move(path_resolved);
    forms = std::move(*forms_resolved);
  } else {
    auto resolving = access.canonicalize(std::move(resolve));
    resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(failure(resolved.error()));
  }
  std::string canonical = std::move(*resolved);
  // A parent of "/" is cut to an empty string first, so the result is "/new" and not "//new".
  if (last) {
    while (!canonical.empty() && canonical.back() == '/') canonical.pop_back();
    canonical += "/" + *last;
  }
  // The comparison uses the resolved form, but the root is returned as it is stored in the grant,
  // so that the caller can recognize it.
  for (std::size_t i = 0; i < forms.size(); ++i)
    if (inside(canonical, forms[i])) co_return ScopedPath{std::move(canonical), scope->roots[i]};
  if (access.is_android()) {
    // A device may store a root under another name (/sdcard is a link):
    // the roots that can hold the path are resolved on the device, one
    // command each, and one that fails to resolve is skipped.
    for (const auto& root : scope->roots) {
      if (!inside(path, root) && root != files::android::kHome && !root.starts_with("/sdcard/")) continue;
      auto resolving = access.canonicalize(root);
      auto resolved = co_await std::move(resolving);
      // The canonical path is compared with the root's name on the device, and again the stored
      // spelling of the root is returned.
      if (resolved && inside(canonical, *resolved)) co_return ScopedPath{std::move(canonical), root};
    }
  }
  co_return std::unexpected(
      RpcError::localized("permission_denied", "core.the.path.is.outside.the.authorized.85eb4f6a"));
}

// For callers that need only the checked path and not the root that admitted it.
asio::awaitable<std::expected<std::string, RpcError>> scope_path(std::string path, std::optional<protocol::Grant> scope,
                                                                 files::FileAccess access, bool allow_missing) {
  auto scoping = scope_path_with_root(std::move(path), std::move(scope), std::move(access), allow_missing);
  auto scoped = co_await std::move(scoping);
  if (!scoped) co_return std::unexpected(std::move(scoped.error()));
  co_return std::move(scoped->path);
}

}  // namespace tarno::core::service::file_access
