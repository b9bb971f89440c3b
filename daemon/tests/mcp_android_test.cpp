// Agents' Android actions on the real tarnod, driven by the node tests of
// mcp/tests/node/android.test.mjs through the MCP SDK: enrollment against a
// host-service stand-in (USB lines and a successful pairing, which Debian's
// adb cannot give), a fake phone behind Debian's adb server for the saved
// device's connection, record, inventory item, apps, APK installs and
// removal, and a direct USB attach through the tarnod linked to the
// stand-in libusb.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "mcp_node_fixture.hpp"
#include "tarno/testing/loopback.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/apk_writer.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarno/testing/fake_adb_host.hpp"
#include "tarno/testing/fake_package_manager.hpp"

namespace tarno::daemon::testing {
namespace {

using tarno::testing::AdbServerProcess;
using tarno::testing::FakeAdbDevice;
using tarno::testing::FakeAdbHost;
using tarno::testing::FakePackageManager;

class McpAndroid : public McpNodeTest {
 protected:
  void start_daemon(std::uint16_t server_port, tarno::testing::Environment more = {}) {
    auto o = options();
    // The peers listen on 127.0.0.1 only.
    o.env = {{"ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1"}, {"ANDROID_ADB_SERVER_PORT", std::to_string(server_port)}};
    o.env.insert(o.env.end(), more.begin(), more.end());
    auto started = Daemon::start(o);
    ASSERT_TRUE(started) << started.error();
    daemon.emplace(std::move(*started));
  }
};

// 25 small USB interfaces, then four whose descriptions make entries of
// 3,000 bytes: {"id":<64 hex>,"name":<2,899 bytes>,"transport":"usb"}.
std::string usb_lines() {
  std::string out;
  for (int i = 0; i < 25; ++i) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "USB%02d", i);
    out += std::string(serial) + " unauthorized usb:1-" + std::to_string(i) + " transport_id:" + std::to_string(i + 1) +
           "\n";
  }
  for (int i = 0; i < 4; ++i)
    out += std::string("BIG") + std::to_string(i) + " device usb:2-" + std::to_string(i) +
           " model:" + std::string(2899, 'M') + " transport_id:" + std::to_string(100 + i) + "\n";
  return out;
}

TEST_F(McpAndroid, EnrollmentThroughAHostStandIn) {
  const std::string lines = usb_lines();
  std::atomic<int> paired{0};
  FakeAdbHost host([&](const std::string& service) {
    if (service == "host:devices-l") return FakeAdbHost::okay(lines);
    if (service.starts_with("host:pair:123456:10.0.0.5:"))
      return FakeAdbHost::okay(std::string("Successfully paired to 10.0.0.5:37000 [guid=adb-") +
                               std::to_string(++paired) + "]");
    return FakeAdbHost::fail("unknown");
  });
  start_daemon(host.port());
  const std::string url = enable_mcp();
  run_node("android.test.mjs", {"TARNO_MCP_URL=" + url, "TARNO_ANDROID_PEER=stand-in"}, "pass 3");
  EXPECT_EQ(paired.load(), 1);
}

