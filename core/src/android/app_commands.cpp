// The device commands of the app methods.
#include "keldaron/package/parse.hpp"
#include "tarno/core/android/apps.hpp"

namespace tarno::core::android {

std::string list_command(bool system) {
  std::string command = "pm list packages ";
  command += system ? "-s" : "-3";
  command += " --show-versioncode";
  return command;
}

std::string resolve_command(std::string_view package) {
  std::string command =
      "cmd package resolve-activity --brief --user current -a android.intent.action.MAIN -c "
      "android.intent.category.LAUNCHER ";
  command += package;
  return command;
}

std::string launch_command(std::string_view component) {
  // The component comes from the device's own answer: one quoted word,
  // whatever it holds.
  std::string command = "am start --user current -W -n ";
  command += keldaron::package::shell_quote(component);
  return command;
}

}  // namespace tarno::core::android
