// Android devices through the real tarnod: Debian's adb server (the suite's
// own, named by ANDROID_ADB_SERVER_PORT) with fake devices added by
// host:connect, a small host-service stand-in for replies adb cannot give,
// and the start of an adb server when nothing listens.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>

#include "daemon_calls.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/platform/secret_store.hpp"
#include "tarno/testing/loopback.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarno/testing/fake_adb_host.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using json = nlohmann::json;
using tarno::testing::AdbServerProcess;
using tarno::testing::eventually;
using tarno::testing::FakeAdbDevice;
using tarno::testing::FakeAdbHost;

// getprop and logcat as a phone's shell answers them.
std::string prelude(const std::string& serial, const std::string& model, const std::string& release = "14") {
  return "getprop() { case \"$1\" in ro.serialno) echo '" + serial + "';; ro.product.model) echo '" + model +
         "';; ro.build.version.release) echo '" + release +
         "';; esac; }; logcat() { echo '12-28 05:00:00.000   100   200 I Fake: hello from " + serial +
         "'; sleep 30; }; ";
}

json error_of(const json& answer) { return answer.value("error", json()); }

class AndroidTarnod : public TarnodTest {
 protected:
  // The fakes listen on 127.0.0.1 only, where "localhost" may name ::1
  // first; an adb the daemon starts takes only "localhost".
  std::optional<Daemon> start_with(tarno::testing::Environment env, bool loopback_v4 = true) {
    if (loopback_v4) env.emplace_back("ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1");
    auto o = options();
    o.env = std::move(env);
    auto daemon = Daemon::start(o);
    EXPECT_TRUE(daemon) << daemon.error();
    if (!daemon) return std::nullopt;
    return std::move(*daemon);
  }
  // A fake phone that the server lists with the model "Listed_<listed>"
  // (the serial by default)
  // and whose getprop says serial, "Pixel <serial>" and 14.
  static std::unique_ptr<FakeAdbDevice> phone(const std::string& serial, bool auth = false,
                                              const std::string& listed = "") {
    FakeAdbDevice::Options o;
    o.require_auth = auth;
    o.banner = "device::ro.product.name=fake;ro.product.model=Listed_" + (listed.empty() ? serial : listed) +
               ";ro.product.device=fake;features=shell_v2,cmd,stat_v2,ls_v2,sendrecv_v2,abb,abb_exec";
    o.shell_prelude = prelude(serial, "Pixel " + serial);
    return FakeAdbDevice::start(o);
  }
  static std::string serial_of(const FakeAdbDevice& d) { return "127.0.0.1:" + std::to_string(d.port()); }
  static void add(const AdbServerProcess& server, const FakeAdbDevice& d) {
    ASSERT_TRUE(server.request("host:connect:" + serial_of(d)));
    ASSERT_TRUE(server.wait_device(serial_of(d)));
  }
  static json named(const json& list, const std::string& name) {
    for (const auto& e : list)
      if (e.value("name", "") == name) return e;
    return nullptr;
  }
};

