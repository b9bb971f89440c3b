/*
 * Runs the real OpenSSH programs as child processes for tests: an sshd on a loopback port, an
 * ssh-agent, and a throwaway system account to log in as. Long-lived programs go through spawn(),
 * which puts each Child in one table keyed by pid; the fixture objects keep just the pid, and
 * stop() looks the Child up again to end it. Tools that finish by themselves go through
 * run_command(). Sshd::start() makes the directory and host key before launch() writes the
 * configuration, starts the server and waits until it listens; restart() goes through launch()
 * again with the same directory and port.
 */
#include "tarno/testing/sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "tarno/kernel/process.hpp"
#include "tarno/testing/command.hpp"
#include "tarno/testing/file_bytes.hpp"

namespace tarno::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A path that can't be opened gives false instead of an exception.
bool store_file(const fs::path& path, const std::string& text, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << text;
  return static_cast<bool>(out);
}

std::string random_suffix() {
  std::random_device device;
  std::uniform_int_distribution<unsigned> digit(0, 35);
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // Digits come first, then lower-case letters: 9 gives '9', 10 gives 'a' and 35 gives 'z'. The
    // result also serves as part of a user name, so it keeps to characters that useradd accepts.
    const unsigned d = digit(device);
    out += static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
  }
  return out;
}

// The children of every process, from /proc.
std::map<pid_t, std::vector<pid_t>> process_tree() {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the numeric entries are processes; names such as "self" or "meminfo" are skipped, which
    // also keeps std::stoi below from throwing.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this open. The stream then yields no lines and the
    // process is left out of the map.
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) {
        // The number starts after the five characters of "PPid:", and atoi skips the tab:
        // "PPid:\t412" files this process under parent 412.
        children[static_cast<pid_t>(std::atoi(line.c_str() + 5))].push_back(static_cast<pid_t>(std::stoi(name)));
        break;
      }
    }
  }
  return children;
}

// Whether something on the port answers with an SSH banner.
bool answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buffer[8] = {};
    // An SSH server speaks first, so the banner comes without anything being sent. Fewer than four
    // bytes, or silence for two seconds, counts as no answer.
    if (::poll(&p, 1, 2000) == 1 && ::read(fd, buffer, 4) == 4) ok = std::string_view(buffer, 4) == "SSH-";
  }
  ::close(fd);
  return ok;
}

// Live children of the fixtures, so that their Child objects stay (and keep
// their exit status) while the fixture runs.
std::map<pid_t, std::unique_ptr<kernel::Child>>& children() {
  // One table for all fixtures, without a lock, so fixtures are to be started and stopped by one
  // thread at a time.
  static std::map<pid_t, std::unique_ptr<kernel::Child>> live;
  return live;
}

std::expected<pid_t, std::string> spawn(std::vector<std::string> argv, std::vector<std::string> env = {},
                                        int out = -1) {
  kernel::ProcessOptions options;
  options.argv = std::move(argv);
  for (const auto& e : env) {
    // Splits at the first '=', so a value may hold more of them: "A=b=c" sets A to "b=c". Each
    // entry needs at least one.
    const auto eq = e.find('=');
    options.env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  options.in = kernel::Stdio::null();
  options.out = out >= 0 ? kernel::Stdio::from_fd(out) : kernel::Stdio::null();
  // Both output streams share one target, which is the null device unless the caller passes a
  // descriptor.
  options.err = options.out;
  auto child = kernel::spawn_process_blocking(options);
  if (!child) return std::unexpected(options.argv[0] + ": " + child.error().message);
  const pid_t pid = child->pid();
  children()[pid] = std::make_unique<kernel::Child>(std::move(*child));
  return pid;
}

// Sends the signal, waits for the grace period, and turns to SIGKILL if the process is still
// there. A pid that isn't in the table is ignored. The entry is erased last because both waits use
// its Child.
void stop(pid_t pid, int signal, std::chrono::milliseconds grace) {
  auto it = children().find(pid);
  if (it == children().end()) return;
  it->second->kill(signal);
  if (!wait_for_exit(*it->second, grace)) {
    it->second->kill(SIGKILL);
    wait_for_exit(*it->second, 5000ms);
  }
  children().erase(it);
}

}  // namespace

