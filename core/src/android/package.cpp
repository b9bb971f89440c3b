// The package-name rule for every package name from a caller or a device.
#include "tarno/core/android/errors.hpp"

namespace tarno::core::android {

std::expected<void, protocol::RpcError> validate_package(std::string_view name) {
  const auto refuse = [] {
    return std::unexpected(protocol::RpcError("invalid_input", "Invalid Android package name."));
  };
  if (name.empty() || name.size() > 255) return refuse();
  std::size_t piece = 0;
  for (char c : name) {
    if (c == '.') {
      if (piece == 0) return refuse();
      piece = 0;
      continue;
    }
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return refuse();
    ++piece;
  }
  if (piece == 0) return refuse();
  return {};
}

}  // namespace tarno::core::android
