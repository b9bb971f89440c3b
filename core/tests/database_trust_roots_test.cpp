// The roots the database clients are handed: the hashed directory holds
// exactly the roots of the shared policy (its CA file and its directories),
// is gathered once per state of the store, and goes when its last holder
// lets go.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "../src/database/trust_roots.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/testing/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using tarno::core::database::trust_roots;
using tarno::testing::TempDir;
using tarno::testing::TestCa;

X509* read_pem(const fs::path& path) {
  BIO* in = BIO_new_file(path.c_str(), "r");
  if (!in) return nullptr;
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  return cert;
}

// Whether `leaf` verifies against the roots OpenSSL finds in `directory`,
// looked up by subject as a TLS client given only that directory does.
bool verifies_against(const std::string& directory, const fs::path& leaf) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_locations(store, nullptr, directory.c_str());
  X509* cert = read_pem(leaf);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  const bool ok = cert && X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  X509_STORE_free(store);
  return ok;
}

// A directory holding `root` under its subject hash, as the system keeps
// its hashed certificates.
fs::path hashed_copy(const fs::path& dir, const fs::path& root) {
  fs::create_directories(dir);
  X509* cert = read_pem(root);
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", cert ? X509_subject_name_hash(cert) : 0ul);
  X509_free(cert);
  fs::copy_file(root, dir / name, fs::copy_options::overwrite_existing);
  return dir;
}

// The store's variables cleared around a case, and the directories of
// roots placed in `runtime`, which the test removes.
struct Environment {
  explicit Environment(const fs::path& runtime) {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~Environment() {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
  }
};

TEST(DatabaseTrustRoots, TheDirectoryTrustsThePolicysRootsOnlyAndIsGatheredOncePerStateOfTheStore) {
  TempDir dir;
  auto trusted = TestCa::create(dir.path(), "trusted-ca");
  ASSERT_TRUE(trusted) << trusted.error();
  fs::create_directories(dir.path() / "stranger");
  auto stranger = TestCa::create(dir.path() / "stranger", "stranger-ca");
  ASSERT_TRUE(stranger) << stranger.error();
  auto mine = trusted->issue(dir.path(), "mine");
  ASSERT_TRUE(mine) << mine.error();
  auto theirs = stranger->issue(dir.path(), "theirs");
  ASSERT_TRUE(theirs) << theirs.error();
  const fs::path nothing = dir.path() / "no-such-file";
  const fs::path empty_dir = dir.path() / "empty";
  fs::create_directories(empty_dir);

  // The trusted root reaches the clients from the CA file or from a hashed
  // directory of the store.
  struct Case {
    const char* name;
    fs::path file;
    fs::path directory;
  };
  const Case cases[] = {
      {"the CA file", trusted->root(), empty_dir},
      {"a hashed directory", nothing, hashed_copy(dir.path() / "hashed", trusted->root())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment environment(dir.path());
    ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", c.directory.c_str(), 1);
    auto roots = trust_roots();
    ASSERT_TRUE(roots);
    EXPECT_TRUE(verifies_against(roots->directory(), mine->cert));
    EXPECT_FALSE(verifies_against(roots->directory(), theirs->cert));
    // Nothing changed in the store: the same roots, not gathered again.
    EXPECT_EQ(trust_roots(), roots);
  }

  // A root added while the daemon runs is trusted from the next connect on,
  // through a directory of its own.
  Environment environment(dir.path());
  const fs::path bundle = dir.path() / "bundle.pem";
  fs::copy_file(trusted->root(), bundle);
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ::setenv("SSL_CERT_DIR", empty_dir.c_str(), 1);
  auto before = trust_roots();
  ASSERT_TRUE(before);
  EXPECT_FALSE(verifies_against(before->directory(), theirs->cert));
  // A directory of roots some ended run left behind two days ago.
  const fs::path stale = fs::path(before->directory()).parent_path() / "0123456789abcdef0123456789abcdef";
  fs::create_directories(stale);
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(48));
  hashed_copy(empty_dir, stranger->root());
  auto after = trust_roots();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_TRUE(verifies_against(after->directory(), mine->cert));
  EXPECT_TRUE(verifies_against(after->directory(), theirs->cert));
  EXPECT_NE(after->directory(), before->directory());
  // Placing it took the one left behind, not the one in use.
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::is_directory(before->directory()));
  EXPECT_TRUE(verifies_against(before->directory(), mine->cert));
  EXPECT_FALSE(verifies_against(before->directory(), theirs->cert));

  // The same roots gathered again, as by the next run of the daemon, are
  // found where they were placed: runs leave no directory each behind.
  const std::string placed = after->directory();
  EXPECT_EQ(fs::path(placed).parent_path().parent_path(), dir.path()) << "in the user's runtime directory";
  after.reset();
  // The CA file written again: the store changed, its roots did not.
  fs::last_write_time(bundle, fs::last_write_time(bundle) + std::chrono::seconds(1));
  auto again = trust_roots();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->directory(), placed);
  // A directory taken from under the daemon is made again.
  fs::remove_all(placed);
  auto remade = trust_roots();
  ASSERT_TRUE(remade);
  EXPECT_TRUE(verifies_against(remade->directory(), mine->cert));
  EXPECT_TRUE(verifies_against(remade->directory(), theirs->cert));

  // A store without a root gives none.
  ::setenv("SSL_CERT_FILE", nothing.c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir.path() / "absent").c_str(), 1);
  EXPECT_FALSE(trust_roots());
}

}  // namespace
