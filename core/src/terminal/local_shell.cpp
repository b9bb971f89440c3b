/*
 * Opens a login shell on a pseudo-terminal as a session and builds the command that changes a
 * shell's directory. open_local lets spawn_shell do the blocking setup, then starts three tasks on
 * one strand: read_output moves terminal output into the session, carry_input applies control
 * messages, and wait_for_shell watches the process and finishes the session after the other two
 * have ended. The session's stop token links them, so a close or a failed write also ends the
 * shell. For zsh, startup files are written beforehand and a token is shared with the shell.
 */
#include "tarno/kernel/strand.hpp"
#include "tarno/core/terminal/local_shell.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "tarno/kernel/awaitable_operators.hpp"
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tarno/text/shell.hpp"
#include "tarno/text/utf8.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/config/ssh_config.hpp"
#include "tarno/core/storage/paths.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/core/terminal/shell_integration.hpp"
#include "task_end.hpp"
#include "tarno/kernel/process.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/localization.hpp"

namespace tarno::core::terminal {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using namespace std::chrono_literals;
using protocol::Error;

namespace {

constexpr std::size_t kReadBuffer = 16'384;
// Equals 16 full read buffers.
constexpr std::size_t kYieldAfter = 262'144;
constexpr auto kKillGrace = 1s;
constexpr auto kReaderGrace = 500ms;
constexpr std::string_view kDefaultLocale = "en_US.UTF-8";

using Pty = asio::posix::stream_descriptor;
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

Error system_error(int error, std::string_view what) {
  return Error::system(std::error_code(error, std::generic_category())).context(std::string(what));
}

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// A variable that is unset or not valid UTF-8 gives the default, so the shell is started with a
// readable locale name in both cases.
std::string locale_or_default(const char* name) {
  auto value = variable(name);
  if (value && text::utf8::valid(*value)) return *value;
  return std::string(kDefaultLocale);
}

std::string history_token() {
  const auto uuid = platform::uuid_v4();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits per byte, the high half first: 0xA7 becomes "a7".
  for (auto b : uuid) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::optional<std::filesystem::path> executable_directory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// What the blocking half of the opening hands to the tasks.
struct Spawned {
  // Kept for the window size and the foreground group; reading and writing go through the
  // duplicate.
  kernel::UniqueFd master;
  kernel::UniqueFd shared;  // non-blocking duplicate for the reader and writer
  kernel::Child child;
  std::optional<std::string> token;
};

// Blocks, so it is run away from the executor. Descriptors sit in owning objects from the start,
// and an early return closes what was opened so far.
std::expected<Spawned, Error> spawn_shell(const LocalShell& options) {
  int master_fd = -1, slave_fd = -1;
  winsize size{kLocalRows, kLocalCols, 0, 0};
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) != 0)
    return std::unexpected(system_error(errno, "cannot open a PTY"));
  // The close-on-exec flags keep both ends from leaking into programs started later; the shell
  // gets the slave through the process options instead.
  kernel::UniqueFd master(master_fd), slave(slave_fd);
  (void)::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  (void)::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);

  kernel::ProcessOptions process;
  process.argv = {options.shell, "-l"};
  process.cwd = options.working_directory;
  // TARNO_AGENT_HELPER stands here without a value and may be added again with a path further
  // down. The list then holds two entries for it, and the later one has to win.
  process.env = {{"TERM", "xterm-256color"},
                 {"COLORTERM", "truecolor"},
                 {"TARNO_AGENT_HELPER", std::nullopt},
                 {"LANG", locale_or_default("LANG")},
                 {"LC_CTYPE", locale_or_default("LC_CTYPE")}};

