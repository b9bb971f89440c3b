// The package manager with real arguments through Debian's adb server to the
// fake device: commands judged over shell v2 and over the legacy shell,
// split-APK installs, and the package queries.
#include "package_fixture.hpp"

#include <algorithm>

#include "tarno/testing/thrown_count.hpp"

namespace keldaron::package::testing {
namespace {

using sync::model::TransferCancellation;

bool logged(const FakePackageManager& tools, const std::string& line) {
  const auto log = tools.log();
  return std::find(log.begin(), log.end(), line) != log.end();
}

TEST_F(PackageTest, RunCheckedOverShellV2) {
  start_device();
  ASSERT_TRUE(client->supports_feature("shell_v2"));
  auto ok = run(manager->run_checked("echo out; echo warn >&2"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->stdout_text, "out\n");
  EXPECT_EQ(ok->stderr_text, "warn\n");
  EXPECT_EQ(ok->exit_status, 0);
  const struct {
    std::string command, message;
  } failures[] = {
      {"exit 1", "Android package operation failed: Android command exited with status 1"},
      {"echo oops >&2; exit 2", "Android package operation failed: oops"},
      {"echo '  only stdout  '; exit 3", "Android package operation failed: only stdout"},
  };
  for (const auto& f : failures) {
    auto r = run(manager->run_checked(f.command));
    ASSERT_FALSE(r) << f.command;
    EXPECT_EQ(r.error().message(), f.message);
  }
}

TEST_F(PackageTest, RunCheckedOverLegacyShellWithExitMarker) {
  start_device(kNoShellV2Banner);
  ASSERT_FALSE(client->supports_feature("shell_v2"));
  const auto next = manager::legacy_command_sequence().load();
  auto ok = run(manager->run_checked("echo hello"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->stdout_text, "hello\n");
  EXPECT_EQ(ok->exit_status, 0);
  const auto marker = parse::legacy_exit_marker(next);
  const auto services = device->opened_services();
  EXPECT_NE(std::find(services.begin(), services.end(), "shell:" + parse::wrap_legacy_command("echo hello", marker)),
            services.end());
  // The command printing a marker of its own: the last one counts.
  const auto fake = parse::legacy_exit_marker(manager::legacy_command_sequence().load());
  auto echoed = run(manager->run_checked("echo " + fake + "7"));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->stdout_text, fake + "7\n");
  // A command that ends the shell itself ("exit 4") would skip the marker.
  auto failed = run(manager->run_checked("(echo to-stderr >&2; exit 4)"));
  ASSERT_FALSE(failed);
  // The legacy shell merges stderr into stdout.
  EXPECT_EQ(failed.error().message(), "Android package operation failed: to-stderr");
  auto bare = run(manager->run_checked("false"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "Android package operation failed: Android command exited with status 1");
}

TEST_F(PackageTest, OutputOfSixteenMebibytesIsTheCap) {
  start_device();
  auto exact = run(manager->run_checked("head -c 16777216 /dev/zero"));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->stdout_text.size(), 16777216u);
  auto over = run(manager->run_checked("head -c 16777217 /dev/zero"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "package command output exceeded 16777216 bytes");
}

TEST_F(PackageTest, InstallsOneAndTwoFilesWithProgress) {
  start_device();
  const auto one = apk("base.apk", 1234);
  auto single = run(manager->install_split_apks({one}, false, false, TransferCancellation(), {}));
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_TRUE(logged(*tools, "install-create -S 1234"));
  EXPECT_TRUE(logged(*tools, "install-write -S 1234 1001 split-0000.apk -"));
  EXPECT_TRUE(logged(*tools, "install-commit 1001"));

  const auto a = apk("a.apk", 100000, 'a'), b = apk("b.APK", 100000, 'b');
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto two = run(manager->install_split_apks(
      {a, b}, true, true, TransferCancellation(),
      [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); }));
  ASSERT_TRUE(two) << two.error().message();
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {0, 200000}, {65536, 200000}, {100000, 200000}, {165536, 200000}, {200000, 200000}};
  EXPECT_EQ(progress, expected);
  EXPECT_TRUE(logged(*tools, "install-create -r -d -S 200000"));
  const auto writes = tools->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].name, "split-0000.apk");
  EXPECT_EQ(writes[1].sha256, tarno::testing::sha256_of_file(a));
  EXPECT_EQ(writes[2].name, "split-0001.apk");
  EXPECT_EQ(writes[2].sha256, tarno::testing::sha256_of_file(b));
  EXPECT_TRUE(logged(*tools, "install-commit 1002"));
  EXPECT_FALSE(logged(*tools, "install-abandon 1002"));
}

