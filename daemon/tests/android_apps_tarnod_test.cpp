// The app methods through the real tarnod: Debian's adb server (the
// suite's own, named by ANDROID_ADB_SERVER_PORT) with a fake phone whose
// shell runs the scripted pm, cmd, dumpsys and am; APKs written here.
#include <fstream>
#include <future>

#include "daemon_calls.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/apk_writer.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarno/testing/fake_package_manager.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using json = nlohmann::json;
using tarno::testing::AdbServerProcess;
using tarno::testing::eventually;
using tarno::testing::FakeAdbDevice;
using tarno::testing::FakePackageManager;
using namespace std::chrono_literals;

// Gives null when the call succeeded. A value() lookup on null throws in nlohmann::json, so a test
// that expects an error also fails when none came.
json error_of(const json& answer) { return answer.value("error", json()); }

// Runs a private adb server, one fake phone with scripted tools and a daemon attached to that
// phone. Tests script the tools, call the daemon, and then read the tools' log to see which
// commands reached the phone.
class AndroidAppsTarnod : public TarnodTest {
 protected:
  // Built from the far end towards the daemon: server, tools, phone, daemon, attachment. A fatal
  // failure or a skip in here keeps GoogleTest from running the test body.
  void SetUp() override {
    TarnodTest::SetUp();
    auto started = AdbServerProcess::start();
    // A server that cannot be started skips the test, with the start error as the reason, instead
    // of failing it.
    if (!started) GTEST_SKIP() << started.error();
    server = std::move(*started);
    tools = FakePackageManager::create();
    ASSERT_TRUE(tools);
    FakeAdbDevice::Options o;
    // The feature list in the banner is how an adb device announces which services it supports.
    o.banner =
        "device::ro.product.name=fake;ro.product.model=Phone;ro.product.device=fake;features=shell_v2,cmd,stat_v2,"
        "ls_v2,sendrecv_v2,abb,abb_exec";
    // A shell function takes the place of the getprop command. Properties other than these three
    // print nothing.
    o.shell_prelude =
        "getprop() { case \"$1\" in ro.serialno) echo 'APPS1';; ro.product.model) echo 'Pixel Apps';; "
        "ro.build.version.release) echo '14';; esac; }; ";
    // The tools must exist before the phone starts, because its shell takes its environment from
    // them.
    o.shell_environment = tools->environment();
    phone = FakeAdbDevice::start(o);
    // A device connected over TCP has host:port as its serial. Waiting for it here means it is
    // listed before the daemon asks for devices.
    const std::string serial = "127.0.0.1:" + std::to_string(phone->port());
    ASSERT_TRUE(server->request("host:connect:" + serial));
    ASSERT_TRUE(server->wait_device(serial));
    auto opts = options();
    // The port is known only at run time. Passing it on keeps the daemon away from an adb server
    // the machine may already run.
    opts.env = {{"ANDROID_ADB_SERVER_PORT", std::to_string(server->port())},
                {"ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1"}};
    auto started_daemon = tarno::testing::Daemon::start(opts);
    ASSERT_TRUE(started_daemon) << started_daemon.error();
    daemon.emplace(std::move(*started_daemon));
    const json available = result(*daemon, "android.available", json::object());
    // With exactly one device listed, available[0] below is certain to be the fake phone.
    ASSERT_EQ(available.size(), 1u) << available.dump();
    const json attached = result(*daemon, "android.connect_existing", {{"transport_id", available[0]["id"]}});
    ASSERT_EQ(attached.value("connected", false), true) << attached.dump();
    // Later calls name the phone by this id and not by its serial.
    id = attached.value("id", "");
    apks = data().parent_path() / "apks";
    std::filesystem::create_directories(apks);
  }

