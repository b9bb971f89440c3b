// search.query over 10,000 saved hosts through Core::call, one query after
// another, beside the bare FTS5 statement on the same index in the same
// store, prepared once on a connection of its own. Both run the same mix of
// three-to-nine character queries (some match a few hosts, some thousands)
// with the default limit of 20. The difference is what the method adds:
// parameter checks, the call path, the hop to the blocking pool and back,
// the hits and their JSON. It is meant to stay within twice the bare
// statement's time; queries/s and the 99th percentile of each are printed
// at the end with their ratio.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tarno/core/rpc/core.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace {

using tarno::core::service::Core;
using Clock = std::chrono::steady_clock;

constexpr int kHosts = 10000;
constexpr int kLimit = 20;

// The statement the store runs for a query of three or more characters.
constexpr const char* kMatch = R"sql(
SELECT h.id,h.name,h.endpoint,h.group_name
FROM host_search
JOIN host_search_fields h ON h.rowid=host_search.rowid
WHERE host_search MATCH ?1
ORDER BY bm25(host_search,6.0,4.0,2.0,1.0,2.0,1.0),h.name,h.id
LIMIT ?2
)sql";

// Broad queries match hundreds or thousands of hosts, so ranking them is
// most of the work; narrow ones match a few, so the method's own cost shows.
constexpr std::array<const char*, 8> kBroad{"web", "prod", "dc3", "example", "ops@", "cache", "lon", "staging"};
constexpr std::array<const char*, 8> kNarrow{"node-7777", "app-0420",   "10.12.3", "db-0006",
                                             "web-9000",  "queue-0011", "10.200.", "cache-1234"};

std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarno-search-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

tarno::kernel::Runtime& runtime() {
  static tarno::kernel::Runtime r({.workers = 4});
  return r;
}

struct Fixture {
  std::shared_ptr<Core> core;
  std::string admin;
  sqlite3* direct = nullptr;
  sqlite3_stmt* match = nullptr;
};

// Hosts as a fleet names them: roles, environments, sites, addresses in
// several ranges, a handful of accounts and nested groups.
std::vector<std::pair<std::string, tarno::protocol::HostProfile>> fleet() {
  const std::array<const char*, 6> roles{"web", "db", "cache", "app", "node", "queue"};
  const std::array<const char*, 4> environments{"prod", "staging", "dev", "qa"};
  const std::array<const char*, 5> sites{"dc1", "dc2", "dc3", "lon", "fra"};
  const std::array<const char*, 4> users{"ops", "deploy", "root", "admin"};
  std::vector<std::pair<std::string, tarno::protocol::HostProfile>> hosts;
  for (int i = 0; i < kHosts; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%04d", i);
    const std::string role = roles[i % roles.size()];
    const std::string environment = environments[(i / 7) % environments.size()];
    const std::string site = sites[(i / 3) % sites.size()];
    std::string address = (i % 3 == 0) ? "10." + std::to_string(i % 250) + "." + std::to_string(i / 250) + ".7"
                                       : role + "-" + number + "." + site + ".example.net";
    tarno::protocol::HostProfile host;
    host.id = tarno::protocol::revision_of(std::to_string(i)).substr(0, 32);
    host.name = role + "-" + number;
    host.address = std::move(address);
    host.username = users[i % users.size()];
    host.port = static_cast<std::uint16_t>(i % 5 == 0 ? 2222 : 22);
    host.group = environment + "/" + site;
    hosts.emplace_back(host.id, std::move(host));
  }
  return hosts;
}

