#pragma once
// Apps on a connected device: the parsers of the package listing and of
// the launcher lookup, and the seven app methods of android.*, which the
// desktop and the agents' Android actions reach through the same entry.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/json/value.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::android {

// One installed package of a listing.
struct App {
  std::string package;  // always passes validate_package
  std::optional<std::uint64_t> version_code;
  friend bool operator==(const App&, const App&) = default;
};

inline constexpr std::size_t kMaxApps = 4096;
inline constexpr std::string_view kAppMethods[] = {"android.apps",       "android.app.info",      "android.app.stop",
                                                   "android.app.launch", "android.app.uninstall", "android.app.inspect",
                                                   "android.app.install"};

// "pm list packages -3 --show-versioncode", or -s for system packages.
std::string list_command(bool system);
// The lines of a `pm list packages` output as records: sorted by name in
// byte order, the first of equal names kept, names that break the package
// rule skipped; invalid_input "The device returned too many packages."
// past kMaxApps.
std::expected<std::vector<App>, protocol::RpcError> parse_apps(std::string_view output);
// [{"package": …, "version_code": n or null}, …]; the names are moved in.
json::Value apps_json(std::vector<App> apps);
// The compact JSON text of apps_json(parse_apps(output)), written straight
// from the output: for a caller that only sends the listing on.
std::expected<std::string, protocol::RpcError> apps_text(std::string_view output);

// "cmd package resolve-activity --brief … " + package.
std::string resolve_command(std::string_view package);
// The launcher component: the last line "package/Class" whose class part is
// ASCII letters, digits, "$", "." and "_"; none when no line has that shape.
std::optional<std::string> launch_component(std::string_view output, std::string_view package);
// "am start --user current -W -n " and the component, single-quoted when it
// holds a "$".
std::string launch_command(std::string_view component);
// Whether a `pm list packages -3` output lists exactly `package`.
bool lists_user_package(std::string_view output, std::string_view package);

}  // namespace tarno::core::android

namespace tarno::core::service {
class Core;
}

namespace tarno::core::service::android {

// The seven app methods (kAppMethods); `method` is one of them. No
// permission is checked here: the callers decide who may call what. With
// `answer_text`, "android.apps" answers a JSON string holding its listing's
// compact JSON text.
boost::asio::awaitable<std::expected<json::Value, protocol::RpcError>> android_apps(Core& core, json::Value params,
                                                                                    std::string method,
                                                                                    bool answer_text = false);

}  // namespace tarno::core::service::android
