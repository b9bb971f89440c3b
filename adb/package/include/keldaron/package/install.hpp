#pragma once
// Split-APK installs (PackageManager::install_split_apks): one Android package-installer session for one or more
// local APK files (a base and its splits). install-create with the total
// size, one install-write per file fed through shell v2 stdin in 64 KiB
// pieces under the name split-NNNN.apk, then install-commit; any failure
// once the session exists abandons it (install-abandon). Needs the device
// feature shell_v2. Cancellation is looked at before install-create, before
// each file and before the commit, and raced against every read, stdin
// write and stdin close while streaming, winning a tie; a command already
// running is not interrupted. No time limit of its own.
#include "keldaron/package/manager.hpp"
#include "keldaron/sync/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace keldaron::package::manager {

inline constexpr std::size_t kMaxSessionApks = 1024;
inline constexpr std::size_t kApkChunkSize = 65536;

struct SessionApk {
  std::filesystem::path path;
  std::string name;  // split-0000.apk, …
  std::uint64_t size = 0;
};

// Blocking: reads each file's metadata. The files and their total.
std::expected<std::pair<std::vector<SessionApk>, std::uint64_t>, PackageError> validate_session_apks(
    const std::vector<std::filesystem::path>& paths);
// "split-0007.apk".
std::string session_apk_name(std::size_t index);

}  // namespace keldaron::package::manager