Fixture& fixture() {
  static Fixture f = [] {
    auto opened = Core::open(bench_dir() / "data", runtime().executor());
    if (!opened) {
      std::cerr << opened.error().report() << "\n";
      std::abort();
    }
    Fixture out{*opened, {}, nullptr, nullptr};
    const auto hosts = fleet();
    if (auto put = out.core->store().put_many<tarno::protocol::HostProfile>("hosts", hosts); !put) {
      std::cerr << put.error().report() << "\n";
      std::abort();
    }
    std::ifstream in(bench_dir() / "data" / "admin.token");
    std::getline(in, out.admin);
    const auto file = bench_dir() / "data" / "tarno.sqlite";
    if (sqlite3_open_v2(file.c_str(), &out.direct, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
    if (sqlite3_prepare_v3(out.direct, kMatch, -1, SQLITE_PREPARE_PERSISTENT, &out.match, nullptr) != SQLITE_OK)
      std::abort();
    return out;
  }();
  return f;
}

// The query text as one quoted FTS5 phrase, as the search builds it.
std::string phrase(const char* text) { return std::string("\"") + text + "\""; }

std::size_t direct_query(const char* text) {
  auto& f = fixture();
  const std::string expression = phrase(text);
  sqlite3_bind_text(f.match, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_STATIC);
  sqlite3_bind_int64(f.match, 2, kLimit);
  std::size_t rows = 0;
  while (sqlite3_step(f.match) == SQLITE_ROW) {
    for (int c = 0; c < 4; ++c) {
      std::string column(reinterpret_cast<const char*>(sqlite3_column_text(f.match, c)),
                         static_cast<std::size_t>(sqlite3_column_bytes(f.match, c)));
      benchmark::DoNotOptimize(column);
    }
    ++rows;
  }
  sqlite3_reset(f.match);
  return rows;
}

std::size_t method_query(const char* text) {
  auto& f = fixture();
  auto result = runtime().run_until(f.core->call(f.admin, "search.query", nlohmann::json{{"query", text}}));
  if (!result) {
    std::cerr << result.error().message << "\n";
    std::abort();
  }
  return (*result)["hits"].size();
}

struct Figures {
  double per_second = 0;
  double p99_micros = 0;
};
std::map<std::string, Figures>& figures() {
  static std::map<std::string, Figures> all;
  return all;
}

using Query = std::size_t (*)(const char*);

template <std::size_t N>
void BM_Search(benchmark::State& state, std::string label, Query query, const std::array<const char*, N>* queries) {
  fixture();
  // Every query answers the same rows both ways before anything is timed.
  for (const char* q : *queries)
    if (direct_query(q) != method_query(q)) std::abort();
  std::vector<double> micros;
  std::size_t i = 0;
  const auto began = Clock::now();
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(query((*queries)[i++ % N]));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::sort(micros.begin(), micros.end());
  Figures out;
  out.per_second = static_cast<double>(micros.size()) / seconds;
  out.p99_micros = micros.empty() ? 0 : micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  figures()[label] = out;
  state.counters["queries/s"] = out.per_second;
  state.counters["p99_us"] = out.p99_micros;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::cout << kHosts << " stored hosts, queries in turn, limit " << kLimit << ", data in " << bench_dir() << "\n";
  for (const char* mix : {"broad", "narrow"}) {
    const std::string m = mix;
    if (m == "broad") {
      benchmark::RegisterBenchmark((m + "/fts5").c_str(), BM_Search<8>, m + "/fts5", direct_query, &kBroad)
          ->UseRealTime()
          ->MinTime(3.0);
      benchmark::RegisterBenchmark((m + "/search.query").c_str(), BM_Search<8>, m + "/search.query", method_query,
                                   &kBroad)
          ->UseRealTime()
          ->MinTime(3.0);
    } else {
      benchmark::RegisterBenchmark((m + "/fts5").c_str(), BM_Search<8>, m + "/fts5", direct_query, &kNarrow)
          ->UseRealTime()
          ->MinTime(3.0);
      benchmark::RegisterBenchmark((m + "/search.query").c_str(), BM_Search<8>, m + "/search.query", method_query,
                                   &kNarrow)
          ->UseRealTime()
          ->MinTime(3.0);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  for (const char* mix : {"broad", "narrow"}) {
    const auto direct = figures().find(std::string(mix) + "/fts5");
    const auto method = figures().find(std::string(mix) + "/search.query");
    if (direct == figures().end() || method == figures().end()) continue;
    std::cout << std::fixed << mix << ": direct FTS5 " << std::setprecision(0) << direct->second.per_second
              << " queries/s, p99 " << std::setprecision(1) << direct->second.p99_micros << " us; search.query "
              << std::setprecision(0) << method->second.per_second << " queries/s, p99 " << std::setprecision(1)
              << method->second.p99_micros << " us; " << std::setprecision(2)
              << direct->second.per_second / method->second.per_second << "x the time per query, p99 "
              << method->second.p99_micros / direct->second.p99_micros << "x\n";
  }
  benchmark::Shutdown();
  auto& f = fixture();
  sqlite3_finalize(f.match);
  sqlite3_close(f.direct);
  f.core.reset();
  std::error_code ignored;
  std::filesystem::remove_all(bench_dir(), ignored);
  return 0;
}
