#pragma once
// PackageManager: Android package-manager (`pm`, `cmd package`, `dumpsys`)
// and activity-manager (`am`) commands on one connected device, each in a
// shell session of its own, judged by their exit status.
//
// Over shell v2 the device reports the exit status; over the legacy shell
// the command is wrapped so that it prints a marker line with the status,
// which is parsed back and cut off. Each output stream is collected up to
// 16 MiB. Nothing here has a time limit: callers bound every call. Several
// operations may run at once on one manager.
#include "keldaron/client/client.hpp"
#include "keldaron/package/error.hpp"
#include "keldaron/package/model.hpp"
#include "keldaron/package/parse.hpp"
#include "keldaron/shell/session.hpp"
#include "keldaron/sync/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace keldaron::package::manager {

using model::CommandOutput;
using parse::kCommandOutputLimit;

// Process-wide; each legacy command takes one value, the first being 1.
std::atomic<std::uint64_t>& legacy_command_sequence();
// A fresh marker from legacy_command_sequence().
std::string legacy_exit_marker();

// The options of every package command's shell session.
shell::ShellOptions command_shell_options(bool use_shell_v2);

enum class OutputStream { Stdout, Stderr };

// One stream of an open session, up to kCommandOutputLimit bytes; past it
// the session is cancelled and OutputTooLarge returned.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, PackageError>> collect_bounded(
    const shell::ShellSession& session, OutputStream which);
// Both streams and the exit status, collected concurrently.
boost::asio::awaitable<std::expected<CommandOutput, PackageError>> collect_command_output(
    const shell::ShellSession& session);
boost::asio::awaitable<std::expected<CommandOutput, PackageError>> run_bounded_command(const client::AdbClient& client,
                                                                                       std::string command);

// (bytes written over all files, total bytes)
using InstallProgress = std::function<void(std::uint64_t, std::uint64_t)>;

class PackageManager {
 public:
  explicit PackageManager(const client::AdbClient& client) : client_(&client) {}

  // Fails unless the command succeeded by its exit status (or, with none,
  // left stderr blank). The command goes to the shell unchanged.
  boost::asio::awaitable<std::expected<CommandOutput, PackageError>> run_checked(std::string command) const;
  boost::asio::awaitable<std::expected<void, PackageError>> force_stop(std::string package) const;
  boost::asio::awaitable<std::expected<std::vector<std::string>, PackageError>> apk_paths(std::string package) const;
  boost::asio::awaitable<std::expected<PackageDetails, PackageError>> package_details(std::string package) const;
  boost::asio::awaitable<std::expected<void, PackageError>> abandon_install_session(std::uint32_t session) const;
  // See keldaron/package/install.hpp.
  boost::asio::awaitable<std::expected<void, PackageError>> install_split_apks(
      std::vector<std::filesystem::path> paths, bool replace_existing, bool allow_downgrade,
      sync::model::TransferCancellation cancellation, InstallProgress progress) const;

  const client::AdbClient& client() const { return *client_; }

 private:
  const client::AdbClient* client_;
};

}  // namespace keldaron::package::manager

namespace keldaron::package {
using manager::PackageManager;
}  // namespace keldaron::package
