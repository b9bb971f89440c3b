/*
 * Checks the TLS client settings by connecting to real openssl s_server processes on the loopback
 * interface. Pki makes the certificates once with the openssl program, Server starts a child and
 * learns its port, and connect_with performs a handshake and a short HTTP request whose Outcome
 * the tests compare with the policy. Tests of the Tls fixture are skipped when the certificates
 * could not be made. The PrepareConnection and DefaultProvider tests need neither certificates nor
 * a server. The default provider belongs to the whole process, so the test that changes it resets
 * it before and after.
 */
#include "tarno/kernel/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tarno/testing/temp_dir.hpp"

// POSIX leaves it to the program to declare this; it is passed on so that the child processes
// inherit our environment.
extern char** environ;

namespace tarno::kernel::tls {
namespace {

namespace fs = std::filesystem;

// Runs a program to completion with its output in `log`; true on exit 0.
bool run(const std::vector<std::string>& args, const fs::path& log) {
  // The pointers borrow from args, which outlives the spawn. The const_cast only satisfies the
  // signature, as posix_spawnp does not write to the strings.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending matters because all the commands of one Pki share a log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in order, so standard error joins the log only because descriptor 1 was opened
  // just before.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns an error number directly, not -1 with errno, and there is then no child
  // to wait for.
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A child that was killed by a signal has no exit status and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads the whole file unchanged; one that cannot be opened gives an empty result.
Der read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A private CA with a server certificate for localhost and 127.0.0.1, and a
// client certificate, made once for the whole suite.
struct Pki {
  // Holds the keys, certificates and logs; each Server reads its certificate and key from here, so
  // it must outlive them.
  testing::TempDir dir;
  // Stays false unless each openssl command succeeded; the fixture looks at it before a test uses
  // the fields below.
  bool ok = false;
  Der ca_der, client_der, client_key_der, server_key_der;

  // Makes the root first, then a signed pair for server and client, then the DER copies. The
  // results are chained with &&, so the first failure skips the commands after it and leaves the
  // DER fields empty.
  Pki() {
    const auto p = [&](const char* name) { return (dir / name).string(); };
    const auto log = dir / "pki.log";
    // Names are matched against the subjectAltName entries. The temporary stream closes at the end
    // of the statement, so the file is complete before openssl reads it.
    std::ofstream(dir / "server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                         "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n";
    std::ofstream(dir / "client.ext") << "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n";
    // The root signs itself, and -nodes leaves its key without a passphrase, since nobody could
    // type one in.
    ok = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
              "-days", "2", "-subj", "/CN=Tarno Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"},
             log);
    // Each pass makes a key with a signing request, then has the root sign it with the matching
    // extension file. For the server the subject is CN=localhost, for the client CN=client.
    for (const char* who : {"server", "client"}) {
      const std::string w = who;
      ok = ok &&
           run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p((w + ".key").c_str()), "-out",
                p((w + ".csr").c_str()), "-subj", "/CN=" + (w == "server" ? std::string("localhost") : w)},
               log) &&
           run({"openssl", "x509", "-req", "-in", p((w + ".csr").c_str()), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                "-CAcreateserial", "-days", "2", "-out", p((w + ".pem").c_str()), "-extfile", p((w + ".ext").c_str())},
               log);
    }
    // The client's key is converted to unencrypted PKCS#8. The server's key is exported only to
    // serve later as a valid key that does not fit the client certificate.
    ok = ok && run({"openssl", "x509", "-in", p("ca.pem"), "-outform", "DER", "-out", p("ca.der")}, log) &&
         run({"openssl", "x509", "-in", p("client.pem"), "-outform", "DER", "-out", p("client.der")}, log) &&
         run({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", p("client.key"), "-outform", "DER", "-out",
              p("client.key.der")},
             log) &&
         run({"openssl", "pkey", "-in", p("server.key"), "-outform", "DER", "-out", p("server.key.der")}, log);
    if (ok) {
      ca_der = read_bytes(dir / "ca.der");
      client_der = read_bytes(dir / "client.der");
      client_key_der = read_bytes(dir / "client.key.der");
      server_key_der = read_bytes(dir / "server.key.der");
    }
  }
};

// The first call runs the openssl commands, which takes a while; later calls return the same
// object.
Pki& pki() {
  static Pki instance;
  return instance;
}

