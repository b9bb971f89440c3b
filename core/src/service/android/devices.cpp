// The core's view of saved Android devices: live clients, records, the
// summary the desktop and agents see, saving (for an agent: enrolling), and
// the Logcat view as a log source.
#include "tarno/core/android/errors.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/core/service/android_forwards.hpp"
#include "tarno/core/storage/enrollment.hpp"
#include "keldaron/client/client.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::service::android {

namespace ca = core::android;

// Finds the live client for a device. The map lookup uses what device_id() returns, so the callers
// here can pass a bare record id or the "adb:" form.
std::expected<Client, RpcError> android_client(Core& core, std::string_view target) {
  if (!core.android) return std::unexpected(ca::not_connected());
  const std::string id(ca::device_id(target));
  Client client = core.android->find(id);
  // A client that is still in the map but has left the Connected state counts as missing. Callers
  // get the same not_connected error either way and need no state check of their own.
  if (!client || client->state() != keldaron::client::ClientState::Connected)
    return std::unexpected(ca::not_connected());
  return client;
}

// Loads one saved record and keeps three failures apart: a malformed id, refused before the store
// is read; a failed read; and a missing record. The store read blocks, so the coroutines in
// methods.cpp run this on a worker.
std::expected<Device, RpcError> android_profile(Core& core, std::string_view id) {
  if (!platform::parse_uuid(id)) return std::unexpected(ca::invalid("Invalid Android device identifier."));
  auto record = core.store().get<Device>(ca::kDevicesKind, id);
  if (!record) return std::unexpected(failure(record.error()));
  // The outer value holds a read error and the inner one absence, so both must be tested before
  // the record is moved out.
  if (!*record) return std::unexpected(RpcError("not_found", "Android device not found."));
  return std::move(**record);
}

// Builds the summary from the stored record and the live state at the time of the call.
json::Value android_summary(Core& core, const Device& device) {
  json::Value out = json::to_value(device);
  // The record is serialised whole and then cut down, so a field added to Device reaches callers
  // unless it is erased here as well.
  out.erase("serial");
  out.erase("guid");
  out.erase("transport_serial");
  out["connected"] = android::android_client(core, device.id).has_value();
  // A guid alone is enough. Without one, a wireless record with a transport serial counts as
  // paired, while a USB record with the same field does not.
  out["paired"] =
      device.guid.has_value() || (device.transport == ca::Transport::wireless && device.transport_serial.has_value());
  return out;
}

// Counting and the later write are separate steps. pair_android runs both under the Android
// operation lock, so another locked operation cannot add a device in between.
std::expected<void, RpcError> can_add_android(Core& core) {
  auto count = core.store().count(ca::kDevicesKind);
  if (!count) return std::unexpected(failure(count.error()));
  // The limit itself is already full: with kMaxDevices records the next one is refused, with one
  // fewer it is still accepted.
  if (*count >= ca::kMaxDevices)
    return std::unexpected(RpcError("resource_limit", "Remove an Android device before adding another."));
  return {};
}

// Without a scope this is a plain write under the device id, which is what the desktop gets. With
// one, the record is saved together with the enrolment of the target "adb:" plus id, for the
// capability that the caller names.
std::expected<void, RpcError> persist_android(Core& core, const Device& device, const Scope& scope,
                                              std::string_view capability) {
  std::expected<void, protocol::Error> saved;
  if (!scope)
    saved = core.store().put(ca::kDevicesKind, device.id, device);
  else
    saved = storage::save_enrolled_target(core.store(), ca::kDevicesKind, device.id, "adb:" + device.id, device, *scope,
                                          capability);
  if (!saved) return std::unexpected(failure(saved.error()));
  return {};
}

// Creates a log source for a device that is both saved and connected. With the device name "Phone"
// and the package "com.example.app", the path is "/logcat/com.example.app" and the name ends in
// the package; without a package they are "/logcat" and "Phone · Logcat".
Result save_android_log(Core& core, const json::Value& params) {
  auto id = string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto device = android_profile(core, *id);
  if (!device) return std::unexpected(std::move(device.error()));
  // The client serves only as proof of a connection and is dropped again at once.
  if (auto client = android::android_client(core, device->id); !client)
    return std::unexpected(std::move(client.error()));
  std::optional<std::string> package;
  // A missing package, or one that is not a string, selects the log of the whole device and is not
  // an error.
  if (params.is_object())
    if (auto it = params.find("package"); it != params.end() && it->is_string()) package = it->get<std::string>();
  // Checked before the text becomes part of the source path.
  if (package)
    if (auto valid = ca::validate_package(*package); !valid) return std::unexpected(std::move(valid.error()));
  core::logs::Source source;
  source.target = "adb:" + device->id;
  source.path = package ? "/logcat/" + *package : std::string("/logcat");
  source.name = device->name + " \u00B7 " + (package ? *package : std::string("Logcat"));
  source.parser = "auto";
  auto saved = core.logs->save_source_checked(core.store(), std::move(source), std::nullopt);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return json::to_value(*saved);
}