// The whole life of server devices: listing, attach, Logcat, disconnect,
// reconnect by host:connect (an AUTH-asking fake too), merge, identity
// change and forget.
TEST_F(AndroidTarnod, ServerDevicesFromListingToForget) {
  auto server = AdbServerProcess::start();
  if (!server) GTEST_SKIP() << server.error();
  auto a = phone("SERIALA");
  add(**server, *a);
  auto daemon = start_with({{"ANDROID_ADB_SERVER_PORT", std::to_string((*server)->port())}});
  ASSERT_TRUE(daemon);

  const json available = result(*daemon, "android.available", json::object());
  const json listed = named(available, "Listed SERIALA");
  ASSERT_TRUE(listed.is_object()) << available.dump();
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.value("transport", ""), "wireless");
  EXPECT_EQ(listed.value("id", "").size(), 64u);
  EXPECT_EQ(result(*daemon, "android.usb", json::object()), json::array());

  const json attached = result(*daemon, "android.connect_existing", {{"transport_id", listed["id"]}});
  EXPECT_EQ(attached.value("connected", false), true) << attached.dump();
  EXPECT_EQ(attached.value("name", ""), "Pixel SERIALA");
  EXPECT_EQ(attached.value("version", ""), "14");
  EXPECT_EQ(attached.value("transport", ""), "wireless");
  EXPECT_EQ(attached.value("address", json()), serial_of(*a));
  EXPECT_EQ(attached.value("paired", false), true);
  for (const char* hidden : {"serial", "guid", "transport_serial"}) EXPECT_FALSE(attached.contains(hidden)) << hidden;
  const std::string id = attached.value("id", "");

  json list = result(*daemon, "android.list", json::object());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], attached);

  // The Logcat view of the device, followed through the fake's exec:logcat.
  const json whole = result(*daemon, "android.log.save", {{"id", id}, {"package", 5}});
  EXPECT_EQ(whole.value("path", ""), "/logcat");
  EXPECT_EQ(whole.value("name", ""), "Pixel SERIALA \u00B7 Logcat");
  EXPECT_EQ(whole.value("target", ""), "adb:" + id);
  const json app = result(*daemon, "android.log.save", {{"id", id}, {"package", "com.example.app"}});
  EXPECT_EQ(app.value("path", ""), "/logcat/com.example.app");
  EXPECT_EQ(result(*daemon, "android.log.save", {{"id", id}, {"package", "com.example.app"}}), app);
  EXPECT_EQ(error_of(answer(*daemon, "android.log.save", {{"id", id}, {"package", "a..b"}})).value("message", ""),
            "Invalid Android package name.");
  const std::string session = result(*daemon, "logs.open", {{"source_id", whole["id"]}}).value("id", "");
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(eventually(
      [&] {
        const json read = result(*daemon, "logs.read", {{"id", session}, {"after", 0}});
        for (const auto& row : read.value("rows", json::array()))
          if (row.dump().find("hello from SERIALA") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(20)));

  EXPECT_EQ(result(*daemon, "android.disconnect", {{"id", id}}), true);
  EXPECT_EQ(result(*daemon, "android.disconnect", {{"id", id}}), true);
  EXPECT_EQ(result(*daemon, "android.list", json::object())[0].value("connected", true), false);

  // The server drops the wireless device; android.connect brings it back.
  ASSERT_TRUE((*server)->request("host:disconnect:" + serial_of(*a)));
  EXPECT_TRUE(eventually(
      [&] { return named(result(*daemon, "android.available", json::object()), "Listed SERIALA").is_null(); }));
  const json back = result(*daemon, "android.connect", {{"id", id}});
  EXPECT_EQ(back.value("id", ""), id);
  EXPECT_EQ(back.value("connected", false), true) << back.dump();

  // The same phone behind an AUTH-asking daemon at another address: the
  // server's first reply is "failed to authenticate", and the device shows
  // up once the server's key is accepted.
  auto b = phone("SERIALA", true);
  const json moved = result(*daemon, "android.connect", {{"id", id}, {"address", serial_of(*b)}});
  EXPECT_EQ(moved.value("connected", false), true) << moved.dump();
  EXPECT_EQ(moved.value("address", json()), serial_of(*b));
  EXPECT_FALSE(b->auth_log().empty());

  // Another phone at an address: not the saved device.
  auto c = phone("SERIALC");
  const json changed = answer(*daemon, "android.connect", {{"id", id}, {"address", serial_of(*c)}});
  EXPECT_EQ(error_of(changed).value("code", ""), "android_identity_changed") << changed.dump();
  EXPECT_EQ(result(*daemon, "android.list", json::object()).size(), 1u);

  // A new attach of a serial saved under another id takes that record.
  auto d = phone("SERIALA", false, "TWIN");
  add(**server, *d);
  const json twin = named(result(*daemon, "android.available", json::object()), "Listed TWIN");
  ASSERT_TRUE(twin.is_object());
  const json merged = result(*daemon, "android.connect_existing", {{"transport_id", twin["id"]}});
  EXPECT_EQ(merged.value("id", ""), id) << merged.dump();
  EXPECT_EQ(result(*daemon, "android.list", json::object()).size(), 1u);

  EXPECT_EQ(result(*daemon, "android.forget", {{"id", id}}), true);
  EXPECT_EQ(result(*daemon, "android.list", json::object()), json::array());
  const json again = answer(*daemon, "android.forget", {{"id", id}});
  EXPECT_EQ(error_of(again).value("code", ""), "not_found");
  EXPECT_EQ(error_of(again).value("message", ""), "Android device not found.");
}

// Refusals leave everything as it was.
TEST_F(AndroidTarnod, RefusalsChangeNothing) {
  std::atomic<int> paired{0};
  FakeAdbHost host([&](const std::string& service) {
    if (service == "host:devices-l")
      return FakeAdbHost::okay(
          "R58M12345 unauthorized usb:1-1 transport_id:7\n"
          "10.0.0.5:5555 device product:p model:Pixel_8 transport_id:8\n");
    if (service.starts_with("host:pair:123456:10.0.0.5:"))
      return FakeAdbHost::okay("Successfully paired to 10.0.0.5:37000 [guid=adb-" + std::to_string(++paired) + "]");
    if (service.starts_with("host:pair:654321:"))
      return FakeAdbHost::okay("Successfully paired to 10.0.0.5:37000 [guid=adb-same]");
    return FakeAdbHost::fail("unknown");
  });
  auto daemon = start_with({{"ANDROID_ADB_SERVER_PORT", std::to_string(host.port())}});
  ASSERT_TRUE(daemon);

  // USB lines: android.usb lists the unauthorized phone, available does not.
  const json usb = result(*daemon, "android.usb", json::object());
  ASSERT_EQ(usb.size(), 1u);
  EXPECT_EQ(usb[0].value("name", ""), "R58M12345");
  EXPECT_EQ(usb[0].value("transport", ""), "usb");
  const json available = result(*daemon, "android.available", json::object());
  ASSERT_EQ(available.size(), 1u);
  EXPECT_EQ(available[0].value("name", ""), "Pixel 8");
  EXPECT_EQ(error_of(answer(*daemon, "android.connect_existing", {{"transport_id", usb[0]["id"]}})).value("code", ""),
            "android_disconnected");

  struct Refusal {
    std::string method;
    json params;
    std::string code;
    std::string message;  // empty: not compared
  };
  const std::vector<Refusal> refusals = {
      {"android.pair",
       {{"address", "10.0.0.5"}, {"code", "123456"}},
       "invalid_input",
       "Enter the Android device IP address and port."},
      {"android.pair",
       {{"address", "phone:37000"}, {"code", "123456"}},
       "invalid_input",
       "Enter the Android device IP address and port."},
      {"android.pair",
       {{"address", "10.0.0.5:37000"}, {"code", "12345"}},
       "invalid_input",
       "Enter the six-digit Android pairing code."},
      {"android.pair",
       {{"address", "10.0.0.5:37000"}, {"code", "12345a"}},
       "invalid_input",
       "Enter the six-digit Android pairing code."},
      {"android.pair",
       {{"address", "10.0.0.5:37000"}, {"code", "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16"}},
       "invalid_input",
       "Enter the six-digit Android pairing code."},
      {"android.pair", {{"code", "123456"}}, "invalid_input", ""},
      {"android.connect", {{"id", "not-a-uuid"}}, "invalid_input", "Invalid Android device identifier."},
      {"android.connect", json::object(), "invalid_input", ""},
      {"android.disconnect",
       {{"id", "0b7e1d6e-8b1c-4d7e-9a51-6c1f0e2d3a4b"}},
       "not_found",
       "Android device not found."},
      {"android.connect_usb", json::object(), "invalid_input", ""},
      {"android.List", json::object(), "method_not_found", "Unknown Android operation."},
      {"android.apps", {{"id", "x"}}, "android_disconnected", "Connect this Android device in Devices."},
      {"android.app.install", json::object(), "invalid_input", ""},
      {"android.app.open", {{"id", "x"}}, "method_not_found", "Unknown Android operation."},
  };
  for (const auto& r : refusals) {
    const json e = error_of(answer(*daemon, r.method, r.params));
    EXPECT_EQ(e.value("code", ""), r.code) << r.method << " " << r.params.dump() << " " << e.dump();
    if (!r.message.empty()) {
      EXPECT_EQ(e.value("message", ""), r.message) << r.method << " " << r.params.dump();
    }
  }
  EXPECT_EQ(result(*daemon, "android.list", json::object()), json::array());
  EXPECT_EQ(paired.load(), 0);

  // " 123456 " passes; the new device is named after the pairing IP.
  const json first = result(*daemon, "android.pair", {{"address", " 10.0.0.5:37000 "}, {"code", " 123456 "}});
  EXPECT_EQ(first.value("name", ""), "10.0.0.5");
  EXPECT_EQ(first.value("paired", false), true);
  EXPECT_EQ(first.value("connected", true), false);
  // Pairing the same GUID again keeps the record.
  const json same = result(*daemon, "android.pair", {{"address", "10.0.0.5:37001"}, {"code", "654321"}});
  EXPECT_EQ(result(*daemon, "android.pair", {{"address", "10.0.0.5:37001"}, {"code", "654321"}}).value("id", ""),
            same.value("id", ""));
  // The connection address must have the pairing's IP.
  const json elsewhere = answer(*daemon, "android.connect", {{"id", first["id"]}, {"address", "10.0.0.9:5555"}});
  EXPECT_EQ(error_of(elsewhere).value("message", ""), "Use the same device address shown during pairing.");
  const auto asked = host.requests();
  EXPECT_EQ(asked.end(),
            std::find_if(asked.begin(), asked.end(), [](const auto& r) { return r.starts_with("host:connect:"); }));

  // 64 saved devices at most.
  for (int i = 2; i < 64; ++i) result(*daemon, "android.pair", {{"address", "10.0.0.5:37000"}, {"code", "123456"}});
  EXPECT_EQ(result(*daemon, "android.list", json::object()).size(), 64u);
  const json full = answer(*daemon, "android.pair", {{"address", "10.0.0.5:37000"}, {"code", "654321"}});
  EXPECT_EQ(error_of(full).value("code", ""), "resource_limit");
  EXPECT_EQ(error_of(full).value("message", ""), "Remove an Android device before adding another.");
  EXPECT_EQ(result(*daemon, "android.list", json::object()).size(), 64u);
}

// Debian's adb refuses a pairing with nothing at the address.
TEST_F(AndroidTarnod, PairingRefusedByDebianAdb) {
  auto server = AdbServerProcess::start();
  if (!server) GTEST_SKIP() << server.error();
  auto daemon = start_with({{"ANDROID_ADB_SERVER_PORT", std::to_string((*server)->port())}});
  ASSERT_TRUE(daemon);
  const json e = error_of(
      answer(*daemon, "android.pair",
             {{"address", "127.0.0.1:" + std::to_string(tarno::testing::free_loopback_port())}, {"code", "123456"}}));
  EXPECT_EQ(e.value("code", ""), "android_pair_failed") << e.dump();
  EXPECT_EQ(e.value("message", ""), "Pairing failed. Check the pairing address and the current code on Android.");
  EXPECT_EQ(result(*daemon, "android.list", json::object()), json::array());
}

class AndroidStart : public AndroidTarnod {
 protected:
  void SetUp() override {
    if (std::system("command -v adb >/dev/null 2>&1") != 0) GTEST_SKIP() << "adb is not installed";
    bin = dir / "bin";
    std::filesystem::create_directories(bin);
    count = dir / "starts";
    std::ofstream wrapper(bin / "adb");
    wrapper << "#!/bin/sh\necho \"$@\" >> '" << count.string() << "'\nexec " << real_adb() << " \"$@\"\n";
    wrapper.close();
    std::filesystem::permissions(bin / "adb", std::filesystem::perms::owner_all);
    port = tarno::testing::free_loopback_port();
  }
  void TearDown() override {
    if (port) (void)std::system(("adb -P " + std::to_string(port) + " kill-server >/dev/null 2>&1").c_str());
  }
  static std::string real_adb() {
    for (const char* p : {"/usr/bin/adb", "/usr/lib/android-sdk/platform-tools/adb"})
      if (::access(p, X_OK) == 0) return p;
    return "adb";
  }
  std::vector<std::string> starts() const {
    std::ifstream in(count);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::filesystem::path bin, count;
  std::uint16_t port = 0;
};

// Two callers that find no server start adb once between them.
TEST_F(AndroidStart, OneStartForTwoCallers) {
  auto daemon =
      start_with({{"ANDROID_ADB_SERVER_PORT", std::to_string(port)}, {"PATH", bin.string() + ":/usr/bin:/bin"}}, false);
  ASSERT_TRUE(daemon);
  auto first = std::async(std::launch::async, [&] { return answer(*daemon, "android.available", json::object()); });
  auto second = std::async(std::launch::async, [&] { return answer(*daemon, "android.usb", json::object()); });
  EXPECT_TRUE(first.get().contains("result"));
  EXPECT_TRUE(second.get().contains("result"));
  const auto lines = starts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "-L tcp:localhost:" + std::to_string(port) + " server");
}

TEST_F(AndroidStart, NoAdbToStart) {
  auto daemon = start_with({{"ANDROID_ADB_SERVER_PORT", std::to_string(port)}, {"PATH", ""}}, false);
  ASSERT_TRUE(daemon);
  const json e = error_of(answer(*daemon, "android.available", json::object()));
  EXPECT_EQ(e.value("code", ""), "android_adb_missing");
  EXPECT_EQ(e.value("message", ""), "Install Android SDK Platform-Tools or start your existing ADB server.");
}

TEST_F(AndroidStart, SilentListenerTimesOutWithoutStart) {
  FakeAdbHost host([](const std::string&) { return FakeAdbHost::silent(); });
  auto daemon = start_with({{"ANDROID_ADB_SERVER_PORT", std::to_string(host.port())}, {"PATH", bin.string()}});
  ASSERT_TRUE(daemon);
  const json e = error_of(answer(*daemon, "android.available", json::object()));
  EXPECT_EQ(e.value("code", ""), "android_failed");
  EXPECT_EQ(e.value("message", ""), "ADB server I/O: ADB server did not respond");
  EXPECT_TRUE(starts().empty());
}

TEST_F(AndroidStart, SandboxedListsNothingAndStartsNothing) {
  auto daemon = start_with(
      {{"ANDROID_ADB_SERVER_PORT", std::to_string(port)}, {"PATH", bin.string()}, {"APP_SANDBOX_CONTAINER_ID", ""}},
      false);
  ASSERT_TRUE(daemon);
  EXPECT_EQ(result(*daemon, "android.available", json::object()), json::array());
  EXPECT_EQ(result(*daemon, "android.usb", json::object()), json::array());
  const json wireless = answer(*daemon, "android.pair", {{"address", "10.0.0.5:37000"}, {"code", "123456"}});
  EXPECT_EQ(error_of(wireless).value("message", ""), "Wireless debugging requires an external ADB server.");
  EXPECT_TRUE(starts().empty());
}

TEST_F(AndroidTarnod, BadServerAddressIsRefused) {
  auto daemon = start_with({{"ADB_SERVER_SOCKET", "tcp:10.0.0.2:5037"}});
  ASSERT_TRUE(daemon);
  const json e = error_of(answer(*daemon, "android.available", json::object()));
  EXPECT_EQ(e.value("code", ""), "invalid_input");
  EXPECT_EQ(e.value("message", ""), "Invalid local ADB server socket address.");
}

// Stopping closes the device clients promptly, a Logcat follow included.
TEST_F(AndroidTarnod, StopClosesClientsPromptly) {
  auto server = AdbServerProcess::start();
  if (!server) GTEST_SKIP() << server.error();
  auto a = phone("SERIALS");
  add(**server, *a);
  auto daemon = start_with({{"ANDROID_ADB_SERVER_PORT", std::to_string((*server)->port())}});
  ASSERT_TRUE(daemon);
  const json listed = named(result(*daemon, "android.available", json::object()), "Listed SERIALS");
  ASSERT_TRUE(listed.is_object());
  const json attached = result(*daemon, "android.connect_existing", {{"transport_id", listed["id"]}});
  const json source = result(*daemon, "android.log.save", {{"id", attached["id"]}});
  ASSERT_FALSE(result(*daemon, "logs.open", {{"source_id", source["id"]}}).value("id", "").empty());
  const auto began = std::chrono::steady_clock::now();
  const auto status = daemon->stop();
  EXPECT_TRUE(status);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
}

// --clear-local-data removes the daemon's own ADB key; a missing key is no error.
TEST_F(AndroidTarnod, ClearLocalDataRemovesTheDaemonKey) {
  {
    auto daemon = start();
    ASSERT_TRUE(daemon);
    daemon->stop();
  }
  tarno::platform::FileSecretStore keychain(dir / ".local" / "share" / "tarno" / "keychain" /
                                            std::string(tarno::platform::kCredentialService));
  const std::string account = core::android::keychain_account(data().string());
  ASSERT_TRUE(keychain.put(account, "-----BEGIN PRIVATE KEY-----\n"));
  ASSERT_TRUE(keychain.put("unrelated", "secret"));
  auto cleared = run({"--clear-local-data"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_FALSE(keychain.get(account));
  EXPECT_TRUE(keychain.get("unrelated"));
  auto again = run({"--clear-local-data"});
  EXPECT_EQ(again.status, 0) << again.err;
}

// What the device answers to the identity command decides the attach.
TEST_F(AndroidTarnod, IdentityAnswersThroughTheCommandRunner) {
  auto server = AdbServerProcess::start();
  if (!server) GTEST_SKIP() << server.error();
  struct Case {
    std::string listed;
    std::string getprop;  // the body of the fake's getprop
    std::string code;     // empty: attaches
    std::string name, version;
  };
  const std::string long_model(129, 'm');
  const std::vector<Case> cases = {
      {"FAILS", "echo partial; return 3", "android_command_failed", "", ""},
      {"EMPTY", ":", "android_identity_missing", "", ""},
      {"LONGSERIAL", "echo " + std::string(129, 's'), "android_identity_missing", "", ""},
      {"LONGMODEL",
       "case \"$1\" in ro.serialno) echo ' LM-1 ';; ro.product.model) echo " + long_model +
           ";; ro.build.version.release) echo " + std::string(33, '9') + ";; esac",
       "", "Listed LONGMODEL", ""},
      {"SLOW", "sleep 14", "android_timeout", "", ""},
  };
  std::vector<std::unique_ptr<FakeAdbDevice>> fakes;
  for (const auto& c : cases) {
    FakeAdbDevice::Options o;
    o.banner = "device::ro.product.model=Listed_" + c.listed + ";features=shell_v2,cmd,stat_v2,ls_v2";
    o.shell_prelude = "getprop() { " + c.getprop + "; }; ";
    fakes.push_back(FakeAdbDevice::start(o));
    add(**server, *fakes.back());
  }
  auto daemon = start_with({{"ANDROID_ADB_SERVER_PORT", std::to_string((*server)->port())}});
  ASSERT_TRUE(daemon);
  const json available = result(*daemon, "android.available", json::object());
  for (const auto& c : cases) {
    const json entry = named(available, "Listed " + c.listed);
    ASSERT_TRUE(entry.is_object()) << c.listed << " " << available.dump();
    const json got = answer(*daemon, "android.connect_existing", {{"transport_id", entry["id"]}});
    if (c.code.empty()) {
      EXPECT_EQ(got["result"].value("name", ""), c.name) << got.dump();
      EXPECT_EQ(got["result"].value("version", "x"), c.version) << got.dump();
    } else {
      EXPECT_EQ(error_of(got).value("code", ""), c.code) << c.listed << " " << got.dump();
    }
  }
  EXPECT_EQ(result(*daemon, "android.list", json::object()).size(), 1u);
}

}  // namespace
}  // namespace tarno::daemon::testing