// `openssl s_server -www` on an ephemeral loopback port, killed with the object.
class Server {
 public:
  // Returns once the server listens or the start has failed. Nothing is thrown: a port of 0 is the
  // only sign of failure, so callers have to check it. The extra arguments follow the fixed ones.
  explicit Server(const std::vector<std::string>& extra) {
    const auto& dir = pki().dir;
    std::vector<std::string> args = {"openssl",
                                     "s_server",
                                     "-accept",
                                     "127.0.0.1:0",
                                     "-www",
                                     "-cert",
                                     (dir / "server.pem").string(),
                                     "-key",
                                     (dir / "server.key").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Built after the insert, which may move the strings and would leave earlier pointers
    // dangling.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps both pipe ends out of the child except for the copy that becomes its
    // standard output, because dup2 does not carry the flag over.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "s_server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Our copy of the write end is closed by now, so a server that exits early shows up as end of
    // file and not as 15 s of silence.
    out_ = out[0];
    if (spawned != 0) {
      pid_ = -1;
      return;
    }
    // It prints "ACCEPT 127.0.0.1:<port>" once it listens.
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      // Short polls of 200 ms let the loop check the deadline even when the server prints nothing.
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      // End of file means that the server is gone; the port stays 0.
      if (n <= 0) break;
      // A read may end in the middle of the line, so the pieces are collected.
      seen.append(buf, static_cast<std::size_t>(n));
      const auto at = seen.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
        // The marker is 17 characters long, so the digits start there, and stoi stops at whatever
        // follows them.
        port_ = std::stoi(seen.substr(at + 17));
        return;
      }
    }
  }
  ~Server() {
    // The check keeps kill from being called with -1, which would signal every process we may
    // signal. The wait after it reaps the child, so none is left as a zombie.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // A copy would kill the same child and close the same descriptor a second time.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  // Stays open as long as the server does; closing it sooner would give the server a broken pipe
  // on its next output.
  int out_ = -1;
  int port_ = 0;
};

struct Outcome {
  bool accepted = false;  // handshake done and the server answered a request
  std::string version;
  std::string cipher;
  // The NID of the key exchange group, comparable with OpenSSL's NID constants; 0 if the handshake
  // failed.
  int group = 0;
  // Filled in after a failed handshake too, so that a test can tell why the certificate was
  // refused.
  long verify_result = X509_V_OK;
};

// One blocking connection: handshake, then a GET that a server which rejects
// us after the handshake (TLS 1.3 client certificates) cannot answer.
Outcome connect_with(SSL_CTX* ctx, int port, std::optional<std::string> server_name) {
  Outcome outcome;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Ten seconds for each send or receive, so a silent server gives a failed outcome and not a
  // hang.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Reported here because the outcome alone would look like a refusal, which some tests expect.
    ADD_FAILURE() << "connect to s_server failed";
    return outcome;
  }
  SSL* ssl = SSL_new(ctx);
  // Without a name the preparation is left out altogether, which lets a test see how such a
  // connection ends.
  if (server_name) {
    auto prepared = prepare_connection(ssl, *server_name);
    EXPECT_TRUE(prepared) << (prepared ? "" : prepared.error().message);
  }
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    outcome.version = SSL_get_version(ssl);
    outcome.cipher = SSL_get_cipher_name(ssl);
    outcome.group = SSL_get_negotiated_group(ssl);
    const std::string_view request = "GET / HTTP/1.0\r\n\r\n";
    char reply[16] = {};
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
      int got = 0;
      // A read may return fewer bytes than asked for. Twelve is the length of "HTTP/1.0 200", all
      // that is needed to know that the request was answered.
      while (got < 12) {
        const int n = SSL_read(ssl, reply + got, 12 - got);
        if (n <= 0) break;
        got += n;
      }
      outcome.accepted = got == 12 && std::string_view(reply, 12) == "HTTP/1.0 200";
    }
  }
  // Must be read before SSL_free, which destroys the result along with the connection.
  outcome.verify_result = SSL_get_verify_result(ssl);
  SSL_free(ssl);
  ::close(fd);
  // OpenSSL keeps its errors in a queue per thread; what a refused handshake left there could be
  // taken for an error of the next connection.
  ERR_clear_error();
  return outcome;
}

