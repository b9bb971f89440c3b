#pragma once
// What the Android benchmarks share: a fake device taken by the run's adb
// server, and tarnod speaking to that server.
#include <filesystem>
#include <optional>
#include <string>

#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarnod_bench_support.hpp"

namespace tarno::bench {

// The serial of the fake device on loopback `port` once the server lists it;
// nothing when the server did not take it.
inline std::optional<std::string> connect_device(const tarno::testing::AdbServerProcess& server, std::uint16_t port) {
  std::string serial = "127.0.0.1:" + std::to_string(port);
  if (!server.request("host:connect:" + serial) || !server.wait_device(serial)) return std::nullopt;
  return serial;
}

// tarnod on `root`/data, with `root` as its home, using `server`.
inline tarno::testing::DaemonOptions android_daemon(const std::filesystem::path& root,
                                                    const tarno::testing::AdbServerProcess& server) {
  return {tarnod(),
          root / "data",
          root,
          {{"ANDROID_ADB_SERVER_PORT", std::to_string(server.port())}, {"ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1"}}};
}

}  // namespace tarno::bench
