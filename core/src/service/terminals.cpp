// The desktop's terminal methods (terminal.*), the session reads shared
// with executions (exec.read, exec.cancel) and connection.open. terminal.open
// opens a local login shell, a terminal on an SSH host (saved, or a quick
// connect), one attached to a tmux or screen session on a saved host, or a
// serial console or an Android shell.
#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/kernel/keyed_gate.hpp"
#include "tarno/core/service/android.hpp"
#include "tarno/core/service/quick_ssh.hpp"
#include "tarno/core/service/serial.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/service/ssh_terminals.hpp"
#include "tarno/core/service/terminals.hpp"
#include "tarno/core/service/zmodem.hpp"
#include "tarno/core/terminal/local_shell.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/core/terminal/shell_integration.hpp"
#include "tarno/json/record.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/session_info.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/paths.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::service::dispatch {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::RpcError;
using protocol::SessionInfo;
using protocol::SessionState;
using SessionPtr = std::shared_ptr<terminal::Session>;

// Both input limits count decoded bytes, not the longer base64 text that arrives.
constexpr std::size_t kInputChunk = 65'536;
constexpr std::size_t kSubmitChunk = 1'048'589;  // a pasted MiB and a little more
// Applies to each stream, so one exec.read can return twice this much: once for output and once
// for error output.
constexpr std::uint64_t kExecRead = 65'536;
// The size bounds hold for columns and rows alike.
constexpr std::uint64_t kMinSize = 2;
constexpr std::uint64_t kMaxSize = 1000;
// How long a disconnect, or the close of a serial console, waits for proof that the session has
// ended.
constexpr auto kConfirmWait = 5s;
// Used when the settings hold no string for the shell.
constexpr std::string_view kDefaultShell = "/bin/zsh";

RpcError invalid(std::string_view key) { return RpcError::localized("invalid_input", key); }
RpcError interactive_only() { return invalid("core.this.action.is.available.only.for.b660300d"); }

bool serial(const SessionInfo& info) { return info.target.starts_with("serial:"); }
bool interactive(const SessionInfo& info) { return info.kind == protocol::SessionKind::terminal; }