// A client that takes whatever the server offers, to show that each refused
// server does serve someone.
std::shared_ptr<SSL_CTX> permissive_context() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // Level 0, here and in the cipher list, lets the old protocol versions through; the TLS 1.1 case
  // could not be served otherwise.
  SSL_CTX_set_security_level(ctx.get(), 0);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
  SSL_CTX_set_cipher_list(ctx.get(), "ALL:@SECLEVEL=0");
  SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  // The certificate is not checked, so a refusal by this client could only come from the protocol,
  // cipher or group.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can use the certificates
    // without checking again.
    if (!pki().ok) GTEST_SKIP() << "the openssl program could not make the test certificates";
  }

  // Gives a client that trusts the test root and presents no certificate. The builder is consumed
  // by the last step, hence the move.
  ClientConfig with_test_root() {
    const Der roots[] = {pki().ca_der};
    auto builder = client_builder(roots);
    EXPECT_TRUE(builder);
    return std::move(*builder).without_client_auth();
  }
};

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself. Tests that loop over servers construct Server directly, so that one failed start does
// not end the whole loop.
#define START_SERVER(name, ...)                       \
  Server name(std::vector<std::string>{__VA_ARGS__}); \
  if (name.port() == 0) GTEST_SKIP() << "openssl s_server did not start"

TEST_F(Tls, OffersExactlyThePolicy) {
  auto config = client_config();
  ASSERT_TRUE(config) << config.error().message;
  SSL_CTX* ctx = config->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);

  SSL* ssl = SSL_new(ctx);
  std::vector<std::uint16_t> offered;
  // This gives the ciphers that the connection would really offer, with the protocol versions and
  // security level taken into account.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
    offered.push_back(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i)));
  // The stack belongs to the caller, but the ciphers in it are OpenSSL's own, so only the stack is
  // freed.
  sk_SSL_CIPHER_free(ciphers);
  // Comparing vectors checks the order as well, which is the client's order of preference.
  EXPECT_EQ(offered, (std::vector<std::uint16_t>{0x1302, 0xC02C, 0xC030}));

  SSL_free(ssl);

  // The provider's own list must agree with what OpenSSL offers, or the described policy and the
  // real one would drift apart.
  std::vector<std::uint16_t> policy;
  for (const auto& suite : config->provider().cipher_suites()) policy.push_back(suite.id);
  EXPECT_EQ(policy, (std::vector<std::uint16_t>{0x1302, 0xC02C, 0xC030}));
}

TEST_F(Tls, TrustsAPrivateRootOnlyWhenGiven) {
  START_SERVER(server);
  const auto trusted = with_test_root();
  // One name matches the DNS entry of the certificate, the other its IP entry.
  for (const char* name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    const auto outcome = connect_with(trusted.native_handle(), server.port(), name);
    EXPECT_TRUE(outcome.accepted);
    EXPECT_EQ(outcome.version, "TLSv1.3");
    EXPECT_EQ(outcome.cipher, "TLS_AES_256_GCM_SHA384");
  }
  // The same server and name, but without the test root: the chain now ends at an issuer the
  // client does not know.
  auto system_only = client_config();
  ASSERT_TRUE(system_only);
  const auto refused = connect_with(system_only->native_handle(), server.port(), "localhost");
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.verify_result, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST_F(Tls, RefusesAServerCertifiedForAnotherName) {
  START_SERVER(server);
  const auto config = with_test_root();
  // None of these is in the certificate. The address ::1 is loopback too but not listed, and
  // "local" is only the beginning of a listed name.
  for (const char* name : {"wrong.example", "127.0.0.2", "::1", "local"}) {
    SCOPED_TRACE(name);
    const auto outcome = connect_with(config.native_handle(), server.port(), name);
    EXPECT_FALSE(outcome.accepted);
    EXPECT_NE(outcome.verify_result, X509_V_OK);
  }
  // A connection never told which name to expect must not pass either.
  const auto unnamed = connect_with(config.native_handle(), server.port(), std::nullopt);
  EXPECT_FALSE(unnamed.accepted);
  // The chain itself is good, so this result shows that the refusal is about the missing name.
  EXPECT_EQ(unnamed.verify_result, X509_V_ERR_HOSTNAME_MISMATCH);
}

TEST_F(Tls, ExchangesKeysOverEachPolicyGroup) {
  struct Case {
    const char* group;
    int nid;
  };
  const Case cases[] = {{"X25519", NID_X25519}, {"P-256", NID_X9_62_prime256v1}, {"P-384", NID_secp384r1}};
  const auto config = with_test_root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
      SCOPED_TRACE(version);
      // The server accepts a single group, so a finished handshake must have used it. Three groups
      // with two versions make six servers.
      Server server({"-groups", c.group, version});
      if (server.port() == 0) {
        ADD_FAILURE() << "openssl s_server did not start";
        continue;
      }
      const auto outcome = connect_with(config.native_handle(), server.port(), "localhost");
      EXPECT_TRUE(outcome.accepted);
      EXPECT_EQ(outcome.group, c.nid);
    }
  }
}

