#include "tarno/kernel/process.hpp"

#include "reaper_state.hpp"
#include "tarno/kernel/runtime.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

extern char** environ;

namespace tarno::kernel {

namespace {

// Where the child failed before exec; it reports the step and errno.
enum Step : int { kSession = 1, kTerminal, kGroup, kStdio, kDirectory, kExec };

struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;    // null: stay
  int stdio[3] = {-1, -1, -1};  // -1: inherit
  int terminal = -1;
  bool new_group = false;
  bool close_others = true;
  int report = -1;  // write end of the error pipe, close-on-exec
  int max_fd = 0;   // for closing fds without close_range
};

// Only async-signal-safe calls from here to execve: the parent has threads.
[[noreturn]] void fail_in_child(int report, int step) {
  const int message[2] = {step, errno};
  (void)!::write(report, message, sizeof message);
  ::_exit(127);
}

void close_range_in_child(unsigned first, unsigned last, int max_fd) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  // Only what is open: a close that fails is a descriptor closed twice
  // anywhere else, and the test builds stop on one.
  for (long fd = first; fd <= last && fd < max_fd; ++fd)
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ::close(static_cast<int>(fd));
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Handlers installed by the parent must not run here; signals are still all
  // blocked, as the parent left them for fork.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(sig, &sa, nullptr) == 0 || errno != EINVAL) continue;
    // The C library keeps two signals for itself and refuses them; an ignored
    // disposition of those would still survive exec, so reset it directly.
    struct {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      unsigned long mask;
    } raw{SIG_DFL, 0, nullptr, 0};
    (void)::syscall(SYS_rt_sigaction, sig, &raw, nullptr, sizeof raw.mask);
  }
  if (plan.terminal >= 0) {
    if (::setsid() < 0) fail_in_child(plan.report, kSession);
    if (::ioctl(plan.terminal, TIOCSCTTY, 0) < 0) fail_in_child(plan.report, kTerminal);
  } else if (plan.new_group) {
    if (::setpgid(0, 0) < 0) fail_in_child(plan.report, kGroup);
  }
  // Move every source above 2 first, so that installing one cannot clobber
  // another, and so that dup2 always clears close-on-exec.
  int source[3];
  for (int i = 0; i < 3; ++i) {
    source[i] = plan.stdio[i];
    if (source[i] >= 0 && (source[i] = ::fcntl(source[i], F_DUPFD_CLOEXEC, 3)) < 0) fail_in_child(plan.report, kStdio);
  }
  for (int i = 0; i < 3; ++i)
    if (source[i] >= 0 && ::dup2(source[i], i) < 0) fail_in_child(plan.report, kStdio);
  if (plan.cwd && ::chdir(plan.cwd) < 0) fail_in_child(plan.report, kDirectory);
  if (plan.close_others) {
    close_range_in_child(3, static_cast<unsigned>(plan.report) - 1, plan.max_fd);
    close_range_in_child(static_cast<unsigned>(plan.report) + 1, ~0U, plan.max_fd);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail_in_child(plan.report, kExec);
}

std::string error_text(int error) { return std::generic_category().message(error); }

SpawnError spawn_error(const std::string& program, int error, const std::string& what) {
  std::string message = "failed to start `" + program + "`: ";
  if (!what.empty()) message += what + ": ";
  message += error_text(error);
  return SpawnError{error, std::move(message)};
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path as execve wants it; empty when PATH has no such program.
std::string resolve_program(const std::string& name, const char* path_env) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.push_back('/');
    candidate.append(name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value)
      vars.insert_or_assign(name, *value);
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string step_text(int step, const ProcessOptions& options) {
  switch (step) {
    case kSession:
      return "cannot start a new session";
    case kTerminal:
      return "cannot set the controlling terminal";
    case kGroup:
      return "cannot start a new process group";
    case kStdio:
      return "cannot set up the standard streams";
    case kDirectory:
      return "cannot change to directory `" + options.cwd.string() + "`";
    default:
      return {};
  }
}

}  // namespace

