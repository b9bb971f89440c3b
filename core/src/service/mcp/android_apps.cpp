// mcp.android.apps, app.* and install.*: the agents' app listing and app
// actions on a device of their grant, and APK installs. The APKs come only
// from the grant's staged artifacts: whatever `path` an agent sends, the
// artifact's own file is the one inspected or installed.
#include <algorithm>
#include <array>
#include <memory>

#include "service/mcp/android.hpp"
#include "tarno/core/agent_files/agent_files.hpp"
#include "tarno/core/android/install_jobs.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/mcp_inventory/paging.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/agent_files.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/json/write.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::service::mcp_android {

namespace asio = boost::asio;
using core::mcp_inventory::Item;
using core::mcp_inventory::Kind;
using dispatch::Call;
using dispatch::Result;
using protocol::RpcError;

namespace {

// Carries out the app actions on a device and follows the installs they start. mcp_android asks
// app_action whether a name belongs here, and apps_call then authorizes its capability on the
// target before any work begins. From there the call goes to the filtered listing, to a staged APK
// or straight to the device service. An install started through with_artifact is later reached by
// install_call and install_items, which find jobs by the call's grant and token and not by device.
constexpr std::uint64_t kAppsLimit = 10;
// In bytes of the lower-cased query, so non-ASCII text reaches it with fewer characters.
constexpr std::size_t kMaxQuery = 255;

// Pairs an action, named without the "mcp.android." prefix, with the one capability it needs on
// the target.
struct AppAction {
  std::string_view action;
  std::string_view capability;
};
// Both app_action and apps_call read this table, so a new row is routed and authorized at once;
// without a branch of its own in apps_call it runs the desktop method "android." plus its name.
constexpr std::array kAppActions{
    AppAction{"apps", "android.apps.read"},           AppAction{"app.info", "android.apps.read"},
    AppAction{"app.inspect", "android.apps.read"},    AppAction{"app.install", "android.apps.write"},
    AppAction{"app.launch", "android.apps.write"},    AppAction{"app.stop", "android.apps.write"},
    AppAction{"app.uninstall", "android.apps.write"},
};

std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(std::string(code), std::string(message)));
}

// The full Unicode lower-case mapping, as the inventory's searches use.
std::string lowered(std::string_view text) { return core::mcp_inventory::lower(text); }

asio::awaitable<Result> run_device_service(const Call& call, json::Value params, std::string method) {
  // Refers to `call` until it finishes, so the caller must await it while the Call is alive.
  auto running = android::android_command_scoped(*call.core, std::move(params), std::move(method), call.grant());
  co_return co_await std::move(running);
}

// Fetches the device's full listing on each call, filters it here and only then cuts the page, so
// offsets and total count matching packages.
asio::awaitable<Result> list_apps(const Call& call, std::string id, std::string target) {
  const json::Value& sent_query = dispatch::member(call.params, "query");
  // A query that is not a string is treated as none, and an empty query keeps every package.
  const std::string query = sent_query.is_string() ? lowered(sent_query.get_ref<const std::string&>()) : std::string();
  if (query.size() > kMaxQuery) co_return fail("invalid_input", "Package search is too long.");
  const json::Value& sent_system = dispatch::member(call.params, "system");
  // Only a JSON true turns this on; the string "true" or the number 1 leaves it off.
  const bool system = sent_system.is_boolean() && sent_system.get<bool>();

  // Built afresh so that the service sees only the id and the system flag; query, offset, limit
  // and revision are used up here.
  json::Value params = json::Value::object();
  params["id"] = std::move(id);
  params["system"] = system;
  auto listing = run_device_service(call, std::move(params), "android.apps");
  auto listed = co_await std::move(listing);
  if (!listed) co_return listed;
  if (!listed->is_array()) co_return fail("operation_failed", "Android listing unavailable.");
  json::Value kept = json::Value::array();
  for (auto& entry : *listed) {
    const json::Value& package = dispatch::member(entry, "package");
    if (!package.is_string()) continue;
    // A substring match that ignores case: "Maps" finds "com.example.maps".
    if (!query.empty() && lowered(package.get_ref<const std::string&>()).find(query) == std::string::npos) continue;
    // Must stay the last use of the entry, because `package` refers into it and the move empties
    // it.
    kept.push_back(std::move(entry));
  }
  // The revision covers the device, the system flag and the query as well as the result, for
  // example "adb:7:false:maps:" followed by the JSON. A cursor from one search is therefore
  // refused by another, even if both match the same packages. As only kept entries are hashed, a
  // change to a package outside the search does not expire it.
  std::string identity = target;
  identity.append(":").append(system ? "true" : "false").append(":").append(query).append(":");
  identity.append(json::write(kept));
  co_return page(kept, call.params, listing_revision(identity), kAppsLimit);
}