TEST_F(Tls, NegotiatesTls12WithTheRsaSuite) {
  START_SERVER(server, "-tls1_2");
  const auto outcome = connect_with(with_test_root().native_handle(), server.port(), "localhost");
  EXPECT_TRUE(outcome.accepted);
  EXPECT_EQ(outcome.version, "TLSv1.2");
  // The server's key is RSA, which rules out the ECDSA suite and leaves this one for TLS 1.2.
  EXPECT_EQ(outcome.cipher, "ECDHE-RSA-AES256-GCM-SHA384");
}

TEST_F(Tls, RefusesServersOutsideThePolicy) {
  struct Case {
    const char* what;
    std::vector<std::string> server_args;
  };
  // Each server is limited to a single choice that the policy leaves out, so there is nothing else
  // to agree on.
  const Case cases[] = {
      {"TLS 1.1 only", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}},
      {"TLS_AES_128_GCM_SHA256 only", {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256"}},
      {"TLS_CHACHA20_POLY1305_SHA256 only", {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}},
      {"ECDHE-RSA-AES128-GCM-SHA256 only", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}},
      {"AES256-GCM-SHA384 (no ECDHE) only", {"-tls1_2", "-cipher", "AES256-GCM-SHA384"}},
      {"P-521 key exchange only", {"-groups", "P-521"}},
  };
  const auto config = with_test_root();
  const auto permissive = permissive_context();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server server(c.server_args);
    if (server.port() == 0) {
      ADD_FAILURE() << "openssl s_server did not start";
      continue;
    }
    // Without this check, a server that could serve nobody would pass for one that the policy
    // refused.
    EXPECT_TRUE(connect_with(permissive.get(), server.port(), "localhost").accepted)
        << "the server serves a client that takes anything";
    EXPECT_FALSE(connect_with(config.native_handle(), server.port(), "localhost").accepted);
  }
}

TEST_F(Tls, ClientBuilderRefusesMalformedRoots) {
  Der truncated = pki().ca_der;
  truncated.resize(truncated.size() / 2);
  Der trailing = pki().ca_der;
  // One byte after a complete certificate: a parser that stops at the certificate's end would not
  // notice it.
  trailing.push_back(0);
  const Der malformed[] = {{}, {0x30, 0x03, 0x01}, truncated, trailing};
  for (const auto& bad : malformed) {
    SCOPED_TRACE(bad.size());
    // The good root comes first, to show that one bad entry fails the whole list and is not just
    // left out.
    const Der roots[] = {pki().ca_der, bad};
    auto builder = client_builder(roots);
    ASSERT_FALSE(builder);
    EXPECT_EQ(builder.error().kind, TlsErrorKind::bad_encoding);
    EXPECT_EQ(builder.error().message, "invalid certificate: bad encoding");
  }
  // A root given twice is no error, unlike a malformed one.
  const Der twice[] = {pki().ca_der, pki().ca_der};
  EXPECT_TRUE(client_builder(twice));
}

TEST_F(Tls, PresentsAClientCertificateOnlyWhenAdded) {
  // With the capital letter, -Verify makes the client certificate compulsory. Under TLS 1.3 the
  // client may finish its handshake before it is refused, which is why accepted also asks for an
  // answer.
  START_SERVER(server, "-Verify", "1", "-CAfile", (pki().dir / "ca.pem").string());
  EXPECT_FALSE(connect_with(with_test_root().native_handle(), server.port(), "localhost").accepted);

  const Der roots[] = {pki().ca_der};
  const Der chain[] = {pki().client_der};
  auto config = client_builder(roots).value().with_client_auth(chain, pki().client_key_der);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_TRUE(connect_with(config->native_handle(), server.port(), "localhost").accepted);

  // A key that is not the certificate's, and bytes that are not a key at all.
  for (const Der& key : {pki().server_key_der, pki().ca_der, Der{}}) {
    // All three keys, the one that does not fit, the certificate and the empty one, must end in
    // the same kind of error, when the config is built and not at the first handshake.
    auto refused = client_builder(roots).value().with_client_auth(chain, key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TlsErrorKind::bad_private_key);
  }
}

