#pragma once
// The real tarnod for end-to-end tests: started on a data directory of the
// test's own, with HOME (and so the credential store) inside the test's
// directory too, reached through tarnod.sock, stopped with SIGTERM.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/testing/control_client.hpp"

namespace tarno::testing {

using Millis = std::chrono::milliseconds;
using Environment = std::vector<std::pair<std::string, std::string>>;

struct ProgramRun {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  bool timed_out = false;
  std::string out;
  std::string err;
};

// The exit code of child `pid`, 128 plus the signal's number for one a
// signal ended, waiting up to `timeout` (nullopt past it); also when the
// process-wide reaper, which a test that starts children through the
// kernel runs, took the child first. -1 when it is no child of this process.
std::optional<int> wait_for_child(pid_t pid, Millis timeout);

// What a client of another user (nobody) got from a Unix socket's server:
// it connects, sends `bytes` (whether they get in before a close does not
// matter) and waits up to 5 s for a byte or the end. The child of a process
// with running threads may find an allocator lock held by one of them and
// never get it, so everything it needs is made before the fork and it makes
// only system calls; one that is still stuck after 30 s is killed. Needs root.
enum class ForeignClient { closed_silently, got_bytes, stayed_open, could_not_connect, no_switch, stuck };
ForeignClient connect_as_nobody(const std::filesystem::path& socket, std::string_view bytes);

// `home` becomes HOME (and XDG_DATA_HOME below it), `data_dir` TARNO_DATA_DIR;
// `env` is set on top of that.
struct DaemonOptions {
  std::filesystem::path binary;
  std::filesystem::path data_dir;
  std::filesystem::path home;
  Environment env;
  // Runs tarnod under this user and group id (the caller being root), for
  // tests of files that root could read anyway. The control socket then
  // admits only a client of that effective uid: see AsUser.
  std::optional<uid_t> uid;
};

// Sets the effective uid (and gid) of the whole process for its life and
// restores root's after; for calls to a daemon started with a uid.
class AsUser {
 public:
  explicit AsUser(std::optional<uid_t> uid);
  ~AsUser();
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

 private:
  bool changed_ = false;
};

// Runs the program with the arguments to its end (killed after `timeout`).
ProgramRun run_program(const DaemonOptions& options, const std::vector<std::string>& args,
                       Millis timeout = Millis(30000));

class Daemon {
 public:
  // Starts tarnod and waits until tarnod.sock answers and admin.token exists.
  static std::expected<Daemon, std::string> start(DaemonOptions options, Millis timeout = Millis(30000));

  Daemon(Daemon&& other) noexcept;
  Daemon& operator=(Daemon&&) = delete;
  ~Daemon();  // kills a daemon still running

  pid_t pid() const { return pid_; }
  const std::filesystem::path& data_dir() const { return options_.data_dir; }
  std::filesystem::path control_socket() const { return options_.data_dir / "tarnod.sock"; }
  const std::string& admin_token() const { return admin_token_; }

  std::expected<ControlClient, ControlError> connect() const;
  // One request with the admin token on a connection of its own.
  std::expected<nlohmann::json, ControlError> call(std::string_view method, const nlohmann::json& params = nullptr,
                                                   Millis timeout = ControlClient::kDefaultTimeout) const;

  // The session shown by the focused tab of the workspace window `window`:
  // where terminal.open puts a new terminal, since its answer only says
  // whether a replaced session stays. Empty when there is none.
  std::string focused_session(std::string_view window = "main") const;

  // SIGTERM, then the exit status once it exits; nullopt (and a SIGKILL)
  // when it has not exited within the time.
  std::optional<int> stop(Millis timeout = Millis(15000));
  // The exit status once it has exited by itself.
  std::optional<int> wait_exit(Millis timeout);
  bool running();
  std::string stderr_text() const;

 private:
  Daemon(DaemonOptions options, pid_t pid, std::filesystem::path err_file)
      : options_(std::move(options)), pid_(pid), err_file_(std::move(err_file)) {}

  DaemonOptions options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path err_file_;
  std::string admin_token_;
};

}  // namespace tarno::testing
