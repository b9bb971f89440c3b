#pragma once
// Scripted Android device tools for the fake ADB device: `pm`, `cmd
// package`, `dumpsys` and `am` as small sh scripts in a temporary
// directory, found first on the PATH of the fake's shell commands.
//
//   auto tools = FakePackageManager::create();
//   auto device = FakeAdbDevice::start({.shell_environment = tools->environment()});
//   tools->set_pm_path("com.example", "package:/data/app/base.apk\n");
//
// What they do:
//   cmd package install-create [-r] [-d] -S N  "Success: created install session [ID]"
//                                              (IDs from 1001 up)
//   cmd package install-write -S N ID NAME -   reads stdin to its end; refuses
//                                              (exit 1) a count other than N;
//                                              records ID, NAME, N and the SHA-256
//   cmd package install-commit ID / install-abandon ID   "Success"
//   cmd package install -S N                   reads N bytes of stdin (adb's own
//                                              streamed install), records them
//   pm path PKG, dumpsys package PKG           the text set for PKG (pm path
//                                              without one: nothing, exit 1)
//   am force-stop --user current PKG, am start  nothing
//   pm list packages [-3|-s] [--show-versioncode]   the text set for -3 or
//                                              -s, " versionCode:…" cut off
//                                              without --show-versioncode
//   pm uninstall PKG                           "Success"
//   cmd package resolve-activity … PKG         the text set for PKG, else
//                                              "No activity found"
// Every call is logged as one line of its arguments (log()); fail(step)
// makes "create", "write", "commit" or "abandon" answer a Failure line and
// exit 1, "uninstall" a Failure line. hold(step) keeps "create", "write"
// (before it reads its input) or "commit" waiting until release(step), 30 s
// at most.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarno::testing {

class FakePackageManager {
 public:
  struct Write {
    std::string session;
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
  };

  static std::unique_ptr<FakePackageManager> create();
  ~FakePackageManager();
  FakePackageManager(const FakePackageManager&) = delete;
  FakePackageManager& operator=(const FakePackageManager&) = delete;

  // For FakeAdbDevice::Options::shell_environment.
  std::vector<std::string> environment() const;
  void set_pm_path(const std::string& package, const std::string& output) const;
  void set_dumpsys(const std::string& package, const std::string& output) const;
  void fail(const std::string& step) const;
  void set_packages(bool system, const std::string& output) const;
  void set_resolve(const std::string& package, const std::string& output) const;
  void hold(const std::string& step) const;
  void release(const std::string& step) const;
  // The calls so far: "install-create -r -d -S 200000", "pm path com.x", …
  std::vector<std::string> log() const;
  // install-write and install calls that received their bytes.
  std::vector<Write> writes() const;
  const std::filesystem::path& directory() const { return dir_; }

 private:
  FakePackageManager() = default;
  std::filesystem::path dir_;
};

// The SHA-256 of a file, in lower-case hex (by sha256sum).
std::string sha256_of_file(const std::filesystem::path& path);

}  // namespace tarno::testing