// Gathers the ids of direct clients first, then keeps those whose saved record says USB. A direct
// client without a record is left out, and one failed read fails the whole list. core.android must
// exist.
std::expected<std::vector<std::string>, RpcError> direct_usb_connections(Core& core) {
  std::vector<std::string> ids;
  for (const auto& [id, client] : core.android->snapshot())
    if (client && client->is_direct()) ids.push_back(id);
  std::vector<std::string> out;
  for (auto& id : ids) {
    auto record = core.store().get<Device>(ca::kDevicesKind, id);
    if (!record) return std::unexpected(failure(record.error()));
    if (*record && (*record)->transport == ca::Transport::usb) out.push_back(std::move(id));
  }
  return out;
}

// Gives up the direct USB connections so that an ADB server can use the devices. The result is
// true when there was something to release, which tells the caller that an earlier server listing
// is out of date.
boost::asio::awaitable<std::expected<bool, RpcError>> release_direct_usb(Core& core) {
  // The worker holds a shared pointer to the core, which keeps it alive while the store is read
  // off the coroutine's thread.
  auto listing = blocking::run([shared = core.shared_from_this()] { return direct_usb_connections(*shared); });
  auto ids = co_await std::move(listing);
  if (!ids) co_return std::unexpected(failure(ids.error()));
  for (const auto& id : *ids) {
    // Forwards go first, because removing a reverse needs the device's answer over the connection
    // that is closed below. If a stop fails, this device keeps its client and the loop ends there.
    auto stopping = stop_android_device_forwards(core, "adb:" + id);
    if (auto stopped = co_await std::move(stopping); !stopped) co_return std::unexpected(std::move(stopped.error()));
    // The client leaves the map before the awaited close, so a lookup during the close does not
    // hand it out.
    if (Client client = core.android->take(id)) {
      auto closing = client->close();
      (void)co_await std::move(closing);
    }
  }
  if (!ids->empty()) core.events().publish_resource(events::ResourceKind::connections);
  co_return !ids->empty();
}

// Asks the ADB server for its devices and, if it answers, moves direct USB connections over to it.
// An empty listing means that there is no server, so callers must tell it apart from an error.
boost::asio::awaitable<std::expected<std::optional<ca::server::Listing>, RpcError>> preferred_android_server(
    Core& core) {
  auto adb = core.android->adb;
  auto querying = adb->devices();
  auto first = co_await std::move(querying);
  // With an error or no server the direct connections are left as they are, since nothing could
  // take them over.
  if (!first || !*first) co_return first;
  auto releasing = release_direct_usb(core);
  auto released = co_await std::move(releasing);
  if (!released) co_return std::unexpected(std::move(released.error()));
  // Nothing was released, so the first listing still holds and a second query is saved.
  if (!*released) co_return first;
  // Devices that were just released may only now be visible to the server, so the list is read
  // again.
  auto again = adb->devices();
  auto second = co_await std::move(again);
  // The server answered a moment ago, so its absence now is an error. An empty listing would make
  // visible() fall back to direct access.
  if (second && !*second) co_return std::unexpected(ca::adb_offline());
  co_return second;
}

boost::asio::awaitable<void> close_android_connections(Core& core) {
  if (!core.android) co_return;
  // A cancelled install abandons its session on the device first.
  for (int i = 0; i < 125 && core.android->installs_running > 0; ++i) {
    // At most 125 pauses of 20 ms, about 2.5 seconds in all. After that the clients are closed
    // even if an install is still counted.
    auto pause = kernel::sleep(std::chrono::milliseconds(20));
    co_await std::move(pause);
  }
  // The clients are taken out of the map in one step and then closed one after another; a failed
  // close does not hold up the rest.
  for (auto& [id, client] : core.android->take_all()) {
    if (!client) continue;
    auto closing = client->close();
    (void)co_await std::move(closing);
  }
}

// Hands direct USB connections to an ADB server once one is there. It applies only to a sandboxed
// adb, and the checks run from cheap to costly so that an idle pass ends early.
boost::asio::awaitable<void> maintain_android_backend(Core& core) {
  if (!core.android || !core.android->adb->is_sandboxed()) co_return;
  // The guard lives to the end of the coroutine and so covers the release as well. If an operation
  // holds the lock, the pass ends without waiting.
  auto guard = core.android->operation_lock.try_lock();
  if (!guard) co_return;
  auto listing = blocking::run([shared = core.shared_from_this()] { return direct_usb_connections(*shared); });
  auto ids = co_await std::move(listing);
  // With no direct USB connection there is nothing to hand over, so the server is not asked.
  if (!ids || ids->empty()) co_return;
  auto querying = core.android->adb->devices();
  auto server = co_await std::move(querying);
  // Without a server the direct connection is the only route to the device, so it stays.
  if (!server || !*server) co_return;
  auto releasing = release_direct_usb(core);
  (void)co_await std::move(releasing);
}

}  // namespace tarno::core::service::android