  // Sets the id over whatever params held, so a test that wants another device has to use answer()
  // directly.
  json call(const std::string& method, json params) {
    params["id"] = id;
    return answer(*daemon, method, params);
  }
  // Uses EXPECT because ASSERT cannot leave a function that returns a value; after a failed write
  // the path is still returned.
  std::string apk(const std::string& name, const std::string& package) const {
    const auto path = apks / name;
    EXPECT_TRUE(tarno::testing::apk::write_apk(path, tarno::testing::apk::manifest_for(package)));
    return path.string();
  }
  // Compares the start of a line only, so "pm uninstall" matches an uninstall of any package.
  bool logged(std::string_view prefix) const {
    for (const auto& line : tools->log())
      if (line.starts_with(prefix)) return true;
    return false;
  }

  // Members are destroyed in reverse order: the daemon goes before the phone it talks to, and the
  // phone before its tools and the adb server.
  std::unique_ptr<AdbServerProcess> server;
  std::unique_ptr<FakePackageManager> tools;
  std::unique_ptr<FakeAdbDevice> phone;
  std::optional<tarno::testing::Daemon> daemon;
  std::string id;
  std::filesystem::path apks;
};

TEST_F(AndroidAppsTarnod, ListingsDetailsStopAndLaunch) {
  // One list with all the odd cases. The answer is sorted by name; com.a appears once with the 7
  // of its first line, its plus sign accepted; bad-name is dropped; com.c with an extra word and
  // com.d without a version stay, with a null version.
  tools->set_packages(false,
                      "package:com.b versionCode:3\n"
                      "package:com.a versionCode:+7\n"
                      "package:com.a versionCode:9\n"
                      "package:bad-name versionCode:1\n"
                      "package:com.c versionCode:12 extra\n"
                      "package:com.d\n");
  tools->set_packages(true, "package:android versionCode:34\n");
  const json user = json::parse(R"([{"package":"com.a","version_code":7},{"package":"com.b","version_code":3},
      {"package":"com.c","version_code":null},{"package":"com.d","version_code":null}])");
  EXPECT_EQ(call("android.apps", json::object())["result"], user);
  // The string "true" does not count as the boolean and still gives the user list.
  EXPECT_EQ(call("android.apps", {{"system", "true"}})["result"], user);
  EXPECT_EQ(call("android.apps", {{"system", true}})["result"],
            json::parse(R"([{"package":"android","version_code":34}])"));
  EXPECT_TRUE(logged("pm list packages -s --show-versioncode"));

  std::string many;
  // p0 to p4096 are 4,097 different names. The whole listing is refused rather than cut short.
  for (int i = 0; i < 4097; ++i) many += "package:p" + std::to_string(i) + "\n";
  tools->set_packages(false, many);
  const json too_many = error_of(call("android.apps", json::object()));
  EXPECT_EQ(too_many.value("message", ""), "The device returned too many packages.") << too_many.dump();

  tools->set_dumpsys("com.a",
                     "Packages:\n  Package [com.a] (1234):\n    versionCode=42 minSdk=24\n"
                     "    versionName=4.2.0\n");
  tools->set_pm_path("com.a", "package:/data/app/com.a/base.apk\n");
  EXPECT_EQ(call("android.app.info", {{"package", "com.a"}})["result"],
            json::parse(R"({"version_code":42,"version_name":"4.2.0"})"));
  // com.n is known to the phone but has no version lines, which gives nulls. com.missing below has
  // nothing scripted for it and gives an error.
  tools->set_dumpsys("com.n", "Packages:\n  Package [com.n] (1):\n");
  tools->set_pm_path("com.n", "package:/data/app/com.n/base.apk\n");
  EXPECT_EQ(call("android.app.info", {{"package", "com.n"}})["result"],
            json::parse(R"({"version_code":null,"version_name":null})"));
  EXPECT_EQ(error_of(call("android.app.info", {{"package", "com.missing"}})).value("code", ""), "android_failed");

  EXPECT_EQ(call("android.app.stop", {{"package", "com.a"}})["result"], true);
  EXPECT_TRUE(logged("am force-stop --user current com.a"));

  // The last matching line; a "$" reaches am as it was, inside quotes.
  tools->set_resolve("com.a", "priority=0 preferredOrder=0\ncom.a/.Main\ncom.a/com.a.Home$Alias\ncom.b/.Other\n");
  EXPECT_EQ(call("android.app.launch", {{"package", "com.a"}})["result"], true);
  EXPECT_TRUE(
      logged("resolve-activity --brief --user current -a android.intent.action.MAIN -c "
             "android.intent.category.LAUNCHER com.a"));
  // com.b/.Other comes later in the output but belongs to another package, so it is passed over.
  // Without the quotes the shell would expand $Alias to nothing and start com.a/com.a.Home.
  EXPECT_TRUE(logged("am start --user current -W -n com.a/com.a.Home$Alias"));
  // No activity is scripted for com.b. That has an error code of its own, apart from
  // android_failed.
  const json none = error_of(call("android.app.launch", {{"package", "com.b"}}));
  EXPECT_EQ(none.value("code", ""), "android_no_launcher");
  EXPECT_EQ(none.value("message", ""), "This application has no launcher activity.");
}

