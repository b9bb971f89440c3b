// The roots of an agent's scope on an Android device, in process: the core holds a live
// client through Debian's adb server to the fake device, whose sync service
// and shell work on one temporary directory, and keeps /sdcard under it, so
// that a root stored as /sdcard/agent is found only by resolving it on the
// device.
#include <fstream>
#include <sstream>

#include "core_fixture.hpp"
#include "keldaron/client/client.hpp"
#include "keldaron/client/server.hpp"
#include "tarno/core/android/state.hpp"
#include "tarno/core/files/access.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/files.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/fake_adb_device.hpp"

namespace tarno::testing {
namespace {

namespace fs = std::filesystem;
using keldaron::client::AdbClient;

// Each step of the setup needs the one before it: the adb server, the fake device, the server's
// connection to it, the transport id, and last the live client. The client is stored in the core
// under kId, the id that `target` names, so file access for `target` reaches this device.
class AndroidAgentFiles : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    auto started = AdbServerProcess::start();
    // A skip ends SetUp here, but gtest still runs TearDown, with no client registered.
    if (!started) GTEST_SKIP() << started.error();
    server = std::move(*started);
    // Canonical, because the tests compare these paths as text with what realpath prints, and the
    // temporary directory may itself lie behind a symlink.
    root = fs::canonical(device_dir.path());
    sdcard = root / "sdcard";
    fs::create_directories(sdcard / "agent");
    sync = std::make_shared<FakeSyncConfig>();
    sync->root = root;
    sync->absolute_paths = true;
    FakeAdbDevice::Options o;
    o.banner =
        "device::ro.product.name=fake;ro.product.model=Fake;ro.product.device=fake;features=shell_v2,cmd,stat_v2,"
        "ls_v2,sendrecv_v2";
    // A shell function that shadows realpath. It drops a leading `--`, puts the real directory in
    // place of a leading /sdcard, and calls the real tool through `command`, which bypasses the
    // function and so avoids recursion. /sdcard/agent becomes <root>/sdcard/agent, while /sdcardx
    // matches neither pattern and passes through unchanged.
    o.shell_prelude = "realpath() { [ \"$1\" = -- ] && shift; case \"$1\" in /sdcard|/sdcard/*) set -- '" +
                      sdcard.string() + "'\"${1#/sdcard}\";; esac; command realpath -- \"$1\"; }; ";
    o.sync = sync;
    device = FakeAdbDevice::start(o);
    const std::string serial = "127.0.0.1:" + std::to_string(device->port());
    ASSERT_TRUE(server->request("host:connect:" + serial));
    ASSERT_TRUE(server->wait_device(serial));
    std::uint64_t transport = 0;
    std::istringstream lines(server->request("host:devices-l").value_or(""));
    // The id starts 13 characters after the start of "transport_id:", and stoull stops at the
    // first character that is not a digit.
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(serial) && line.find("transport_id:") != std::string::npos)
        transport = std::stoull(line.substr(line.find("transport_id:") + 13));
    auto client = runtime.run_until(AdbClient::connect_server(
        keldaron::client::server::AdbServer::tcp("127.0.0.1:" + std::to_string(server->port())), serial, transport));
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(core->android);
    core->android->insert(kId, std::make_shared<const AdbClient>(std::move(*client)));
  }
  void TearDown() override {
    // Either pointer may be null when SetUp ended early. The clients are taken out here because
    // this class's members, device and server among them, are destroyed before those of the base
    // class.
    if (core && core->android) core->android->take_all();
  }

  static constexpr const char* kId = "6f1d7c0e-8a5b-4c3d-9e2f-1a2b3c4d5e6f";
  const std::string target = std::string("adb:") + kId;
  // Declared before `device`, so it is destroyed after it and the directory outlasts the device
  // that serves it.
  TempDir device_dir;
  std::unique_ptr<AdbServerProcess> server;
  std::shared_ptr<FakeSyncConfig> sync;
  std::unique_ptr<FakeAdbDevice> device;
  fs::path root, sdcard;
};

TEST_F(AndroidAgentFiles, AnAgentStaysInsideItsRootOnTheDevice) {
  std::ofstream(sdcard / "agent" / "mine.txt") << "x";
  fs::create_directories(sdcard / "DCIM");
  std::ofstream(sdcard / "DCIM" / "photo.jpg") << "y";
  // By its text this link lies inside the root, but it resolves to DCIM, which is outside.
  fs::create_directory_symlink(sdcard / "DCIM", sdcard / "agent" / "out");
  auto access = runtime.run_until(core::service::file_access::access(*core, target));
  ASSERT_TRUE(access) << access.error().message;
  protocol::Grant grant;
  grant.hosts = {target};
  grant.capabilities = {"files.read"};
  grant.roots = {"/sdcard/agent"};
  // Captures `grant` by reference, so the later change of its roots applies to the next call.
  const auto scoped = [&](std::string path, bool allow_missing = false) {
    return runtime.run_until(core::service::file_access::scope_path_with_root(path, grant, *access, allow_missing));
  };

  auto inside = scoped("/sdcard/agent");
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ(inside->path, (sdcard / "agent").string());
  // The path comes back resolved, the root as the grant spells it.
  EXPECT_EQ(inside->root, "/sdcard/agent");
  auto listed = runtime.run_until(access->list(inside->path));
  ASSERT_TRUE(listed) << listed.error().message();
  // mine.txt and the link itself.
  EXPECT_EQ(listed->size(), 2u);
  auto fresh = scoped("/sdcard/agent/new.txt", true);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(fresh->path, (sdcard / "agent" / "new.txt").string());
  // Four ways out: a parent step, a link, a sibling, and a name that merely begins with the root's
  // text. The last does not exist, and is still answered as a refusal of permission.
  for (const char* outside : {"/sdcard/agent/..", "/sdcard/agent/out", "/sdcard/DCIM", "/sdcard/agentx"}) {
    auto refused = scoped(outside);
    ASSERT_FALSE(refused) << outside;
    EXPECT_EQ(refused.error().code, "permission_denied") << outside << ": " << refused.error().message;
  }
  // A root no device path can reach is not asked about.
  grant.roots = {"/data/elsewhere"};
  EXPECT_FALSE(scoped("/sdcard/agent"));
}

}  // namespace
}  // namespace tarno::testing
