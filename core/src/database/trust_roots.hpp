#pragma once
// The roots the shared TLS policy trusts, for the PostgreSQL and MySQL
// client libraries: the system store's CA file and its directories of
// hashed certificates (SSL_CERT_FILE and SSL_CERT_DIR when set), gathered
// into one PEM file and, for a client that looks roots up by subject, one
// directory of hashed certificates. Both libraries read their trust anchors
// from a file or directory of their own; given only the CA file they would
// miss every root the policy finds in the directories.
#include <memory>
#include <string>

namespace tarno::core::database {

class TrustRoots {
 public:
  TrustRoots(int fd, std::string path, std::string directory, bool owned)
      : fd_(fd), path_(std::move(path)), directory_(std::move(directory)), owned_(owned) {}
  ~TrustRoots();
  TrustRoots(const TrustRoots&) = delete;
  TrustRoots& operator=(const TrustRoots&) = delete;

  // A path the libraries open and read; valid while this object lives.
  const std::string& path() const { return path_; }
  // The same roots as a hashed directory: one kept for these roots in a
  // directory private to the user, or, when that cannot be had, one of this
  // object's own, removed when it ends.
  const std::string& directory() const { return directory_; }

 private:
  int fd_;
  std::string path_;
  std::string directory_;
  bool owned_;
};

// The current roots, gathered again only when the file or a directory of
// the store changed. None when the store holds no certificate. Blocking.
std::shared_ptr<const TrustRoots> trust_roots();

}  // namespace tarno::core::database