// A value of the wrong type counts as absent. Handlers that must have the value use string()
// instead, which gives an error.
std::optional<std::string> text_param(const json::Value& params, std::string_view key) {
  const auto& value = member(params, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// ---- What every session operation does first ----

struct Target {
  // Keeps the session alive over the waits of a handler, even if it is closed and unregistered
  // meanwhile.
  SessionPtr session;
  // The state when the call began. It is not refreshed, so after a wait only its fixed parts, such
  // as id, kind and target, can be relied on.
  SessionInfo info;
};

// The gate for every method here that names a session. Admin callers pass once the kind fits.
// Others reach executions only, and need both the exec right on the target and ownership of that
// execution.
std::expected<Target, RpcError> session_operation(const Call& call) {
  auto id = string(call.params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto found = sessions::session(*call.core, *id);
  if (!found) return std::unexpected(std::move(found.error()));
  Target target{std::move(*found), {}};
  target.info = target.session->snapshot();
  const auto& info = target.info;
  // Refused before the admin test, because these kinds have no terminal to act on, whoever asks.
  if (info.kind == protocol::SessionKind::redis) return std::unexpected(invalid("core.redis.invalid_request"));
  if (info.kind == protocol::SessionKind::database)
    return std::unexpected(RpcError("invalid_input", "Use the database workspace for this session."));
  if (call.admin()) return target;
  if (info.kind != protocol::SessionKind::execution)
    return std::unexpected(RpcError("permission_denied", "This integration cannot access this SSH terminal."));
  // Asked on every call, so a right withdrawn after the execution began also ends access to its
  // output.
  if (auto allowed = call.core->allowed(call.grant(), call.token, info.target, "exec"); !allowed)
    return std::unexpected(std::move(allowed.error()));
  // The exec right covers the whole target, so without this test one integration could read or
  // cancel the executions of another.
  if (sessions::owner(*call.core, info.id) != call.caller.client_id())
    return std::unexpected(RpcError::localized("permission_denied", "core.the.execution.does.not.belong.to.565421b0"));
  return target;
}

// Asks the session to stop as a request of its user: the state says so
// until the terminal has ended, and the end counts as an expected one.
void request_stop(terminal::Session& session) {
  {
    // The state is set before the stop signal, so whatever handles the end already finds the
    // request. Only a running session changes; one that has ended keeps its final state.
    auto info = session.info.lock();
    if (info->state == SessionState::running) info->state = SessionState::cancel_requested;
  }
  // The stop signal carries the request. The close message is an extra, so a full queue that
  // refuses it is ignored.
  session.stop.cancel();
  (void)session.control.try_send(terminal::Close{});
}

// False says only that the limit passed first. The stop that was asked for stays in force, and the
// session can still end later.
asio::awaitable<bool> ended_within(const terminal::Session& session, std::chrono::steady_clock::duration limit) {
  auto ended = session.ended.cancelled();
  auto waited = co_await kernel::with_timeout(limit, std::move(ended));
  co_return waited.has_value();
}

// Runs blocking work away from the coroutine and turns its failure into an RpcError. The function
// must return an expected, whose value type becomes that of the result. Since the function
// outlives the statement that builds it, the lambdas here capture by value.
template <class F>
asio::awaitable<std::expected<typename std::invoke_result_t<F>::value_type, RpcError>> on_pool(F fn) {
  auto job = blocking::run(std::move(fn));
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(failure(done.error()));
  // An expected without a value has nothing to move out, so it needs its own return.
  if constexpr (std::is_void_v<typename std::invoke_result_t<F>::value_type>)
    co_return std::expected<void, RpcError>{};
  else
    co_return std::move(*done);
}

// ---- terminal.open ----

struct OpenRequest {
  std::string window_id;
  // The session whose tab the new terminal takes over. It is closed only after the new one is in
  // place.
  std::optional<std::string> replace_session_id;
  std::optional<std::string> terminal_profile_id;
  // Names the persistent session to attach to. It excludes create_remote_session, which asks for a
  // new one; terminal_open refuses both together.
  std::optional<std::string> remote_session_key;
  bool create_remote_session = false;
  bool quick_ssh = false;
  std::optional<std::string> cwd;
};

// Reads leniently: a field of the wrong type is treated as missing. Conflicts between fields are
// left to terminal_open.
OpenRequest read_open(const json::Value& params) {
  OpenRequest r;
  r.window_id = text_param(params, "window_id").value_or("main");
  r.replace_session_id = text_param(params, "replace_session_id");
  r.terminal_profile_id = text_param(params, "terminal_profile_id");
  r.remote_session_key = text_param(params, "remote_session_key");
  r.create_remote_session = flag_param(params, "create_remote_session");
  // The presence of the key decides, whatever its value, because the value itself is read by the
  // quick connect.
  r.quick_ssh = params.is_object() && params.contains("quick_ssh");
  r.cwd = text_param(params, "cwd");
  return r;
}

// The opening of a local login shell, as the settings ask for it.
asio::awaitable<std::expected<SessionPtr, RpcError>> open_local_shell(std::shared_ptr<Core> core,
                                                                      std::optional<std::string> cwd) {
  // The settings are read on the database pool. The lambda holds its own pointer to the core, so
  // the core outlives the job.
  auto read = blocking::database([core] { return core->settings(); });
  auto settings = co_await std::move(read);
  if (!settings) co_return std::unexpected(failure(settings.error()));
  terminal::LocalShell options;
  const auto& shell = member(*settings, "shell");
  options.shell = shell.is_string() ? shell.get<std::string>() : std::string(kDefaultShell);
  // Without a requested directory the shell starts in the home directory. The lossy step makes the
  // path valid UTF-8 even if the file system's name is not.
  options.working_directory = cwd ? std::move(*cwd) : text::utf8::lossy(text::expand_path("~").string());
  options.integration_directory = core->data_dir() / "shell";
  options.agent_helper = flag_param(*settings, "notification_agent_auto");
  auto opening = terminal::open_local(std::move(options));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(failure(opened.error()));
  co_return std::move(*opened);
}

// Takes a registered terminal down again after its opening failed.
asio::awaitable<void> take_down(std::shared_ptr<Core> core, std::string id) {
  // The tab goes first, then the session. A failed removal is ignored, because the session has to
  // be closed in either case.
  auto removal = on_pool([core, id] { return remove_workspace_session(*core, id); });
  (void)co_await std::move(removal);
  sessions::close_session(*core, id);
}

// What an opening leaves for its end: the registered session, and the
// gate its start-up command waits for.
struct Opened {
  // Stays empty until the session is registered, which is how terminal_open knows whether there is
  // anything to take down.
  std::string id;
  // Set only for a plain SSH terminal. The other kinds leave it empty, and then nothing is fired
  // at the end.
  std::optional<ssh_terminal::StartGate> gate;
};

struct OpenContext {
  std::shared_ptr<Core> core;
  std::string client_id;
  OpenRequest request;
  std::optional<std::string> password;
};

// A target without one of these known forms is taken as a host id, so a new kind of target must be
// added here, or it would be treated as SSH.
bool ssh_target(std::string_view target) {
  return target != "local" && !target.starts_with("serial:") && !target.starts_with("adb:");
}

// Steps from the replaced tab to the placement in the window, for `target`
// (an SSH host that is not saved yet comes with its profile).
asio::awaitable<Result> open_and_place(OpenContext context, std::shared_ptr<Opened> opened, std::string target,
                                       std::optional<protocol::HostProfile> unsaved) {
  // The context is a parameter by value and lives in the coroutine frame, so the reference below
  // stays valid over every wait.
  auto core = context.core;
  const OpenRequest& request = context.request;

  // Says what the request asked for, not what will be opened: a replaced tab can still turn a
  // plain request into a persistent one further down.
  const bool remote = request.remote_session_key || request.create_remote_session;
  std::optional<TerminalTab> kept;
  // Checked before anything is opened, so a tab that cannot be replaced costs no connection.
  if (request.replace_session_id) {
    auto check = on_pool([core, window = request.window_id, replaced = *request.replace_session_id, target, remote] {
      return check_workspace_terminal(*core, window, replaced, target, remote);
    });
    auto tab = co_await std::move(check);
    if (!tab) co_return std::unexpected(std::move(tab.error()));
    kept = std::move(*tab);
  }
  // A tab that showed a persistent session reopens it when nothing else is
  // asked for.
  std::optional<std::string> remote_key = request.remote_session_key;
  // If the kept tab showed key work and the request names nothing, work is opened again. A request
  // for a new session skips this, or it would land in the old one.
  if (!remote_key && !request.create_remote_session && kept && kept->remote_session_key)
    remote_key = kept->remote_session_key;
  const bool persistent = ssh_target(target) && (remote_key || request.create_remote_session);
  // Attaches and creations on one host do not interleave with each other or
  // with its other persistent-session work: a creation chooses its name from
  // a listing that must still hold when the host creates it.
  std::shared_ptr<kernel::Mutex> host_gate;
  // Declared after the gate, so it is destroyed first and the mutex still exists when it is
  // unlocked.
  kernel::MutexGuard host_guard;
  if (persistent) {
    // One gate for each target, so openings on other hosts are not held up. It is held to the end
    // of this function, placement included.
    host_gate = keyed_gate(core->host_gates(), target);
    host_guard = co_await host_gate->lock();
  }
  std::optional<protocol::SshTerminalProfile> profile;
  if (request.terminal_profile_id) {
    // A profile belongs to an SSH host. For another target the id is refused on a new tab, but
    // ignored when a tab is replaced.
    if (!ssh_target(target)) {
      if (!kept) co_return std::unexpected(invalid("core.terminal_profile.invalid"));
    } else {
      auto finding = on_pool([core, target, id = *request.terminal_profile_id] {
        return ssh_terminal::terminal_profile(*core, target, id);
      });
      auto found = co_await std::move(finding);
      if (!found) co_return std::unexpected(std::move(found.error()));
      profile = std::move(*found);
    }
  }
  const bool serial_port = target.starts_with("serial:");
  const bool device = tarno::core::android::is_target(target);

  // Reserved before the slow opening, so a caller at its limit is refused without a connection
  // being made. The permits then go to the registered session; an early return drops them.
  auto permits = sessions::reserve_session(*core, context.client_id);
  if (!permits) co_return std::unexpected(std::move(permits.error()));
  SessionPtr session;
  if (serial_port) {
    // Only the part after the prefix is passed on: serial:/dev/ttyS0 opens /dev/ttyS0.
    auto opening = serial::open_serial(core, target.substr(std::string_view("serial:").size()));
    auto console = co_await std::move(opening);
    if (!console) co_return std::unexpected(std::move(console.error()));
    session = std::move(*console);
  } else if (device) {
    auto opening = android::open_android_terminal(*core, target);
    auto shell = co_await std::move(opening);
    if (!shell) co_return std::unexpected(std::move(shell.error()));
    session = std::move(*shell);
  } else if (target == "local") {
    auto opening = open_local_shell(core, request.cwd);
    auto local = co_await std::move(opening);
    if (!local) co_return std::unexpected(std::move(local.error()));
    session = std::move(*local);
  } else if (persistent) {
    // No key means create. In the other case remote_key is set, because persistent is true only
    // with a key or a wish to create.
    auto opening = ssh_terminal::open_remote_session(*core, target, context.password,
                                                     request.create_remote_session ? std::nullopt : remote_key);
    auto terminal = co_await std::move(opening);
    if (!terminal) co_return std::unexpected(std::move(terminal.error()));
    session = std::move(*terminal);
  } else {
    // The only branch that uses the unsaved host and the profile, so both can be moved into it.
    ssh_terminal::OpenSsh ssh_request{target, std::move(unsaved), context.password, std::move(profile)};
    auto opening = ssh_terminal::open_terminal(*core, std::move(ssh_request));
    auto terminal = co_await std::move(opening);
    if (!terminal) co_return std::unexpected(std::move(terminal.error()));
    session = std::move(terminal->session);
    // Stored but not fired. The start-up command must wait until the terminal has its place in the
    // window, and terminal_open decides that.
    opened->gate = std::move(terminal->gate);
  }

  // A replaced tab keeps its id and a new one gets a random id. It is settled before the recording
  // is planned, because the log entry and the placement must name the same tab.
  const std::string tab_id = kept ? kept->id : platform::uuid_v4_string();
  auto planning = blocking::run([core, session, caller = context.client_id, tab_id] {
    return sessions::plan_recording(*core, *session, caller, {}, tab_id);
  });
  // A failed plan does not stop the opening: the session is then registered without a recording.
  auto plan = co_await std::move(planning);
  auto added = sessions::add_session_with_task(*core, session, context.client_id, std::move(*permits),
                                               plan ? std::move(*plan) : std::nullopt);
  if (!added) co_return std::unexpected(std::move(added.error()));
  // From here on a failure needs a take-down. Before this line the session was not registered, and
  // letting go of the pointer is enough.
  opened->id = session->id();

  const SessionInfo info = session->snapshot();
  auto attach = on_pool([core, window = request.window_id, info, replaced = request.replace_session_id, tab_id,
                         remote] { return attach_workspace_terminal(*core, window, info, replaced, remote, tab_id); });
  auto placed = co_await std::move(attach);
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  // The old session is closed last, so any failure above leaves the user's former terminal
  // running. It is spared when the same session came back or when the placement says that it
  // stays.
  if (request.replace_session_id && *request.replace_session_id != info.id && !placed->replaced_stays)
    sessions::close_session(*core, *request.replace_session_id);
  co_return std::move(placed->answer);
}

asio::awaitable<Result> terminal_open(Call call) {
  // An owning pointer, since the opening runs over many waits and its jobs must not outlive the
  // core.
  auto core = call.core->shared_from_this();
  OpenContext context{core, call.caller.client_id(), read_open(call.params), text_param(call.params, "password")};
  const OpenRequest& request = context.request;
  const std::string target = call.target;

  // An unknown window is refused before any connection is made.
  auto window = on_pool([core, id = request.window_id] { return check_window(*core, id); });
  if (auto checked = co_await std::move(window); !checked) co_return std::unexpected(std::move(checked.error()));

  const bool remote = request.remote_session_key || request.create_remote_session;
  // A persistent session excludes a terminal profile, a quick connect and any target that is not
  // SSH, and it is either attached or created. A key together with target local is refused here,
  // before anything is opened.
  if (remote && (request.terminal_profile_id || request.quick_ssh ||
                 (request.remote_session_key && request.create_remote_session) || !ssh_target(target)))
    co_return std::unexpected(invalid("core.remote_sessions.invalid_request"));

  // Shared between this function and the steps of the opening. It has to survive a failed opening,
  // because it tells what must be undone.
  auto opened = std::make_shared<Opened>();
  Result result;
  if (request.quick_ssh) {
    // Captures copies, because the quick connect calls the step later, once it has resolved the
    // host. Both routes then share open_and_place.
    quick_ssh::OpenStep step = [context, opened](quick_ssh::Resolution resolution) {
      return open_and_place(context, opened, std::move(resolution.host_id), std::move(resolution.unsaved));
    };
    auto connecting = quick_ssh::quick_connect(core, call.params, target, std::move(step));
    result = co_await std::move(connecting);
  } else {
    auto opening = open_and_place(context, opened, target, std::nullopt);
    result = co_await std::move(opening);
  }
  // A terminal registered before a later step failed is taken down again;
  // its start-up gate goes with it unfired.
  if (!result) {
    // Dropped before the take-down, so the start-up command cannot run in a terminal that is being
    // removed.
    opened->gate.reset();
    if (!opened->id.empty()) {
      auto down = take_down(core, opened->id);
      co_await std::move(down);
    }
    // The first error is returned; the outcome of the take-down does not replace it.
    co_return result;
  }
  // Fired only after full success. If the terminal has ended in the meantime the message is
  // refused, which does no harm, so the result is ignored.
  if (opened->gate) (void)opened->gate->try_send(std::monostate{});
  co_return result;
}

// ---- Input, resize, change of directory ----

asio::awaitable<Result> send_input(Call call, bool submit) {
  // The shared body of terminal.input and terminal.submit, which differ only in how much one call
  // may carry.
  auto target = session_operation(call);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Typed bytes would mix with a running file transfer and damage it, so input is refused until
  // the transfer is over.
  if (auto idle = zmodem::require_idle_transfer(*target->session); !idle)
    co_return std::unexpected(std::move(idle.error()));
  auto data = string(call.params, "data");
  if (!data) co_return std::unexpected(std::move(data.error()));
  auto bytes = text::base64::decode(*data);
  if (!bytes) co_return std::unexpected(RpcError("operation_failed", "Invalid base64 input."));
  // The larger limit needs a submit to an interactive terminal that is not serial. A paste of
  // 100,000 bytes then passes, while the same bytes through terminal.input, or sent to a serial
  // console, are refused.
  const bool large = submit && interactive(target->info) && !serial(target->info);
  if (bytes->size() > (large ? kSubmitChunk : kInputChunk))
    co_return std::unexpected(invalid("core.input.chunk.is.too.large.a62dc199"));
  // The generation is passed on as it came, missing included; desktop_pty_control is where it is
  // judged.
  auto queued = terminals::desktop_pty_control(target->session, terminal::Input{std::move(*bytes)},
                                               unsigned_param(call.params, "generation"));
  auto sent = co_await std::move(queued);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return json::Value(true);
}

// These two are plain functions that return the awaitable. That works because send_input takes the
// call by value and so owns it.
asio::awaitable<Result> terminal_input(Call call) { return send_input(std::move(call), false); }
asio::awaitable<Result> terminal_submit(Call call) { return send_input(std::move(call), true); }

// Out of range values are moved to the nearest bound, not refused: 0 becomes 2 and 5,000 becomes
// 1,000. Since the upper bound fits 16 bits, the cast never cuts a value. A missing value takes
// the fallback and is clamped too.
std::uint16_t size_param(const json::Value& params, std::string_view key, std::uint64_t fallback) {
  return static_cast<std::uint16_t>(std::clamp(unsigned_param(params, key).value_or(fallback), kMinSize, kMaxSize));
}

asio::awaitable<Result> terminal_resize(Call call) {
  auto target = session_operation(call);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Columns come first, then rows. A call without either asks for 100 by 30.
  const terminal::Resize size{size_param(call.params, "cols", 100), size_param(call.params, "rows", 30)};
  auto queued = terminals::desktop_pty_control(target->session, size, unsigned_param(call.params, "generation"));
  auto sent = co_await std::move(queued);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return json::Value(true);
}

// Types a change of directory into the shell. The checks that need no connection come first, and
// the question to the host follows only when they pass.
asio::awaitable<Result> terminal_cd(Call call) {
  auto target = session_operation(call);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // Tested before the general interactive check, so a serial console gets the message written for
  // it.
  if (serial(target->info))
    co_return std::unexpected(
        RpcError::localized("unsupported", "core.serial.sessions.do.not.support.directory.7414a8b8"));
  if (!interactive(target->info)) co_return std::unexpected(interactive_only());
  auto path = string(call.params, "path");
  if (!path) co_return std::unexpected(std::move(path.error()));
  if (auto idle = zmodem::require_idle_transfer(*target->session); !idle)
    co_return std::unexpected(std::move(idle.error()));
  // Only an SSH host can run a Windows shell; a local shell is POSIX.
  auto asking = ssh_terminal::directory_shell(target->session, std::string(*path));
  const auto shell = static_cast<terminal::ShellKind>(co_await std::move(asking));
  // The wording and quoting depend on the shell, so the shell must be known first. A path for
  // which no command can be built is refused here.
  auto command = terminal::directory_command(*path, shell);
  if (!command) co_return std::unexpected(std::move(command.error()));
  // Checked after the wait for the host, as close to the typing as possible. While a program runs
  // in the terminal, the line would go to that program and not to the shell.
  if (target->session->shell_command_running())
    co_return std::unexpected(
        RpcError::localized("shell_busy", "core.cannot.type.cd.automatically.the.shell.8e417933"));
  // The command is typed like a line the user entered, so that it runs.
  *command += '\r';
  auto queued =
      terminals::desktop_pty_control(target->session, terminal::Input{Bytes(command->begin(), command->end())},
                                     unsigned_param(call.params, "generation"));
  auto sent = co_await std::move(queued);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return json::Value(true);
}

// ---- Close, disconnect, history ----

asio::awaitable<Result> terminal_close(Call call) {
  auto core = call.core->shared_from_this();
  auto target = session_operation(call);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The tab is removed before the session is closed. If that fails the session keeps running, so
  // the window never shows a tab whose terminal was closed by a refused call.
  auto closing = on_pool([core, id = target->info.id] { return close_workspace_terminal(*core, id); });
  if (auto closed = co_await std::move(closing); !closed) co_return std::unexpected(std::move(closed.error()));
  sessions::close_session(*core, target->info.id);
  // A port still held would refuse the desktop's next open.
  if (serial(target->info) && !co_await ended_within(*target->session, kConfirmWait))
    co_return std::unexpected(
        RpcError::localized("serial_close_failed", "core.serial.device.release.is.not.confirmed.84963ae8"));
  co_return json::Value(true);
}

// Ends the session but leaves its tab in place, in contrast to terminal_close.
asio::awaitable<Result> terminal_disconnect(Call call) {
  auto target = session_operation(call);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (!interactive(target->info)) co_return std::unexpected(interactive_only());
  // Disconnecting twice is not an error.
  if (target->info.ended()) co_return json::Value(true);
  request_stop(*target->session);
  // Running out of time does not take the request back: the session stays in cancel_requested and
  // may still end later.
  if (!co_await ended_within(*target->session, kConfirmWait))
    co_return std::unexpected(
        RpcError::localized("disconnect_pending", "core.disconnecting.the.terminal.check.its.status.a7352946"));
  co_return json::Value(true);
}

asio::awaitable<Result> terminal_command_history(Call call) {
  auto target = session_operation(call);
  if (!target) co_return std::unexpected(std::move(target.error()));
  const auto& info = target->info;
  // An empty list says that this session has no history to offer. The null returned below means
  // something else: the session is suitable, but its shell has not named a history source.
  if (!interactive(info) || info.ended() || serial(info)) co_return json::Value::array();
  auto source = target->session->shell_history_source();
  if (!source) co_return json::Value(nullptr);
  const bool zsh = source->shell == stream::HistoryShell::zsh;
  // Every other target goes through the SSH connection. A session without one, such as an Android
  // shell, gets an empty list from there.
  if (info.target != "local") {
    auto reading = ssh_terminal::command_history(*call.core, target->session, source->path, zsh);
    co_return co_await std::move(reading);
  }
  // Reading the file blocks, so it runs on the pool. The path is copied into the job.
  auto reading = on_pool([path = source->path] { return terminal::shell_integration::read_local(path); });
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  json::Value commands = json::Value::array();
  for (auto& command : terminal::shell_integration::parse(*bytes, zsh)) commands.push_back(std::move(command));
  co_return commands;
}

// ---- Reads shared with executions ----

void read_buffer(terminal::Guarded<stream::OutputBuffer>& buffer, std::uint64_t cursor, json::Value& out,
                 std::string_view data, std::string_view next, std::string_view gap) {
  // Reads one stream under its own lock, which is dropped before the encoding. The caller names
  // the three keys, so both streams can share one reply.
  auto read = buffer.lock()->read(cursor, kExecRead);
  out[std::string(data)] = text::base64::encode(read.bytes);
  out[std::string(next)] = read.next;
  out[std::string(gap)] = read.gap;
}

Result exec_read(const Call& call, const json::Value&) {
  auto target = session_operation(call);
  if (!target) return std::unexpected(std::move(target.error()));
  auto& session = *target->session;
  json::Value out = json::Value::object();
  // The snapshot is older than the output read below. A reply that shows an ended session
  // therefore misses no earlier output, up to the read limit.
  out["session"] = json::to_value(target->info);
  // Each stream has its own cursor, and a missing one starts at 0. The caller passes back the
  // cursors of one reply to continue from there in the next.
  read_buffer(session.output, unsigned_param(call.params, "cursor").value_or(0), out, "data", "cursor", "gap");
  read_buffer(session.error_output, unsigned_param(call.params, "stderr_cursor").value_or(0), out, "stderr",
              "stderr_cursor", "stderr_gap");
  // A local terminal's PTY carries both streams as one.
  out["combined"] = interactive(target->info) && target->info.target == "local";
  return out;
}

// Only asks, and does not wait for the end. The answer is the same for an execution that has
// already ended, because request_stop leaves its state alone.
Result exec_cancel(const Call& call, const json::Value&) {
  auto target = session_operation(call);
  if (!target) return std::unexpected(std::move(target.error()));
  request_stop(*target->session);
  return json::Value{{"state", "cancel_requested"},
                     {"message", "Cancellation requested. Verify whether the remote process has ended."}};
}

// ---- Connections ----

asio::awaitable<Result> connection_open(Call call) {
  auto opening = ssh_terminal::connection_open(*call.core, call.target, text_param(call.params, "password"));
  co_return co_await std::move(opening);
}

constexpr auto kSessions = events::ResourceKind::sessions;

// The terminal methods are for admin callers alone. The two exec methods are open to integrations,
// which is why session_operation checks the grant and the owner itself. They are synchronous and
// run on a worker.
constexpr Method kMethods[] = {
    async_method<terminal_open>("terminal.open", Access::admin).publishes(kSessions),
    async_method<terminal_input>("terminal.input", Access::admin).publishes(kSessions),
    async_method<terminal_submit>("terminal.submit", Access::admin).publishes(kSessions),
    async_method<terminal_resize>("terminal.resize", Access::admin).publishes(kSessions),
    async_method<terminal_cd>("terminal.cd", Access::admin).publishes(kSessions),
    async_method<terminal_close>("terminal.close", Access::admin).publishes(kSessions),
    async_method<terminal_disconnect>("terminal.disconnect", Access::admin).publishes(kSessions),
    async_method<terminal_command_history>("terminal.command_history", Access::admin).publishes(kSessions),
    sync_method<exec_read>("exec.read", Access::open, Runs::worker),
    sync_method<exec_cancel>("exec.cancel", Access::open, Runs::worker).publishes(kSessions),
    async_method<connection_open>("connection.open", Access::capability)
        .with_capability("connections")
        .publishes(events::ResourceKind::connections, true),
};

}  // namespace

std::span<const Method> terminal_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
