/*
 * Builds a throwaway PostgreSQL 15 cluster in a temporary directory and runs it on a free loopback
 * port until the object is destroyed. The steps depend on each other: files are prepared and given
 * to `nobody`, initdb creates the cluster, access rules and an optional message locale are added,
 * and pg_ctl starts the server. The programs run as `nobody` because PostgreSQL refuses to run as
 * root.
 */
#include "tarno/testing/postgres.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tarno::testing {
namespace fs = std::filesystem;

namespace {

// The command as `nobody`, quietly; whether it exited 0.
bool as_nobody(const std::string& command) {
  const std::string line = "runuser -u nobody -- " + command + " >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

}  // namespace

std::expected<std::unique_ptr<Postgres>, std::string> Postgres::start(
    const std::string& password, const std::optional<ServerCertificate>& certificate) {
  // Leaves the other settings at their defaults, so there are no extra access rules and no message
  // locale.
  return start(password, Setup{.certificate = certificate});
}

std::expected<std::unique_ptr<Postgres>, std::string> Postgres::start(const std::string& password, const Setup& setup) {
  const auto& certificate = setup.certificate;
  std::unique_ptr<Postgres> pg(new Postgres());
  pg->bin_ = "/usr/lib/postgresql/15/bin";
  if (!fs::exists(pg->bin_ / "initdb")) return std::unexpected("PostgreSQL 15 is not installed");
  pg->password_ = password;
  const fs::path root = pg->dir_.path();
  // Mode 0711 lets `nobody` reach the directories below, although the root itself belongs to the
  // user running the tests.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path home = root / "pg";
  fs::create_directories(home);
  { std::ofstream(home / "pw") << password << "\n"; }
  // The server reads its key as `nobody` and wants it private.
  if (certificate) {
    fs::copy_file(certificate->cert, home / "server.crt");
    fs::copy_file(certificate->key, home / "server.key");
    // Mode 0600 matters because PostgreSQL rejects a key file that it owns if group or others have
    // access to it.
    fs::permissions(home / "server.key", fs::perms::owner_read | fs::perms::owner_write);
  }
  // initdb creates its data directory in here as `nobody`, and reads the password file, so the
  // change of owner comes before it.
  if (std::system(("chown -R nobody " + home.string()).c_str()) != 0) return std::unexpected("cannot chown");
  pg->port_ = free_loopback_port();
  if (!as_nobody((pg->bin_ / "initdb").string() + " -D " + (home / "data").string() +
                 " -U postgres --auth=scram-sha-256 --pwfile=" + (home / "pw").string()))
    return std::unexpected("initdb failed");
  // PostgreSQL applies the first rule that matches, so the extra lines go ahead of those initdb
  // wrote. The old content is read before the file is truncated, and rewriting it in place keeps
  // `nobody` as its owner.
  if (!setup.hba.empty()) {
    const fs::path file = home / "data" / "pg_hba.conf";
    std::string rules;
    for (const auto& line : setup.hba) rules += line + "\n";
    {
      std::ifstream in(file);
      rules.append(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream(file, std::ios::trunc) << rules;
  }
  // The socket goes into the cluster's own directory, and fsync is off because the data need not
  // survive a crash.
  std::string options =
      "-p " + std::to_string(pg->port_) + " -k " + home.string() + " -c listen_addresses=127.0.0.1 -c fsync=off";
  // The server finds the locale through LOCPATH, so nothing is installed
  // system-wide.
  std::string environment;
  // For "de_DE" the compiled locale is named "de_DE.UTF-8", both as the directory under LOCPATH
  // and as the lc_messages value.
  if (!setup.messages_locale.empty()) {
    const fs::path locales = root / "locales";
    fs::create_directories(locales);
    const std::string name = setup.messages_locale + ".UTF-8";
    const std::string make =
        "localedef -i " + setup.messages_locale + " -f UTF-8 " + (locales / name).string() + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0 || !fs::exists(locales / name))
      return std::unexpected("localedef cannot make " + name);
    // These directories lie outside the tree handed to `nobody`, so read access is opened up; the
    // capital X adds search permission to directories.
    if (std::system(("chmod -R a+rX " + locales.string()).c_str()) != 0) return std::unexpected("cannot chmod");
    // runuser takes the first word as the program to run, so the variable is set through env.
    environment = "env LOCPATH=" + locales.string() + " ";
    options += " -c lc_messages=" + name;
  }
  const std::string tls = certificate ? " -c ssl=on -c ssl_cert_file=" + (home / "server.crt").string() +
                                            " -c ssl_key_file=" + (home / "server.key").string()
                                      : "";
  // All server options travel as one quoted -o argument. With -w the command returns only once the
  // server is ready, so no polling is needed here.
  if (!as_nobody(environment + (pg->bin_ / "pg_ctl").string() + " -D " + (home / "data").string() + " -l " +
                 (home / "log").string() + " -w -o '" + options + tls + "' start"))
    return std::unexpected("pg_ctl start failed");
  // Set only after a successful start, so the destructor does not try to stop a server that never
  // ran.
  pg->running_ = true;
  return pg;
}

// The cluster demands a password, which PGPASSWORD supplies without a prompt.
bool Postgres::sql(const std::string& text) const {
  const std::string line = "PGPASSWORD='" + password_ + "' psql -h 127.0.0.1 -p " + std::to_string(port_) +
                           " -U postgres -d postgres -v ON_ERROR_STOP=1 -qc \"" + text + "\" >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

Postgres::~Postgres() {
  // Immediate mode skips the clean shutdown, as the data is thrown away, and -w waits for the
  // server to end before the members are destroyed.
  if (running_)
    as_nobody((bin_ / "pg_ctl").string() + " -D " + (dir_.path() / "pg" / "data").string() + " -m immediate -w stop");
}

}  // namespace tarno::testing
