#pragma once
// A PostgreSQL 15 server of the test's own: initdb in a temporary directory
// as the unprivileged user `nobody` (the server refuses to run as root),
// listening on a free loopback port with password (SCRAM) logins, stopped
// and removed with the object.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarno/testing/loopback.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/testing/test_ca.hpp"

namespace tarno::testing {

class Postgres {
 public:
  // The superuser is "postgres" with `password`; the reason when the
  // server cannot start here. With `certificate` the listener also takes
  // TLS connections (plain ones still pass).
  static std::expected<std::unique_ptr<Postgres>, std::string> start(
      const std::string& password, const std::optional<ServerCertificate>& certificate = std::nullopt);

  struct Setup {
    std::optional<ServerCertificate> certificate;
    // Lines put before the default pg_hba.conf rules, which they override.
    std::vector<std::string> hba;
    // A glibc locale (such as "de_DE") made for the server alone, whose
    // language its messages then speak; empty for English.
    std::string messages_locale;
  };
  static std::expected<std::unique_ptr<Postgres>, std::string> start(const std::string& password, const Setup& setup);
  ~Postgres();

  std::uint16_t port() const { return port_; }
  // Runs one SQL text through psql as the superuser; whether it succeeded.
  bool sql(const std::string& text) const;

 private:
  Postgres() = default;
  TempDir dir_;
  std::filesystem::path bin_;
  std::uint16_t port_ = 0;
  std::string password_;
  bool running_ = false;
};

}  // namespace tarno::testing
