// What the log formatters ask of the Android area, for the log targets: the
// package rule of the stand-in, and a Logcat parser that recognises no line.
#include "tarno/core/logs/android.hpp"

namespace tarno::core::android {

std::expected<void, protocol::RpcError> validate_package(std::string_view name) {
  if (name.empty() || name.size() > 255)
    return std::unexpected(protocol::RpcError("invalid_input", "Invalid Android package name."));
  return {};
}

LogcatEntry parse_threadtime(std::string_view line) {
  LogcatEntry entry;
  entry.line = std::string(line);
  entry.message = std::string(line);
  return entry;
}

}  // namespace tarno::core::android
