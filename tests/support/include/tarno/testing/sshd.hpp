#pragma once
// OpenSSH peers for tests: an sshd started on a loopback port in a temporary
// directory of its own, client key pairs, an ssh-agent and a throwaway
// local user with a password.
//
//   auto sshd = Sshd::start({"MaxSessions 2"});
//   if (!sshd) GTEST_SKIP() << sshd.error();
//   auto key = make_key((*sshd)->dir() / "id_ed25519");
//   (*sshd)->authorize(*key);
//
// What the fixture needs of the machine: /usr/sbin/sshd and ssh-keygen
// (openssh-server, openssh-client); to run as root, because sshd must (it
// creates /run/sshd, its privilege separation directory, when missing);
// ssh-agent and ssh-add for SshAgent; useradd, chpasswd and userdel for
// LocalUser. Every sshd gets fresh host keys, logs to a file in its
// directory (`log()`), listens on 127.0.0.1 only, reads authorized keys from
// its own directory with StrictModes off (the directory is under /tmp), and
// lets root log in with keys. Password and keyboard-interactive logins need
// a LocalUser: keyboard-interactive goes through PAM ("UsePAM yes"), whose
// session modules may fail in a container, so such a server serves
// authentication tests only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tarno/testing/command.hpp"

namespace tarno::testing {

// A client key pair written by ssh-keygen.
struct KeyPair {
  std::filesystem::path private_path;
  std::string private_text;
  std::string public_line;  // "ssh-ed25519 AAAA… comment"
  std::string fingerprint;  // "SHA256:…"
};

// `type` is an ssh-keygen -t value ("ed25519", "rsa", "ecdsa").
std::expected<KeyPair, std::string> make_key(const std::filesystem::path& path, const std::string& type = "ed25519",
                                             const std::string& passphrase = "");

class Sshd {
 public:
  struct Options {
    // Lines appended to the configuration; the first value of a keyword
    // wins in sshd, so these come before the fixture's defaults.
    std::vector<std::string> config;
    // Extra command-line arguments, such as "-ddd" (debug mode: one
    // connection, then sshd exits).
    std::vector<std::string> args;
  };

  static std::expected<std::unique_ptr<Sshd>, std::string> start(Options options);
  static std::expected<std::unique_ptr<Sshd>, std::string> start(std::vector<std::string> config = {}) {
    return start(Options{std::move(config), {}});
  }

  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The SHA-256 fingerprint of its ed25519 host key.
  const std::string& host_key_fingerprint() const { return fingerprint_; }
  // Everything it has logged so far.
  std::string log() const;
  pid_t pid() const { return pid_; }

  // Adds the key to the authorized keys of every user.
  bool authorize(const KeyPair& key);
  // Kills the listener with SIGKILL and waits for it; established
  // connections live on in their own processes unless `sessions` is set,
  // which kills every sshd process started from this directory.
  void kill(bool sessions = true);
  // Stops (SIGSTOP) or resumes (SIGCONT) every process serving a
  // connection, so that the server goes silent without closing anything.
  void freeze(bool frozen);
  // Stops it (if running), makes new host keys and starts it again on the
  // same port.
  std::expected<void, std::string> restart(bool new_host_keys);

 private:
  Sshd() = default;
  std::expected<void, std::string> launch();
  std::expected<void, std::string> write_host_keys();

  Options options_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string fingerprint_;
};

// An ssh-agent on a socket of its own, stopped with the object.
class SshAgent {
 public:
  static std::expected<std::unique_ptr<SshAgent>, std::string> start(const std::filesystem::path& dir);
  ~SshAgent();
  const std::filesystem::path& socket() const { return socket_; }
  bool add(const KeyPair& key);

 private:
  SshAgent() = default;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

// A local user that exists for the life of the object, with a password,
// the home directory given and /bin/sh as its shell.
class LocalUser {
 public:
  static std::expected<std::unique_ptr<LocalUser>, std::string> create(const std::filesystem::path& home);
  ~LocalUser();
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  LocalUser() = default;
  std::string name_;
  std::string password_;
};

}  // namespace tarno::testing
