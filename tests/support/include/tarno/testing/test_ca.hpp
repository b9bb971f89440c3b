#pragma once
// A certificate authority of a test's own, made with the openssl tool: its
// root, and server certificates it signs for the loopback names, so that
// servers the tests start can speak TLS that a client verifies fully.
#include <expected>
#include <filesystem>
#include <string>

namespace tarno::testing {

struct ServerCertificate {
  std::filesystem::path cert;  // PEM, the leaf only
  std::filesystem::path key;   // PEM, unencrypted
};

class TestCa {
 public:
  // A new root (named `name`) in `dir`, which must exist.
  static std::expected<TestCa, std::string> create(const std::filesystem::path& dir, const std::string& name);

  const std::filesystem::path& root() const { return root_; }
  // A certificate for `names` (subjectAltName entries, "localhost" and
  // 127.0.0.1 by default), signed by this root; its files go in `dir` under
  // `stem`.
  std::expected<ServerCertificate, std::string> issue(const std::filesystem::path& dir, const std::string& stem,
                                                      const std::string& names = "DNS:localhost,IP:127.0.0.1") const;

 private:
  std::filesystem::path root_;
  std::filesystem::path key_;
};

}  // namespace tarno::testing
