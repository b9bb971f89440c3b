// The log formatters' view of a Logcat line, from the ADB Logcat library.
#include "keldaron/logcat/logcat.hpp"
#include "tarno/core/logs/android.hpp"

namespace tarno::core::android {

// Copies the library's result field by field, so that users of LogcatEntry don't depend on the
// library's types. The strings are moved out of the parsed result, which is not used for them
// again.
LogcatEntry parse_threadtime(std::string_view line) {
  auto parsed = keldaron::logcat::parse_threadtime(line);
  LogcatEntry entry;
  entry.line = std::move(parsed.raw);
  entry.message = std::move(parsed.message);
  entry.timestamp = std::move(parsed.timestamp);
  entry.tag = std::move(parsed.tag);
  entry.pid = parsed.pid;
  entry.tid = parsed.tid;
  using P = keldaron::logcat::LogPriority;
  // There is no default case, so a compiler with switch warnings can point out a priority newly
  // added to the library. Such a value would leave entry.priority as it was initialised.
  switch (parsed.priority) {
    case P::Verbose:
      entry.priority = LogPriority::verbose;
      break;
    case P::Debug:
      entry.priority = LogPriority::debug;
      break;
    case P::Info:
      entry.priority = LogPriority::info;
      break;
    case P::Warn:
      entry.priority = LogPriority::warn;
      break;
    case P::Error:
      entry.priority = LogPriority::error;
      break;
    case P::Fatal:
      entry.priority = LogPriority::fatal;
      break;
    case P::Unknown:
      entry.priority = LogPriority::unknown;
      break;
  }
  return entry;
}

}  // namespace tarno::core::android
