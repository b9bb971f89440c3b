#include "trust_roots.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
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

bool write_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Root {
  unsigned long subject_hash = 0;
  std::string pem;
};

std::vector<Root> as_pem(const std::set<std::string>& certificates) {
  std::vector<Root> roots;
  BIO* out = BIO_new(BIO_s_mem());
  if (!out) return roots;
  for (const auto& der : certificates) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) continue;
    (void)BIO_reset(out);
    char* data = nullptr;
    if (PEM_write_bio_X509(out, cert) == 1)
      if (const long size = BIO_get_mem_data(out, &data); size > 0)
        roots.push_back({X509_subject_name_hash(cert), std::string(data, static_cast<std::size_t>(size))});
    X509_free(cert);
  }
  BIO_free(out);
  ERR_clear_error();
  return roots;
}

// Where the directory of roots is made: the user's runtime directory when
// there is one (memory, private to the user), else the temporary directory.
fs::path scratch_parent() {
  std::error_code ec;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && fs::is_directory(runtime, ec))
    return runtime;
  auto temp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : temp;
}

// A real directory of this user that no one else may write to.
bool ours(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    out += pair;
  }
  return out;
}

// The names OpenSSL looks the roots up by: the subject hash and a sequence
// number among the roots that share it.
std::vector<std::string> names_of(const std::vector<Root>& roots) {
  std::vector<std::string> names;
  std::map<unsigned long, int> taken;
  for (const auto& root : roots) {
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.%d", root.subject_hash, taken[root.subject_hash]++);
    names.emplace_back(name);
  }
  return names;
}

bool fill(const std::string& directory, const std::vector<Root>& roots, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const int fd = ::open((directory + "/" + names[i]).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && write_all(fd, roots[i].pem);
    if (fd >= 0) ::close(fd);
    if (!written) return false;
  }
  return true;
}

bool complete(const std::string& directory, const std::vector<std::string>& names) {
  if (!ours(directory)) return false;
  struct stat st {};
  return std::ranges::all_of(names, [&](const std::string& name) {
    return ::lstat((directory + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
}

// A directory of roots not used for this long was left behind by a run
// that ended (or by roots since changed), and is removed when another is
// placed beside it. One in use is marked at least once per kInUseMark.
constexpr long kLeftBehind = 24 * 3600;
constexpr long kInUseMark = 3600;

void prune(const std::string& shared, const std::string& keep) {
  std::error_code ec;
  const auto now = std::time(nullptr);
  for (const auto& entry : fs::directory_iterator(shared, ec)) {
    const std::string path = entry.path().string();
    struct stat st {};
    if (path == keep || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (now - st.st_mtime > kLeftBehind) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  }
}

struct Placed {
  std::string directory;
  bool owned = false;
};

// The roots as a directory of the kind OpenSSL looks roots up in, one per
// file named by its subject hash: a client handed it reads only the issuer
// it looks for, where given the file it parses every root on each connect.
// It is named by the digest of the roots, in a directory private to the
// user, so that every daemon run with the same roots finds it made and
// none leaves another behind, however it ends. When that directory is not
// the user's own, a private directory of this process's is made instead,
// removed when the roots are dropped. Empty on failure.
Placed hashed_directory(const std::vector<Root>& roots, std::string_view pem) {
  const auto parent = scratch_parent();
  const auto names = names_of(roots);
  const std::string shared = (parent / ("tarno-trust-roots-" + std::to_string(::geteuid()))).string();
  const std::string digest = sha256_hex(pem);
  if ((::mkdir(shared.c_str(), 0700) == 0 || errno == EEXIST) && ours(shared) && !digest.empty()) {
    const std::string target = shared + "/" + digest.substr(0, 32);
    if (complete(target, names)) {
      (void)::utimensat(AT_FDCWD, target.c_str(), nullptr, 0);  // in use again
      return {target, false};
    }
    std::string staging = shared + "/.new-XXXXXX";
    if (::mkdtemp(staging.data())) {
      const bool placed = fill(staging, roots, names) && ::rename(staging.c_str(), target.c_str()) == 0;
      std::error_code ec;
      if (!placed) fs::remove_all(staging, ec);
      if (placed) prune(shared, target);
      // Another run may have placed the same roots first.
      if (complete(target, names)) return {target, false};
    }
  }
  std::string directory = (parent / "tarno-trust-roots-XXXXXX").string();
  if (!::mkdtemp(directory.data())) return {};
  if (!fill(directory, roots, names)) {
    std::error_code ec;
    fs::remove_all(directory, ec);
    return {};
  }
  return {directory, true};
}

std::shared_ptr<const TrustRoots> gather(const std::string& file, const std::vector<std::string>& dirs) {
  std::set<std::string> certificates;
  read_certificates(file, certificates);
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      if (hashed_name(entry.path().filename().string())) read_certificates(entry.path().string(), certificates);
  }
  const auto roots = as_pem(certificates);
  if (roots.empty()) return nullptr;
  std::string pem;
  for (const auto& root : roots) pem += root.pem;

  // An anonymous file in memory: nothing on disk to clean up or to race
  // for, and every open of its /proc path reads it from the start.
  const int fd = ::memfd_create("tarno-trust-roots", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto placed = write_all(fd, pem) ? hashed_directory(roots, pem) : Placed{};
  if (placed.directory.empty()) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<const TrustRoots>(fd, "/proc/self/fd/" + std::to_string(fd), std::move(placed.directory),
                                            placed.owned);
}

}  // namespace

TrustRoots::~TrustRoots() {
  if (fd_ >= 0) ::close(fd_);
  if (owned_) {
    std::error_code ec;
    fs::remove_all(directory_, ec);
  }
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
  // The directory is looked at too: a cleaner of the temporary directory,
  // or another run pruning it, may have taken it. One in use is marked so
  // now and then, so that no run takes it as left behind.
  struct stat st {};
  if (held && state == held_state && ::stat(held->directory().c_str(), &st) == 0) {
    if (std::time(nullptr) - st.st_mtime > kInUseMark)
      (void)::utimensat(AT_FDCWD, held->directory().c_str(), nullptr, 0);
    return held;
  }
  held = gather(file, dirs);
  held_state = held ? std::move(state) : std::string();
  return held;
}

}  // namespace tarno::core::database
