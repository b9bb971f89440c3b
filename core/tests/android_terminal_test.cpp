// Android terminals in process, on a client through Debian's adb server to
// the fake device: what the desktop's methods cannot send (a zero window
// size), a device without Shell v2, and the order of input and barriers.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "keldaron/client/client.hpp"
#include "keldaron/client/server.hpp"
#include "tarno/core/android/terminal.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/fake_adb_device.hpp"

namespace tarno::core::android {
namespace {

using keldaron::client::AdbClient;
using tarno::testing::AdbServerProcess;
using tarno::testing::eventually;
using tarno::testing::FakeAdbDevice;
using SessionPtr = std::shared_ptr<terminal::Session>;

class AndroidTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AdbServerProcess::start();
    if (!started) GTEST_SKIP() << started.error();
    server = std::move(*started);
  }

  // A client of a fake device with `features`, through the server.
  Client device(const std::string& features) {
    FakeAdbDevice::Options o;
    o.banner = "device::ro.product.name=fake;ro.product.model=Fake;ro.product.device=fake;features=" + features;
    devices.push_back(FakeAdbDevice::start(o));
    const std::string serial = "127.0.0.1:" + std::to_string(devices.back()->port());
    EXPECT_TRUE(server->request("host:connect:" + serial));
    EXPECT_TRUE(server->wait_device(serial));
    std::uint64_t transport = 0;
    std::istringstream lines(server->request("host:devices-l").value_or(""));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with(serial) && line.find("transport_id:") != std::string::npos)
        transport = std::stoull(line.substr(line.find("transport_id:") + 13));
    auto client = runtime.run_until(AdbClient::connect_server(
        keldaron::client::server::AdbServer::tcp("127.0.0.1:" + std::to_string(server->port())), serial, transport));
    EXPECT_TRUE(client) << (client ? "" : client.error().message());
    if (!client) return nullptr;
    return std::make_shared<const AdbClient>(std::move(*client));
  }

  std::expected<SessionPtr, protocol::RpcError> open(Client client) {
    return runtime.run_until(open_android_terminal(std::move(client), "adb:test", "Lab phone"));
  }

  static bool ended(const SessionPtr& session) { return session->snapshot().ended(); }

  tarno::kernel::Runtime runtime{tarno::kernel::Runtime::Options{.workers = 2}};
  std::unique_ptr<AdbServerProcess> server;
  std::vector<std::unique_ptr<FakeAdbDevice>> devices;
};

TEST_F(AndroidTerminal, ADeviceWithoutShellV2OpensNothing) {
  auto client = device("cmd,stat_v2");
  ASSERT_TRUE(client);
  auto opened = open(client);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "android_failed");
  EXPECT_EQ(opened.error().message, "device does not advertise the shell_v2 feature");
  EXPECT_TRUE(devices.back()->opened_services().empty());
}

TEST_F(AndroidTerminal, AZeroWindowSizeEndsTheSessionWithoutExitCode) {
  auto client = device("shell_v2,cmd");
  ASSERT_TRUE(client);
  auto opened = open(client);
  ASSERT_TRUE(opened) << opened.error().message;
  const SessionPtr session = *opened;
  EXPECT_EQ(session->snapshot().title, "Lab phone \u00B7 ADB");
  EXPECT_EQ(session->target(), "adb:test");
  ASSERT_TRUE(session->control.try_send(terminal::Resize{80, 0}));
  ASSERT_TRUE(eventually([&] { return ended(session); }));
  EXPECT_EQ(session->snapshot().exit_code, std::nullopt);
  EXPECT_EQ(devices.back()->window_payloads(), std::vector<std::string>{std::string("24x80,0x0\0", 10)});
}

TEST_F(AndroidTerminal, ABarrierIsAnsweredAfterTheInputBeforeIt) {
  auto client = device("shell_v2,cmd");
  ASSERT_TRUE(client);
  auto opened = open(client);
  ASSERT_TRUE(opened) << opened.error().message;
  const SessionPtr session = *opened;
  const std::string text = "echo one\n";
  ASSERT_TRUE(session->control.try_send(terminal::Input{Bytes(text.begin(), text.end())}));
  auto [reply, answered] = kernel::channel<std::monostate>(1);
  ASSERT_TRUE(session->control.try_send(terminal::Barrier{std::move(reply)}));
  auto got = runtime.run_until([](kernel::Receiver<std::monostate> r) -> boost::asio::awaitable<bool> {
    auto v = co_await r.recv();
    co_return v.has_value();
  }(std::move(answered)));
  EXPECT_TRUE(got);
  // The input was written before the answer: the device has it.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : devices.back()->shell_events())
      if (e == "stdin " + std::to_string(text.size())) return true;
    return false;
  }));
  session->stop.cancel();
  ASSERT_TRUE(eventually([&] { return ended(session); }));
  EXPECT_EQ(session->snapshot().exit_code, std::nullopt);
}

// The pump fails in a way of its own (not an I/O error of the shell): the
// session still ends, without an exit code.
TEST_F(AndroidTerminal, APumpEndedByAnyExceptionStillEndsTheSession) {
  struct Restore {
    ~Restore() { set_pump_fault_for_testing(nullptr); }
  } restore;
  set_pump_fault_for_testing([] { throw std::runtime_error("pump fault"); });
  auto client = device("shell_v2,cmd");
  ASSERT_TRUE(client);
  auto opened = open(client);
  ASSERT_TRUE(opened) << opened.error().message;
  const SessionPtr session = *opened;
  // The shell's prompt and the echo of this line are output to hand over;
  // the prompt alone may have ended the session before the line is sent.
  const std::string text = "echo one\n";
  (void)session->control.try_send(terminal::Input{Bytes(text.begin(), text.end())});
  ASSERT_TRUE(eventually([&] { return ended(session); }));
  EXPECT_EQ(session->snapshot().exit_code, std::nullopt);
}

}  // namespace
}  // namespace tarno::core::android
