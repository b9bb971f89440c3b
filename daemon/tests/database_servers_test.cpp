// SQL sessions through the real tarnod on servers the tests start: MariaDB
// profiles saved, tested, opened, reconnected and closed, with its refusal
// codes; TLS to PostgreSQL and MariaDB verified against a CA the test makes
// and refused when that CA is not trusted; routes through a loopback sshd,
// whose relay gives nothing to a local process that races the client to
// its port; certificates checked for the profile's name, through SSH too,
// against roots found only in the system's directory of hashed ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarno/testing/mariadb.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/proc.hpp"
#include "tarno/testing/sshd.hpp"
#include "tarno/testing/test_ca.hpp"
#include "daemon_calls.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
using tarno::testing::Mariadb;
using tarno::testing::Postgres;
using tarno::testing::ServerCertificate;
using tarno::testing::Sshd;
using tarno::testing::TestCa;
namespace fs = std::filesystem;

constexpr std::string_view kPassword = "db-test-password";

#define SKIP_WITHOUT(x) \
  if (!(x)) GTEST_SKIP() << (x).error()

class DatabaseServers : public TarnodTest {
 protected:
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
    auto made = TestCa::create(dir.path(), "tarno-test-ca");
    ASSERT_TRUE(made) << made.error();
    ca.emplace(std::move(*made));
    auto issued = ca->issue(dir.path(), "server");
    ASSERT_TRUE(issued) << issued.error();
    certificate = *issued;
  }
  ~DatabaseServers() override {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0);
    }
  }

  // tarnod whose system trust store is the file `roots`.
  bool start_trusting(const fs::path& roots) {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0);
    }
    daemon.reset();
    auto opts = options();
    opts.env.emplace_back("SSL_CERT_FILE", roots.string());
    auto started = Daemon::start(opts);
    EXPECT_TRUE(started) << started.error();
    if (!started) return false;
    daemon.emplace(std::move(*started));
    return true;
  }

  // tarnod whose system trust store is the CA file `roots` and the hashed
  // directory `dir`.
  bool start_trusting(const fs::path& roots, const fs::path& hashed) {
    if (daemon) {
      EXPECT_EQ(daemon->stop(), 0);
    }
    daemon.reset();
    auto opts = options();
    opts.env.emplace_back("SSL_CERT_FILE", roots.string());
    opts.env.emplace_back("SSL_CERT_DIR", hashed.string());
    auto started = Daemon::start(opts);
    EXPECT_TRUE(started) << started.error();
    if (!started) return false;
    daemon.emplace(std::move(*started));
    return true;
  }

  json answer(std::string_view method, const json& params) { return testing::answer(*daemon, method, params); }
  json result(std::string_view method, const json& params = json::object()) {
    return testing::result(*daemon, method, params);
  }
  std::string error_code(std::string_view method, const json& params) {
    const json got = answer(method, params);
    EXPECT_TRUE(got.contains("error")) << method << ": " << got.dump();
    return got.value("error", json::object()).value("code", "");
  }

  static json mysql_profile(const Mariadb& db) {
    return {{"name", "Orders"},  {"engine", "mysql"},   {"address", "127.0.0.1"},
            {"port", db.port()}, {"username", "tarno"}, {"database", "app"},
            {"tls", true}};
  }
  static json postgres_profile(const Postgres& pg) {
    return {{"name", "Billing"}, {"engine", "postgresql"}, {"address", "127.0.0.1"},
            {"port", pg.port()}, {"username", "postgres"}, {"database", "postgres"},
            {"tls", true}};
  }
  std::string save(const json& profile) {
    const json saved = result("database.profile.save", {{"profile", profile}, {"password", kPassword}});
    return saved.value("id", "");
  }

  std::optional<TestCa> ca;
  ServerCertificate certificate;
  std::optional<Daemon> daemon;
};

