/*
 * Runs a daemon or a one-off program as a real child process, under another user if asked, and
 * collects its output and exit status. spawn does the fork and exec for both, with output going to
 * files that are read back later. Waiting goes through wait_for_child, which also copes with a
 * process-wide reaper that took the status first. A Daemon owns its pid until a status is known:
 * start polls until the socket accepts, call opens a connection per request, and the destructor
 * kills a child that still runs.
 */
#include "tarno/testing/daemon_process.hpp"

#include <grp.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tarno/kernel/child_reaper.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/file_bytes.hpp"

extern char** environ;

namespace tarno::testing {

namespace fs = std::filesystem;

// Changes just the effective ids, so the real user stays root and the destructor can switch back.
// Without a uid, or when not run as root, it does nothing.
AsUser::AsUser(std::optional<uid_t> uid) {
  if (!uid || ::geteuid() != 0) return;
  // The group goes first, since setegid would be refused once the effective user is no longer
  // root. The destructor restores in the opposite order for the same reason.
  changed_ = ::setegid(*uid) == 0 && ::seteuid(*uid) == 0;
}

AsUser::~AsUser() {
  if (!changed_) return;
  (void)::seteuid(0);
  (void)::setegid(0);
}

using Clock = std::chrono::steady_clock;

namespace {

// Inherited variables give way to those in set, so an inherited HOME is dropped and the child sees
// the one from options.
std::vector<std::string> child_environment(const DaemonOptions& options) {
  Environment set = {{"TARNO_DATA_DIR", options.data_dir.string()},
                     {"HOME", options.home.string()},
                     {"XDG_DATA_HOME", (options.home / ".local" / "share").string()}};
  set.insert(set.end(), options.env.begin(), options.env.end());
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

// fork and exec with stdout and stderr into the two files.
pid_t spawn(const DaemonOptions& options, const std::vector<std::string>& args, const fs::path& out,
            const fs::path& err) {
  std::vector<std::string> argv_text = {options.binary.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The pointer arrays refer into these strings, which must not change before exec. All of it is
  // built before fork, because a child forked from a threaded process should not allocate memory.
  auto env_text = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Opened before the switch of user, so the starting user is the one who needs write access to
  // the directory.
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  // 126 marks a failure with the files, 125 one with the user switch and 127 one with exec. _exit
  // leaves out the exit handlers and stream buffers copied from the parent.
  if (out_fd < 0 || err_fd < 0 || null_fd < 0) ::_exit(126);
  ::dup2(null_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  // A blocked signal stays blocked across exec. Without this, a mask set in the test process could
  // keep SIGTERM from reaching the daemon, and Daemon::stop relies on it.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (options.uid) {
    // Groups and gid come before uid, because setuid gives up the right to change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0) ::_exit(125);
  }
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Follows the shell's convention: a child killed by SIGKILL, signal 9, gives 137.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// The pid keeps processes that share a home apart, and the counter does so for calls within one.
// The two logs of a run therefore carry different numbers.
fs::path log_path(const DaemonOptions& options, std::string_view what) {
  static std::atomic<unsigned> counter{0};
  return options.home /
         ("tarnod-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "." + std::string(what));
}

// The status of a child that the process-wide reaper took first (a test
// that also starts children through the kernel runs it).
std::optional<int> reaped_status(pid_t pid, Millis timeout) {
  // Runs a private context on this thread, so the call blocks until the reaper answers or the time
  // is up. nullopt means no answer in time; -1 means an answer without a usable status.
  boost::asio::io_context context;
  bool done = false;
  std::optional<kernel::ExitStatus> status;
  boost::asio::co_spawn(context, kernel::ChildReaper::instance().wait(pid),
                        [&](std::exception_ptr, std::optional<kernel::ExitStatus> got) {
                          done = true;
                          status = got;
                        });
  context.run_for(timeout);
  if (!done) return std::nullopt;
  if (!status) return -1;
  if (status->code) return *status->code;
  return status->signal ? 128 + *status->signal : -1;
}

}  // namespace

// nullopt means that the child still runs at the deadline, -1 that no status can be had. A zero
// timeout looks once without sleeping.
std::optional<int> wait_for_child(pid_t pid, Millis timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) return decode_status(raw);
    // ECHILD means that waitpid has no such child left, as when the reaper collected it, so the
    // reaper is asked within the time that remains.
    if (r < 0 && errno == ECHILD) {
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
      return reaped_status(pid, std::max(left, Millis(0)));
    }
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Millis(5));
  }
}

// Forks so that the switch of user does not touch the test process. The child sends its finding as
// its exit code, which is cast back to the enum at the end.
ForeignClient connect_as_nobody(const fs::path& socket, std::string_view bytes) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof address.sun_path) return ForeignClient::could_not_connect;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const pid_t child = ::fork();
  if (child < 0) return ForeignClient::could_not_connect;
  if (child == 0) {
    const auto leave = [](ForeignClient outcome) { ::_exit(static_cast<int>(outcome)); };
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) leave(ForeignClient::no_switch);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      leave(ForeignClient::could_not_connect);
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    // poll also wakes when the peer hangs up, and recv then tells data from a close. Five seconds
    // with neither count as stayed_open.
    if (::poll(&p, 1, 5000) != 1) leave(ForeignClient::stayed_open);
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    leave(n > 0 ? ForeignClient::got_bytes : ForeignClient::closed_silently);
  }
  // The process-wide reaper may take the child's status first.
  const auto status = wait_for_child(child, std::chrono::seconds(30));
  if (!status) {
    ::kill(child, SIGKILL);
    (void)wait_for_child(child, std::chrono::seconds(10));
    return ForeignClient::stuck;
  }
  // A code outside the enum, as from a child ended by a signal, is no finding the child sent.
  if (*status < 0 || *status > static_cast<int>(ForeignClient::no_switch)) return ForeignClient::stuck;
  return static_cast<ForeignClient>(*status);
}

