#pragma once
// One line of `logcat -v threadtime` in its parts: month-day, time, pid,
// tid, one priority letter, tag, colon, message, separated by runs of white
// space. Lines that do not have that shape are kept whole as the message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace keldaron::logcat {

enum class LogPriority { Verbose, Debug, Info, Warn, Error, Fatal, Unknown };

// One byte: V D I W E, F and A for Fatal; anything else is Unknown.
LogPriority priority_from_token(std::string_view token);

struct LogcatEntry {
  std::string raw;
  std::optional<std::string> timestamp;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> tid;
  LogPriority priority = LogPriority::Unknown;
  std::optional<std::string> tag;
  std::string message;
};

// Skips leading white space (Unicode White_Space); the token up to the next
// white space and the rest from it on. None when no token is followed by
// white space.
std::optional<std::pair<std::string_view, std::string_view>> take_field(std::string_view text);

LogcatEntry parse_threadtime(std::string_view line);

}  // namespace keldaron::logcat