TEST_F(Tls, ServesAsioStreams) {
  START_SERVER(server);
  namespace asio = boost::asio;
  asio::io_context io;
  // The Asio context takes over the handle and frees it in its destructor, and the config is a
  // temporary that is gone after this line, so the handle must carry a reference of its own.
  asio::ssl::context context(with_test_root().share_native_handle());
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  stream.next_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(server.port())});
  // Has to come before the handshake, which sends the name and checks the certificate against it.
  ASSERT_TRUE(prepare_connection(stream.native_handle(), "localhost"));
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << ec.message();
  asio::write(stream, asio::buffer(std::string_view("GET / HTTP/1.0\r\n\r\n")), ec);
  ASSERT_FALSE(ec);
  char reply[12];
  // Reads until all 12 bytes are filled; a shorter reply would leave an error in ec and fail the
  // comparison below.
  asio::read(stream, asio::buffer(reply), ec);
  EXPECT_EQ(std::string_view(reply, sizeof reply), "HTTP/1.0 200");
}

TEST(PrepareConnection, SortsNamesFromAddresses) {
  struct Case {
    std::string_view name;
    bool valid;
    bool sni;  // host names go out as SNI, addresses never do
  };
  // Brackets are accepted around an IPv6 address but not around a host name. The name with a zero
  // byte needs its explicit length of 3, as the literal would otherwise end after the first
  // letter.
  const Case cases[] = {
      {"db.example.com", true, true},
      {"localhost", true, true},
      {"127.0.0.1", true, false},
      {"::1", true, false},
      {"[::1]", true, false},
      {"[db.example.com]", false, false},
      {"", false, false},
      {"[]", false, false},
      {std::string_view("a\0b", 3), false, false},
  };
  auto config = client_config();
  ASSERT_TRUE(config);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    SSL* ssl = SSL_new(config->native_handle());
    auto prepared = prepare_connection(ssl, c.name);
    EXPECT_EQ(prepared.has_value(), c.valid);
    if (!prepared) {
      EXPECT_EQ(prepared.error().kind, TlsErrorKind::invalid_name);
    }
    // For the refused names this also checks that the failed call left no server name behind on
    // the connection.
    EXPECT_EQ(SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) != nullptr, c.sni);
    SSL_free(ssl);
  }
}

TEST(DefaultProvider, InstallsOursOnceAndRejectsAnother) {
  // Starts from an empty slot, whatever earlier tests in this process have installed.
  reset_default_provider_for_testing();
  ASSERT_TRUE(install_aes256_provider());
  // Installing the same policy again succeeds, so several parts of a program may each ask for it.
  EXPECT_TRUE(install_aes256_provider());
  EXPECT_EQ(default_provider()->cipher_suites(), aes256_provider()->cipher_suites());
  // The general function refuses even an equal provider once one is set; only
  // install_aes256_provider accepts a match.
  EXPECT_FALSE(install_default_provider(aes256_provider())) << "the default is set at most once";

  struct Case {
    const char* what;
    std::vector<CipherSuite> suites;
  };
  const CipherSuite aes128{0x1301, "TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", ProtocolVersion::tls1_3};
  // The match must be exact: the right suites in another order, one too few or one too many all
  // count as a different policy.
  const Case others[] = {
      {"AES-128", {aes128}},
      {"reordered", {kEcdheRsaAes256GcmSha384, kEcdheEcdsaAes256GcmSha384, kTls13Aes256GcmSha384}},
      {"a subset", {kTls13Aes256GcmSha384, kEcdheEcdsaAes256GcmSha384}},
      {"a superset", {kTls13Aes256GcmSha384, kEcdheEcdsaAes256GcmSha384, kEcdheRsaAes256GcmSha384, aes128}},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.what);
    reset_default_provider_for_testing();
    ASSERT_TRUE(install_default_provider(std::make_shared<const CryptoProvider>(other.suites)));
    // The second attempt shows that the first failure left the foreign provider in place and did
    // not replace it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto installed = install_aes256_provider();
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().kind, TlsErrorKind::policy);
      EXPECT_EQ(installed.error().message, "The process does not use the AES-256-GCM TLS policy");
    }
  }
  // Leaves the slot empty, so that later tests do not run with the superset policy of the last
  // case.
  reset_default_provider_for_testing();
}

}  // namespace
}  // namespace tarno::kernel::tls
