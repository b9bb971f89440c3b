#pragma once
// What the log service needs of the Android area and the ADB Logcat
// library: the package-name rule of a Logcat path, and the parser of one
// `logcat -v threadtime` line. Their areas define them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::android {

// invalid_input "Invalid Android package name." unless the name is 1 to
// 255 bytes of non-empty dot-separated segments of ASCII letters, digits
// and "_".
std::expected<void, protocol::RpcError> validate_package(std::string_view name);

enum class LogPriority { verbose, debug, info, warn, error, fatal, unknown };

struct LogcatEntry {
  std::string line;
  std::string message;
  std::optional<std::string> timestamp;  // date and time joined by one space
  std::optional<std::string> tag;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> tid;
  LogPriority priority = LogPriority::unknown;
};

// A line that does not parse gives priority unknown and no tag.
LogcatEntry parse_threadtime(std::string_view line);

}  // namespace tarno::core::android
