#pragma once
// A shell on a device over one ADB stream: Shell v2 ("shell,v2,pty:" or
// "shell,v2,raw:", framed packets with an exit status) or the legacy
// service ("shell,pty:" or "shell:", raw bytes, no exit status). One reader
// task per session splits what the device sends into two bounded queues
// (16 chunks each) and publishes the outcome once. A consumer must keep
// taking both queues: a full queue stops the reader, which holds back the
// device. No call here has a time limit; callers bound their own waits.
#include "keldaron/client/client.hpp"
#include "keldaron/shell/codec.hpp"
#include "keldaron/shell/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace keldaron::shell::session {

inline constexpr std::size_t kOutputQueueCapacity = 16;

struct ShellOptions {
  // What execute_with_options collects at most (both streams together).
  std::optional<std::size_t> output_limit;
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  bool use_shell_v2 = true;
  bool pty = false;
};

// The service text for a command under these options.
std::string build_service(std::string_view command, const ShellOptions& options);

namespace detail {
struct SessionState;
}

class ShellSession {
 public:
  ShellSession(ShellSession&&) noexcept;
  ShellSession& operator=(ShellSession&&) = delete;
  // Cancels and stops the reader; the stream's handles are released.
  ~ShellSession();

  boost::asio::awaitable<std::expected<void, ShellError>> write_stdin(std::vector<std::uint8_t> data) const;
  boost::asio::awaitable<std::expected<void, ShellError>> close_stdin() const;
  boost::asio::awaitable<std::expected<void, ShellError>> resize(std::uint16_t rows, std::uint16_t cols) const;
  // The next chunk; none once the reader has ended and the queue is drained.
  boost::asio::awaitable<std::optional<protocol::Bytes>> read_stdout() const;
  boost::asio::awaitable<std::optional<protocol::Bytes>> read_stderr() const;
  // The exit status (none in legacy mode), the same for every call.
  boost::asio::awaitable<std::expected<std::optional<std::uint8_t>, ShellError>> wait() const;
  // Sets the cancel flag and closes the stream; does not wait for the reader.
  boost::asio::awaitable<std::expected<void, ShellError>> cancel() const;
  boost::asio::awaitable<std::expected<void, ShellError>> close() const { return cancel(); }
  const ShellOptions& options() const;

 private:
  friend boost::asio::awaitable<std::expected<ShellSession, ShellError>> open_shell(const client::AdbClient&,
                                                                                    std::string, ShellOptions);
  explicit ShellSession(std::unique_ptr<detail::SessionState> state);
  std::unique_ptr<detail::SessionState> state_;
};

boost::asio::awaitable<std::expected<ShellSession, ShellError>> open_shell(const client::AdbClient& client,
                                                                           std::string command, ShellOptions options);

struct ShellOutput {
  protocol::Bytes stdout_bytes;
  protocol::Bytes stderr_bytes;  // always empty in legacy mode
  std::optional<std::uint8_t> exit_code;
};

// Runs the command to its end and collects both outputs under
// options.output_limit; a non-zero exit status is no error.
boost::asio::awaitable<std::expected<ShellOutput, ShellError>> execute_with_options(const client::AdbClient& client,
                                                                                    std::string command,
                                                                                    ShellOptions options);

// Appends the whole chunk unless the running total would pass the limit.
std::expected<void, ShellError> append_collected_output(std::vector<std::uint8_t>& buffer,
                                                        std::span<const std::uint8_t> chunk,
                                                        std::optional<std::size_t> limit, std::size_t& total);

}  // namespace keldaron::shell::session

namespace keldaron::shell {
using session::execute_with_options;
using session::open_shell;
using session::ShellOptions;
using session::ShellOutput;
using session::ShellSession;
}  // namespace keldaron::shell
