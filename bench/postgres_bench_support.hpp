#pragma once
// What the PostgreSQL benchmarks share: a server of their own on loopback
// and the real tarnod on a fresh data directory with a saved profile of it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/postgres.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarnod_bench_support.hpp"

namespace tarno::bench {

struct PostgresDaemon {
  testing::TempDir dir;
  std::unique_ptr<testing::Postgres> pg;
  std::optional<testing::Daemon> daemon;
  std::string profile_id;
  std::string error;  // set when a step failed

  // Starts the server (and runs `schema` on it when given), then the daemon,
  // and saves a profile of the server as its superuser.
  bool start_with_profile(const std::string& password, const std::string& schema = {}) {
    auto started_pg = testing::Postgres::start(password);
    if (!started_pg) return fail(started_pg.error());
    pg = std::move(*started_pg);
    if (!schema.empty() && !pg->sql(schema)) return fail("the schema could not be made");
    std::filesystem::create_directories(dir / "home");
    auto started = testing::Daemon::start({tarnod(), dir / "data", dir / "home", {}});
    if (!started) return fail(started.error());
    daemon.emplace(std::move(*started));
    const nlohmann::json profile = {{"name", "pg"},       {"engine", "postgresql"}, {"address", "127.0.0.1"},
                                    {"port", pg->port()}, {"username", "postgres"}, {"database", "postgres"}};
    auto saved = daemon->call("database.profile.save", nlohmann::json{{"profile", profile}, {"password", password}});
    if (!saved || !saved->contains("result")) return fail("database.profile.save failed");
    profile_id = (*saved)["result"].value("id", "");
    return true;
  }

  // A session on the profile through the control socket; empty when it
  // could not open.
  std::string open_session() {
    auto opened = daemon->call("database.open", nlohmann::json{{"profile_id", profile_id}});
    if (!opened || !opened->contains("result")) {
      fail("database.open failed");
      return {};
    }
    return (*opened)["result"]["id"];
  }

 private:
  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }
};

}  // namespace tarno::bench
