#pragma once
// Session: one running terminal of any kind (SSH shell or execution, local
// shell or execution, serial console, Android shell, Redis or database
// console), shared by reference counting between the registry, its I/O task
// and every reader.
//
// The opener creates it and runs an I/O task that pushes everything the
// terminal prints (push, push_text, push_serial, push_execution_stderr),
// executes the Control messages of the channel it got, and calls finish()
// exactly once when the terminal has ended. Everybody else works through the
// parts below, each behind its own lock; no operation locks the session as a
// whole. Blocking locks are held only for memory work. Orders:
//   recorder → screen → output;  recorder → error_output;
//   shell → info → events;  hub → pending_notifications;
//   info → permits;  output or error_output → the output budget.
// `handoff` and `pty_access` are asynchronous locks that may be held across
// a suspension point.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/notifications/osc_parser.hpp"
#include "tarno/core/notifications/sink.hpp"
#include "tarno/core/stream/output_buffer.hpp"
#include "tarno/core/stream/shell_events.hpp"
#include "tarno/core/terminal/control.hpp"
#include "tarno/core/terminal/guarded.hpp"
#include "tarno/core/terminal/hooks.hpp"
#include "tarno/core/terminal/pty_access.hpp"
#include "tarno/core/terminal/screen.hpp"
#include "tarno/kernel/cancellation_token.hpp"
#include "tarno/kernel/channel.hpp"
#include "tarno/kernel/mutex.hpp"
#include "tarno/kernel/notify.hpp"
#include "tarno/kernel/rw_lock.hpp"
#include "tarno/kernel/semaphore.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/protocol/session_info.hpp"

namespace tarno::core::ssh {
class SshConnection;
}

namespace tarno::core::terminal {

inline constexpr std::size_t kPendingNotificationLimit = 64;
inline constexpr std::size_t kRecordingPiece = 16'384;
inline constexpr std::size_t kStreamAttachments = 2;
// How long a terminal of a persistent remote session may stay without an
// exit code before it is reported as disconnected, unless it is closed.
inline constexpr std::chrono::seconds kDisconnectGrace{6};

// One read of a session's standard output whose bytes went to the end of a
// buffer of the reader's.
struct OutputPiece {
  std::size_t size = 0;
  std::uint64_t next = 0;
  bool gap = false;
  bool ended = false;
};

// One read of a session's standard output.
struct OutputChunk {
  Bytes bytes;
  std::uint64_t next = 0;  // the cursor to read from next
  bool gap = false;        // output between the cursor asked for and `bytes` was dropped
  // The session had ended before this read: when it returned no bytes and
  // no gap, nothing will ever follow `next`.
  bool ended = false;
};

class Session {
  struct Key {};

 public:
  struct Created {
    std::shared_ptr<Session> session;
    kernel::Receiver<Control> control;  // for the I/O task
  };

  // A new session: a fresh id, state "running", 100×30, both output buffers
  // in `budget`, the shell parser expecting `shell_host` in directory
  // reports. `executor` runs the session's own small background work.
  static Created create(boost::asio::any_io_executor executor, std::string target, std::string title,
                        protocol::SessionKind kind, std::string shell_host,
                        std::shared_ptr<stream::OutputBudget> budget = stream::output_budget());

  Session(Key, boost::asio::any_io_executor executor, protocol::SessionInfo info, std::string shell_host,
          kernel::Sender<Control> control, const std::shared_ptr<stream::OutputBudget>& budget);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Output of SSH and local terminals and executions: through the ZMODEM
  // controller when one is attached, then the display path.
  void push(ByteView bytes);
  // The display path: notifications, recorder, screen, buffer, shell events.
  void push_text(ByteView bytes);
  // Serial consoles and Android shells: the buffer only.
  void push_serial(ByteView bytes);
  // Standard error of SSH executions: recorder and error buffer, no wake-up.
  void push_execution_stderr(ByteView bytes);
  // Ends the session; called exactly once, by the code that runs the terminal.
  void finish(std::optional<std::int32_t> exit_code);