TEST_F(DatabaseServers, MysqlProfilesOpenReconnectAndCloseAndRefuseWithTheirCodes) {
  auto db = Mariadb::start(std::string(kPassword), certificate);
  SKIP_WITHOUT(db);
  ASSERT_TRUE(start_trusting(ca->root()));
  const json profile = mysql_profile(**db);
  EXPECT_EQ(result("database.profile.test", {{"profile", profile}, {"password", kPassword}}), true);

  json no_tls = profile;
  no_tls["tls"] = false;
  json missing = profile;
  missing["database"] = "nowhere";
  json closed_port = profile;
  closed_port["port"] = tarno::testing::free_loopback_port();
  const struct {
    json profile;
    std::string password;
    std::string code;
  } refusals[] = {
      {profile, "wrong", "database_auth"},
      {missing, std::string(kPassword), "database_missing"},
      {no_tls, std::string(kPassword), "database_tls"},
      {closed_port, std::string(kPassword), "database_network"},
  };
  for (const auto& refusal : refusals)
    EXPECT_EQ(error_code("database.profile.test", {{"profile", refusal.profile}, {"password", refusal.password}}),
              refusal.code)
        << refusal.profile.dump();

  const std::string id = save(profile);
  const json first = result("database.open", {{"profile_id", id}});
  EXPECT_EQ(first["kind"], "database");
  EXPECT_EQ(first["target"], "database:" + id);
  EXPECT_EQ(error_code("database.open", {{"profile_id", id}, {"password", "wrong"}}), "database_auth");
  // The reconnect of a session that went down ends the one it replaces.
  EXPECT_EQ(result("database.disconnect", {{"id", first["id"]}}), true);
  const json second = result("database.open", {{"profile_id", id}, {"replace_session_id", first["id"]}});
  EXPECT_NE(second["id"], first["id"]);
  EXPECT_EQ(error_code("database.close", {{"id", first["id"]}}), "operation_failed");
  EXPECT_EQ(result("database.close", {{"id", second["id"]}}), true);
  // The saved password went to the keychain layer, not to tarno.sqlite.
  std::ifstream in(data() / "tarno.sqlite", std::ios::binary);
  const std::string stored{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(stored.find(kPassword), std::string::npos);
}

TEST_F(DatabaseServers, TlsConnectsWhenTheCaIsTrustedAndIsRefusedOtherwise) {
  auto pg = Postgres::start(std::string(kPassword), certificate);
  SKIP_WITHOUT(pg);
  auto db = Mariadb::start(std::string(kPassword), certificate);
  SKIP_WITHOUT(db);
  const fs::path stranger_dir = dir / "other";
  fs::create_directories(stranger_dir);
  auto other = TestCa::create(stranger_dir, "other-ca");
  ASSERT_TRUE(other) << other.error();

  ASSERT_TRUE(start_trusting(ca->root()));
  const std::string pg_id = save(postgres_profile(**pg));
  const std::string my_id = save(mysql_profile(**db));
  for (const auto& id : {pg_id, my_id}) {
    const json session = result("database.open", {{"profile_id", id}});
    EXPECT_EQ(session["kind"], "database") << id;
    EXPECT_EQ(result("database.close", {{"id", session["id"]}}), true);
  }
  // The PostgreSQL listener takes plain connections too; a profile without
  // TLS gets one.
  json plain = postgres_profile(**pg);
  plain["tls"] = false;
  EXPECT_EQ(result("database.profile.test", {{"profile", plain}, {"password", kPassword}}), true);

  // The same profiles with another CA in the trust store.
  ASSERT_TRUE(start_trusting(other->root()));
  for (const auto& id : {pg_id, my_id})
    EXPECT_EQ(error_code("database.open", {{"profile_id", id}}), "database_tls") << id;
  EXPECT_EQ(result("database.profile.test", {{"profile", plain}, {"password", kPassword}}), true);
}

// A directory of the kind OpenSSL looks roots up in, holding `root` under
// its subject hash; empty when openssl cannot hash it.
fs::path hashed_directory(const fs::path& dir, const fs::path& root) {
  fs::create_directories(dir);
  const std::string command = "openssl x509 -hash -noout -in " + root.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char hash[16] = {};
  const bool read = std::fgets(hash, sizeof hash, pipe) != nullptr;
  ::pclose(pipe);
  std::string name = read ? std::string(hash) : "";
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  if (name.size() != 8) return {};
  fs::copy_file(root, dir / (name + ".0"), fs::copy_options::overwrite_existing);
  return dir;
}

// The 127.0.0.1 port that descriptor `fd` of the process behind `pidfd`
// listens on, or 0. A copy of the descriptor is read and closed at once.
std::uint16_t listening_port(int pidfd, int fd) {
  const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  if (copy < 0) return 0;
  int listening = 0;
  socklen_t size = sizeof listening;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::getsockopt(copy, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
      ::getsockname(copy, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
      address.sin_addr.s_addr == htonl(INADDR_LOOPBACK))
    port = ntohs(address.sin_port);
  ::close(copy);
  return port;
}

std::set<int> open_fds(pid_t pid) {
  std::set<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out.insert(std::stoi(entry.path().filename().string()));
  return out;
}

// Besides, both clients trust the roots the shared policy finds in the
// system's directory of hashed certificates, and check the server's
// certificate against the profile's address, through SSH too, where the
// client dials the relay on 127.0.0.1. One test, the last: sshd's starter
// leaves a child reaper in this process that takes the exit statuses of
// later commands (openssl, initdb).
TEST_F(DatabaseServers, RoutesThroughSshOpenAndTheRelayGivesNothingToARacingProcess) {
  // The database servers first: their starters wait for their own
  // commands, which the child reaper that sshd's starter runs would take.
  auto pg = Postgres::start(std::string(kPassword), certificate);
  SKIP_WITHOUT(pg);
  auto db = Mariadb::start(std::string(kPassword), certificate);
  SKIP_WITHOUT(db);
  // Servers whose certificate names "localhost" alone; the CA file of the
  // second daemon holds another root, the test's root is in the directory.
  auto named = ca->issue(dir.path(), "named", "DNS:localhost");
  ASSERT_TRUE(named) << named.error();
  const fs::path stranger_dir = dir / "other";
  fs::create_directories(stranger_dir);
  auto other = TestCa::create(stranger_dir, "other-ca");
  ASSERT_TRUE(other) << other.error();
  const fs::path hashed = hashed_directory(dir / "hashed", ca->root());
  ASSERT_FALSE(hashed.empty());
  auto named_pg = Postgres::start(std::string(kPassword), *named);
  SKIP_WITHOUT(named_pg);
  auto named_db = Mariadb::start(std::string(kPassword), *named);
  SKIP_WITHOUT(named_db);
  auto sshd = Sshd::start();
  SKIP_WITHOUT(sshd);
  auto key = tarno::testing::make_key(dir / "id_ed25519");
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE((*sshd)->authorize(*key));
  ASSERT_TRUE(start_trusting(ca->root()));

  const json host = save_trusted_host(*daemon, (*sshd)->port(), *key, "bastion");

  json through_pg = postgres_profile(**pg);
  through_pg["ssh_host_id"] = host["id"];
  json through_my = mysql_profile(**db);
  through_my["ssh_host_id"] = host["id"];
  const std::string pg_id = save(through_pg);
  const std::string my_id = save(through_my);
  const json pg_session = result("database.open", {{"profile_id", pg_id}});
  EXPECT_EQ(pg_session["kind"], "database");
  EXPECT_EQ(result("database.disconnect", {{"id", pg_session["id"]}}), true);
  const json again = result("database.open", {{"profile_id", pg_id}, {"replace_session_id", pg_session["id"]}});
  EXPECT_EQ(result("database.close", {{"id", again["id"]}}), true);

  // A local process watches tarnod's loopback listeners and connects to
  // every new one: the MariaDB server speaks first, so a racer that took
  // the tunnel would read its greeting.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, daemon->pid(), 0));
  ASSERT_GE(pidfd, 0);
  std::atomic<bool> racing{true};
  std::atomic<int> raced{0};
  std::atomic<std::size_t> stolen{0};
  std::jthread racer([&, pid = daemon->pid()] {
    std::set<int> known = open_fds(pid);
    while (racing) {
      const std::set<int> now = open_fds(pid);
      for (const int fd : now) {
        if (known.contains(fd)) continue;
        const std::uint16_t port = listening_port(pidfd, fd);
        if (port == 0) continue;
        const int racer_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(racer_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          ++raced;
          pollfd wait{racer_fd, POLLIN, 0};
          char byte = 0;
          if (::poll(&wait, 1, 3000) == 1 && ::read(racer_fd, &byte, 1) == 1) ++stolen;
        }
        ::close(racer_fd);
      }
      known = now;
    }
  });
  for (int round = 0; round < 20; ++round) {
    const json session = result("database.open", {{"profile_id", my_id}});
    EXPECT_EQ(session["kind"], "database") << round;
    EXPECT_EQ(result("database.close", {{"id", session["id"]}}), true);
  }
  racing = false;
  racer.join();
  ::close(pidfd);
  EXPECT_EQ(stolen, 0u);
  std::cout << "racer connected to " << raced << " relay listeners\n";

  ASSERT_TRUE(start_trusting(other->root(), hashed));
  json named_pg_profile = postgres_profile(**named_pg);
  named_pg_profile["address"] = "localhost";
  json named_my_profile = mysql_profile(**named_db);
  named_my_profile["address"] = "localhost";
  for (const json& direct : {named_pg_profile, named_my_profile}) {
    json through = direct;
    through["ssh_host_id"] = host["id"];
    for (const json& profile : {direct, through}) {
      const json tested = answer("database.profile.test", {{"profile", profile}, {"password", kPassword}});
      EXPECT_EQ(tested.value("result", json()), true) << profile.dump() << " " << tested.dump();
    }
  }
  // The certificate names no address: a profile that gives one is refused,
  // through SSH as well as directly.
  for (json profile : {named_pg_profile, named_my_profile}) {
    profile["address"] = "127.0.0.1";
    EXPECT_EQ(error_code("database.profile.test", {{"profile", profile}, {"password", kPassword}}), "database_tls")
        << profile.dump();
    profile["ssh_host_id"] = host["id"];
    EXPECT_EQ(error_code("database.profile.test", {{"profile", profile}, {"password", kPassword}}), "database_tls")
        << profile.dump();
  }
}

}  // namespace
}  // namespace tarno::daemon::testing