// inspect and install: the grant's staged APK, its path put into the
// params in place of anything sent.
asio::awaitable<Result> with_artifact(const Call& call, std::string_view action, std::string target) {
  auto artifact_id = service::string(call.params, "artifact_id");
  if (!artifact_id) co_return std::unexpected(std::move(artifact_id.error()));
  auto finding =
      blocking::database([core = call.core->shared_from_this(), id = std::string(*artifact_id), grant = *call.grant()] {
        return mcp_files::agent_artifact(*core, id, "apk", grant);
      });
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(failure(found.error()));
  std::shared_ptr<agent_files::AgentArtifact> artifact = std::move(*found);
  const std::string path = artifact->path.string();
  // The path is about to become a JSON string, which has to be valid UTF-8, while a file name on
  // disk may hold other bytes.
  if (!text::utf8::valid(path))
    co_return fail("permission_denied", "The Android action is outside this integration's grant.");
  json::Value params = call.params;
  // Written after the params are copied, so it replaces any path the agent sent.
  params["path"] = path;
  if (action == "app.inspect") {
    // The artifact stays held until the inspection is done.
    auto inspecting = run_device_service(call, std::move(params), "android.app.inspect");
    auto inspected = co_await std::move(inspecting);
    artifact.reset();
    co_return inspected;
  }
  // An install may outlast this request, so the shared hold on the artifact is handed over instead
  // of being released here as for an inspection.
  auto starting = android::start_android_install(*call.core, *call.grant(), call.token, std::move(target),
                                                 std::move(artifact), std::move(params));
  co_return co_await std::move(starting);
}

}  // namespace

bool app_action(std::string_view action) {
  return std::any_of(kAppActions.begin(), kAppActions.end(), [&](const AppAction& a) { return a.action == action; });
}

// The strings are taken by value because a coroutine may resume after the caller's temporaries are
// gone.
asio::awaitable<Result> apps_call(const Call& call, std::string action, std::string id, std::string target) {
  const auto entry =
      std::find_if(kAppActions.begin(), kAppActions.end(), [&](const AppAction& a) { return a.action == action; });
  // mcp_android has already asked app_action, so this guards callers that come without that check.
  if (entry == kAppActions.end()) co_return fail("unknown_action", "Unknown Android action.");
  // Stands before every branch, so a new branch below is covered too. A grant with only
  // android.apps.read gets through for app.info but not for app.stop.
  if (auto allowed = permissions::authorize(*call.grant(), call.token, target, entry->capability); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (action == "apps") {
    auto listing = list_apps(call, std::move(id), std::move(target));
    co_return co_await std::move(listing);
  }
  if (action == "app.inspect" || action == "app.install") {
    auto running = with_artifact(call, action, std::move(target));
    co_return co_await std::move(running);
  }
  // app.info, app.launch, app.stop and app.uninstall end here; "app.stop" runs "android.app.stop".
  // The params still carry the id that mcp_android built the authorized target from.
  auto running = run_device_service(call, call.params, std::string("android.").append(action));
  co_return co_await std::move(running);
}

// Anything other than install.cancel is answered as a status read, so the caller must pass only
// the two install actions, as mcp_android does.
Result install_call(const Call& call, std::string_view action) {
  auto id = service::string(call.params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  if (action == "install.cancel") return android::cancel_android_install(*call.core, *id, *call.grant(), call.token);
  auto job = android::android_install_job(*call.core, *id, *call.grant(), call.token);
  if (!job) return std::unexpected(std::move(job.error()));
  return (*job)->status();
}

// Needs a call with a grant. Jobs of every state are listed, with the state as the item's status.
std::vector<Item> install_items(const Call& call) {
  std::vector<Item> items;
  for (const auto& job : android::android_install_jobs(*call.core, *call.grant(), call.token)) {
    const json::Value status = job->status();
    const json::Value& state = dispatch::member(status, "state");
    // A status without a string state is shown as "running", and so is also offered the cancel
    // action below.
    const std::string shown = state.is_string() ? state.get<std::string>() : std::string("running");
    Item item = Item::make(Kind::android_install, job->id, job->package, shown);
    item.target = job->target;
    item.actions.emplace_back("android.install.get");
    if (shown == "running") item.actions.emplace_back("android.install.cancel");
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tarno::core::service::mcp_android
