/*
 * Runs one shell command on a device and hands back its standard output as text. run() puts a time
 * limit around execute(), then takes the nested result apart from the outside in: timeout, shell
 * error, exit code.
 */
#include "tarno/core/android/runner.hpp"

#include "keldaron/shell/session.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::android {

namespace asio = boost::asio;

namespace {

// The shared pointer is taken by value, so the coroutine frame keeps the client alive while the
// command uses it by reference.
asio::awaitable<std::expected<keldaron::shell::ShellOutput, keldaron::shell::ShellError>> execute(
    std::shared_ptr<const keldaron::client::AdbClient> client, std::string command) {
  keldaron::shell::ShellOptions options;
  options.output_limit = kCommandOutputLimit;
  options.use_shell_v2 = true;
  options.pty = false;
  auto running = keldaron::shell::execute_with_options(*client, std::move(command), options);
  co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<std::expected<std::string, RpcError>> run(std::shared_ptr<const keldaron::client::AdbClient> client,
                                                          std::string command) {
  auto limited = kernel::with_timeout(kCommandTimeout, execute(std::move(client), std::move(command)));
  auto outcome = co_await std::move(limited);
  if (!outcome) co_return std::unexpected(timed_out());
  if (!*outcome) co_return std::unexpected(adb_error(outcome->error()));
  const auto& output = **outcome;
  // A missing exit code counts as a failure just like a non-zero one, and the output is then
  // dropped.
  if (!output.exit_code || *output.exit_code != 0)
    co_return std::unexpected(RpcError("android_command_failed", "The Android device rejected the operation."));
  co_return text::utf8::lossy(output.stdout_bytes.text());
}

}  // namespace tarno::core::android
