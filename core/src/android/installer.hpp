#pragma once
// One APK install on a device with the package library (one session,
// replace_existing true, allow_downgrade false), raced against a token:
// once the token is cancelled the install's transfer is cancelled and it
// gets `grace` more to end; past that it is stopped and given up.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "keldaron/package/error.hpp"
#include "tarno/core/android/state.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/task_tracker.hpp"

namespace tarno::core::android::install {

struct InstallRun {
  // None when the install was given up unfinished.
  std::optional<std::expected<void, keldaron::package::PackageError>> result;
  bool watched_first = false;
};

// `devices` counts the install while it runs.
boost::asio::awaitable<InstallRun> run_install(kernel::TaskTracker& tasks, std::shared_ptr<AndroidDevices> devices,
                                               Client client, std::filesystem::path apk,
                                               std::function<void(std::uint64_t, std::uint64_t)> progress,
                                               kernel::CancellationToken watch,
                                               std::chrono::steady_clock::duration grace);

// The job's final state and error code for an installer result.
std::pair<std::string_view, std::optional<std::string_view>> outcome(const InstallRun& run);

}  // namespace tarno::core::android::install
