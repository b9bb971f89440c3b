#include "trust_roots.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tarno::core::database {
namespace fs = std::filesystem;

namespace {

std::string setting(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value && *value) return value;
  return fallback;
}

// The directories OpenSSL looks in: a colon-separated list.
std::vector<std::string> directories(const std::string& list) {
  std::vector<std::string> out;
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    if (auto part = rest.substr(0, colon); !part.empty()) out.emplace_back(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// What identifies one state of the store: each path with its change time
// and size, so that a root added while the daemon runs is seen.
std::string state_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + "|-;";
  return path + "|" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "|" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "|" +
         std::to_string(st.st_size) + ";";
}

// OpenSSL reads only the entries of a hashed directory named by eight hex
// digits, a dot and a sequence number.
bool hashed_name(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  for (std::size_t i = 9; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Every certificate of a PEM file, trusted-certificate forms included, as
// DER; a file that does not read adds nothing.
void read_certificates(const std::string& path, std::set<std::string>& out) {
  BIO* in = BIO_new_file(path.c_str(), "r");
  if (!in) {
    ERR_clear_error();
    return;
  }
  while (X509* cert = PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    if (size > 0) out.emplace(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the file reads as an error
  BIO_free(in);
}

std::shared_ptr<const TrustRoots> gather(const std::string& file, const std::vector<std::string>& dirs) {
  std::set<std::string> certificates;
  read_certificates(file, certificates);
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      if (hashed_name(entry.path().filename().string())) read_certificates(entry.path().string(), certificates);
  }
  if (certificates.empty()) return nullptr;

  std::string pem;
  BIO* out = BIO_new(BIO_s_mem());
  if (!out) return nullptr;
  for (const auto& der : certificates) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      PEM_write_bio_X509(out, cert);
      X509_free(cert);
    }
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  if (size > 0) pem.assign(data, static_cast<std::size_t>(size));
  BIO_free(out);
  ERR_clear_error();

  // An anonymous file in memory: nothing on disk to clean up or to race
  // for, and every open of its /proc path reads it from the start.
  const int fd = ::memfd_create("tarno-trust-roots", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  for (std::size_t done = 0; done < pem.size();) {
    const ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
    if (n <= 0) {
      ::close(fd);
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  return std::make_shared<const TrustRoots>(fd, "/proc/self/fd/" + std::to_string(fd));
}

}  // namespace

TrustRoots::~TrustRoots() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const TrustRoots> trust_roots() {
  static std::mutex lock;
  static std::string held_state;
  static std::shared_ptr<const TrustRoots> held;

  const std::string file = setting(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  const auto dirs = directories(setting(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
  std::string state = state_of(file);
  for (const auto& dir : dirs) state += state_of(dir);

  std::lock_guard guard(lock);
  if (held && state == held_state) return held;
  held = gather(file, dirs);
  held_state = held ? std::move(state) : std::string();
  return held;
}

}  // namespace tarno::core::database
