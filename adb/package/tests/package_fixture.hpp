#pragma once
// Package-manager tests through Debian's adb server to the fake device,
// whose shell finds the scripted pm, cmd, dumpsys and am first.
#include "../../client/tests/adb_test.hpp"
#include "keldaron/package/install.hpp"
#include "keldaron/package/manager.hpp"

#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/fake_package_manager.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace keldaron::package::testing {

using namespace keldaron::client::testing;
using client::AdbClient;
using tarno::testing::AdbServerProcess;
using tarno::testing::FakePackageManager;

inline const std::string kNoShellV2Banner =
    "device::ro.product.name=fake;ro.product.model=Fake;ro.product.device=fake;features=cmd,stat_v2,ls_v2";

class PackageTest : public AdbTest {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v mksh >/dev/null 2>&1") != 0) return;
    auto s = AdbServerProcess::start();
    if (s) server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A fresh fake device with the scripted tools, reached through the server.
  void start_device(std::optional<std::string> banner = std::nullopt) {
    if (!server_) GTEST_SKIP() << "needs mksh and Debian's adb server";
    tools = FakePackageManager::create();
    ASSERT_TRUE(tools);
    FakeAdbDevice::Options options;
    options.shell_environment = tools->environment();
    if (banner) options.banner = *banner;
    device = FakeAdbDevice::start(options);
    serial = "127.0.0.1:" + std::to_string(device->port());
    ASSERT_TRUE(server_->request("host:connect:" + serial));
    ASSERT_TRUE(server_->wait_device(serial));
    auto id = server_->transport_id(serial);
    ASSERT_TRUE(id);
    auto c = run(AdbClient::connect_server(
        client::server::AdbServer::tcp("127.0.0.1:" + std::to_string(server_->port())), serial, *id));
    ASSERT_TRUE(c) << c.error().message();
    client.emplace(std::move(*c));
    manager.emplace(*client);
    files = std::filesystem::temp_directory_path() /
            ("tarno-apks-" + std::to_string(::getpid()) + "-" + std::to_string(device->port()));
    std::filesystem::create_directories(files);
  }
  void TearDown() override {
    if (client) (void)run(client->close());
    if (server_ && !serial.empty()) (void)server_->request("host:disconnect:" + serial);
    std::error_code ignored;
    if (!files.empty()) std::filesystem::remove_all(files, ignored);
  }

  // A file of `size` bytes of a pattern that differs per file.
  std::filesystem::path apk(const std::string& name, std::size_t size, char seed = 'a') {
    const auto path = files / name;
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>((i * 31 + static_cast<unsigned char>(seed)) % 251);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static AdbServerProcess* server_;
  std::unique_ptr<FakePackageManager> tools;
  std::unique_ptr<FakeAdbDevice> device;
  std::string serial;
  std::optional<AdbClient> client;
  std::optional<PackageManager> manager;
  std::filesystem::path files;
};

inline AdbServerProcess* PackageTest::server_ = nullptr;

}  // namespace keldaron::package::testing