std::expected<KeyPair, std::string> make_key(const fs::path& path, const std::string& type,
                                             const std::string& passphrase) {
  // ssh-keygen asks before it overwrites a key, and nobody is there to answer, so both halves of
  // an earlier pair go first.
  fs::remove(path);
  fs::remove(fs::path(path.string() + ".pub"));
  std::vector<std::string> argv{"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "tarno-test", "-f", path};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  auto made = run_command(argv);
  if (!made) return std::unexpected(made.error());
  if (made->exit_code != 0) return std::unexpected("ssh-keygen failed: " + made->output);
  KeyPair key;
  key.private_path = path;
  key.private_text = read_file(path);
  key.public_line = read_file(path.string() + ".pub");
  // authorize() adds its own newline, so the stored line has to end without one.
  while (!key.public_line.empty() && (key.public_line.back() == '\n' || key.public_line.back() == '\r'))
    key.public_line.pop_back();
  auto listed = run_command({"ssh-keygen", "-l", "-E", "sha256", "-f", path.string() + ".pub"});
  if (!listed || listed->exit_code != 0) return std::unexpected("ssh-keygen -l failed");
  std::istringstream words(listed->output);
  std::string bits;
  // The listing reads like "256 SHA256:... tarno-test (ED25519)": the first word is the key size
  // and the second the fingerprint, prefix included.
  words >> bits >> key.fingerprint;
  return key;
}

std::expected<std::unique_ptr<Sshd>, std::string> Sshd::start(Options options) {
  if (::geteuid() != 0) return std::unexpected("sshd needs root to run");
  if (!fs::exists("/usr/sbin/sshd")) return std::unexpected("/usr/sbin/sshd is not installed (openssh-server)");
  std::error_code ec;
  // Some builds of sshd refuse to start without this directory. An error here is left to show up
  // when the server is launched.
  fs::create_directories("/run/sshd", ec);
  std::unique_ptr<Sshd> sshd(new Sshd());
  sshd->options_ = std::move(options);
  sshd->dir_ = fs::temp_directory_path() / ("tarno-sshd-" + random_suffix());
  fs::create_directories(sshd->dir_);
  // Set explicitly, whatever the umask: sshd reads authorized_keys with the rights of the user who
  // logs in, so other users must be able to enter the directory.
  fs::permissions(sshd->dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  store_file(sshd->dir_ / "authorized_keys", "");
  if (auto keys = sshd->write_host_keys(); !keys) return std::unexpected(keys.error());
  // Another process can take the port between free_port() and sshd's bind, so each attempt picks a
  // new one. The fifth failure is the one reported.
  for (int attempt = 0; attempt < 5; ++attempt) {
    sshd->port_ = free_port();
    if (auto launched = sshd->launch(); launched)
      return sshd;
    else if (attempt == 4)
      return std::unexpected(launched.error());
  }
  return std::unexpected("sshd did not start");
}

std::expected<void, std::string> Sshd::write_host_keys() {
  auto key = make_key(dir_ / "ssh_host_ed25519_key", "ed25519");
  if (!key) return std::unexpected(key.error());
  // Kept in step with the key on disk, so that after a restart with new host keys the fingerprint
  // is that of the new one.
  fingerprint_ = key->fingerprint;
  return {};
}

std::expected<void, std::string> Sshd::launch() {
  const std::string d = dir_.string();
  // Sessions get a home of their own, so that no rc file of the user who
  // runs the tests runs in them: a login shell that sources one may wait on
  // locks of other shells (pyenv's rehash lock stays behind when a shell is
  // killed, and stalls every later shell for a minute). sshd keeps only the
  // first SetEnv line, so the tests' own variables join this one.
  fs::create_directories(dir_ / "home");
  // The tests' variables are gathered behind one keyword. Cutting six characters off "SetEnv
  // FOO=1" leaves " FOO=1" with its space, so the line becomes "SetEnv FOO=1 HOME=..." with HOME
  // at the end.
  std::string environment = "SetEnv";
  std::string config;
  for (const auto& line : options_.config) {
    if (line.starts_with("SetEnv "))
      environment += line.substr(6);
    else
      config += line + "\n";
  }
  // The options' own lines already stand above this point. sshd takes the first value it finds for
  // most keywords, so a test that sets "PasswordAuthentication yes" wins over the "no" below.
  config += environment + " HOME=" + d + "/home\n";
  config += "Port " + std::to_string(port_) + "\n";
  config += "ListenAddress 127.0.0.1\n";
  config += "HostKey " + d + "/ssh_host_ed25519_key\n";
  config += "PidFile " + d + "/sshd.pid\n";
  config += "AuthorizedKeysFile " + d + "/authorized_keys\n";
  // The directory lies under the system's temporary one, whose ownership and modes the strict
  // checks could reject.
  config += "StrictModes no\n";
  config += "UsePAM no\n";
  config += "PermitRootLogin yes\n";
  config += "PubkeyAuthentication yes\n";
  config += "PasswordAuthentication no\n";
  config += "KbdInteractiveAuthentication no\n";
  config += "AllowTcpForwarding yes\n";
  config += "PrintMotd no\n";
  // A test may set its own SFTP subsystem line (sshd refuses a second).
  if (config.find("Subsystem sftp ") == std::string::npos) config += "Subsystem sftp internal-sftp\n";
  config += "LogLevel DEBUG3\n";
  store_file(dir_ / "sshd_config", config);
  // With -D the server stays in the foreground, so the pid that spawn() returns is the listener's
  // own and not that of a parent that exits at once.
  std::vector<std::string> argv{"/usr/sbin/sshd", "-D", "-f", d + "/sshd_config", "-E", d + "/sshd.log"};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  // sshd appends to its log, so after a restart the old "Server listening" line is still there.
  // The search for the new one starts at this offset.
  const std::size_t log_size = fs::exists(dir_ / "sshd.log") ? fs::file_size(dir_ / "sshd.log") : 0;
  auto pid = spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;
  // Exactly the spellings "-d" and "-ddd" are taken as debug mode.
  const bool debug = std::find(options_.args.begin(), options_.args.end(), "-ddd") != options_.args.end() ||
                     std::find(options_.args.begin(), options_.args.end(), "-d") != options_.args.end();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    // The exit is looked for first: a server that couldn't bind its port ends by itself, and the
    // error lets start() try another port. The child has been waited for by then, so its entry is
    // erased without stop().
    if (children()[pid_]->try_wait()) {
      children().erase(pid_);
      pid_ = -1;
      return std::unexpected("sshd exited: " + log().substr(log_size));
    }
    // A server in debug mode serves one connection only: look for its
    // listening line instead of using up that connection.
    if (debug ? log().find("Server listening", log_size) != std::string::npos : answers(port_)) return {};
    std::this_thread::sleep_for(10ms);
  }
  // Without this a server that is running but never got ready would outlive the failed launch.
  stop(pid_, SIGKILL, 1000ms);
  pid_ = -1;
  return std::unexpected("sshd did not listen on port " + std::to_string(port_) + ": " + log());
}

Sshd::~Sshd() {
  // The processes go before the directory, so that no session still writes into it while it is
  // removed. The error code keeps the removal from throwing out of the destructor.
  kill(true);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Sshd::log() const { return read_file(dir_ / "sshd.log"); }

// Keys add up, as the file is appended to. sshd reads it at each login attempt, so a running
// server accepts the new key without a restart.
bool Sshd::authorize(const KeyPair& key) { return store_file(dir_ / "authorized_keys", key.public_line + "\n", true); }

namespace {

// Connections run in descendants that have left the process group.
std::vector<pid_t> descendants(pid_t root) {
  // Walks one snapshot of /proc from the root down. The root itself isn't in the result, and a
  // process that starts after the snapshot is missed.
  auto tree = process_tree();
  std::vector<pid_t> pending{root}, all;
  while (!pending.empty()) {
    const pid_t p = pending.back();
    pending.pop_back();
    for (pid_t c : tree[p]) {
      all.push_back(c);
      pending.push_back(c);
    }
  }
  return all;
}

}  // namespace

void Sshd::freeze(bool frozen) {
  if (pid_ < 0) return;
  // The listener isn't among its descendants, so it keeps running; the stopped sessions go silent
  // while their connections stay open.
  for (pid_t p : descendants(pid_)) ::kill(p, frozen ? SIGSTOP : SIGCONT);
}

// Without `sessions` only the listener ends and open connections live on.
void Sshd::kill(bool sessions) {
  if (pid_ < 0) return;
  if (sessions) {
    // A session that forks while the tree is read would leave an orphan
    // behind the kill: hold the whole tree first, then kill what is held.
    std::set<pid_t> held;
    ::kill(pid_, SIGSTOP);
    // Repeats until a pass finds no process that isn't held yet. If the first pass stops A just
    // after A forked B, the second finds B and the third finds nothing new and ends the loop.
    for (bool grew = true; grew;) {
      grew = false;
      for (pid_t p : descendants(pid_)) {
        if (!held.insert(p).second) continue;
        ::kill(p, SIGSTOP);
        grew = true;
      }
    }
    for (pid_t p : held) {
      ::kill(p, SIGKILL);
      ::kill(p, SIGCONT);
    }
  }
  // The listener goes last: once it is dead its children get another parent, and a walk from pid_
  // would no longer find them.
  stop(pid_, SIGKILL, 2000ms);
  pid_ = -1;
}

// The port, options and authorized keys stay as they were. There is no retry on another port, and
// after an error no server is running.
std::expected<void, std::string> Sshd::restart(bool new_host_keys) {
  kill(true);
  if (new_host_keys) {
    if (auto keys = write_host_keys(); !keys) return keys;
  }
  return launch();
}

std::expected<std::unique_ptr<SshAgent>, std::string> SshAgent::start(const fs::path& dir) {
  std::unique_ptr<SshAgent> agent(new SshAgent());
  // The whole path has to fit a Unix socket address, 107 characters on Linux. The slash and file
  // name take 20, which leaves 87 for `dir`.
  agent->socket_ = dir / ("agent-" + random_suffix() + ".sock");
  auto pid = spawn({"ssh-agent", "-D", "-a", agent->socket_.string()});
  if (!pid) return std::unexpected(pid.error());
  // Set before the wait, so that a time-out below destroys an object that stops its agent.
  agent->pid_ = *pid;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!fs::exists(agent->socket_)) {
    if (std::chrono::steady_clock::now() >= until) return std::unexpected("ssh-agent did not create its socket");
    std::this_thread::sleep_for(10ms);
  }
  return agent;
}

SshAgent::~SshAgent() {
  // SIGTERM rather than SIGKILL lets the agent remove its socket file.
  if (pid_ >= 0) stop(pid_, SIGTERM, 2000ms);
}

bool SshAgent::add(const KeyPair& key) {
  auto added = run_command({"ssh-add", key.private_path.string()}, {}, {"SSH_AUTH_SOCK=" + socket_.string()});
  return added && added->exit_code == 0;
}

std::expected<std::unique_ptr<LocalUser>, std::string> LocalUser::create(const fs::path& home) {
  if (::geteuid() != 0) return std::unexpected("creating a local user needs root");
  std::unique_ptr<LocalUser> user(new LocalUser());
  user->name_ = "tarno" + random_suffix();
  user->password_ = "pw-" + random_suffix() + "-X9";
  // With -M no home directory is made: `home` belongs to the caller, before and after. With -N the
  // account gets no group of its own that would need removing.
  auto added = run_command({"useradd", "-M", "-N", "-d", home.string(), "-s", "/bin/sh", user->name_});
  if (!added || added->exit_code != 0)
    return std::unexpected("useradd failed: " + (added ? added->output : added.error()));
  // chpasswd reads "name:password" from its input, which keeps the password out of the process
  // list.
  auto set = run_command({"chpasswd"}, user->name_ + ":" + user->password_ + "\n");
  if (!set || set->exit_code != 0) {
    run_command({"userdel", user->name_});
    return std::unexpected("chpasswd failed: " + (set ? set->output : set.error()));
  }
  return user;
}

LocalUser::~LocalUser() {
  // -f removes the account even while a process of that user is still running.
  if (!name_.empty()) run_command({"userdel", "-f", name_});
}

}  // namespace tarno::testing
