// The seven app methods of android.*: listing, details, stop, launch and
// uninstall on the device; inspect and install of an APK on this machine.
// Each request is its own task and takes no device lock.
#include "android/installer.hpp"
#include "rpc/dispatch.hpp"
#include "keldaron/client/client.hpp"
#include "keldaron/package/manager.hpp"
#include "tarno/core/android/apk.hpp"
#include "tarno/core/android/apps.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/core/android/runner.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/service/android.hpp"

namespace tarno::core::service::android {

namespace asio = boost::asio;
namespace ca = core::android;
using namespace std::chrono_literals;

namespace {

constexpr auto kStopGrace = 2s;

RpcError package_error(const keldaron::package::PackageError& error) { return ca::adb_error(error); }

RpcError install_unknown() {
  return RpcError("result_unknown",
                  "The installation ended without a result. Check the device before installing again.");
}

asio::awaitable<Result> list_apps(Client client, const json::Value& params, bool answer_text) {
  const auto& system = dispatch::member(params, "system");
  const bool wanted = system.is_boolean() && system.get<bool>();
  auto running = ca::run(std::move(client), ca::list_command(wanted));
  auto output = co_await std::move(running);
  if (!output) co_return std::unexpected(std::move(output.error()));
  if (answer_text) {
    auto text = ca::apps_text(*output);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return json::Value(std::move(*text));
  }
  auto apps = ca::parse_apps(*output);
  if (!apps) co_return std::unexpected(std::move(apps.error()));
  co_return ca::apps_json(std::move(*apps));
}

asio::awaitable<Result> app_info(Client client, std::string package) {
  const keldaron::package::PackageManager manager(*client);
  auto reading = manager.package_details(std::move(package));
  auto details = co_await std::move(reading);
  if (!details) co_return std::unexpected(package_error(details.error()));
  json::Value out = json::Value::object();
  out["version_code"] = details->version_code ? json::Value(*details->version_code) : json::Value(nullptr);
  out["version_name"] = details->version_name ? json::Value(*details->version_name) : json::Value(nullptr);
  co_return out;
}

asio::awaitable<Result> app_stop(Client client, std::string package) {
  const keldaron::package::PackageManager manager(*client);
  auto stopping = manager.force_stop(std::move(package));
  if (auto stopped = co_await std::move(stopping); !stopped) co_return std::unexpected(package_error(stopped.error()));
  co_return true;
}

asio::awaitable<Result> app_launch(Client client, std::string package) {
  auto resolving = ca::run(client, ca::resolve_command(package));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const auto component = ca::launch_component(*resolved, package);
  if (!component)
    co_return std::unexpected(RpcError("android_no_launcher", "This application has no launcher activity."));
  auto starting = ca::run(std::move(client), ca::launch_command(*component));
  if (auto started = co_await std::move(starting); !started) co_return std::unexpected(std::move(started.error()));
  co_return true;
}

asio::awaitable<Result> app_uninstall(Client client, std::string package) {
  // System packages are never removed here, whatever the name.
  auto listing = ca::run(client, "pm list packages -3");
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (!ca::lists_user_package(*listed, package))
    co_return std::unexpected(ca::invalid("Only installed user applications can be uninstalled."));
  if (auto valid = keldaron::package::validate_package_name(package); !valid)
    co_return std::unexpected(package_error(valid.error()));
  const keldaron::package::PackageManager manager(*client);
  std::string command = "pm uninstall ";
  command += keldaron::package::shell_quote(package);
  auto removing = manager.run_checked(std::move(command));
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(package_error(removed.error()));
  if (auto ok = keldaron::package::expect_success(*removed, "uninstall"); !ok)
    co_return std::unexpected(package_error(ok.error()));
  co_return true;
}

// The package an APK on this machine declares, for inspect and install.
asio::awaitable<std::expected<std::string, RpcError>> apk_package(Core& core, const json::Value& params) {
  auto path = string(params, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  if (!path->starts_with('/') || core.stopping()) co_return std::unexpected(ca::invalid("Select an APK on this Mac."));
  auto reading = blocking::run([path = std::string(*path)] { return ca::apk::package_name(path); });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(ca::adb_error_text(read.error().message()));
  if (auto valid = ca::validate_package(*read); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return std::move(*read);
}

asio::awaitable<Result> app_install(Core& core, Client client, const json::Value& params) {
  auto reading = apk_package(core, params);
  auto declared = co_await std::move(reading);
  if (!declared) co_return std::unexpected(std::move(declared.error()));
  auto package = string(params, "package");
  if (!package) co_return std::unexpected(std::move(package.error()));
  if (*package != *declared) co_return std::unexpected(ca::invalid("The APK package changed. Select the file again."));
  const std::string path(*string(params, "path"));
  auto installing =
      ca::install::run_install(core.tasks(), core.android, std::move(client), path, {}, core.cancel(), kStopGrace);
  auto run = co_await std::move(installing);
  if (run.watched_first) co_return std::unexpected(ca::stopping());
  // An install that ended without a result (it threw) may or may not have
  // reached the device.
  if (!run.result) co_return std::unexpected(install_unknown());
  if (!*run.result) co_return std::unexpected(package_error(run.result->error()));
  co_return true;
}

}  // namespace

asio::awaitable<Result> android_apps(Core& core, json::Value params, std::string method, bool answer_text) {
  auto id = string(params, "id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto client = android_client(core, *id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  if (method == "android.apps") {
    auto listing = list_apps(std::move(*client), params, answer_text);
    co_return co_await std::move(listing);
  }
  if (method == "android.app.inspect") {
    auto reading = apk_package(core, params);
    auto package = co_await std::move(reading);
    if (!package) co_return std::unexpected(std::move(package.error()));
    co_return json::Value{{"package", std::move(*package)}};
  }
  if (method == "android.app.install") {
    auto installing = app_install(core, std::move(*client), params);
    co_return co_await std::move(installing);
  }
  auto package_read = string(params, "package");
  if (!package_read) co_return std::unexpected(std::move(package_read.error()));
  std::string package(*package_read);
  if (auto valid = ca::validate_package(package); !valid) co_return std::unexpected(std::move(valid.error()));
  if (method == "android.app.info") {
    auto reading = app_info(std::move(*client), std::move(package));
    co_return co_await std::move(reading);
  }
  if (method == "android.app.stop") {
    auto stopping = app_stop(std::move(*client), std::move(package));
    co_return co_await std::move(stopping);
  }
  if (method == "android.app.launch") {
    auto launching = app_launch(std::move(*client), std::move(package));
    co_return co_await std::move(launching);
  }
  if (method == "android.app.uninstall") {
    auto removing = app_uninstall(std::move(*client), std::move(package));
    co_return co_await std::move(removing);
  }
  co_return std::unexpected(RpcError("method_not_found", "Unknown Android operation."));
}

}  // namespace tarno::core::service::android
