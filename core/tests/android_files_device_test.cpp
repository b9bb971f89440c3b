// The Android backend against a device of sync version 1, through Debian's
// adb server to the fake device: its STAT answers all zeros both for a
// missing path and for one it cannot stat, and the backend must not take
// the second for the first.
#include <gtest/gtest.h>

#include "keldaron/client/client.hpp"
#include "keldaron/client/server.hpp"
#include "tarno/core/files/android.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarno/testing/file_bytes.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::core::files {
namespace {

namespace fs = std::filesystem;
using keldaron::client::AdbClient;
using tarno::testing::AdbServerProcess;
using tarno::testing::FakeAdbDevice;
using tarno::testing::FakeSyncConfig;

constexpr const char* kCannotStat = "device rejected Sync operation: STAT returned an all-zero failure response";

class AndroidFilesVersionOne : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AdbServerProcess::start();
    if (!started) GTEST_SKIP() << started.error();
    server = std::move(*started);
    root = fs::canonical(device_dir.path());
    sync = std::make_shared<FakeSyncConfig>();
    sync->root = root;
    sync->absolute_paths = true;
    FakeAdbDevice::Options o;
    o.banner = "device::ro.product.name=fake;ro.product.model=Fake;ro.product.device=fake;features=shell_v2,cmd";
    o.sync = sync;
    device = FakeAdbDevice::start(o);
    const std::string serial = "127.0.0.1:" + std::to_string(device->port());
    ASSERT_TRUE(server->request("host:connect:" + serial));
    ASSERT_TRUE(server->wait_device(serial));
    const auto transport = server->transport_id(serial);
    ASSERT_TRUE(transport);
    auto client = runtime.run_until(AdbClient::connect_server(
        keldaron::client::server::AdbServer::tcp("127.0.0.1:" + std::to_string(server->port())), serial, *transport));
    ASSERT_TRUE(client) << client.error().message();
    files.temp_dir = temp.path();
    files.client = std::make_shared<const AdbClient>(std::move(*client));
  }
  void TearDown() override {
    std::lock_guard lock(sync->mutex);
    sync->on_request = nullptr;
  }

  tarno::kernel::Runtime runtime{tarno::kernel::Runtime::Options{.workers = 2}};
  tarno::testing::TempDir device_dir, temp;
  fs::path root;
  std::shared_ptr<FakeSyncConfig> sync;
  std::unique_ptr<AdbServerProcess> server;
  std::unique_ptr<FakeAdbDevice> device;
  AndroidFiles files;
};

TEST_F(AndroidFilesVersionOne, ExistsTellsMissingFromCannotStat) {
  fs::create_directories(root / "dir");
  tarno::testing::write_file(root / "dir" / "file", "x");
  fs::create_symlink(root / "nowhere", root / "dir" / "dangling");
  struct Case {
    fs::path path;
    std::optional<bool> exists;  // none: the check fails
  } cases[] = {
      {root / "dir" / "file", true},
      {root / "dir" / "dangling", true},
      {root / "dir", true},
      {root / "dir" / "missing", false},
      {root / "dir" / "missing" / "", false},
      {root / "gone" / "deeper" / "missing", false},
      // Below a regular file the device can neither stat the path nor read
      // its directory, which is there.
      {root / "dir" / "file" / "below", std::nullopt},
      {root / "dir" / "file" / "deeper" / "below", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto got = runtime.run_until(files.exists(c.path.string()));
    if (c.exists) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.exists);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), kCannotStat);
    }
  }
}

// The move without replace left the source, and then the device cannot
// stat it: the publish is not reported as done.
TEST_F(AndroidFilesVersionOne, PublishWithoutReplaceFailsWhenTheSourceCannotBeStated) {
  fs::create_directories(root / "stage");
  tarno::testing::write_file(root / "stage" / "part", "new");
  tarno::testing::write_file(root / "final", "old");
  const std::string source = (root / "stage" / "part").string();
  {
    std::lock_guard lock(sync->mutex);
    sync->on_request = [this, source](const std::string& request, const std::string& path) {
      if (request != "STAT" || path != source || fs::exists(root / "stage.kept")) return;
      // The source's directory becomes a plain file: the path can no
      // longer be stated, nor its directory read.
      fs::rename(root / "stage", root / "stage.kept");
      tarno::testing::write_file(root / "stage", "not a directory");
    };
  }
  const auto published = runtime.run_until(files.publish(source, (root / "final").string(), false));
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().message(), kCannotStat);
  EXPECT_EQ(tarno::testing::read_file(root / "final"), "old");
  EXPECT_EQ(tarno::testing::read_file(root / "stage.kept" / "part"), "new");
}

}  // namespace
}  // namespace tarno::core::files
