#pragma once
// The log service's view of a Logcat line: the parser of one
// `logcat -v threadtime` line, over the ADB Logcat library's. The
// package-name rule of a Logcat path is the device's
// (tarno/core/android/errors.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarno::core::android {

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