// Every read and stdin write races the cancellation, and the read or write
// wins: the lost waits end without an exception each.
TEST_F(PackageTest, StreamingCostsNoExceptionPerPiece) {
  start_device();
  constexpr std::size_t kPieces = 256;
  const auto big = apk("big.apk", kPieces * manager::kApkChunkSize);
  const int before = tarno::testing::thrown_count.load();
  auto installed = run(manager->install_split_apks({big}, false, false, TransferCancellation(), {}));
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_LT(tarno::testing::thrown_count.load() - before, static_cast<int>(kPieces / 4));
  const auto writes = tools->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].sha256, tarno::testing::sha256_of_file(big));
}

TEST_F(PackageTest, InstallsTheMostFilesOneSessionTakes) {
  start_device();
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < 1024; ++i) paths.push_back(apk("f" + std::to_string(i) + ".apk", 10 + i % 7));
  auto refused = run(manager->install_split_apks(
      [&] {
        auto more = paths;
        more.push_back(files / "missing.apk");
        return more;
      }(),
      false, false, TransferCancellation(), {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many APKs for one install session: limit 1024, got 1025");
  EXPECT_TRUE(tools->log().empty()) << "no device traffic before the refusal";

  auto all = run(manager->install_split_apks(paths, false, false, TransferCancellation(), {}));
  ASSERT_TRUE(all) << all.error().message();
  const auto writes = tools->writes();
  ASSERT_EQ(writes.size(), 1024u);
  EXPECT_EQ(writes.front().name, "split-0000.apk");
  EXPECT_EQ(writes.back().name, "split-1023.apk");
  EXPECT_EQ(writes.back().size, 10u + 1023 % 7);
  EXPECT_TRUE(logged(*tools, "install-commit 1001"));
}

TEST_F(PackageTest, CancelMidStreamAbandonsTheSession) {
  start_device();
  const auto big = apk("big.apk", 1 << 20);
  TransferCancellation cancellation;
  std::uint64_t last = 0;
  auto r = run(manager->install_split_apks({big}, false, false, cancellation, [&](std::uint64_t done, std::uint64_t) {
    last = done;
    if (done >= 65536) cancellation.cancel();
  }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "APK installation was canceled");
  EXPECT_EQ(last, 65536u);
  EXPECT_TRUE(logged(*tools, "install-abandon 1001"));
  EXPECT_FALSE(logged(*tools, "install-commit 1001"));

  // Canceled before install-create: no session at all.
  const auto calls = tools->log().size();
  auto early = run(manager->install_split_apks({big}, false, false, cancellation, {}));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "APK installation was canceled");
  EXPECT_EQ(tools->log().size(), calls);
}

TEST_F(PackageTest, FailedStepsAndAFailedAbandon) {
  start_device();
  const auto a = apk("a.apk", 5000);
  tools->fail("commit");
  auto commit = run(manager->install_split_apks({a}, false, false, TransferCancellation(), {}));
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().message(),
            "Android package operation failed: Failure [INSTALL_FAILED_VERIFICATION_FAILURE: commit refused]");
  EXPECT_TRUE(logged(*tools, "install-abandon 1001"));

  tools->fail("abandon");
  auto both = run(manager->install_split_apks({a}, false, false, TransferCancellation(), {}));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "split APK install failed and session 1002 could not be abandoned: install=Android package operation "
            "failed: Failure [INSTALL_FAILED_VERIFICATION_FAILURE: commit refused]; abandon=Android package "
            "operation failed: Failure [abandon refused]");

  tools->fail("create");
  auto create = run(manager->install_split_apks({a}, false, false, TransferCancellation(), {}));
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().message(),
            "Android package operation failed: Failure [INSTALL_FAILED_INTERNAL_ERROR: create refused]");
  EXPECT_FALSE(logged(*tools, "install-abandon 1003"));
}

