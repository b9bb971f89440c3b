#pragma once
// Debian's adb server as a test peer: `adb -P PORT nodaemon server` on a
// loopback port of its own, with HOME in a temporary directory (where it
// writes its key, .android/adbkey and adbkey.pub), ended with host:kill.
//
//   auto server = AdbServerProcess::start();
//   if (!server) GTEST_SKIP() << server.error();
//   (*server)->request("host:connect:127.0.0.1:" + std::to_string(port));
//
// What the fixture needs of the machine: the adb program (package adb).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tarno::testing {

class AdbServerProcess {
 public:
  static std::expected<std::unique_ptr<AdbServerProcess>, std::string> start();
  ~AdbServerProcess();
  AdbServerProcess(const AdbServerProcess&) = delete;
  AdbServerProcess& operator=(const AdbServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path key_path() const { return home_ / ".android" / "adbkey"; }
  std::filesystem::path public_key_path() const { return home_ / ".android" / "adbkey.pub"; }

  // One host service on a fresh connection: the length-prefixed reply after
  // OKAY (empty when the server sends none), or the FAIL text.
  std::expected<std::string, std::string> request(const std::string& service) const;
  // Waits until host:devices-l lists `serial` in the state "device".
  bool wait_device(const std::string& serial, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The transport id host:devices-l lists for `serial`.
  std::optional<std::uint64_t> transport_id(const std::string& serial) const;
  // Runs the adb client against this server (-P with its port) with
  // `args`; its standard output, or why it failed.
  std::expected<std::string, std::string> run_client(const std::string& args) const;

 private:
  AdbServerProcess() = default;
  std::filesystem::path home_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarno::testing