TEST_F(AndroidAppsTarnod, UninstallGuardAndBadNamesSendNothing) {
  tools->set_packages(false, "package:com.user versionCode:1\n");
  tools->set_packages(true, "package:com.system versionCode:1\n");
  const json guarded = error_of(call("android.app.uninstall", {{"package", "com.system"}}));
  EXPECT_EQ(guarded.value("code", ""), "invalid_input");
  EXPECT_EQ(guarded.value("message", ""), "Only installed user applications can be uninstalled.");
  // Must be checked before the successful uninstall below, which logs a line with this same
  // prefix.
  EXPECT_FALSE(logged("pm uninstall"));
  EXPECT_EQ(call("android.app.uninstall", {{"package", "com.user"}})["result"], true);
  EXPECT_TRUE(logged("pm uninstall com.user"));
  // The next uninstall passes the guard again, because the scripted list still names com.user. The
  // failure is therefore the tool's own, and its output ends up in the message.
  tools->fail("uninstall");
  const json failed = error_of(call("android.app.uninstall", {{"package", "com.user"}}));
  EXPECT_EQ(failed.value("code", ""), "android_failed");
  EXPECT_EQ(
      failed.value("message", ""),
      "Android package operation failed: uninstall did not return Success: Failure [DELETE_FAILED_INTERNAL_ERROR]");

  // Six bad names through four methods make 24 calls, and the log must not grow by a single line.
  // The names cover empty text, an empty part at the start, end and middle, a lone hyphen, and 256
  // characters.
  const std::size_t before = tools->log().size();
  for (const std::string& bad : std::vector<std::string>{"", ".a", "a.", "a..b", "-", std::string(256, 'a')})
    for (const char* method : {"android.app.info", "android.app.stop", "android.app.launch", "android.app.uninstall"}) {
      const json refused = error_of(call(method, {{"package", bad}}));
      EXPECT_EQ(refused.value("message", ""), "Invalid Android package name.") << method << " " << bad;
    }
  EXPECT_EQ(tools->log().size(), before);
  EXPECT_EQ(error_of(call("android.app.stop", json::object())).value("code", ""), "invalid_input");
  // An unknown device fails before its parameters are looked at.
  const json unknown =
      error_of(answer(*daemon, "android.app.stop", {{"id", "0b7e1d6e-8b1c-4d7e-9a51-6c1f0e2d3a4b"}, {"package", "-"}}));
  // The package "-" is invalid as well, so it is this message that shows which check came first.
  EXPECT_EQ(unknown.value("message", ""), "Connect this Android device in Devices.");
}

