#pragma once
// What the benchmarks that start the real daemon share: where tarnod is, a
// large text file to cat, a loopback sshd with a client key it accepts, and
// a saved host on it whose key the daemon trusts.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::bench {

// The tarnod built beside this program, or $TARNOD.
inline std::filesystem::path tarnod() {
  if (const char* given = std::getenv("TARNOD")) return given;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "daemon" / "tarnod";
}

inline constexpr std::size_t kCatBytes = 256u << 20;

// A file of kCatBytes in lines of 80 bytes (the last line ends past it), made
// once and kept for later runs.
inline const std::filesystem::path& cat_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / "tarno-bench-cat-256.txt";
    std::error_code ec;
    if (std::filesystem::file_size(p, ec) == (kCatBytes + 79) / 80 * 80) return p;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::string line(79, 'x');
    line += '\n';
    for (std::size_t written = 0; written < kCatBytes; written += line.size()) out << line;
    return p;
  }();
  return path;
}

// One sshd on loopback and a client key it accepts.
struct SshServer {
  testing::TempDir dir;
  std::unique_ptr<testing::Sshd> sshd;
  std::optional<testing::KeyPair> key;
  std::string error;  // set when the server could not start

  // `config`: further sshd settings.
  explicit SshServer(std::vector<std::string> config = {}) {
    config.insert(config.begin(), "LogLevel ERROR");
    auto started = testing::Sshd::start(std::move(config));
    if (!started) {
      error = started.error();
      return;
    }
    sshd = std::move(*started);
    auto made = testing::make_key(dir / "id_ed25519");
    if (!made) {
      error = made.error();
      return;
    }
    key = std::move(*made);
    sshd->authorize(*key);
  }

  // An OpenSSH client command line to root on this server through the
  // control socket `master`, with `extra` options before the destination.
  std::vector<std::string> ssh_through(const std::string& master, const std::vector<std::string>& extra,
                                       std::string command = {}) const {
    std::vector<std::string> argv = {"ssh",
                                     "-S",
                                     master,
                                     "-F",
                                     "/dev/null",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-i",
                                     key->private_path.string(),
                                     "-p",
                                     std::to_string(sshd->port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("root@127.0.0.1");
    if (!command.empty()) argv.push_back(std::move(command));
    return argv;
  }
};

// Saves the server's key as an identity and a host on it without shell
// integration, and trusts the server's host key the way the desktop does;
// the saved host. `call` answers one control request with its response.
inline nlohmann::json save_trusted_host(
    const std::function<nlohmann::json(std::string_view, const nlohmann::json&)>& call, const SshServer& server) {
  using nlohmann::json;
  const json identity = call("identities.save", {{"identity", {{"id", ""}, {"name", "k"}, {"kind", "key"}}},
                                                 {"private_key", server.key->private_text}})["result"];
  json host = call("hosts.save", {{"host",
                                   {{"id", ""},
                                    {"name", "bench"},
                                    {"address", "127.0.0.1"},
                                    {"port", server.sshd->port()},
                                    {"username", "root"},
                                    {"auth", "key"},
                                    {"identity_id", identity["id"]},
                                    {"options", {{"shell_integration", false}}}}}})["result"];
  const json refusal = call("hosts.test", {{"host", host}})["error"]["data"];
  call("trust.accept", {{"trust_id", refusal["trust_id"]}, {"fingerprint", refusal["fingerprint"]}});
  return host;
}

// A loopback sshd and a tarnod with a trusted saved host on it.
struct TarnodWithHost {
  SshServer server;
  testing::TempDir dir;
  std::optional<testing::Daemon> daemon;
  std::string host_id;
  std::string error;  // set when the set-up failed

  explicit TarnodWithHost(std::vector<std::string> sshd_config = {}) : server(std::move(sshd_config)) {
    if (!server.error.empty()) {
      error = server.error;
      return;
    }
    auto run = testing::Daemon::start({tarnod(), dir / "data", dir.path(), {}});
    if (!run) {
      error = "cannot start tarnod: " + run.error();
      return;
    }
    daemon.emplace(std::move(*run));
    host_id = save_trusted_host([this](std::string_view m, const nlohmann::json& p) { return call(m, p); }, server)
                  .value("id", "");
  }
  ~TarnodWithHost() {
    if (daemon) daemon->stop();
  }
  // The options with which OpenSSH's ssh reaches the server as root with
  // the client key, for a reference run beside the daemon.
  std::vector<std::string> openssh_options() const {
    return {"-o", "BatchMode=yes",  "-o", "StrictHostKeyChecking=no",        "-o", "UserKnownHostsFile=/dev/null",
            "-o", "LogLevel=ERROR", "-i", server.key->private_path.string(), "-p", std::to_string(server.sshd->port())};
  }
  // The program's exit status, run with the daemon's HOME. The daemon's
  // child reaper waits for every child of this process, so no std::system.
  int run(std::vector<std::string> argv) const {
    const std::string program = argv.front();
    argv.erase(argv.begin());
    return testing::run_program({program, dir / "data", dir.path(), {}}, argv).status;
  }
  // OpenSSH's sftp running the batch file `batch` of dir as root on the
  // server; whether it succeeded.
  bool sftp(const std::string& batch) const {
    auto ran = testing::run_command(
        {"sftp", "-q", "-b", (dir / batch).string(), "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-i",
         server.key->private_path.string(), "-P", std::to_string(server.sshd->port()), "root@127.0.0.1"});
    return ran && ran->exit_code == 0;
  }
  // The whole answer, or null when the daemon cannot be reached.
  nlohmann::json call(std::string_view method, const nlohmann::json& params) {
    auto got = daemon->call(method, params, std::chrono::seconds(30));
    return got ? *got : nlohmann::json();
  }
};

}  // namespace tarno::bench