  std::optional<std::string> token;
  if (is_zsh(options.shell)) {
    token = history_token();
    if (auto prepared = prepare_zsh(options.integration_directory); !prepared)
      return std::unexpected(std::move(prepared.error()));
    process.env.emplace_back("TARNO_SHELL_HISTORY_TOKEN", *token);
    // ZDOTDIR is pointed at the integration directory below, so the place of the user's own
    // startup files travels in a separate variable: their ZDOTDIR if set, else HOME.
    process.env.emplace_back("TARNO_USER_ZDOTDIR", variable("ZDOTDIR").value_or(variable("HOME").value_or("")));
    process.env.emplace_back("TARNO_INTEGRATION_DIR", options.integration_directory.string());
    process.env.emplace_back("ZDOTDIR", options.integration_directory.string());
    if (options.agent_helper) {
      if (auto dir = executable_directory()) {
        const auto helper = agent_helper_path(*dir);
        // The helper is announced only if the file exists; otherwise the shell starts without it
        // and no error is raised.
        if (regular_file(helper)) process.env.emplace_back("TARNO_AGENT_HELPER", helper.string());
      }
    }
  }

  // A duplicate shares its file status flags with the original, so O_NONBLOCK set here holds for
  // the master too. That does no harm as the master serves only terminal control calls.
  kernel::UniqueFd shared(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0));
  if (!shared) return std::unexpected(system_error(errno, "cannot duplicate the PTY descriptor"));
  const int flags = ::fcntl(shared.get(), F_GETFL);
  if (flags < 0 || ::fcntl(shared.get(), F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(system_error(errno, "cannot make the PTY descriptor non-blocking"));

  process.in = kernel::Stdio::from_fd(slave.get());
  process.out = kernel::Stdio::from_fd(slave.get());
  process.err = kernel::Stdio::from_fd(slave.get());
  process.controlling_terminal = slave.get();
  auto child = kernel::spawn_process_blocking(process);
  if (!child) return std::unexpected(Error(child.error().message));
  // While this process holds the slave open, the terminal still has a user and the reader would
  // not see its end after the shell is gone.
  slave.reset();
  return Spawned{std::move(master), std::move(shared), std::move(*child), std::move(token)};
}

// Held by the writer: the PTY master and the shell it belongs to.
class PtyOwner {
 public:
  PtyOwner(std::optional<pid_t> pid, kernel::UniqueFd master) : pid_(pid), master_(std::move(master)) {}
  PtyOwner(PtyOwner&&) noexcept = default;
  PtyOwner& operator=(PtyOwner&&) noexcept = default;
  ~PtyOwner() {
    // The foreground job goes down with the terminal when it belongs to the
    // shell's session (a job that ignores SIGHUP would outlive it).
    if (!pid_ || !master_) return;
    // tcgetpgrp returns -1 on failure, and killpg with 0 would hit this process's own group, hence
    // the lower bound of 2. The session check compares with the shell's pid because a session
    // carries the pid of its leader. The master is still open here, as members are destroyed after
    // this body.
    const pid_t group = ::tcgetpgrp(master_.get());
    if (group >= 2 && ::getsid(group) == *pid_) ::killpg(group, SIGKILL);
  }

  int fd() const { return master_.get(); }

 private:
  std::optional<pid_t> pid_;
  kernel::UniqueFd master_;
};

asio::awaitable<void> read_output(std::shared_ptr<Session> session, std::shared_ptr<Pty> pty,
                                  kernel::CancellationToken token) {
  Bytes buffer(kReadBuffer);
  std::size_t since_yield = 0;
  for (;;) {
    if (token.is_cancelled()) co_return;
    // Reads first and waits only when nothing is there, which spares a wait for each block during
    // heavy output.
    const ssize_t n = ::read(pty->native_handle(), buffer.data(), buffer.size());
    if (n > 0) {
      session->push({buffer.data(), static_cast<std::size_t>(n)});
      since_yield += static_cast<std::size_t>(n);
      // As long as data keeps coming, the loop would not suspend, and the writer and the waiter on
      // the same strand would not get a turn. Posting to the executor lets them run.
      if (since_yield >= kYieldAfter) {
        since_yield = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      continue;
    }
    if (n == 0) co_return;  // end of file
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;  // EIO once the shell side is gone
    try {
      // Which side woke the task does not matter here: the check at the top of the loop sees a
      // cancellation, and otherwise the read is tried again.
      co_await (token.cancelled() || pty->async_wait(Pty::wait_read, asio::use_awaitable));
    } catch (const boost::system::system_error&) {
      co_return;
    }
  }
}

enum class Written { all, stopped, failed };

// Copes with partial writes by advancing `at` until all is written. The terminal and the bytes are
// borrowed, so the caller has to keep them alive until this task is done, as carry_input does by
// awaiting it directly.
asio::awaitable<Written> write_all(Pty& pty, const kernel::CancellationToken& stop, ByteView bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (stop.is_cancelled()) co_return Written::stopped;
    const ssize_t n = ::write(pty.native_handle(), bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      try {
        auto woke = co_await (stop.cancelled() || pty.async_wait(Pty::wait_write, asio::use_awaitable));
        if (woke.index() == 0) co_return Written::stopped;
      } catch (const boost::system::system_error&) {
        co_return Written::failed;
      }
      continue;
    }
    co_return Written::failed;
  }
  co_return Written::all;
}

// The owner is taken by value and so lives in this coroutine's frame: its destructor, which kills
// the foreground job, runs when the writer is gone.
asio::awaitable<void> carry_input(std::shared_ptr<Session> session, PtyOwner owner, kernel::Receiver<Control> control,
                                  std::shared_ptr<Pty> pty) {
  const kernel::CancellationToken stop = session->stop;
  for (;;) {
    std::optional<Control> message;
    try {
      auto next = co_await (stop.cancelled() || control.recv());
      if (next.index() == 0) co_return;
      message = std::move(std::get<1>(next));
    } catch (const boost::system::system_error&) {
      co_return;
    }
    // An empty message means that the channel has no more to give and is treated like a Close.
    // Cancelling the stop token wakes wait_for_shell, which then kills the shell.
    if (!message || std::holds_alternative<Close>(*message)) {
      stop.cancel();
      co_return;
    }
    // Stays empty for messages that write nothing. Messages are handled one after another and each
    // write is awaited, so a Barrier is answered after the input queued before it has been
    // written.
    std::optional<ByteView> bytes;
    if (auto* input = std::get_if<Input>(&*message)) {
      bytes = input->bytes;
    } else if (auto* transfer = std::get_if<TransferInput>(&*message)) {
      // Bytes of a transfer that the session does not allow are dropped without a reply.
      if (session->allows_transfer_input(transfer->transfer_id)) bytes = transfer->bytes;
    } else if (auto* barrier = std::get_if<Barrier>(&*message)) {
      (void)barrier->reply.try_send(std::monostate{});
    } else if (auto* resize = std::get_if<Resize>(&*message)) {
      winsize size{resize->rows, resize->cols, 0, 0};
      (void)::ioctl(owner.fd(), TIOCSWINSZ, &size);
      // The lock lasts to the end of this branch, before the write below can suspend; it must not
      // be held across a co_await.
      auto info = session->info.lock();
      info->cols = resize->cols;
      info->rows = resize->rows;
    }
    // Input attributed to an actor is for SSH terminals; a local one drops it.
    if (!bytes) continue;
    const Written written = co_await write_all(*pty, stop, *bytes);
    if (written == Written::stopped) co_return;
    // A terminal that cannot be written to ends the whole session, not just this task.
    if (written == Written::failed) {
      stop.cancel();
      co_return;
    }
  }
}

// Gives a value in both cases, so an empty code at finish means that no exit status was obtained.
std::optional<std::int32_t> exit_code(const kernel::ExitStatus& status) {
  if (status.code) return *status.code;
  return 1;  // ended by a signal
}

asio::awaitable<void> wait_for_shell(std::shared_ptr<Session> session, kernel::Child child,
                                     std::shared_ptr<TaskEnd> reader, std::shared_ptr<TaskEnd> writer) {
  std::optional<std::int32_t> code;
  bool stop_requested = false;
  // Asked before the wait, so a shell that has already ended reports its own code even if a stop
  // was requested meanwhile.
  if (auto status = child.try_wait()) {
    code = exit_code(*status);
  } else {
    // If the wait throws, neither a stop nor a code is recorded; the session is still drained and
    // finished, without an exit code.
    try {
      auto ended = co_await (session->stop.cancelled() || child.wait());
      if (ended.index() == 0)
        stop_requested = true;
      else
        code = exit_code(std::get<1>(ended));
    } catch (const boost::system::system_error&) {
    }
  }

  if (stop_requested) {
    session->info.lock()->state = protocol::SessionState::cancel_requested;
    // The negative pid addresses the group: 4242 becomes kill(-4242). Without the check, a pid of
    // 0 would signal this process's own group. The child is then killed directly as well.
    if (child.pid() > 0) ::kill(-child.pid(), SIGKILL);  // the shell leads its own group
    (void)child.kill(SIGKILL);
    auto status = co_await kernel::with_timeout(kKillGrace, child.wait());
    // If the shell has not been reaped within the grace period, the code stays empty and the
    // shutdown goes on.
    if (status) code = exit_code(*status);
  }

  // The shell's last output may still be in the PTY.
  if (!co_await reader->wait_for(kReaderGrace)) {
    reader->abort.cancel();
    co_await reader->wait();
  }
  // The order matters: the reader gets its time to drain before the stop token, from which its
  // abort token is derived, is cancelled. The cancel then frees a writer still waiting for
  // messages, and finish comes after both, so no output follows it.
  session->stop.cancel();
  co_await writer->wait();
  session->finish(code);
}

}  // namespace

