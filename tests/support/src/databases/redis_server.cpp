/*
 * Runs a throwaway redis-server on a loopback port for tests and talks to it through redis-cli.
 * start() makes a temporary directory, adds certificates there when TLS is asked for, then calls
 * launch() with a fresh port until one attempt succeeds. The configuration, keys and log live in
 * that directory, and launch() reads the log to learn when the server is ready. The destructor
 * ends the process first and removes the directory after it.
 */
#include "tarno/testing/redis_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "tarno/kernel/process.hpp"
#include "tarno/testing/loopback.hpp"
#include "tarno/testing/command.hpp"

namespace tarno::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The process handles live in this map under their pid, while the server object keeps just pid_.
// An entry is erased once try_wait() has reported the exit.
std::map<pid_t, std::unique_ptr<kernel::Child>>& children() {
  static std::map<pid_t, std::unique_ptr<kernel::Child>> live;
  return live;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string suffix() {
  std::random_device random;
  return std::to_string(random()) + std::to_string(random());
}

std::expected<void, std::string> run(const std::vector<std::string>& argv) {
  auto ran = run_command(argv);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0) return std::unexpected(argv[0] + " failed: " + ran->output);
  return {};
}

}  // namespace

std::expected<std::unique_ptr<RedisServer>, std::string> RedisServer::start(Options options) {
  if (!fs::exists("/usr/bin/redis-server")) return std::unexpected("redis-server is not installed");
  // The object exists before anything can fail, so an early return below runs the destructor,
  // which removes the directory and stops a child still recorded in pid_.
  std::unique_ptr<RedisServer> server(new RedisServer);
  server->options_ = std::move(options);
  server->dir_ = fs::temp_directory_path() / ("tarno-redis-" + suffix());
  fs::create_directories(server->dir_);
  if (server->options_.tls)
    if (auto made = server->make_certificates(); !made) return std::unexpected(made.error());
  // A free port is only known to be free when it is looked up, and another process can take it
  // before redis binds it. Each attempt therefore picks a new port, and the fifth failure is the
  // one reported.
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->port_ = free_loopback_port();
    auto launched = server->launch();
    if (launched) return server;
    if (attempt == 4) return std::unexpected(launched.error());
  }
  return std::unexpected("redis-server did not start");
}

std::expected<void, std::string> RedisServer::make_certificates() {
  const std::string d = dir_.string();
  // Two unrelated self-signed authorities are made. The server certificate below is signed by ca
  // alone, so a client that trusts just other-ca has to reject it.
  for (const char* name : {"ca", "other-ca"}) {
    const std::string base = d + "/" + name;
    if (auto made = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", base + ".key", "-out", base + ".pem", "-days", "2", "-subj",
                         std::string("/CN=tarno test ") + name});
        !made)
      return made;
  }
  write_file(dir_ / "server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  if (auto made = run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=localhost"});
      !made)
    return made;
  return run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
              "-CAcreateserial", "-out", d + "/server.pem", "-days", "2", "-extfile", d + "/server.ext"});
}

