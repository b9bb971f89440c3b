#pragma once
// A Core (core_fixture.hpp) with one saved Android device: a fake device
// added to Debian's adb server, shared by the tests of a suite, and the
// device's live client registered as attaching it would.
#include <memory>
#include <string>

#include "core_fixture.hpp"
#include "keldaron/client/client.hpp"
#include "keldaron/client/server.hpp"
#include "tarno/core/android/device.hpp"
#include "tarno/core/android/state.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/fake_adb_device.hpp"

namespace tarno::testing {

class AndroidCoreTest : public CoreTest {
 protected:
  static void SetUpTestSuite() {
    auto s = AdbServerProcess::start();
    if (s) server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override {
    if (server_ && !serial.empty()) (void)server_->request("host:disconnect:" + serial);
  }

  // Starts the fake device, saves it and registers its client; the caller
  // skips its test when `server_` is null.
  void add_device(const FakeAdbDevice::Options& options) {
    fake = FakeAdbDevice::start(options);
    serial = "127.0.0.1:" + std::to_string(fake->port());
    ASSERT_TRUE(server_->request("host:connect:" + serial));
    ASSERT_TRUE(server_->wait_device(serial));
    device = core::android::Device::create("fake", core::android::Transport::wireless);
    ASSERT_TRUE(core::service::android::persist_android(*core, device, std::nullopt, ""));
    target = "adb:" + device.id;
    const auto transport = server_->transport_id(serial);
    ASSERT_TRUE(transport);
    auto c = runtime.run_until(keldaron::client::AdbClient::connect_server(
        keldaron::client::server::AdbServer::tcp("127.0.0.1:" + std::to_string(server_->port())), serial, *transport));
    ASSERT_TRUE(c) << c.error().message();
    core->android->insert(device.id, std::make_shared<const keldaron::client::AdbClient>(std::move(*c)));
  }

  static inline AdbServerProcess* server_ = nullptr;
  std::unique_ptr<FakeAdbDevice> fake;
  std::string serial;
  core::android::Device device;
  std::string target;
};

}  // namespace tarno::testing