// Looks at the end of the path only: "/usr/bin/zsh" matches, "/opt/zsh-dev" does not.
bool is_zsh(std::string_view shell) { return shell.size() >= 3 && shell.ends_with("zsh"); }

std::filesystem::path agent_helper_path(const std::filesystem::path& dir) {
  // Within an application bundle the helper lies next to the MacOS directory: ".../Contents/MacOS"
  // leads to ".../Contents/MacOS/../Helpers/tarno". Elsewhere it is expected beside the
  // executable.
  if (dir.filename() == "MacOS") return dir / ".." / "Helpers" / "tarno";
  return dir / "tarno";
}

std::expected<void, Error> prepare_zsh(const std::filesystem::path& dir) {
  if (auto made = storage::private_dir(dir); !made)
    return std::unexpected(Error::system(made.error()).context("cannot create " + dir.string()));
  // With ZDOTDIR pointing here, zsh looks for its startup and logout files in this directory, so
  // all five names need a file or the user's own would be passed over. They are written anew for
  // each zsh that is opened, and the first failure stops the opening.
  const std::array<std::pair<std::string, std::string>, 5> files{{
      {".zshenv", std::string(shell_integration::zshenv())},
      {".zprofile", shell_integration::forwarding_dotfile(".zprofile")},
      {".zlogin", shell_integration::forwarding_dotfile(".zlogin")},
      {".zlogout", shell_integration::forwarding_dotfile(".zlogout")},
      {".zshrc", shell_integration::zshrc()},
  }};
  for (const auto& [name, text] : files) {
    const auto path = dir / name;
    if (auto written = storage::write_private_file(path, text); !written)
      return std::unexpected(Error::system(written.error()).context("cannot write " + path.string()));
  }
  return {};
}

