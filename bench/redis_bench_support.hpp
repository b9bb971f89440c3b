#pragma once
// What the Redis benchmarks share: a loopback redis-server (with extra
// configuration lines, filled with RESP commands), tarnod beside it, a
// saved profile of the server and a session open on it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnod_bench_support.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/redis_server.hpp"
#include "tarno/testing/temp_dir.hpp"

namespace tarno::bench {

struct RedisWorld {
  testing::TempDir dir;
  std::unique_ptr<testing::RedisServer> redis;
  std::optional<testing::Daemon> daemon;
  std::string session;
  std::string error;  // why the world could not be made, or the last call failed

  RedisWorld(std::vector<std::string> config, const std::string& fill) { start(std::move(config), fill); }

  void start(std::vector<std::string> config, const std::string& fill) {
    auto started = testing::RedisServer::start({.config = std::move(config)});
    if (!started) return void(error = started.error());
    redis = std::move(*started);
    if (!fill.empty())
      if (auto filled = redis->pipe(fill); !filled) return void(error = filled.error());
    std::filesystem::create_directories(dir / "home");
    testing::DaemonOptions options{tarnod(), dir / "data", dir / "home", {}};
    auto daemon_started = testing::Daemon::start(options);
    if (!daemon_started) return void(error = daemon_started.error());
    daemon.emplace(std::move(*daemon_started));
    auto saved =
        call("redis.profile.save",
             {{"profile", {{"id", ""}, {"name", "bench"}, {"address", "127.0.0.1"}, {"port", redis->port()}}}});
    if (!saved) return;
    auto opened = call("redis.open", {{"profile_id", (*saved)["id"]}});
    if (!opened) return;
    session = (*opened)["id"];
  }

  std::optional<nlohmann::json> call(std::string_view method, nlohmann::json params) {
    auto got = daemon->call(method, params, std::chrono::seconds(60));
    if (!got || !got->contains("result")) {
      error = std::string(method) + ": " + (got ? got->dump() : got.error().message);
      return std::nullopt;
    }
    return (*got)["result"];
  }
};

}  // namespace tarno::bench
