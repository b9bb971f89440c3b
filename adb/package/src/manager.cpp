#include "keldaron/package/manager.hpp"

#include "tarno/kernel/awaitable_operators.hpp"

namespace keldaron::package::manager {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;

std::atomic<std::uint64_t>& legacy_command_sequence() {
  static std::atomic<std::uint64_t> sequence{1};
  return sequence;
}

std::string legacy_exit_marker() { return parse::legacy_exit_marker(legacy_command_sequence().fetch_add(1)); }

shell::ShellOptions command_shell_options(bool use_shell_v2) {
  return shell::ShellOptions{
      .output_limit = kCommandOutputLimit, .rows = 24, .cols = 80, .use_shell_v2 = use_shell_v2, .pty = false};
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, PackageError>> collect_bounded(
    const shell::ShellSession& session, OutputStream which) {
  std::vector<std::uint8_t> buffer;
  for (;;) {
    // Two co_awaits in one conditional expression are miscompiled by GCC 12
    // (a result temporary is destroyed twice).
    std::optional<protocol::Bytes> chunk;
    if (which == OutputStream::Stdout)
      chunk = co_await session.read_stdout();
    else
      chunk = co_await session.read_stderr();
    if (!chunk) co_return buffer;
    const std::size_t next = chunk->size() > SIZE_MAX - buffer.size() ? SIZE_MAX : buffer.size() + chunk->size();
    if (next > kCommandOutputLimit) {
      (void)co_await session.cancel();
      co_return std::unexpected(PackageError{PackageError::OutputTooLarge{kCommandOutputLimit}});
    }
    buffer.insert(buffer.end(), chunk->span().begin(), chunk->span().end());
  }
}

namespace {

asio::awaitable<std::expected<std::optional<std::uint8_t>, PackageError>> wait_status(
    const shell::ShellSession& session) {
  auto status = co_await session.wait();
  if (!status) co_return std::unexpected(PackageError{PackageError::Shell{status.error()}});
  co_return *status;
}

}  // namespace

asio::awaitable<std::expected<CommandOutput, PackageError>> collect_command_output(const shell::ShellSession& session) {
  auto [out, err, status] = co_await (collect_bounded(session, OutputStream::Stdout) &&
                                      collect_bounded(session, OutputStream::Stderr) && wait_status(session));
  if (!out) co_return std::unexpected(std::move(out.error()));
  if (!err) co_return std::unexpected(std::move(err.error()));
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return CommandOutput{parse::lossy_utf8(*out), parse::lossy_utf8(*err), *status};
}

asio::awaitable<std::expected<CommandOutput, PackageError>> run_bounded_command(const client::AdbClient& client,
                                                                                std::string command) {
  const bool v2 = client.supports_feature("shell_v2");
  std::string marker;
  if (!v2) {
    marker = legacy_exit_marker();
    command = parse::wrap_legacy_command(command, marker);
  }
  auto session = co_await shell::open_shell(client, std::move(command), command_shell_options(v2));
  if (!session) co_return std::unexpected(PackageError{PackageError::Shell{session.error()}});
  auto output = co_await collect_command_output(*session);
  if (!output || v2) co_return output;
  auto status = parse::parse_legacy_exit_code(*output, marker);
  if (!status) co_return std::unexpected(status.error());
  output->exit_status = *status;
  co_return output;
}

asio::awaitable<std::expected<CommandOutput, PackageError>> PackageManager::run_checked(std::string command) const {
  auto output = co_await run_bounded_command(*client_, std::move(command));
  if (!output) co_return output;
  const bool failed = output->exit_status ? *output->exit_status != 0 : !parse::trim(output->stderr_text).empty();
  if (failed) co_return std::unexpected(PackageError{PackageError::CommandFailed{output->failure_detail()}});
  co_return output;
}

asio::awaitable<std::expected<void, PackageError>> PackageManager::force_stop(std::string package) const {
  if (auto valid = parse::validate_package_name(package); !valid) co_return valid;
  auto output = co_await run_checked(parse::force_stop_command(package));
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return std::expected<void, PackageError>{};
}

asio::awaitable<std::expected<std::vector<std::string>, PackageError>> PackageManager::apk_paths(
    std::string package) const {
  if (auto valid = parse::validate_package_name(package); !valid) co_return std::unexpected(valid.error());
  auto output = co_await run_checked("pm path " + parse::shell_quote(package));
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto paths = parse::parse_apk_paths(output->stdout_text);
  if (!paths) co_return std::unexpected(std::move(paths.error()));
  if (paths->empty()) co_return std::unexpected(PackageError{PackageError::ApkPathMissing{package}});
  co_return std::move(*paths);
}

asio::awaitable<std::expected<PackageDetails, PackageError>> PackageManager::package_details(
    std::string package) const {
  if (auto valid = parse::validate_package_name(package); !valid) co_return std::unexpected(valid.error());
  auto dumpsys = co_await run_checked("dumpsys package " + parse::shell_quote(package));
  if (!dumpsys) co_return std::unexpected(std::move(dumpsys.error()));
  auto paths = co_await apk_paths(package);
  if (!paths) co_return std::unexpected(std::move(paths.error()));
  co_return parse::parse_package_details(package, dumpsys->stdout_text, std::move(*paths));
}

asio::awaitable<std::expected<void, PackageError>> PackageManager::abandon_install_session(
    std::uint32_t session) const {
  auto output = co_await run_checked("cmd package install-abandon " + std::to_string(session));
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return parse::expect_session_success(*output, "install-abandon");
}

}  // namespace keldaron::package::manager
