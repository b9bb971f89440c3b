#pragma once
// A MariaDB 10.11 server of the test's own: mariadb-install-db in a
// temporary directory, run as the unprivileged user `nobody`, listening on a
// free loopback port with TLS from a certificate the test issues, stopped
// and removed with the object.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "tarno/testing/temp_dir.hpp"
#include "tarno/testing/test_ca.hpp"

namespace tarno::testing {

class Mariadb {
 public:
  // The server with `certificate` on its TLS listener; the account
  // "tarno"@"127.0.0.1" with `password` may do everything, and the database
  // "app" exists. The reason when the server cannot start here.
  static std::expected<std::unique_ptr<Mariadb>, std::string> start(const std::string& password,
                                                                    const ServerCertificate& certificate);
  ~Mariadb();

  std::uint16_t port() const { return port_; }
  // Runs SQL as the server's root over its Unix socket; whether it succeeded.
  bool sql(const std::string& text) const;

 private:
  Mariadb() = default;
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarno::testing