ProgramRun run_program(const DaemonOptions& options, const std::vector<std::string>& args, Millis timeout) {
  const auto out = log_path(options, "out");
  const auto err = log_path(options, "err");
  ProgramRun run;
  const pid_t pid = spawn(options, args, out, err);
  if (pid < 0) return run;
  auto status = wait_for_child(pid, timeout);
  if (!status) {
    run.timed_out = true;
    ::kill(pid, SIGKILL);
    // Waits again after the kill, so the child is collected and has stopped writing before its
    // files are read.
    status = wait_for_child(pid, Millis(10000));
  }
  run.status = status.value_or(-1);
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

std::expected<Daemon, std::string> Daemon::start(DaemonOptions options, Millis timeout) {
  const auto out = log_path(options, "out");
  const auto err = log_path(options, "err");
  const pid_t pid = spawn(options, {}, out, err);
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  // Built right after the fork so that a failed start kills a child that still runs, through the
  // destructor.
  Daemon daemon(std::move(options), pid, err);
  const auto deadline = Clock::now() + scaled(timeout);
  for (;;) {
    // Looked at first in each round, so a daemon that dies early is reported with its status and
    // error text instead of using up the deadline. Storing the status keeps the destructor from
    // signalling a pid that is already collected.
    if (auto status = wait_for_child(pid, Millis(0))) {
      daemon.status_ = status;
      return std::unexpected("tarnod exited with status " + std::to_string(*status) + ": " + daemon.stderr_text());
    }
    std::error_code ec;
    // The token file alone does not show that the socket accepts, so a trial connection must
    // succeed too.
    if (fs::exists(daemon.data_dir() / "admin.token", ec)) {
      if (auto client = daemon.connect()) {
        daemon.admin_token_ = read_file(daemon.data_dir() / "admin.token");
        return daemon;
      }
    }
    if (Clock::now() >= deadline) return std::unexpected("tarnod did not start: " + daemon.stderr_text());
    std::this_thread::sleep_for(Millis(10));
  }
}

// The source gets pid -1, so destroying it does not kill the daemon that moved here.
Daemon::Daemon(Daemon&& other) noexcept
    : options_(std::move(other.options_)),
      pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      err_file_(std::move(other.err_file_)),
      admin_token_(std::move(other.admin_token_)) {}

Daemon::~Daemon() {
  // A stored status means that the pid was collected and may by now belong to another process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait_for_child(pid_, Millis(10000));
  }
}

std::expected<ControlClient, ControlError> Daemon::connect() const {
  // The socket admits the daemon's own user, as it sees the connecting
  // process's effective uid.
  AsUser as(options_.uid);
  return ControlClient::connect(control_socket());
}

std::expected<nlohmann::json, ControlError> Daemon::call(std::string_view method, const nlohmann::json& params,
                                                         Millis timeout) const {
  // On a new connection no earlier answer can be waiting ahead of this one, as ControlClient::call
  // requires.
  auto client = connect();
  if (!client) return std::unexpected(client.error());
  return client->call(method, params, admin_token_, timeout);
}

// Finds the window, then the tab whose id equals its active_tab_id. A failed call, an unknown
// window or one without an active tab gives an empty string.
std::string Daemon::focused_session(std::string_view window) const {
  auto answer = call("workspace.snapshot");
  if (!answer || !answer->contains("result")) return {};
  for (const auto& w : (*answer)["result"].value("windows", nlohmann::json::array())) {
    if (w.value("id", "") != window || !w["active_tab_id"].is_string()) continue;
    for (const auto& tab : w.value("tabs", nlohmann::json::array()))
      if (tab.value("id", "") == w["active_tab_id"]) return tab.value("session_id", "");
  }
  return {};
}

// nullopt means that SIGTERM was not enough and the daemon was killed. status_ is then -1, so a
// second stop returns -1 instead of nullopt.
std::optional<int> Daemon::stop(Millis timeout) {
  if (status_) return status_;
  ::kill(pid_, SIGTERM);
  status_ = wait_for_child(pid_, scaled(timeout));
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait_for_child(pid_, Millis(10000));
    status_ = -1;
    return std::nullopt;
  }
  return status_;
}

std::optional<int> Daemon::wait_exit(Millis timeout) {
  // The status is kept because a child can be collected just once. The timeout is not scaled here,
  // unlike in stop.
  if (!status_) status_ = wait_for_child(pid_, timeout);
  return status_;
}

// Cannot be const, as the look may collect the child and store its status.
bool Daemon::running() { return !wait_exit(Millis(0)); }

std::string Daemon::stderr_text() const { return read_file(err_file_); }

}  // namespace tarno::testing
