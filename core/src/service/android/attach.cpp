// Attaching a device: through the shared server when one answers, else
// (sandboxed only) directly over USB; then who the device is, the merge
// with the saved records, and the live client's registration.
#include "keldaron/client/client.hpp"
#include "tarno/core/android/direct.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/core/android/runner.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/core/service/android_forwards.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::service::android {

namespace asio = boost::asio;
namespace ca = core::android;
using ca::server::ServerDevice;

namespace {

std::vector<std::string> identity_lines(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    const auto newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

asio::awaitable<void> close_client(const Client& client) {
  auto closing = client->close();
  (void)co_await std::move(closing);
}

// Steps 4 to 8 of remembering: the merge and the saved record. Blocking.
std::expected<Device, RpcError> merge_and_save(Core& core, Device device, const std::string& serial,
                                               const std::vector<std::string>& lines, const std::string& capability,
                                               const Scope& scope) {
  const std::string old_id = device.id;
  auto saved = core.store().list<Device>(ca::kDevicesKind);
  if (!saved) return std::unexpected(failure(saved.error()));
  const Device* twin = nullptr;
  bool known = false;
  for (const auto& other : *saved) {
    if (other.id == device.id) known = true;
    if (!twin && other.serial == serial && other.id != device.id) twin = &other;
  }
  if (twin) {
    device.id = twin->id;
    if (!device.guid) device.guid = twin->guid;
    if (!device.address) device.address = twin->address;
  } else if (!known) {
    if (auto room = can_add_android(core); !room) return std::unexpected(std::move(room.error()));
  }
  device.serial = serial;
  if (lines.size() > 1 && !lines[1].empty() && lines[1].size() <= 128) device.name = lines[1];
  device.version = lines.size() > 2 && lines[2].size() <= 32 ? lines[2] : std::string();
  if (auto persisted = persist_android(core, device, scope, capability); !persisted)
    return std::unexpected(std::move(persisted.error()));
  if (device.id != old_id)
    if (auto removed = core.store().remove(ca::kDevicesKind, old_id); !removed)
      return std::unexpected(failure(removed.error()));
  return device;
}

}  // namespace

asio::awaitable<Result> remember_android(Core& core, Client client, Device device, std::string capability,
                                         Scope scope) {
  auto running = ca::run(client, std::string(ca::kIdentityCommand));
  auto output = co_await std::move(running);
  if (!output) {
    co_await close_client(client);
    co_return std::unexpected(std::move(output.error()));
  }
  const auto lines = identity_lines(*output);
  if (lines.empty() || lines[0].empty() || lines[0].size() > 128) {
    co_await close_client(client);
    co_return std::unexpected(
        RpcError("android_identity_missing", "Could not read this Android device's serial number."));
  }
  const std::string serial = lines[0];
  if (!device.serial.empty() && device.serial != serial) {
    co_await close_client(client);
    co_return std::unexpected(
        RpcError("android_identity_changed", "The connection address belongs to a different Android device."));
  }
  auto saving = blocking::run([shared = core.shared_from_this(), device, serial, lines, capability, scope] {
    return merge_and_save(*shared, device, serial, lines, capability, scope);
  });
  auto merged = co_await std::move(saving);
  if (!merged) {
    co_await close_client(client);
    co_return std::unexpected(failure(merged.error()));
  }
  if (core.stopping()) {
    co_await close_client(client);
    co_return std::unexpected(ca::stopping());
  }
  auto stopping = stop_android_device_forwards(core, "adb:" + merged->id);
  if (auto stopped = co_await std::move(stopping); !stopped) {
    co_await close_client(client);
    co_return std::unexpected(std::move(stopped.error()));
  }
  if (Client replaced = core.android->insert(merged->id, client); replaced && replaced != client)
    co_await close_client(replaced);
  co_return android_summary(core, *merged);
}

asio::awaitable<Result> use_server_transport(Core& core, ca::server::AdbServer server, Device device,
                                             ServerDevice chosen, std::string capability, Scope scope) {
  auto connecting = keldaron::client::AdbClient::connect_server(server, chosen.serial, chosen.transport_id);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(ca::adb_error(connected.error()));
  device.transport = chosen.transport;
  device.transport_serial = chosen.serial;
  if (chosen.transport == ca::Transport::wireless)
    if (auto address = ca::parse_socket_address(chosen.serial)) device.address = address->text();
  auto client = std::make_shared<const keldaron::client::AdbClient>(std::move(*connected));
  auto remembering =
      remember_android(core, std::move(client), std::move(device), std::move(capability), std::move(scope));
  co_return co_await std::move(remembering);
}

asio::awaitable<Result> use_direct_usb(Core& core, Device device, ca::direct::UsbDevice chosen, std::string capability,
                                       Scope scope) {
  auto keying = ca::direct::daemon_key(ca::keychain_account(core.data_dir().string()));
  auto key = co_await std::move(keying);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto opening = ca::direct::open(std::move(chosen));
  auto transport = co_await std::move(opening);
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  keldaron::client::Authenticator authenticator =
      std::make_shared<const keldaron::auth::RsaAdbCredential>(std::move(*key));
  auto handshake = kernel::with_timeout(
      std::chrono::seconds(40), keldaron::client::AdbClient::connect(std::move(*transport), std::move(authenticator)));
  auto connected = co_await std::move(handshake);
  if (!connected) co_return std::unexpected(ca::timed_out());
  if (!*connected) co_return std::unexpected(ca::adb_error(connected->error()));
  auto client = std::make_shared<const keldaron::client::AdbClient>(std::move(**connected));
  auto remembering =
      remember_android(core, std::move(client), std::move(device), std::move(capability), std::move(scope));
  co_return co_await std::move(remembering);
}

asio::awaitable<Result> attach_android_device(Core& core, std::optional<std::string> existing_id, std::string selector,
                                              Scope scope, std::optional<ca::Transport> required) {
  const std::string capability = "android.enroll";
  auto preferring = preferred_android_server(core);
  auto listing = co_await std::move(preferring);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  const auto saved = [&core](std::string id) {
    return blocking::run([shared = core.shared_from_this(), id] { return android_profile(*shared, id); });
  };
  if (*listing) {
    const ServerDevice* chosen = nullptr;
    for (const auto& d : (*listing)->devices)
      if (d.id == selector && (!required || d.transport == *required)) {
        chosen = &d;
        break;
      }
    if (!chosen || !chosen->online) co_return std::unexpected(ca::adb_offline());
    Device device;
    if (existing_id) {
      auto loading = saved(*existing_id);
      auto record = co_await std::move(loading);
      if (!record) co_return std::unexpected(failure(record.error()));
      device = std::move(*record);
    } else {
      device = Device::create(chosen->name, chosen->transport);
    }
    auto using_server =
        use_server_transport(core, (*listing)->server, std::move(device), *chosen, capability, std::move(scope));
    co_return co_await std::move(using_server);
  }
  auto discovering = ca::direct::discover();
  auto found = co_await std::move(discovering);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const ca::direct::UsbDevice* chosen = nullptr;
  for (const auto& d : *found)
    if (ca::direct::usb_id(d) == selector) {
      chosen = &d;
      break;
    }
  if (!chosen) co_return std::unexpected(ca::adb_offline());
  Device device;
  if (existing_id) {
    auto loading = saved(*existing_id);
    auto record = co_await std::move(loading);
    if (!record) co_return std::unexpected(failure(record.error()));
    device = std::move(*record);
  } else {
    device = Device::create(chosen->name, ca::Transport::usb);
  }
  auto direct = use_direct_usb(core, std::move(device), *chosen, capability, std::move(scope));
  co_return co_await std::move(direct);
}

std::optional<std::size_t> match_server_device(const Device& device, const std::optional<ca::SocketAddress>& given,
                                               const std::optional<std::string>& effective,
                                               const std::vector<ServerDevice>& listed) {
  const ca::Transport transport = given ? ca::Transport::wireless : device.transport;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& d = listed[i];
    if (d.transport != transport || !d.online) continue;
    if (given) {
      if (d.serial == given->text()) return i;
      continue;
    }
    if (device.transport_serial && *device.transport_serial == d.serial) return i;
    if (effective && *effective == d.serial) return i;
    if (device.transport == ca::Transport::usb && !device.serial.empty() && device.serial == d.serial) return i;
    if (device.guid && d.serial.starts_with(*device.guid + "._adb-tls-connect._tcp")) return i;
  }
  return std::nullopt;
}

}  // namespace tarno::core::service::android