std::expected<void, std::string> RedisServer::launch() {
  const std::string d = dir_.string();
  std::string config;
  config += "bind 127.0.0.1\n";
  if (options_.tls) {
    // Port 0 turns the plain listener off, so with TLS on the chosen port speaks nothing but TLS.
    // Clients need no certificate of their own.
    config += "port 0\ntls-port " + std::to_string(port_) + "\n";
    config += "tls-cert-file " + d + "/server.pem\ntls-key-file " + d + "/server.key\n";
    config += "tls-ca-cert-file " + d + "/ca.pem\ntls-auth-clients no\n";
  } else {
    config += "port " + std::to_string(port_) + "\n";
  }
  config += "dir " + d + "\nlogfile " + d + "/redis.log\n";
  // Nothing is persisted, and daemonize no keeps the server in the spawned process, so that its
  // pid stays the one to wait for and to signal.
  config += "save \"\"\nappendonly no\ndaemonize no\nprotected-mode no\n";
  // The caller's lines come last because redis lets a later line override an earlier one for the
  // same setting.
  for (const auto& line : options_.config) config += line + "\n";
  write_file(dir_ / "redis.conf", config);
  // A retry appends to the same log, so only text past this offset belongs to the new process. If
  // an earlier attempt left 900 bytes, the search for the ready line starts at 900 and cannot
  // match an old one.
  const std::size_t log_size = fs::exists(dir_ / "redis.log") ? fs::file_size(dir_ / "redis.log") : 0;

  kernel::ProcessOptions process;
  process.argv = {"/usr/bin/redis-server", d + "/redis.conf"};
  process.in = kernel::Stdio::null();
  process.out = kernel::Stdio::null();
  process.err = kernel::Stdio::null();
  auto child = kernel::spawn_process_blocking(process);
  if (!child) return std::unexpected("redis-server: " + child.error().message);
  pid_ = child->pid();
  children()[pid_] = std::make_unique<kernel::Child>(std::move(*child));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (children()[pid_]->try_wait()) {
      children().erase(pid_);
      // The child is gone, so the destructor must not look for this pid or signal it.
      pid_ = -1;
      return std::unexpected("redis-server exited: " + log().substr(std::min(log_size, log().size())));
    }
    if (log().find("Ready to accept connections", log_size) != std::string::npos) return {};
    std::this_thread::sleep_for(10ms);
  }
  return std::unexpected("redis-server did not start: " + log());
}

RedisServer::~RedisServer() {
  if (pid_ > 0) {
    auto it = children().find(pid_);
    if (it != children().end()) {
      it->second->kill(SIGTERM);
      const auto until = std::chrono::steady_clock::now() + 5s;
      bool killed = false;
      while (!it->second->try_wait()) {
        // SIGTERM gives the server five seconds to leave. After that SIGKILL is sent once, and the
        // loop goes on until the exit has been collected.
        if (!killed && std::chrono::steady_clock::now() >= until) {
          it->second->kill(SIGKILL);
          killed = true;
        }
        std::this_thread::sleep_for(5ms);
      }
      children().erase(it);
    }
  }
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

std::string RedisServer::log() const { return read_file(dir_ / "redis.log"); }
std::string RedisServer::ca_pem() const { return read_file(dir_ / "ca.pem"); }
std::string RedisServer::other_ca_pem() const { return read_file(dir_ / "other-ca.pem"); }

std::expected<std::string, std::string> RedisServer::cli(const std::vector<std::string>& args) const {
  return cli_with_input(args, {});
}

std::expected<std::string, std::string> RedisServer::pipe(const std::string& commands) const {
  auto ran = cli_with_input({"--pipe"}, commands);
  // In pipe mode the verdict is read from the summary redis-cli prints, so output without a zero
  // error count is returned as the error.
  if (ran && ran->find("errors: 0,") == std::string::npos) return std::unexpected(*ran);
  return ran;
}

// Encodes one command as a RESP array of bulk strings, fit for pipe(). {"GET", "k"} becomes *2,
// $3, GET, $1, k, each ended by CR LF. Lengths count bytes, so an argument may itself contain
// spaces, line ends or zeros.
std::string RedisServer::resp(const std::vector<std::string>& command) {
  std::string out;
  out += '*';
  out += std::to_string(command.size());
  out += "\r\n";
  for (const auto& argument : command) {
    out += '$';
    out += std::to_string(argument.size());
    out += "\r\n";
    out += argument;
    out += "\r\n";
  }
  return out;
}

std::expected<std::string, std::string> RedisServer::cli_with_input(const std::vector<std::string>& args,
                                                                    const std::string& input) const {
  std::vector<std::string> argv{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  if (options_.tls) {
    argv.insert(argv.end(), {"--tls", "--cacert", (dir_ / "ca.pem").string()});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = run_command(argv, input);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0) return std::unexpected(ran->output);
  return ran->output;
}

}  // namespace tarno::testing
