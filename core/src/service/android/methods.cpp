// android.*: the device methods of the desktop (and, with a grant, of the
// agents' Android actions). Eight of them run one at a time under the
// Android operation lock, which the maintenance pass only ever tries; six
// of those refuse once the core is stopping, even after waiting for it.
#include <array>

#include "rpc/dispatch.hpp"
#include "keldaron/client/client.hpp"
#include "tarno/core/android/apps.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/core/service/android_forwards.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/text/white_space.hpp"

namespace tarno::core::service::android {

namespace asio = boost::asio;
namespace ca = core::android;
using namespace std::chrono_literals;
using ca::server::ServerDevice;

namespace {

// Runs store work on a worker and brings its result back to the coroutine. The function receives
// the core as an argument, and the closure's shared pointer keeps that core alive until it
// returns.
template <class F>
asio::awaitable<Result> blocking_call(Core& core, F fn) {
  auto running = blocking::run([shared = core.shared_from_this(), fn = std::move(fn)] { return fn(*shared); });
  auto got = co_await std::move(running);
  if (!got) co_return std::unexpected(failure(got.error()));
  co_return std::move(*got);
}

Result list_devices(Core& core) {
  auto devices = core.store().list<Device>(ca::kDevicesKind);
  if (!devices) return std::unexpected(failure(devices.error()));
  json::Value out = json::Value::array();
  for (const auto& d : *devices) out.push_back(android_summary(core, d));
  return out;
}

// Lists the devices that can be picked, from the ADB server if there is one and otherwise by
// direct USB access. Asking for the server may first release direct USB connections.
asio::awaitable<Result> visible(Core& core, bool usb_only) {
  auto preferring = preferred_android_server(core);
  auto listing = co_await std::move(preferring);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  if (*listing) {
    // The two filters differ on purpose: the USB list includes devices that are not online, while
    // the general list takes both transports but only online devices. A USB phone that is offline
    // thus appears in android.usb and not in android.available.
    std::vector<ServerDevice> kept;
    for (const auto& d : (*listing)->devices)
      if (usb_only ? d.transport == ca::Transport::usb : d.online) kept.push_back(d);
    co_return ca::server::devices_json(kept);
  }
  // Without a server the direct listing is returned as it is, whichever of the two lists was asked
  // for.
  auto direct = ca::direct::devices();
  co_return co_await std::move(direct);
}

// Compares bytes, so digits from other scripts fail. It also keeps a colon out of the code, which
// becomes one field of the colon-separated pairing request. "012345" passes, "12345" does not.
bool six_ascii_digits(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

// Saves the result of a pairing. A device with the same guid keeps its record and id, so pairing
// it again does not create a duplicate; otherwise a new wireless record is made from the ip.
std::expected<Device, RpcError> save_pairing(Core& core, const std::string& guid, const std::string& ip,
                                             const Scope& scope) {
  auto devices = core.store().list<Device>(ca::kDevicesKind);
  if (!devices) return std::unexpected(failure(devices.error()));
  std::optional<Device> device;
  // The first record with this guid wins.
  for (auto& d : *devices)
    if (d.guid && *d.guid == guid) {
      device = std::move(d);
      break;
    }
  if (!device) device = Device::create(ip, ca::Transport::wireless);
  device->guid = guid;
  // The device is written before its pairing record. If this write is refused, for instance for
  // lack of the capability, no pairing record is left behind.
  if (auto saved = persist_android(core, *device, scope, "android.enroll"); !saved)
    return std::unexpected(std::move(saved.error()));
  // Only the ip is kept, without the port, because Android uses a different port for pairing than
  // for connecting. connect_android compares against it.
  if (auto put = core.store().put(ca::kPairingsKind, guid, ca::PairRecord{ip, ip}); !put)
    return std::unexpected(failure(put.error()));
  return std::move(*device);
}

// Pairs a wireless device through the ADB server. Everything that can be refused locally is
// checked before the pairing request goes out, as that one changes state on the device.
asio::awaitable<Result> pair_android(Core& core, const json::Value& params, Scope scope) {
  auto address_text = string(params, "address");
  if (!address_text) co_return std::unexpected(std::move(address_text.error()));
  auto address = ca::endpoint(*address_text);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto code_text = string(params, "code");
  if (!code_text) co_return std::unexpected(std::move(code_text.error()));
  // Spaces around a pasted code are dropped; spaces within it still fail the digit check.
  const std::string code(text::utf8::trim_white_space(*code_text));
  if (!six_ascii_digits(code)) co_return std::unexpected(ca::invalid("Enter the six-digit Android pairing code."));
  // A full device list is found out before the pairing, not after the device has already accepted
  // it. The null value only stands for success and is not returned to the caller.
  auto checking = blocking_call(core, [](Core& c) -> Result {
    if (auto ok = can_add_android(c); !ok) return std::unexpected(std::move(ok.error()));
    return nullptr;
  });
  auto room = co_await std::move(checking);
  if (!room) co_return room;
  auto preferring = preferred_android_server(core);
  auto listing = co_await std::move(preferring);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  // Direct access covers USB only, so without a server pairing cannot go on.
  if (!*listing) co_return std::unexpected(ca::invalid("Wireless debugging requires an external ADB server."));
  // The code 123456 gives "host:pair:123456:" followed by the address. The query gets 25 seconds,
  // as the server has to complete the exchange with the device before it replies.
  auto pairing = (*listing)->server.query_with_timeout("host:pair:" + code + ":" + address->text(), 25s);
  auto reply = co_await std::move(pairing);
  if (!reply) co_return std::unexpected(ca::pair_failed());
  // An answer alone is not success: the pairing counts only if a guid can be read from the reply.
  const auto guid = ca::server::paired_guid(keldaron::client::server::lossy_utf8(reply->span()));
  if (!guid) co_return std::unexpected(ca::pair_failed());
  auto saving = blocking::run([shared = core.shared_from_this(), guid = *guid, ip = address->ip, scope] {
    return save_pairing(*shared, guid, ip, scope);
  });
  auto device = co_await std::move(saving);
  if (!device) co_return std::unexpected(failure(device.error()));
  co_return android_summary(core, *device);
}

// Connects a saved device through the ADB server: it settles the address, checks it against the
// pairing where needed, looks for the device in the server's list, and asks the server to connect
// if it is not there. The match found is handed to use_server_transport.
asio::awaitable<Result> connect_android(Core& core, const json::Value& params, Scope scope) {
  auto id = string(params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto loading =
      blocking::run([shared = core.shared_from_this(), id = std::string(*id)] { return android_profile(*shared, id); });
  auto profile = co_await std::move(loading);
  if (!profile) co_return std::unexpected(failure(profile.error()));
  Device device = std::move(*profile);
  std::optional<ca::SocketAddress> given;
  // An address that is missing or not a string falls back to the saved one. A valid one also turns
  // the record wireless, but only in this local copy so far.
  if (const auto& a = dispatch::member(params, "address"); a.is_string()) {
    auto checked = ca::endpoint(a.get_ref<const std::string&>());
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    given = *checked;
    device.transport = ca::Transport::wireless;
  }
  // The address from the request takes precedence over the saved one. It stays empty when neither
  // exists, as can happen with a USB device.
  const std::optional<std::string> effective = given ? std::optional<std::string>(given->text()) : device.address;
  auto preferring = preferred_android_server(core);
  auto listing = co_await std::move(preferring);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  if (!*listing)
    co_return std::unexpected(ca::invalid(device.transport == ca::Transport::wireless
                                              ? "Wireless debugging requires an external ADB server."
                                              : "Select the USB device again from the Android device list."));
  // Applies to a paired record that has no serial yet. With no serial to recognise the device by,
  // the address must be the one it was paired at.
  if (device.serial.empty() && device.guid && effective) {
    auto reading = blocking::run([shared = core.shared_from_this(), guid = *device.guid] {
      return shared->store().get<ca::PairRecord>(ca::kPairingsKind, guid);
    });
    auto pairing = co_await std::move(reading);
    if (!pairing) co_return std::unexpected(failure(pairing.error()));
    if (*pairing) {
      // The shared host comes first and the host is the fallback. Only the ip is compared, so a
      // port other than the one used for pairing is accepted.
      const std::string expected = (*pairing)->shared_host.value_or((*pairing)->host);
      const auto parsed = ca::parse_socket_address(*effective);
      if (!parsed || parsed->ip != expected)
        co_return std::unexpected(ca::invalid("Use the same device address shown during pairing."));
    }
  }
  const auto server = (*listing)->server;
  // The match is an index into this listing, so the entry is copied out before another listing is
  // read.
  auto match = match_server_device(device, given, effective, (*listing)->devices);
  std::optional<ServerDevice> found;
  if (match) found = (*listing)->devices[*match];
  if (!found) {
    // The server can be told to connect to an address, but it cannot bring up a USB device that is
    // not plugged in. Without an address there is nothing to try either.
    if (device.transport == ca::Transport::usb || !effective) co_return std::unexpected(ca::adb_offline());
    // The reply is not read: only the device's appearance in the list counts.
    auto connecting = server.query_with_timeout("host:connect:" + *effective, 20s);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(ca::adb_error(connected.error()));
    // The device may appear in the list only some time after the reply. Pauses of 250 ms within 4
    // seconds allow at most 16 of them, fewer as the queries take time too.
    const auto deadline = std::chrono::steady_clock::now() + 4s;
    for (;;) {
      auto querying = core.android->adb->devices();
      auto again = co_await std::move(querying);
      if (!again) co_return std::unexpected(std::move(again.error()));
      // The server itself has gone away during the wait, so further polling is pointless.
      if (!*again) co_return std::unexpected(ca::adb_offline());
      // Uses the same matching rule as the first listing, so a device is recognised in the same
      // way before and after the connect.
      if (auto m = match_server_device(device, given, effective, (*again)->devices)) {
        found = (*again)->devices[*m];
        break;
      }
      // Tested after the listing, so the list is read at least once even if time has run out.
      if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(ca::adb_offline());
      co_await kernel::sleep(250ms);
    }
  }
  // The address that worked goes into the record, so the next connect can leave it out.
  if (effective) device.address = *effective;
  auto using_server =
      use_server_transport(core, server, std::move(device), *found, "android.connect", std::move(scope));
  co_return co_await std::move(using_server);
}

// Both operations first take the device offline; forgetting then removes its records too. A
// failure on the way leaves the saved records in place until the removal itself begins.
asio::awaitable<Result> disconnect_or_forget(Core& core, const json::Value& params, bool forget) {
  auto id = string(params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto loading =
      blocking::run([shared = core.shared_from_this(), id = std::string(*id)] { return android_profile(*shared, id); });
  auto device = co_await std::move(loading);
  if (!device) co_return std::unexpected(failure(device.error()));
  // Must come before the client is closed, since a reverse is removed over that connection. If the
  // device does not confirm, the call ends here and the device stays connected.
  auto stopping = stop_android_device_forwards(core, "adb:" + device->id);
  if (auto stopped = co_await std::move(stopping); !stopped) co_return std::unexpected(std::move(stopped.error()));
  // A device without a client is no error, so one that is offline can still be forgotten.
  if (Client client = core.android->take(device->id)) {
    auto closing = client->close();
    (void)co_await std::move(closing);
  }
  if (!forget) co_return true;
  auto removing = blocking_call(core, [device = *device](Core& c) -> Result {
    // The pairing goes before the device record. If its removal fails, the device record with its
    // guid is still there and forgetting can be repeated.
    if (device.guid)
      if (auto removed = c.store().remove(ca::kPairingsKind, *device.guid); !removed)
        return std::unexpected(failure(removed.error()));
    if (auto removed = c.store().remove(ca::kDevicesKind, device.id); !removed)
      return std::unexpected(failure(removed.error()));
    return true;
  });
  co_return co_await std::move(removing);
}

// list and log_save are answered before the lock is taken; the other eight go through locked().
enum class Op { list, log_save, available, usb, pair, connect, connect_usb, connect_existing, disconnect, forget };

struct Name {
  std::string_view name;
  Op op;
};
// Ties method names to operations. A name registered in kMethods for android_method must be here
// or among the app methods, or it is answered as unknown.
constexpr std::array kNames = {
    Name{"android.list", Op::list},
    Name{"android.log.save", Op::log_save},
    Name{"android.available", Op::available},
    Name{"android.usb", Op::usb},
    Name{"android.pair", Op::pair},
    Name{"android.connect", Op::connect},
    Name{"android.connect_usb", Op::connect_usb},
    Name{"android.connect_existing", Op::connect_existing},
    Name{"android.disconnect", Op::disconnect},
    Name{"android.forget", Op::forget},
};

RpcError unknown() { return RpcError("method_not_found", "Unknown Android operation."); }

// Runs one operation while the caller holds the operation lock. The params are a reference into
// the caller's frame, which stays alive because the caller awaits this coroutine.
asio::awaitable<Result> locked(Core& core, const json::Value& params, Op op, Scope scope) {
  switch (op) {
    case Op::available: {
      auto running = visible(core, false);
      co_return co_await std::move(running);
    }
    case Op::usb: {
      auto running = visible(core, true);
      co_return co_await std::move(running);
    }
    case Op::pair: {
      auto running = pair_android(core, params, std::move(scope));
      co_return co_await std::move(running);
    }
    case Op::connect: {
      auto running = connect_android(core, params, std::move(scope));
      co_return co_await std::move(running);
    }
    // Passes no saved id and fixes the transport to USB, so the device is chosen by the USB id
    // alone.
    case Op::connect_usb: {
      auto usb_id = string(params, "usb_id");
      if (!usb_id) co_return std::unexpected(std::move(usb_id.error()));
      auto attaching =
          attach_android_device(core, std::nullopt, std::string(*usb_id), std::move(scope), ca::Transport::usb);
      co_return co_await std::move(attaching);
    }
    // The transport id is required and the saved id is optional; an id that is not a string counts
    // as not given. The transport kind is left open, unlike for connect_usb.
    case Op::connect_existing: {
      auto transport_id = string(params, "transport_id");
      if (!transport_id) co_return std::unexpected(std::move(transport_id.error()));
      std::optional<std::string> id;
      if (const auto& given = dispatch::member(params, "id"); given.is_string()) id = given.get<std::string>();
      auto attaching =
          attach_android_device(core, std::move(id), std::string(*transport_id), std::move(scope), std::nullopt);
      co_return co_await std::move(attaching);
    }
    case Op::disconnect: {
      auto running = disconnect_or_forget(core, params, false);
      co_return co_await std::move(running);
    }
    case Op::forget: {
      auto running = disconnect_or_forget(core, params, true);
      co_return co_await std::move(running);
    }
    // Reached only by list and log_save, which the caller handles earlier.
    default:
      co_return std::unexpected(unknown());
  }
}

}  // namespace

// Routes a method by name in three ways: app methods go to android_apps, list and log_save run on
// a worker without the lock, and the rest run under it. Listing saved devices therefore does not
// wait behind a slow pairing.
asio::awaitable<Result> android_command_scoped(Core& core, json::Value params, std::string method, Scope scope) {
  for (std::string_view app_method : ca::kAppMethods)
    if (app_method == method) {
      // The app methods leave before the operation lock, so they are not serialised with
      // connecting and disconnecting here.
      auto running = android_apps(core, std::move(params), std::move(method));
      co_return co_await std::move(running);
    }
  const Name* entry = nullptr;
  for (const auto& n : kNames)
    if (n.name == method) entry = &n;
  if (!entry) co_return std::unexpected(unknown());
  if (entry->op == Op::list) {
    auto listing = blocking_call(core, [](Core& c) { return list_devices(c); });
    co_return co_await std::move(listing);
  }
  if (entry->op == Op::log_save) {
    auto saving = blocking_call(core, [params](Core& c) { return save_android_log(c, params); });
    co_return co_await std::move(saving);
  }
  // The guard stays in this frame until locked() has finished, so the whole operation is covered
  // and not just its start.
  auto locking = core.android->operation_lock.lock();
  auto guard = co_await std::move(locking);
  // Tested only once the lock is held, because a stop may begin during the wait. The two device
  // lists are exempt.
  if (entry->op != Op::available && entry->op != Op::usb && core.stopping()) co_return std::unexpected(ca::stopping());
  auto running = locked(core, params, entry->op, std::move(scope));
  co_return co_await std::move(running);
}

// The entry without a grant: the empty scope makes persist_android write plain records with no
// enrolment.
asio::awaitable<Result> android_command(Core& core, json::Value params, std::string method) {
  auto running = android_command_scoped(core, std::move(params), std::move(method), std::nullopt);
  co_return co_await std::move(running);
}

}  // namespace tarno::core::service::android

namespace tarno::core::service::dispatch {

namespace {

// Takes the call by value, so its parts live in this frame until the command is done.
boost::asio::awaitable<Result> android_method(Call call) {
  auto running = android::android_command(*call.core, std::move(call.params), std::move(call.method));
  co_return co_await std::move(running);
}

// A caller that only sends the listing on gets its text, written straight
// from the device's output: thousands of entries are never built as values.
boost::asio::awaitable<Result> android_apps_method(Call call) {
  auto running = android::android_apps(*call.core, std::move(call.params), std::move(call.method), call.answer_text);
  co_return co_await std::move(running);
}

// Catches names under the prefix that have no entry of their own and gives the same error as the
// command itself.
Result unknown_android(const Call&, const json::Value&) { return std::unexpected(android::unknown()); }

// Each entry here requires admin access. A new device method needs a line here and one in kNames;
// an app method needs one here and a place in kAppMethods.
constexpr Method kMethods[] = {
    async_method<android_method>("android.list", Access::admin),
    async_method<android_method>("android.available", Access::admin),
    async_method<android_method>("android.usb", Access::admin),
    async_method<android_method>("android.pair", Access::admin),
    async_method<android_method>("android.connect", Access::admin),
    async_method<android_method>("android.connect_usb", Access::admin),
    async_method<android_method>("android.connect_existing", Access::admin),
    async_method<android_method>("android.disconnect", Access::admin),
    async_method<android_method>("android.forget", Access::admin),
    // A new Logcat view is a new log source.
    async_method<android_method>("android.log.save", Access::admin)
        .publishes(events::ResourceKind::configuration, true),
    async_method<android_apps_method>("android.apps", Access::admin).answers_with_text(),
    async_method<android_method>("android.app.info", Access::admin),
    async_method<android_method>("android.app.stop", Access::admin),
    async_method<android_method>("android.app.launch", Access::admin),
    async_method<android_method>("android.app.uninstall", Access::admin),
    async_method<android_method>("android.app.inspect", Access::admin),
    async_method<android_method>("android.app.install", Access::admin),
    // Every other name under the prefix.
    prefix_method<unknown_android>("android.", Access::admin, Runs::worker),
};

}  // namespace

std::span<const Method> android_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
