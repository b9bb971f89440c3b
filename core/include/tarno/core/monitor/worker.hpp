#pragma once
// Worker: one running collector of the system monitor, for one target.
//
// The collector is a script passed whole on the command line: a POSIX
// shell script for Unix-like hosts, a PowerShell one for Windows. It runs
// as a child of the daemon (`/bin/sh -c`) for this machine, or over an
// exec request on a session channel of the host's live SSH connection;
// nothing is written to the host. The protocol on its standard streams:
//
//   collector: optional banner lines ("@oneshot" among them), then "@ready"
//   worker:    a request line, "B" followed by any of D P H A I N in that
//              order (the PowerShell collector has its request in its
//              command and reads none)
//   collector: one frame, ending with the line "@end"
//   worker:    "Q" and a line end to stop
//
// A Unix collector waits 20 seconds for a request and then exits; one
// without timed reads (dash) says "@oneshot" and serves one request.
// Output is bounded: 262,144 bytes pending without a delimiter, 8,192
// bytes of standard error per frame. A carriage return before a line feed
// is dropped before markers are looked for.
//
// A worker is used by one task at a time. Dropping it kills a local child
// and releases the SSH channel; close() asks the collector to quit first.
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/ssh/channel.hpp"

namespace tarno::core::ssh {
class SshConnection;
}

namespace tarno::core::monitor::worker {

inline constexpr std::size_t kPendingLimit = 262'144;
inline constexpr std::size_t kStderrLimit = 8'192;
inline constexpr std::size_t kWindowsCommandLimit = 7'800;

// The collector scripts, as the build embedded them.
std::string_view unix_script();
std::string_view windows_script();

// The command line that runs the Unix collector: bash without profile and
// rc files when the host has it, else any sh.
std::string unix_command();
// The command line that runs the PowerShell collector for one request.
std::string windows_command(std::string_view request);
// The command line that runs a PowerShell script without writing a file.
std::string powershell_command(std::string_view script);
// "B", then any of D, P, H, A, I, N, each at most once and in that order.
bool valid_request(std::string_view request);

// The pending output of a collector and the frame rule, without I/O.
class FrameBuffer {
 public:
  // Appends received bytes.
  void append(std::string_view bytes) { pending_.append(bytes); }
  // Drops a carriage return directly before a line feed, then takes the
  // first frame: everything up to and including the first `delimiter` that
  // starts the buffer or follows a line feed. Nullopt while there is none.
  std::optional<std::string> take(std::string_view delimiter);
  // More than 262,144 bytes held.
  bool over_limit() const { return pending_.size() > kPendingLimit; }
  std::size_t size() const { return pending_.size(); }

 private:
  std::string pending_;
  std::size_t normalized_ = 0;  // bytes already cleaned of CR before LF
};

// What a scripted transport does (tests and fuzzing): the channel messages
// it delivers in order, then the end of the message stream; what was
// written to it is kept in `written`.
struct Script {
  std::deque<ssh::ChannelEvent> events;
  std::string written;
};

struct Frame {
  std::string text;  // invalid UTF-8 replaced by U+FFFD
  std::size_t bytes = 0;
};

class Worker {
 public:
  struct Impl;

  Worker(Worker&&) noexcept;
  Worker& operator=(Worker&&) noexcept;
  ~Worker();

  // Starts a collector and waits for "@ready": locally without a
  // connection (always the Unix one), else on a new session channel.
  // `request` is used only by the Windows collector.
  static boost::asio::awaitable<std::expected<Worker, std::string>> launch(
      std::string request, std::shared_ptr<ssh::SshConnection> connection, bool windows);
  // A collector of unknown kind: the Unix one, then, for an SSH host, the
  // Windows one.
  static boost::asio::awaitable<std::expected<Worker, std::string>> start_request(
      std::string request, std::shared_ptr<ssh::SshConnection> connection);
  // A worker on a scripted transport that behaves as an SSH channel.
  static Worker scripted(std::shared_ptr<Script> script, bool windows = false);

  bool windows() const;
  bool oneshot() const;

  // One request and its frame ("@end" line included).
  boost::asio::awaitable<std::expected<Frame, std::string>> sample(std::string request);
  // Reads until a line that starts with `delimiter`; the bytes up to and
  // including it.
  boost::asio::awaitable<std::expected<std::string, std::string>> frame(std::string delimiter);
  // Asks the collector to quit, within one second; never fails.
  boost::asio::awaitable<void> close();

  // The pending bytes' count (the handshake's error reports it).
  std::size_t pending() const;

 private:
  explicit Worker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarno::core::monitor::worker
