// Agents' Android shells on the real tarnod, driven by the node tests of
// mcp/tests/node/android_shell.test.mjs through the MCP SDK: a fake phone
// behind Debian's adb server, saved and connected by the desktop, whose
// interactive shell the agents open, type into, read, resize, wait on and
// close.
#include <algorithm>

#include "mcp_node_fixture.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/fake_adb_device.hpp"

namespace tarno::daemon::testing {
namespace {

using tarno::testing::AdbServerProcess;
using tarno::testing::FakeAdbDevice;

class McpAndroidShell : public McpNodeTest {};

TEST_F(McpAndroidShell, ShellsOfAConnectedPhone) {
  auto server = AdbServerProcess::start();
  if (!server) GTEST_SKIP() << server.error();
  FakeAdbDevice::Options o;
  o.banner = "device::ro.product.name=fake;ro.product.model=Shell_PHONE;ro.product.device=fake;features=shell_v2,cmd";
  o.shell_prelude =
      "getprop() { case \"$1\" in ro.serialno) echo SHELL1;; ro.product.model) echo 'Pixel Shell';; "
      "ro.build.version.release) echo 14;; esac; }; ";
  auto phone = FakeAdbDevice::start(o);
  ASSERT_TRUE(phone);
  const std::string serial = std::string("127.0.0.1:") + std::to_string(phone->port());
  ASSERT_TRUE((*server)->request("host:connect:" + serial));
  ASSERT_TRUE((*server)->wait_device(serial));

  auto options = this->options();
  // The peers listen on 127.0.0.1 only.
  options.env = {{"ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1"},
                 {"ANDROID_ADB_SERVER_PORT", std::to_string((*server)->port())}};
  auto started = Daemon::start(options);
  ASSERT_TRUE(started) << started.error();
  daemon.emplace(std::move(*started));

  json listed;
  for (const auto& d : result("android.available", json::object()))
    if (d.value("name", "") == "Shell PHONE") listed = d;
  ASSERT_TRUE(listed.is_object());
  const json attached = result("android.connect_existing", {{"transport_id", listed["id"]}});
  ASSERT_EQ(attached.value("connected", false), true) << attached.dump();
  const std::string url = enable_mcp();
  run_node("android_shell.test.mjs", {"TARNO_MCP_URL=" + url, "TARNO_ANDROID_DEVICE=" + attached.value("id", "")},
           "pass 2");

  // The sizes went to the device as Shell v2 window packets.
  const auto events = phone->shell_events();
  for (const std::string size : {"window 2x2,0x0", "window 1000x1000,0x0"})
    EXPECT_NE(std::find(events.begin(), events.end(), size), events.end()) << size << " in " << json(events).dump();
}

}  // namespace
}  // namespace tarno::daemon::testing