asio::awaitable<std::expected<std::shared_ptr<Session>, Error>> open_local(LocalShell options) {
  const auto executor = kernel::unstranded(co_await asio::this_coro::executor);
  // The options move into the job, which may outlive the caller's copy; opening the terminal and
  // writing files would otherwise hold up the executor.
  auto job = blocking::run([options = std::move(options)] { return spawn_shell(options); });
  auto spawned = co_await std::move(job);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));

  auto [session, control] = Session::create(executor, "local", "This Mac", protocol::SessionKind::terminal, "local");
  // Bound before the reader starts, so that a history report in the very first output can be
  // matched. For shells other than zsh there is no token.
  session->bind_shell_history_token(spawned->token);
  session->info.lock()->title_message = protocol::localization::message("ui.this.mac.8b4c1c5f");

  // One strand for the three tasks: the descriptor is only touched there.
  auto strand = asio::make_strand(executor);
  auto pty = std::make_shared<Pty>(strand, spawned->shared.release());
  // Read now because the child is moved into wait_for_shell below. Without a valid pid the
  // PtyOwner kills nothing.
  const std::optional<pid_t> pid = spawned->child.pid() > 0 ? std::optional<pid_t>(spawned->child.pid()) : std::nullopt;

  auto reader_end = std::make_shared<TaskEnd>();
  // Must be set before read_output is created, which receives its own copy of the token.
  reader_end->abort = session->stop.child();
  start_task(strand, read_output(session, pty, reader_end->abort), reader_end);
  auto writer_end = std::make_shared<TaskEnd>();
  start_task(strand, carry_input(session, PtyOwner(pid, std::move(spawned->master)), std::move(control), pty),
             writer_end);
  asio::co_spawn(strand, wait_for_shell(session, std::move(spawned->child), reader_end, writer_end), asio::detached);
  co_return session;
}