TEST_F(PackageTest, AFailedWriteIsAbandoned) {
  start_device();
  tools->fail("write");
  auto r = run(manager->install_split_apks({apk("a.apk", 70000)}, false, false, TransferCancellation(), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Android package operation failed: install-write did not report success: Failure [write refused]");
  EXPECT_TRUE(logged(*tools, "install-abandon 1001"));
}

TEST_F(PackageTest, FileChangedAfterValidation) {
  start_device();
  const struct {
    std::size_t new_size;
    std::string message_tail;
  } cases[] = {
      {200000, ": expected 100000 bytes, got 131072"},
      {50000, ": expected 100000 bytes, got 50000"},
  };
  std::uint32_t session = 1001;
  for (const auto& c : cases) {
    const auto path = apk("changing.apk", 100000);
    auto r = run(manager->install_split_apks({path}, false, false, TransferCancellation(),
                                             [&](std::uint64_t done, std::uint64_t) {
                                               if (done == 0) std::filesystem::resize_file(path, c.new_size);
                                             }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "local APK size changed while streaming " + path.string() + c.message_tail);
    EXPECT_TRUE(logged(*tools, "install-abandon " + std::to_string(session))) << session;
    ++session;
  }
}

TEST_F(PackageTest, InputRefusedBeforeAnyCommand) {
  start_device();
  const auto dir = files / "dir.apk";
  std::filesystem::create_directories(dir);
  const auto empty = apk("empty.apk", 0);
  const auto text = apk("notes.txt", 10);
  const auto bare = apk("noextension", 10);
  const auto unreadable = files / "absent.apk";
  for (const auto& path : {dir, empty, text, bare, unreadable}) {
    auto r = run(manager->install_split_apks({apk("ok.apk", 10), path}, false, false, TransferCancellation(), {}));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "APK path is not a readable file: " + path.string());
  }
  auto none = run(manager->install_split_apks({}, false, false, TransferCancellation(), {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "split APK installation requires at least one APK");
  const std::string bad_names[] = {std::string(256, 'a'), "com.example-app", "com.example app", ""};
  for (const auto& name : bad_names) {
    auto stop = run(manager->force_stop(name));
    ASSERT_FALSE(stop) << name;
    EXPECT_EQ(stop.error().message(), "invalid Android package name: " + name);
    auto paths = run(manager->apk_paths(name));
    ASSERT_FALSE(paths);
    auto details = run(manager->package_details(name));
    ASSERT_FALSE(details);
    EXPECT_TRUE(details.error().is<PackageError::InvalidPackageName>());
  }
  EXPECT_TRUE(tools->log().empty());
}

TEST_F(PackageTest, InstallNeedsShellV2) {
  start_device(kNoShellV2Banner);
  auto r = run(manager->install_split_apks({}, false, false, TransferCancellation(), {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "split APK installation requires the device shell_v2 feature");
  EXPECT_TRUE(tools->log().empty());
}

TEST_F(PackageTest, ForceStopAndApkPaths) {
  start_device();
  ASSERT_TRUE(run(manager->force_stop("com.example.app")));
  EXPECT_TRUE(logged(*tools, "am force-stop --user current com.example.app"));
  const struct {
    std::string output;
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {"\npackage:/data/app/base.apk\n\n  \npackage:/data/app/split_config.arm64.apk\r\n\n",
       {"/data/app/base.apk", "/data/app/split_config.arm64.apk"},
       ""},
      {"package:\n", {}, "invalid package-manager response: Android returned an empty APK path"},
      {"package:/a.apk\nsomething else\n",
       {},
       "invalid package-manager response: unexpected APK path line: something else"},
      {"\n\n  \n", {}, "Android did not report an APK path for com.example.app"},
  };
  for (const auto& c : cases) {
    tools->set_pm_path("com.example.app", c.output);
    auto r = run(manager->apk_paths("com.example.app"));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.paths);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_TRUE(logged(*tools, "pm path com.example.app"));
  auto unknown = run(manager->apk_paths("com.absent"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Android package operation failed: Android command exited with status 1");
}

TEST_F(PackageTest, PackageDetailsFromDumpsys) {
  start_device();
  tools->set_pm_path("com.example.app", "package:/data/app/base.apk\n");
  tools->set_dumpsys("com.example.app",
                     "Packages:\n  Package [com.example.app] (1a2b3c):\n    userId=10123\n"
                     "    versionCode=42 minSdk=21 targetSdk=34\n    versionName=1.2.3\n"
                     "    firstInstallTime=2024-01-02 03:04:05\n    lastUpdateTime=2024-02-03 04:05:06\n"
                     "  Package [com.example.app] (hidden copy):\n    versionName=0.9\n");
  auto details = run(manager->package_details("com.example.app"));
  ASSERT_TRUE(details) << details.error().message();
  EXPECT_EQ(details->package, "com.example.app");
  EXPECT_EQ(details->version_name, "1.2.3");
  EXPECT_EQ(details->version_code, 42u);
  EXPECT_EQ(details->user_id, 10123u);
  EXPECT_EQ(details->first_install_time, "2024-01-02 03:04:05");
  EXPECT_EQ(details->last_update_time, "2024-02-03 04:05:06");
  EXPECT_EQ(details->apk_paths, std::vector<std::string>{"/data/app/base.apk"});
  EXPECT_TRUE(logged(*tools, "dumpsys package com.example.app"));
}

}  // namespace
}  // namespace keldaron::package::testing
