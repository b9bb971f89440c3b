// mcp.android.*: the agents' Android actions. The work is the desktop's
// Android device service, run with the agent's grant (so that a device it
// enrolls joins the grant); this handler adds the capability of each action,
// the device target "adb:<id>" every device action is authorized on, and
// small revision-checked pages of the device service's listings.
//
// The app listing, app actions and APK installs are in android_apps.cpp,
// the shells in android_shell.cpp.
#include "service/mcp/android.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "tarno/core/blocking.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/write.hpp"

namespace tarno::core::service::mcp_android {

namespace asio = boost::asio;
namespace ca = core::android;
using core::mcp_inventory::Item;
using core::mcp_inventory::Kind;
using dispatch::Call;
using dispatch::Result;
using protocol::Grant;
using protocol::RpcError;

namespace {

// Routes one agent action to its path. mcp_android strips the prefix, then tries the enrollment
// actions, the install jobs, device.get, the app actions and lastly the table of plain device
// actions, and answers unknown_action when none fits. The order matters, because only the paths
// after the install jobs read "id" as a saved device and build a target from it. Nothing is kept
// between calls: page recomputes its slice each time and relies on the revision to notice that the
// listing has changed. device_items applies the same grant tests to tell an agent which actions to
// offer.
constexpr std::string_view kPrefix = "mcp.android.";
// The ceiling on a page whatever limit is asked for: 50 becomes 20.
constexpr std::uint64_t kMaxEntries = 20;
// Counts the entries' own JSON only; the commas between them and the surrounding object come on
// top.
constexpr std::size_t kMaxPageBytes = 8192;
constexpr std::uint64_t kUsbLimit = 20;

std::unexpected<RpcError> fail(std::string_view code, std::string_view message) {
  return std::unexpected(RpcError(std::string(code), std::string(message)));
}

// One answer for a missing capability and for an unlisted device, so the reply does not tell which
// test failed.
std::unexpected<RpcError> outside_grant() {
  return fail("permission_denied", "The Android action is outside this integration's grant.");
}

// The capabilities of the actions that work on a saved device, in the order
// the inventory tests them.
constexpr std::array<std::string_view, 6> kDeviceCapabilities{
    "android.connect", "android.enroll", "android.apps.read", "android.apps.write", "android.shell", "android.logs"};

// The actions on a saved device that run their desktop method as given,
// once the grant holds the capability on the device.
struct DeviceAction {
  // The name left after kPrefix is removed, such as "log.save".
  std::string_view action;
  std::string_view capability;
  std::string_view method;
};
// The capability need not share the action's name: a grant with android.connect alone may
// disconnect a device but not forget it.
constexpr std::array kDeviceActions{
    DeviceAction{"connect", "android.connect", "android.connect"},
    DeviceAction{"disconnect", "android.connect", "android.disconnect"},
    DeviceAction{"forget", "android.enroll", "android.forget"},
    DeviceAction{"log.save", "android.logs", "android.log.save"},
};

// Never fails: a negative, fractional or non-numeric value gives `otherwise`, so an offset of -1
// reads as 0. The second test accepts a non-negative number that is stored as signed.
std::uint64_t unsigned_param(const json::Value& params, std::string_view key, std::uint64_t otherwise) {
  const json::Value& value = dispatch::member(params, key);
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return std::uint64_t(value.get<std::int64_t>());
  return otherwise;
}

// The method by value: callers pass names they have just built.
asio::awaitable<Result> run_device_service(const Call& call, json::Value params, std::string method) {
  // `call` is held by reference across the suspension, so the caller must keep it alive until this
  // is awaited to its end; mcp_android does so by owning the Call.
  auto running = android::android_command_scoped(*call.core, std::move(params), std::move(method), call.grant());
  co_return co_await std::move(running);
}

// usb, pair and connect_usb: no device exists yet, so the grant's
// enrollment capability is all that is checked.
asio::awaitable<Result> enroll(const Call& call, std::string_view action) {
  if (!permissions::has_capability(*call.grant(), "android.enroll")) co_return outside_grant();
  if (action != "usb") {
    // The action name completes the desktop method, so "pair" runs "android.pair" with the params
    // as sent.
    auto running = run_device_service(call, call.params, std::string("android.").append(action));
    co_return co_await std::move(running);
  }
  // The service gets empty params, since offset, limit and revision are meant for page below.
  auto listing = run_device_service(call, json::Value::object(), "android.usb");
  auto listed = co_await std::move(listing);
  if (!listed) co_return listed;
  // Hashes the whole listing, not the slice, so a device plugged in between two pages expires the
  // cursor even if it would fall on another page.
  const std::string revision = listing_revision(json::write(*listed));
  co_return page(*listed, call.params, revision, kUsbLimit);
}

asio::awaitable<Result> device_get(const Call& call, std::string id, const std::string& target) {
  // Tested before the profile is read, so an id outside the grant gets the same denial whether or
  // not such a device is saved.
  if (!device_readable(*call.grant(), target)) co_return outside_grant();
  // The work owns its id and a shared reference to the core, so it needs nothing from this
  // coroutine's frame.
  auto reading = blocking::run([core = call.core->shared_from_this(), id = std::move(id)]() -> Result {
    auto device = android::android_profile(*core, id);
    if (!device) return std::unexpected(std::move(device.error()));
    return android::android_summary(*core, *device);
  });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(failure(read.error()));
  co_return std::move(*read);
}

}  // namespace

// The id "7" gives "adb:7". Grant checks, the client lookup and the inventory all use this form,
// so it has to stay the same in each.
std::string device_target(std::string_view id) {
  std::string out = "adb:";
  out.append(id);
  return out;
}

// The device must be listed first; then a single capability is enough. A grant that lists only
// adb:7 and holds android.logs may read adb:7 but not adb:8.
bool device_readable(const Grant& grant, std::string_view target) {
  if (!permissions::allows_host(grant, target)) return false;
  // files.read and files.write are asked of the grant as they are, not
  // through has_capability, which never grants them.
  const auto listed = [&](std::string_view capability) {
    return std::find(grant.capabilities.begin(), grant.capabilities.end(), capability) != grant.capabilities.end();
  };
  return std::any_of(kDeviceCapabilities.begin(), kDeviceCapabilities.end(),
                     [&](std::string_view c) { return permissions::has_capability(grant, c); }) ||
         listed("files.read") || listed("files.write");
}

// Revisions are only compared for equality, so whatever should expire a cursor must be part of
// `text`.
std::string listing_revision(std::string_view text) { return permissions::hash_token(text); }

// Checks the cursor, then copies entries from the offset until the limit, the byte budget or the
// end stops it. With 45 small entries, offset 20 and limit 20 give entries 20 to 39 and
// next_offset 40; offset 40 gives the last five and a null next_offset.
std::expected<json::Value, RpcError> page(const json::Value& listing, const json::Value& params,
                                          const std::string& revision, std::uint64_t default_limit) {
  if (!listing.is_array()) return fail("operation_failed", "Android listing unavailable.");
  const std::uint64_t offset = unsigned_param(params, "offset", 0);
  const json::Value& sent = dispatch::member(params, "revision");
  // A revision that is sent must match even at offset 0. Without one, or with one that is not a
  // string, only offset 0 passes, so an offset of 20 alone is cursor_expired.
  const bool current = sent.is_string() ? sent.get_ref<const std::string&>() == revision : offset == 0;
  if (!current) return fail("cursor_expired", "The Android listing changed. Start at the first page.");
  // Out-of-range limits are clamped, not refused: 0 becomes 1, which keeps the page from being
  // empty while entries remain.
  const std::uint64_t limit = std::clamp<std::uint64_t>(unsigned_param(params, "limit", default_limit), 1, kMaxEntries);

  const std::size_t total = listing.size();
  // An offset past the end is cut to the total and gives an empty last page, not an error.
  const std::size_t start = std::size_t(std::min<std::uint64_t>(offset, total));
  json::Value items = json::Value::array();
  std::size_t bytes = 0;
  std::size_t end = start;
  for (; end < total && items.size() < limit; ++end) {
    // Measured before the entry is added: of two 5,000-byte entries the second would make 10,000,
    // over 8,192, so it opens the next page.
    const std::size_t size = json::write(listing[end]).size();
    // The first entry is taken whatever its size, so a page always moves on.
    if (!items.empty() && bytes + size > kMaxPageBytes) break;
    bytes += size;
    items.push_back(listing[end]);
  }
  json::Value out = json::Value::object();
  out["items"] = std::move(items);
  out["total"] = total;
  // Null marks the last page; otherwise this is the index of the first entry left out.
  out["next_offset"] = end < total ? json::Value(end) : json::Value(nullptr);
  out["revision"] = revision;
  return out;
}

// Needs a call with a grant, which is copied into the database work along with a reference to the
// core, so the work does not depend on the call.
asio::awaitable<std::expected<std::vector<Item>, RpcError>> device_items(const Call& call) {
  auto core = call.core->shared_from_this();
  auto listing = blocking::database([core, grant = *call.grant()]() -> std::expected<std::vector<Item>, RpcError> {
    auto devices = core->store().list<ca::Device>(ca::kDevicesKind);
    if (!devices) return std::unexpected(failure(devices.error()));
    const auto holds = [&](std::string_view capability) { return permissions::has_capability(grant, capability); };
    std::vector<Item> items;
    for (const auto& device : *devices) {
      const std::string target = device_target(device.id);
      // Both tests must pass: a listed device on which the grant could do nothing is left out.
      // Unlike device_readable, files.read and files.write do not count here.
      if (!permissions::allows_host(grant, target) ||
          std::none_of(kDeviceCapabilities.begin(), kDeviceCapabilities.end(), holds))
        continue;
      const bool connected = android::android_client(*core, target).has_value();
      // This decides only the label. A device with a non-wireless serial and no guid shows as
      // "saved", yet is still offered android.connect below.
      const bool paired = device.guid.has_value() ||
                          (device.transport_serial.has_value() && device.transport == ca::Transport::wireless);
      Item item = Item::make(Kind::android_device, device.id, device.name,
                             connected ? "connected" : (paired ? "paired" : "saved"));
      item.target = target;
      item.address = device.address;
      if (holds("android.connect")) {
        item.actions.emplace_back("android.device.get");
        // At most one of the two is offered; a device that is not connected and has neither a guid
        // nor a serial gets neither.
        if (connected)
          item.actions.emplace_back("android.disconnect");
        else if (device.guid || device.transport_serial)
          item.actions.emplace_back("android.connect");
      }
      // Forgetting works on the saved record, so it is offered whether or not the device is
      // connected; the three actions after it need a live client.
      if (holds("android.enroll")) item.actions.emplace_back("android.forget");
      if (connected && holds("android.shell")) item.actions.emplace_back("android.shell.open");
      if (connected && holds("android.apps.read")) item.actions.emplace_back("android.apps");
      if (connected && holds("android.logs")) item.actions.emplace_back("android.log.save");
      items.push_back(std::move(item));
    }
    return items;
  });
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(failure(listed.error()));
  co_return std::move(*listed);
}

// Takes the Call by value so that it lives in this coroutine's frame, which the helpers refer to
// while they are awaited.
asio::awaitable<Result> mcp_android(Call call) {
  // Has to come first, because everything below dereferences the grant.
  if (!call.grant()) co_return fail("permission_denied", "Use a registered MCP credential.");
  const std::string action = call.method.starts_with(kPrefix) ? call.method.substr(kPrefix.size()) : call.method;
  if (action == "usb" || action == "pair" || action == "connect_usb") {
    auto enrolling = enroll(call, action);
    co_return co_await std::move(enrolling);
  }
  // Here "id" names an install job, so this must be settled before an id is turned into a device
  // target.
  if (action == "install.get" || action == "install.cancel") co_return install_call(call, action);

  auto id = service::string(call.params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  const std::string target = device_target(*id);
  // Kept out of kDeviceActions because it accepts any one of several capabilities, while a table
  // row asks for exactly one.
  if (action == "device.get") {
    auto reading = device_get(call, std::string(*id), target);
    co_return co_await std::move(reading);
  }
  if (app_action(action)) {
    auto running = apps_call(call, action, std::string(*id), target);
    co_return co_await std::move(running);
  }
  const auto entry = std::find_if(kDeviceActions.begin(), kDeviceActions.end(),
                                  [&](const DeviceAction& a) { return a.action == action; });
  if (entry == kDeviceActions.end()) co_return fail("unknown_action", "Unknown Android action.");
  // The row's capability is checked on this very target before the desktop method runs; a refusal
  // returns the error authorize gave.
  if (auto allowed = permissions::authorize(*call.grant(), call.token, target, entry->capability); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto running = run_device_service(call, call.params, std::string(entry->method));
  co_return co_await std::move(running);
}

}  // namespace tarno::core::service::mcp_android

namespace tarno::core::service::dispatch {

namespace {

using events::ResourceKind;

// All entries lead to the same handler; those with a full name add the resource they publish. An
// action that changes a published list needs its own entry, since the prefix entry publishes
// nothing.
constexpr Method kMethods[] = {
    async_prefix_method<mcp_android::mcp_android>("mcp.android.", Access::agent),
    async_method<mcp_android::mcp_android>("mcp.android.connect", Access::agent)
        .publishes(ResourceKind::connections, true),
    async_method<mcp_android::mcp_android>("mcp.android.connect_usb", Access::agent)
        .publishes(ResourceKind::connections, true),
    async_method<mcp_android::mcp_android>("mcp.android.disconnect", Access::agent)
        .publishes(ResourceKind::connections, true),
    // A new Logcat view is a new log source.
    async_method<mcp_android::mcp_android>("mcp.android.log.save", Access::agent)
        .publishes(ResourceKind::configuration, true),
};

}  // namespace

// The span stays valid for the whole run, as the table has static storage.
std::span<const Method> mcp_android_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