TEST_F(McpAndroid, SavedDeviceBehindDebiansAdb) {
  auto server = AdbServerProcess::start();
  if (!server) GTEST_SKIP() << server.error();
  // The phone's package manager: 25 user packages and one with capitals,
  // one system package, the details and launcher of com.example.a00.
  auto tools = FakePackageManager::create();
  ASSERT_TRUE(tools);
  std::string packages;
  for (int i = 0; i < 25; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "com.example.a%02d", i);
    packages += std::string("package:") + name + " versionCode:" + std::to_string(i + 1) + "\n";
  }
  packages += "package:org.sample.Viewer versionCode:7\n";
  tools->set_packages(false, packages);
  tools->set_packages(true, "package:android versionCode:34\n");
  tools->set_dumpsys("com.example.a00",
                     "Packages:\n  Package [com.example.a00] (1):\n    versionCode=1 minSdk=24\n"
                     "    versionName=1.0\n");
  tools->set_pm_path("com.example.a00", "package:/data/app/com.example.a00/base.apk\n");
  tools->set_resolve("com.example.a00", "com.example.a00/.Main\n");
  const auto apks = dir.path() / "apks";
  std::filesystem::create_directories(apks);
  ASSERT_TRUE(
      tarno::testing::apk::write_apk(apks / "agent.apk", tarno::testing::apk::manifest_for("com.example.agent")));
  ASSERT_TRUE(
      tarno::testing::apk::write_apk(apks / "other.apk", tarno::testing::apk::manifest_for("com.example.other")));

  FakeAdbDevice::Options o;
  o.banner =
      "device::ro.product.name=fake;ro.product.model=Listed_PHONE;ro.product.device=fake;features=shell_v2,cmd,"
      "stat_v2,ls_v2,sendrecv_v2,abb,abb_exec";
  o.shell_prelude =
      "getprop() { case \"$1\" in ro.serialno) echo PHONE1;; ro.product.model) echo 'Pixel Agent';; "
      "ro.build.version.release) echo 14;; esac; }; ";
  o.shell_environment = tools->environment();
  auto phone = FakeAdbDevice::start(o);
  ASSERT_TRUE(phone);
  const std::string serial = std::string("127.0.0.1:") + std::to_string(phone->port());
  ASSERT_TRUE((*server)->request("host:connect:" + serial));
  ASSERT_TRUE((*server)->wait_device(serial));
  start_daemon((*server)->port());

  // The desktop saves the phone; the agents get grants on it.
  json listed;
  for (const auto& d : result("android.available", json::object()))
    if (d.value("name", "") == "Listed PHONE") listed = d;
  ASSERT_TRUE(listed.is_object());
  const json attached = result("android.connect_existing", {{"transport_id", listed["id"]}});
  ASSERT_EQ(attached.value("connected", false), true) << attached.dump();
  const std::string id = attached.value("id", "");
  const std::string url = enable_mcp();
  run_node(
      "android.test.mjs",
      {"TARNO_MCP_URL=" + url, "TARNO_ANDROID_PEER=adb", "TARNO_ANDROID_DEVICE=" + id, "TARNO_ANDROID_SERIAL=" + serial,
       "TARNO_FAKE_PM_DIR=" + tools->directory().string(), "TARNO_APK_DIR=" + apks.string()},
      "pass 5");
  // The agent's APK went to the phone once, whole, whatever the repeats.
  const std::string agent_sha = tarno::testing::sha256_of_file(apks / "agent.apk");
  const auto writes = tools->writes();
  EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [&](const auto& w) { return w.sha256 == agent_sha; }), 1);
  // forget took the device away for good.
  EXPECT_EQ(result("android.list", json::object()), json::array());
}

// A sandboxed tarnod with no adb server reaches the stand-in libusb's one
// device, whose endpoints lead to a fake phone.
TEST_F(McpAndroid, UsbAttachThroughTheStandInLibusb) {
#ifndef TARNOD_USB_PATH
  GTEST_SKIP() << "the tarnod of the stand-in libusb is not built";
#else
  FakeAdbDevice::Options o;
  o.shell_prelude =
      "getprop() { case \"$1\" in ro.serialno) echo USB-1;; ro.product.model) echo 'Pixel USB';; "
      "ro.build.version.release) echo 15;; esac; }; ";
  auto phone = FakeAdbDevice::start(o);
  ASSERT_TRUE(phone);
  auto started = Daemon::start({TARNOD_USB_PATH,
                                data(),
                                dir.path(),
                                {{"TARNO_USB_STANDIN_PORT", std::to_string(phone->port())},
                                 {"APP_SANDBOX_CONTAINER_ID", "app.tarno"},
                                 {"ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1"},
                                 {"ANDROID_ADB_SERVER_PORT", std::to_string(tarno::testing::free_loopback_port())}}});
  ASSERT_TRUE(started) << started.error();
  daemon.emplace(std::move(*started));
  const std::string url = enable_mcp();
  run_node("android.test.mjs", {"TARNO_MCP_URL=" + url, "TARNO_ANDROID_PEER=usb"}, "pass 1");
#endif
}

}  // namespace
}  // namespace tarno::daemon::testing
