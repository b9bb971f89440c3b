#pragma once
// Redis peers for tests: a redis-server started on a loopback port in a
// temporary directory of its own, with no persistence.
//
//   auto redis = RedisServer::start({.config = {"requirepass secret"}});
//   if (!redis) GTEST_SKIP() << redis.error();
//
// With `tls`, the server listens with TLS only, on a certificate for
// "localhost" and 127.0.0.1 signed by a CA made for it (`ca_pem()`); a
// second, unrelated CA (`other_ca_pem()`) serves tests of a wrong trust.
// What the fixture needs of the machine: redis-server and redis-cli
// (redis-server, redis-tools) and, for TLS, the openssl program.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarno::testing {

class RedisServer {
 public:
  struct Options {
    std::vector<std::string> config;  // lines added to the configuration
    bool tls = false;
  };

  static std::expected<std::unique_ptr<RedisServer>, std::string> start(Options options);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string log() const;
  std::string ca_pem() const;
  std::string other_ca_pem() const;

  // redis-cli against this server with `args` (authentication options
  // included by the caller); its output, or why it failed.
  std::expected<std::string, std::string> cli(const std::vector<std::string>& args) const;
  // Many commands at once: `commands` in RESP, sent by redis-cli --pipe.
  std::expected<std::string, std::string> pipe(const std::string& commands) const;
  // A command in RESP, for pipe().
  static std::string resp(const std::vector<std::string>& command);

 private:
  RedisServer() = default;
  std::expected<void, std::string> make_certificates();
  std::expected<void, std::string> launch();
  std::expected<std::string, std::string> cli_with_input(const std::vector<std::string>& args,
                                                         const std::string& input) const;

  Options options_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarno::testing
