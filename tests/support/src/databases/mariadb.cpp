/*
 * Sets up a private MariaDB server in a temporary directory and runs it on a free loopback port
 * until the object is destroyed. Files are copied and handed to `nobody` first, then the data
 * directory is initialised, the server spawned and its Unix socket pinged until it answers.
 * Administration goes through that socket as root, while tests get a separate account reached over
 * TCP.
 */
#include "tarno/testing/mariadb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tarno/testing/loopback.hpp"

extern char** environ;

namespace tarno::testing {
namespace fs = std::filesystem;

namespace {

bool quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::expected<std::unique_ptr<Mariadb>, std::string> Mariadb::start(const std::string& password,
                                                                    const ServerCertificate& certificate) {
  if (!fs::exists("/usr/sbin/mariadbd") || !fs::exists("/usr/bin/mariadb-install-db"))
    return std::unexpected("MariaDB is not installed");
  std::unique_ptr<Mariadb> db(new Mariadb());
  const fs::path root = db->dir_.path();
  // Mode 0711 lets `nobody` pass through to the directories below without being able to list this
  // one.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path home = root / "mariadb";
  fs::create_directories(home);
  // A server starting up deletes every leftover temporary table file in its
  // temporary directory, so servers sharing /tmp break each other's queries.
  const fs::path tmp = home / "tmp";
  fs::create_directories(tmp);
  // The server reads its key as `nobody`, so it gets a copy of its own.
  fs::copy_file(certificate.cert, home / "server.crt");
  fs::copy_file(certificate.key, home / "server.key");
  // This has to follow the copies so that they change owner too. The server also creates its
  // socket, pid file and log in this directory, so `nobody` must be able to write to it.
  if (!quietly("chown -R nobody " + home.string())) return std::unexpected("cannot chown");
  const fs::path data = home / "data";
  if (!quietly(
          "mariadb-install-db --no-defaults --user=nobody --datadir=" + data.string() +
          " --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve --innodb-log-file-size=8M"))
    return std::unexpected("mariadb-install-db failed");

  // The port is picked after the slow installation step, which keeps the time between choosing and
  // binding it short.
  db->port_ = free_loopback_port();
  const fs::path socket = home / "sock";
  std::vector<std::string> args{"/usr/sbin/mariadbd",
                                "--no-defaults",
                                "--user=nobody",
                                "--datadir=" + data.string(),
                                "--socket=" + socket.string(),
                                "--tmpdir=" + tmp.string(),
                                "--port=" + std::to_string(db->port_),
                                "--bind-address=127.0.0.1",
                                "--skip-name-resolve",
                                "--pid-file=" + (home / "pid").string(),
                                "--log-error=" + (home / "log").string(),
                                "--ssl-cert=" + (home / "server.crt").string(),
                                "--ssl-key=" + (home / "server.key").string(),
                                "--innodb-buffer-pool-size=16M",
                                "--innodb-log-file-size=8M",
                                "--skip-log-bin"};
  // The pointers refer into args, which must stay unchanged until the spawn; the null entry ends
  // the list.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input, output and error all go to /dev/null; the server's messages are found in the
  // file given by --log-error.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn does not search PATH, which is why the first argument is an absolute path. It
  // returns the error number instead of setting errno.
  const int spawned = posix_spawn(&db->pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // On failure the pid may hold anything, and the destructor signals any positive value.
    db->pid_ = -1;
    return std::unexpected("mariadbd could not be started");
  }
  const std::string ping = "mariadb-admin --no-defaults -S " + socket.string() + " -uroot ping";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A successful spawn only means that the process exists; the ping shows when it takes
  // connections.
  while (!quietly(ping)) {
    // Checking for an exited child ends the wait at once instead of pinging a dead server for the
    // full 60 seconds.
    if (std::chrono::steady_clock::now() > until || waitpid(db->pid_, nullptr, WNOHANG) == db->pid_)
      return std::unexpected("mariadbd did not come up");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!db->sql("CREATE USER 'tarno'@'127.0.0.1' IDENTIFIED BY '" + password +
               "'; GRANT ALL ON *.* TO 'tarno'@'127.0.0.1'; CREATE DATABASE app"))
    return std::unexpected("cannot create the test account");
  return db;
}

// The text is placed between double quotes for the shell, so SQL strings in single quotes arrive
// intact. The result is true only if the client exits with 0.
bool Mariadb::sql(const std::string& text) const {
  return quietly("mariadb --no-defaults -S " + (dir_.path() / "mariadb" / "sock").string() + " -uroot -e \"" + text +
                 "\"");
}

Mariadb::~Mariadb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // A child reaper of the test may collect it first; either way it is gone
  // before its directory is removed.
  for (int i = 0; i < 500; ++i) {
    // Signal 0 only tests whether the process exists, and ESRCH says that it is gone. At 500
    // rounds of 10 ms the wait lasts about 5 s at most.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_ || (::kill(pid_, 0) != 0 && errno == ESRCH)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tarno::testing