// ---- Change of directory ----

namespace {

bool drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool drive_path(std::string_view s) {
  if (s.size() < 2 || !drive_letter(s[0]) || s[1] != ':') return false;
  // "C:", "C:/x" and "C:\x" count; "C:x" does not, since Windows takes it relative to the current
  // directory of that drive.
  return s.size() == 2 || s[2] == '/' || s[2] == '\\';
}

protocol::RpcError invalid(std::string_view key) { return protocol::RpcError::localized("invalid_input", key); }

}  // namespace

bool could_be_windows_path(std::string_view path) {
  std::string_view rest = path;
  // A drive path may come with a slash in front, as in "/C:/Users". Two leading slashes or
  // backslashes mark a network share, as in "//server/share".
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (drive_path(rest)) return true;
  return path.size() > 1 && (path.starts_with("//") || path.starts_with("\\\\"));
}

std::expected<std::string, protocol::RpcError> directory_command(std::string_view path, ShellKind kind) {
  for (std::size_t i = 0; i < path.size();) {
    const auto step = text::utf8::decode(path, i);
    // The path ends up in a line typed into a shell, where a newline would submit it early. Bytes
    // that are not valid UTF-8 pass this check.
    if (step.code != text::utf8::kInvalid && text::utf8::is_control(step.code))
      return std::unexpected(invalid("core.the.path.contains.control.characters.0ec50bc6"));
    i += step.length;
  }
  if (kind == ShellKind::posix) {
    if (path.empty() || path.front() != '/')
      return std::unexpected(invalid("core.an.absolute.path.is.required.c5969c48"));
    // The -- ends the options of cd, and the quoting keeps spaces and special characters literal.
    return "cd -- " + text::quote_posix(path);
  }

  std::string_view rest = path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  // The leading slash goes only when a drive follows: "/C:/Users" becomes "C:\Users", but "/srv"
  // becomes "\srv".
  std::string result(drive_path(rest) ? rest : path);
  for (char& c : result)
    if (c == '/') c = '\\';
  // A bare "C:" means the current directory of that drive, so the backslash is added to reach its
  // root.
  if (result.size() == 2 && result[1] == ':') result += '\\';

  if (kind == ShellKind::powershell) {
    std::string quoted;
    for (std::size_t i = 0; i < result.size();) {
      const auto step = text::utf8::decode(result, i);
      const std::string_view ch = std::string_view(result).substr(i, step.length);
      quoted += ch;
      if (step.code == U'\'' || step.code == U'\u2018' || step.code == U'\u2019') quoted += ch;
      i += step.length;
    }
    return "Set-Location -LiteralPath '" + quoted + "'";
  }
  // cmd expands %NAME% even between double quotes, and a double quote would end the quoting, so
  // such paths are refused rather than escaped.
  if (result.find_first_of("!\"%") != std::string::npos) return std::unexpected(invalid("core.invalid.path.4db45e95"));
  // In cmd, cd does not accept a network share as current directory, while pushd maps one to a
  // drive letter. For other paths /d lets cd change the drive along with the directory.
  const bool share = result.size() >= 2 && result.starts_with("\\\\");
  return std::string(share ? "pushd" : "cd /d") + " \"" + result + "\"";
}

}  // namespace tarno::core::terminal
