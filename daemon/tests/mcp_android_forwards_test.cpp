// An agent's Android reverse on the real tarnod: Debian's adb server with a
// fake device, two grants on the device (one with "android.reverse"), and
// mcp/tests/node/android_forwards.test.mjs driving them with the MCP SDK.
#include "mcp_node_fixture.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/fake_adb_device.hpp"

namespace tarno::daemon::testing {
namespace {

using json = nlohmann::json;
using tarno::testing::AdbServerProcess;
using tarno::testing::FakeAdbDevice;

using McpAndroidForwards = McpNodeTest;

TEST_F(McpAndroidForwards, AgentReverse) {
  auto server = AdbServerProcess::start();
  if (!server) GTEST_SKIP() << server.error();
  FakeAdbDevice::Options o;
  o.banner = "device::ro.product.name=fake;ro.product.model=Fake;ro.product.device=fake;features=shell_v2,cmd";
  o.shell_prelude =
      "getprop() { case \"$1\" in ro.serialno) echo 'AGENT1';; ro.product.model) echo 'Pixel Agent';; "
      "ro.build.version.release) echo '14';; esac; }; ";
  auto device = FakeAdbDevice::start(o);
  const std::string serial = "127.0.0.1:" + std::to_string(device->port());
  ASSERT_TRUE((*server)->request("host:connect:" + serial));
  ASSERT_TRUE((*server)->wait_device(serial));
  auto opts = options();
  opts.env = {{"ANDROID_ADB_SERVER_PORT", std::to_string((*server)->port())},
              {"ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1"}};
  auto started = Daemon::start(opts);
  ASSERT_TRUE(started) << started.error();
  daemon.emplace(std::move(*started));
  const json available = result("android.available", json::object());
  ASSERT_FALSE(available.empty()) << available.dump();
  const json attached = result("android.connect_existing", {{"transport_id", available[0]["id"]}});
  const std::string target = "adb:" + attached.value("id", "");

  const std::string url = enable_mcp();
  const json reverse = grant("reverse", {target}, {"tunnels.manage", "tunnels", "android.reverse"});
  const json plain = grant("plain", {target}, {"tunnels.manage", "tunnels"});
  run_node("android_forwards.test.mjs",
           {"TARNO_MCP_URL=" + url, "TARNO_DEVICE_TARGET=" + target,
            "TARNO_REVERSE_TOKEN=" + reverse.value("token", ""), "TARNO_PLAIN_TOKEN=" + plain.value("token", "")},
           "pass 1");
  EXPECT_TRUE(device->reverse_entries().empty());
}

}  // namespace
}  // namespace tarno::daemon::testing
