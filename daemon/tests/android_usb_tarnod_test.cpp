// The direct USB path through a tarnod linked to the stand-in libusb: a
// sandboxed daemon with no adb server reaches the stand-in's one device,
// whose bulk endpoints lead to a fake ADB device asking for AUTH, with the
// daemon's own key from the credential store; an adb server that starts
// answering takes the device over at the next maintenance pass.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "daemon_calls.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/platform/secret_store.hpp"
#include "tarno/testing/loopback.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarno/testing/fake_adb_host.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using json = nlohmann::json;
using tarno::testing::eventually;
using tarno::testing::FakeAdbDevice;
using tarno::testing::FakeAdbHost;

std::size_t items(const std::filesystem::path& keychain) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(keychain, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

TEST(AndroidUsbTarnod, DirectAttachWithTheDaemonKeyThenHandOver) {
  tarno::testing::TempDir dir;
  FakeAdbDevice::Options o;
  o.require_auth = true;
  o.accept_delay = std::chrono::seconds(2);
  o.shell_prelude =
      "getprop() { case \"$1\" in ro.serialno) echo USB-1;; ro.product.model) echo 'Pixel USB';; "
      "ro.build.version.release) echo 15;; esac; }; ";
  auto device = FakeAdbDevice::start(o);
  ASSERT_TRUE(device);
  const std::uint16_t server_port = tarno::testing::free_loopback_port();
  tarno::testing::DaemonOptions options{TARNOD_USB_PATH,
                                        dir / "data",
                                        dir.path(),
                                        {{"TARNO_USB_STANDIN_PORT", std::to_string(device->port())},
                                         {"APP_SANDBOX_CONTAINER_ID", "app.tarno"},
                                         {"ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1"},
                                         {"ANDROID_ADB_SERVER_PORT", std::to_string(server_port)}}};
  auto started = Daemon::start(options);
  ASSERT_TRUE(started) << started.error();
  Daemon& daemon = *started;
  const auto keychain = dir / ".local" / "share" / "tarno" / "keychain" / "app.tarno.credentials";

  const json usb = result(daemon, "android.usb", json::object());
  ASSERT_EQ(usb.size(), 1u) << usb.dump();
  EXPECT_EQ(usb[0], (json{{"id", "18d1:4ee7:20:5"}, {"name", "Tarno Stand-in ADB"}, {"transport", "usb"}}));
  EXPECT_EQ(result(daemon, "android.available", json::object()), usb);

  const std::size_t before = items(keychain);
  const json attached = result(daemon, "android.connect_usb", {{"usb_id", "18d1:4ee7:20:5"}}, std::chrono::seconds(60));
  EXPECT_EQ(attached.value("connected", false), true) << attached.dump();
  EXPECT_EQ(attached.value("name", ""), "Pixel USB");
  EXPECT_EQ(attached.value("transport", ""), "usb");
  EXPECT_EQ(attached.value("paired", true), false);
  EXPECT_EQ(items(keychain), before + 1);
  tarno::platform::FileSecretStore store(keychain);
  const auto key = store.get(core::android::keychain_account((dir / "data").string()));
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->view().starts_with("-----BEGIN PRIVATE KEY-----"));

  // The second attach reads the same key: nothing new is stored, and the
  // device knows the key already.
  EXPECT_EQ(result(daemon, "android.disconnect", {{"id", attached["id"]}}), true);
  const json again = result(daemon, "android.connect_usb", {{"usb_id", "18d1:4ee7:20:5"}}, std::chrono::seconds(60));
  EXPECT_EQ(again.value("id", ""), attached.value("id", ""));
  EXPECT_EQ(again.value("connected", false), true);
  EXPECT_EQ(items(keychain), before + 1);
  const auto log = device->auth_log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "public key trusted"), 1) << ::testing::PrintToString(log);

  // A server that refuses the device list: a pass asks it (every 5 s) and
  // the direct connection stays. Once it answers, the next pass hands the
  // device over.
  std::atomic<bool> answering{false};
  std::atomic<int> listings{0};
  const json now = result(daemon, "events.wait", {{"instance_id", "other"}});
  auto host = std::make_unique<FakeAdbHost>(
      [&](const std::string& service) {
        if (service != "host:devices-l") return FakeAdbHost::fail("unknown");
        listings.fetch_add(1);
        return answering ? FakeAdbHost::okay("") : FakeAdbHost::fail("not ready");
      },
      server_port);
  // Passes run one after another: the second one's question means the
  // first one is through.
  ASSERT_TRUE(eventually([&] { return listings.load() >= 2; }, std::chrono::seconds(60)));
  ASSERT_EQ(result(daemon, "android.list", json::object())[0].value("connected", false), true);
  answering = true;
  EXPECT_TRUE(eventually([&] { return !result(daemon, "android.list", json::object())[0].value("connected", true); },
                         std::chrono::seconds(60)));
  // The change is published once the client has closed, and only once.
  const auto connections = [&] {
    return result(daemon, "events.wait", {{"instance_id", "other"}})["resources"].value("connections", 0);
  };
  const auto before_change = now["resources"].value("connections", 0);
  EXPECT_TRUE(eventually([&] { return connections() > before_change; }, std::chrono::seconds(60)));
  EXPECT_EQ(connections(), before_change + 1);

  // The server goes again: a saved USB device is reconnected only by
  // choosing it from the USB list.
  host.reset();
  const json reconnect = answer(daemon, "android.connect", {{"id", attached["id"]}});
  EXPECT_EQ(reconnect["error"].value("message", ""), "Select the USB device again from the Android device list.")
      << reconnect.dump();
  EXPECT_EQ(connections(), before_change + 1);
}

// A stored key that does not read is refused and kept as it is.
TEST(AndroidUsbTarnod, UnreadableStoredKeyIsKept) {
  tarno::testing::TempDir dir;
  FakeAdbDevice::Options o;
  o.require_auth = true;
  auto device = FakeAdbDevice::start(o);
  ASSERT_TRUE(device);
  tarno::testing::DaemonOptions options{
      TARNOD_USB_PATH,
      dir / "data",
      dir.path(),
      {{"TARNO_USB_STANDIN_PORT", std::to_string(device->port())},
       {"APP_SANDBOX_CONTAINER_ID", "app.tarno"},
       {"ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1"},
       {"ANDROID_ADB_SERVER_PORT", std::to_string(tarno::testing::free_loopback_port())}}};
  auto started = Daemon::start(options);
  ASSERT_TRUE(started) << started.error();
  tarno::platform::FileSecretStore store(dir / ".local" / "share" / "tarno" / "keychain" / "app.tarno.credentials");
  const std::string account = core::android::keychain_account((dir / "data").string());
  ASSERT_TRUE(store.put(account, "not a key"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const json refused = answer(*started, "android.connect_usb", {{"usb_id", "18d1:4ee7:20:5"}});
    EXPECT_EQ(refused["error"].value("code", ""), "android_failed") << refused.dump();
  }
  EXPECT_EQ(store.get(account).value().view(), "not a key");
  EXPECT_TRUE(device->auth_log().empty());
  EXPECT_EQ(result(*started, "android.list", json::object()), json::array());
}

}  // namespace
}  // namespace tarno::daemon::testing