  // Every reader of the standard output reads through these two.
  // read_output: at most `most` bytes from `cursor`, as
  // stream::OutputBuffer::read gives them, with the state seen before.
  OutputChunk read_output(std::uint64_t cursor, std::uint64_t most);
  // read_output with the bytes appended to `out`.
  OutputPiece read_output_to(std::uint64_t cursor, std::uint64_t most, Bytes& out);
  // Returns true once output past `cursor` is held or the session has
  // ended, false once `cancel` is cancelled.
  boost::asio::awaitable<bool> next_output(std::uint64_t cursor, kernel::CancellationToken cancel);

  // Replaces the held reservation permits while the session runs; releases
  // them at once when it has ended.
  void hold_permits(std::vector<kernel::Permit> permits);
  // Binds the hub (weakly) and hands it the notifications kept meanwhile.
  void bind_notifications(const std::shared_ptr<notifications::NotificationSink>& hub);
  void bind_shell_history_token(std::optional<std::string> token);
  std::optional<stream::ShellHistory> shell_history_source();
  // Between the shell's command-start mark and its next prompt.
  bool shell_command_running();
  // Whether the I/O task may write this transfer's input now.
  bool allows_transfer_input(std::string_view transfer_id);

  protocol::SessionInfo snapshot() const { return info.copy(); }
  // Fixed at creation.
  const std::string& id() const { return id_; }
  const std::string& target() const { return target_; }
  protocol::SessionKind kind() const { return kind_; }

  // ---- Parts ----

  // The agent grant holding this session through a handoff; `holder` is
  // read and written under `lock`.
  struct Handoff {
    kernel::RwLock lock;
    std::optional<std::string> holder;
  } handoff;
  kernel::Sender<Control> control;
  kernel::CancellationToken ended;  // cancelled once, by finish()
  kernel::CancellationToken stop;   // asks the I/O task to end the terminal
  kernel::Semaphore stream_permits{kStreamAttachments};
  // The shared-control record of SSH terminals; `record` under `lock`.
  struct Access {
    kernel::Mutex lock;
    std::optional<PtyAccess> record;
  } pty_access;
  Guarded<std::unique_ptr<Screen>> screen;
  Guarded<std::unique_ptr<SessionRecorder>> recorder;
  Guarded<notifications::parser::Parser> notifications;
  Guarded<std::weak_ptr<notifications::NotificationSink>> hub;
  Guarded<std::vector<notifications::parser::Signal>> pending_notifications;
  Guarded<std::shared_ptr<events::ResourceEvents>> events;
  Guarded<std::shared_ptr<ssh::SshConnection>> ssh;
  Guarded<protocol::SessionInfo> info;
  Guarded<stream::OutputBuffer> output;
  Guarded<stream::OutputBuffer> error_output;
  Guarded<stream::ShellEvents> shell;
  Guarded<std::shared_ptr<TransferController>> zmodem;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> finished_at;
  // Wakes every task waiting at that moment; register before re-checking.
  kernel::Notify output_changed;
  Guarded<std::vector<kernel::Permit>> permits;
  // Set by the opener before registration: keep the session registered for
  // reading after it ended, until the sweep evicts it.
  std::atomic<bool> retain{false};

 private:
  void submit_now(notifications::NotificationSink& hub, notifications::parser::Signal signal);
  void publish_sessions();

  boost::asio::any_io_executor executor_;
  const std::string id_;
  const std::string target_;
  const protocol::SessionKind kind_;
  // Interactive terminals other than serial consoles carry notifications.
  const bool notifies_;
};

// A notification of the runtime about a session.
notifications::parser::Signal runtime_signal(std::string kind, std::string title = {}, std::string summary = {});

}  // namespace tarno::core::terminal