std::expected<Child, SpawnError> spawn_process_blocking(const ProcessOptions& options) {
  if (options.argv.empty()) return std::unexpected(SpawnError{EINVAL, "failed to start a process: no program given"});
  const std::string& program = options.argv.front();

  std::vector<std::string> env = child_environment(options);
  const char* path_env = nullptr;
  for (const auto& e : env)
    if (e.starts_with("PATH=")) path_env = e.c_str() + 5;
  if (!path_env && !options.clear_env) path_env = ::getenv("PATH");
  const std::string path = resolve_program(program, path_env);
  if (path.empty()) return std::unexpected(spawn_error(program, ENOENT, {}));

  std::vector<std::string> argv = options.argv;
  std::vector<char*> argv_ptrs = pointers(argv);
  std::vector<char*> env_ptrs = pointers(env);
  const std::string cwd = options.cwd.string();

  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv_ptrs.data();
  plan.envp = env_ptrs.data();
  plan.cwd = cwd.empty() ? nullptr : cwd.c_str();
  plan.terminal = options.controlling_terminal.value_or(-1);
  plan.new_group = options.new_process_group;
  plan.close_others = options.close_other_fds;
  rlimit files{};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (1u << 20)
                    ? static_cast<int>(files.rlim_cur)
                    : (1 << 20);

  UniqueFd ours[3];    // the daemon's pipe ends
  UniqueFd theirs[3];  // the child's ends, closed here once it has them
  const Stdio* stdio[3] = {&options.in, &options.out, &options.err};
  for (int i = 0; i < 3; ++i) {
    switch (stdio[i]->kind) {
      case Stdio::Kind::inherit:
        break;
      case Stdio::Kind::null: {
        theirs[i].reset(::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!theirs[i]) return std::unexpected(spawn_error(program, errno, "cannot open /dev/null"));
        plan.stdio[i] = theirs[i].get();
        break;
      }
      case Stdio::Kind::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(spawn_error(program, errno, "cannot create a pipe"));
        // The child reads its stdin from the pipe and writes the others to it.
        const int child_end = i == 0 ? 0 : 1;
        theirs[i].reset(fds[child_end]);
        ours[i].reset(fds[1 - child_end]);
        plan.stdio[i] = theirs[i].get();
        break;
      }
      case Stdio::Kind::fd:
        plan.stdio[i] = stdio[i]->fd;
        break;
    }
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) < 0) return std::unexpected(spawn_error(program, errno, "cannot create a pipe"));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);
  plan.report = report[1];

  // All signals stay blocked across fork, so that no handler of the daemon
  // runs in the child before it has reset them.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  auto& reaper = detail::reaper();
  std::shared_ptr<detail::ChildEntry> entry;
  pid_t pid;
  int fork_error = 0;
  {
    std::lock_guard lk(reaper.mutex);
    pid = ::fork();
    if (pid == 0) run_child(plan);
    if (pid > 0)
      entry = reaper.track_locked(pid);
    else
      fork_error = errno;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(spawn_error(program, fork_error, "cannot fork"));
  // Also set by the child; doing it here too means it holds when we return.
  if (options.new_process_group && !options.controlling_terminal) (void)::setpgid(pid, pid);

  for (auto& fd : theirs) fd.reset();
  report_write.reset();
  int message[2];
  std::size_t got = 0;
  while (got < sizeof message) {
    const ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(message) + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof message) {
    // The child has _exit()ed or is about to; the reaper collects it.
    return std::unexpected(spawn_error(program, message[1], step_text(message[0], options)));
  }

  Child child;
  child.entry_ = std::move(entry);
  child.pid_ = pid;
  child.leads_group_ = options.new_process_group || options.controlling_terminal.has_value();
  for (int i = 0; i < 3; ++i) child.pipes_[i] = std::move(ours[i]);
  return child;
}

boost::asio::awaitable<std::expected<Child, SpawnError>> spawn_process(ProcessOptions options) {
  // Named first: GCC 12 destroys a capturing lambda twice when it is a
  // temporary of a co_await expression.
  auto job = spawn_blocking([options = std::move(options)] { return spawn_process_blocking(options); });
  auto r = co_await std::move(job);
  if (!r) co_return std::unexpected(SpawnError{EAGAIN, "failed to start a process: " + r.error().message});
  co_return std::move(*r);
}

Child::~Child() = default;

boost::asio::awaitable<ExitStatus> Child::wait() const { return detail::wait_child(entry_); }

std::optional<ExitStatus> Child::try_wait() const {
  auto& reaper = detail::reaper();
  std::lock_guard lk(reaper.mutex);
  return entry_->status;
}

bool Child::kill(int signal) const {
  auto& reaper = detail::reaper();
  // Under the reaper's lock the child cannot be reaped, and its pid not
  // reused, between the check and the kill.
  std::lock_guard lk(reaper.mutex);
  if (entry_->status) return false;
  return ::kill(pid_, signal) == 0;
}

bool Child::kill_group(int signal) const {
  if (!leads_group_) return false;
  return ::kill(-pid_, signal) == 0;
}

}  // namespace tarno::kernel
