// Android tunnels over direct USB, through a sandboxed tarnod linked to the
// stand-in libusb: a reverse is an incoming ADB service of the daemon's own
// ("localabstract:tarno-" and 32 hex digits) that the fake device opens
// streams under; a forward opens "tcp:" streams on the same session.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "daemon_calls.hpp"
#include "tarno/testing/loopback.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tarno::testing::FakeAdbDevice;

// Accepts one connection at a time and echoes it.
struct Echo {
  Echo()
      : fd(tarno::testing::loopback_socket(0, true)), port(tarno::testing::local_port(fd)), thread([this] {
          while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) continue;
            char buffer[65536];
            for (;;) {
              pollfd q{c, POLLIN, 0};
              if (::poll(&q, 1, 50) == 0) {
                if (stop) break;
                continue;
              }
              const auto n = ::read(c, buffer, sizeof buffer);
              if (n <= 0 || ::send(c, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
            }
            ::close(c);
          }
        }) {}
  ~Echo() {
    stop = true;
    thread.join();
    ::close(fd);
  }
  int fd;
  std::uint16_t port;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Sends `text` to the port and reads it back.
std::string round_trip(std::uint16_t port, const std::string& text) {
  const int fd = tarno::testing::loopback_socket(port, false);
  if (fd < 0) return "(no connection)";
  std::string out;
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    char buffer[65536];
    while (out.size() < text.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

TEST(AndroidUsbForwards, DirectReverseAndForward) {
  tarno::testing::TempDir dir;
  FakeAdbDevice::Options o;
  o.shell_prelude =
      "getprop() { case \"$1\" in ro.serialno) echo USB-F;; ro.product.model) echo 'Pixel F';; "
      "ro.build.version.release) echo 15;; esac; }; ";
  auto device = FakeAdbDevice::start(o);
  ASSERT_TRUE(device);
  // Nothing answers as an adb server: the sandboxed daemon goes direct.
  const int taken = tarno::testing::loopback_socket(0, true);
  const std::uint16_t no_server = tarno::testing::local_port(taken);
  tarno::testing::DaemonOptions options{TARNOD_USB_PATH,
                                        dir / "data",
                                        dir.path(),
                                        {{"TARNO_USB_STANDIN_PORT", std::to_string(device->port())},
                                         {"APP_SANDBOX_CONTAINER_ID", "app.tarno"},
                                         {"ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1"},
                                         {"ANDROID_ADB_SERVER_PORT", std::to_string(no_server)}}};
  ::close(taken);
  auto started = Daemon::start(options);
  ASSERT_TRUE(started) << started.error();
  Daemon& daemon = *started;
  const json attached = result(daemon, "android.connect_usb", {{"usb_id", "18d1:4ee7:20:5"}}, 60s);
  ASSERT_EQ(attached.value("connected", false), true) << attached.dump();
  const std::string host_id = "adb:" + attached.value("id", "");

  Echo echo;
  const auto save = [&](const char* kind) {
    const json rule = {{"id", ""},
                       {"name", kind},
                       {"kind", kind},
                       {"host_id", host_id},
                       {"listen_address", "127.0.0.1"},
                       {"listen_port", 0},
                       {"target_address", "127.0.0.1"},
                       {"target_port", echo.port}};
    return result(daemon, "tunnels.save", {{"rule", rule}}).value("id", "");
  };

  const std::string reverse = save("adb_reverse");
  const json running = result(daemon, "tunnels.start", {{"id", reverse}});
  ASSERT_EQ(running.value("state", ""), "running") << running.dump();
  const int port = running.value("listen_port", 0);
  const auto entries = device->reverse_entries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string prefix = "tcp:localhost:" + std::to_string(port) + " localabstract:tarno-";
  ASSERT_TRUE(entries[0].starts_with(prefix)) << entries[0];
  const std::string hex = entries[0].substr(prefix.size());
  EXPECT_EQ(hex.size(), 32u) << hex;
  EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  EXPECT_EQ(round_trip(static_cast<std::uint16_t>(port), "over usb"), "over usb");
  const std::string big(200000, 'u');
  EXPECT_EQ(round_trip(static_cast<std::uint16_t>(port), big).size(), big.size());

  const std::string forward = save("adb");
  const json forwarding = result(daemon, "tunnels.start", {{"id", forward}});
  const int local = forwarding.value("listen_port", 0);
  ASSERT_GT(local, 0) << forwarding.dump();
  EXPECT_EQ(round_trip(static_cast<std::uint16_t>(local), "forward over usb"), "forward over usb");

  EXPECT_EQ(result(daemon, "tunnels.stop", {{"id", reverse}}).value("state", ""), "stopped");
  EXPECT_TRUE(device->reverse_entries().empty());
  EXPECT_EQ(result(daemon, "tunnels.stop", {{"id", forward}}).value("state", ""), "stopped");

  // The rules of a forgotten device stop with it.
  ASSERT_EQ(result(daemon, "tunnels.start", {{"id", reverse}}).value("state", ""), "running");
  EXPECT_EQ(device->reverse_entries().size(), 1u);
  EXPECT_EQ(result(daemon, "android.forget", {{"id", attached["id"]}}), true);
  EXPECT_TRUE(device->reverse_entries().empty());
}

}  // namespace
}  // namespace tarno::daemon::testing