TEST_F(AndroidAppsTarnod, InspectAndInstall) {
  const std::string path = apk("app.apk", "com.example.app");
  EXPECT_EQ(call("android.app.inspect", {{"path", path}})["result"], json::parse(R"({"package":"com.example.app"})"));
  // A relative path is refused although the file it hints at exists.
  EXPECT_EQ(error_of(call("android.app.inspect", {{"path", "apks/app.apk"}})).value("message", ""),
            "Select an APK on this Mac.");
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // daemon opens it.
  std::ofstream(apks / "text.apk") << "no archive";
  const json unreadable = error_of(call("android.app.inspect", {{"path", (apks / "text.apk").string()}}));
  EXPECT_EQ(unreadable.value("code", ""), "android_failed");
  EXPECT_EQ(unreadable.value("message", ""), "Could not open the APK archive.");
  // The name read from the manifest goes through the same rule as a package parameter; here the
  // middle part is empty.
  const json bad_name = error_of(call("android.app.inspect", {{"path", apk("bad.apk", "com..bad")}}));
  EXPECT_EQ(bad_name.value("message", ""), "Invalid Android package name.");

  // Install reads the manifest again and compares it with the package the caller names. A mismatch
  // stops it before an install session is created on the phone.
  const json changed = error_of(call("android.app.install", {{"path", path}, {"package", "com.other"}}));
  EXPECT_EQ(changed.value("message", ""), "The APK package changed. Select the file again.");
  EXPECT_FALSE(logged("install-create"));

  EXPECT_EQ(call("android.app.install", {{"path", path}, {"package", "com.example.app"}})["result"], true);
  const auto size = std::filesystem::file_size(path);
  // The session is created with the exact byte count of the file, and -r allows an installed
  // package to be replaced.
  EXPECT_TRUE(logged("install-create -r -S " + std::to_string(size)));
  EXPECT_TRUE(logged("install-commit"));
  // A single write carries the whole APK; the hash shows that its bytes arrived unchanged.
  ASSERT_EQ(tools->writes().size(), 1u);
  EXPECT_EQ(tools->writes()[0].sha256, tarno::testing::sha256_of_file(path));

  // Create and write still work here, so this is a failure at the last step of the install.
  tools->fail("commit");
  const json rejected = error_of(call("android.app.install", {{"path", path}, {"package", "com.example.app"}}));
  EXPECT_EQ(rejected.value("code", ""), "android_failed") << rejected.dump();
  EXPECT_NE(rejected.value("message", "").find("Android package operation failed: "), std::string::npos);
}

TEST_F(AndroidAppsTarnod, ServiceStopDuringAnInstall) {
  const std::string path = apk("app.apk", "com.example.app");
  // Held in install-create, which the installer never interrupts; it looks
  // at the cancellation once the command returns.
  tools->hold("create");
  // The call blocks while create is held, so it runs on another thread. A std::async future waits
  // in its destructor, which keeps the captured references valid if an assertion leaves early.
  auto installing = std::async(std::launch::async, [&] {
    return daemon->call("android.app.install", {{"id", id}, {"path", path}, {"package", "com.example.app"}}, 30s);
  });
  // The stop must find the install inside create; sent earlier, it could end the install before a
  // session exists.
  ASSERT_TRUE(eventually([&] { return logged("install-create"); }));
  const auto from = std::chrono::steady_clock::now();
  auto stop = daemon->call("service.stop");
  ASSERT_TRUE(stop);
  // Released only after service.stop has answered, so the stop is already under way when create
  // returns to the installer.
  tools->release("create");
  const auto answered = installing.get();
  const auto took = std::chrono::steady_clock::now() - from;
  ASSERT_TRUE(answered) << answered.error().message;
  const json error = error_of(*answered);
  EXPECT_EQ(error.value("code", ""), "service_stopping") << answered->dump();
  EXPECT_EQ(error.value("message", ""), "Tarno is shutting down.");
  EXPECT_LT(took, 2500ms);
  // The session that create opened must be given up on the phone even though the daemon is
  // stopping.
  EXPECT_TRUE(eventually([&] { return logged("install-abandon"); }));
  EXPECT_EQ(daemon->wait_exit(15s), 0) << daemon->stderr_text();
}

}  // namespace
}  // namespace tarno::daemon::testing
