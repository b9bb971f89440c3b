/*
 * Makes a short-lived certificate authority and server certificates signed by it, by running the
 * openssl command line tool. The authority's certificate and key stay as files whose paths the
 * object remembers, and issuing reads them again, so they must outlive each later call.
 */
#include "tarno/testing/test_ca.hpp"

#include <cstdlib>
#include <fstream>

namespace tarno::testing {
namespace fs = std::filesystem;

namespace {

// Output is discarded, so the exit status is the one sign of failure the callers get.
bool quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::expected<TestCa, std::string> TestCa::create(const fs::path& dir, const std::string& name) {
  TestCa ca;
  ca.root_ = dir / (name + ".pem");
  ca.key_ = dir / (name + ".key");
  if (!quietly("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + name + "' -keyout " +
               ca.key_.string() + " -out " + ca.root_.string() +
               " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"))
    return std::unexpected("openssl could not make the test CA");
  return ca;
}

std::expected<ServerCertificate, std::string> TestCa::issue(const fs::path& dir, const std::string& stem,
                                                            const std::string& names) const {
  ServerCertificate out{dir / (stem + ".crt"), dir / (stem + ".key")};
  const fs::path request = dir / (stem + ".csr");
  const fs::path extensions = dir / (stem + ".ext");
  {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // openssl reads it.
    std::ofstream(extensions) << "subjectAltName=" << names
                              << "\n"
                                 "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
  }
  // The first command writes the key and the request that the second one signs; if it fails, the
  // second is not run.
  if (!quietly("openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout " + out.key.string() + " -out " +
               request.string()) ||
      !quietly("openssl x509 -req -days 2 -in " + request.string() + " -CA " + root_.string() + " -CAkey " +
               key_.string() + " -CAcreateserial -extfile " + extensions.string() + " -out " + out.cert.string()))
    return std::unexpected("openssl could not issue a server certificate");
  return out;
}

}  // namespace tarno::testing
