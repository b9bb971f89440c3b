// A device's package listing and its launcher lookup output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarno/core/android/apps.hpp"
#include "tarno/core/android/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ca = tarno::core::android;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto apps = ca::parse_apps(text);
  // The text sent to the desktop is the value's compact text, or the same refusal.
  const auto written = ca::apps_text(text);
  if (written.has_value() != apps.has_value()) __builtin_trap();
  if (apps) {
    if (apps->size() > ca::kMaxApps) __builtin_trap();
    for (std::size_t i = 0; i < apps->size(); ++i) {
      if (!ca::validate_package((*apps)[i].package)) __builtin_trap();
      if (i > 0 && !((*apps)[i - 1].package < (*apps)[i].package)) __builtin_trap();
    }
    if (*written != ca::apps_json(*apps).dump()) __builtin_trap();
  }
  if (auto component = ca::launch_component(text, "com.example.app")) {
    if (!component->starts_with("com.example.app/") || component->size() <= 16) __builtin_trap();
    if (component->find_first_of(" '\"\\;\n") != std::string::npos) __builtin_trap();
  }
  (void)ca::lists_user_package(text, "com.example.app");
  return 0;
}
