// workspace.command round trips through the real tarnod (control socket,
// the database pool, the workspace lock, the operation reader, the revision
// check, the commit's store write and event) on a layout of 4 windows and 60
// tabs, each command a select_tab, beside a bare SQLite connection with the
// store's pragmas upserting the layouts those commands store, one transaction each, on
// the same disk in the same run. The daemon is meant to keep at least half
// the bare rate; the ratio of round trips per second is printed at the end.
#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/workspace.hpp"
#include "tarno/testing/control_client.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "bare_store.hpp"
#include "tarnod_bench_support.hpp"
#include "time_ratio_reporter.hpp"

namespace {

namespace ws = tarno::protocol::workspace;
using nlohmann::json;

constexpr int kWindows = 4;
constexpr int kTabsPerWindow = 15;

// Redis tabs, so that the daemon's adoption of the planted layout keeps them.
ws::WorkspaceSnapshot layout() {
  ws::WorkspaceSnapshot s;
  s.instance_id = "planted";
  for (int w = 0; w < kWindows; ++w) {
    auto window = ws::WorkspaceWindow::create(w == 0 ? "main" : "w" + std::to_string(w));
    for (int t = 0; t < kTabsPerWindow; ++t) {
      const std::string id = "tab-" + std::to_string(w) + "-" + std::to_string(t);
      window.tabs.push_back(ws::WorkspaceTab{id, "session-" + id, "redis:profile-" + std::to_string(t),
                                             "cache " + std::to_string(t), std::nullopt, 0u, std::nullopt,
                                             std::nullopt});
    }
    window.active_tab_id = window.tabs.front().id;
    s.windows.push_back(std::move(window));
  }
  return s;
}

struct Setup {
  tarno::testing::TempDir dir;
  std::optional<tarno::testing::Daemon> daemon;
  std::optional<tarno::testing::ControlClient> client;
  std::string instance;
  std::uint64_t revision = 0;
  // The layout as the commands store it, one text per select_tab of the
  // loop: SQLite skips writing a row whose bytes did not change, so the
  // reference must change it as the daemon does.
  std::vector<std::string> texts;
  std::string error;

  Setup() {
    const auto data = dir / "data";
    std::filesystem::create_directories(data);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    {
      auto store = tarno::core::storage::Store::open(data / "tarno.sqlite");
      if (!store || !store->put_text("workspace", "layout", ws::write_layout(layout()))) {
        error = "the layout could not be planted";
        return;
      }
    }
    auto started = tarno::testing::Daemon::start({tarno::bench::tarnod(), data, dir.path(), {}});
    if (!started) {
      error = started.error();
      return;
    }
    daemon.emplace(std::move(*started));
    auto connected = daemon->connect();
    if (!connected) {
      error = connected.error().message;
      return;
    }
    client.emplace(std::move(*connected));
    const json snapshot = call("workspace.snapshot", json::object())["result"];
    if (snapshot["windows"].size() != kWindows || snapshot["windows"][3]["tabs"].size() != kTabsPerWindow) {
      error = "unexpected layout: " + snapshot.dump();
      return;
    }
    instance = snapshot["instance_id"];
    revision = snapshot["revision"];
    auto adopted = ws::read_layout(snapshot.dump());
    if (!adopted) {
      error = "the adopted layout does not read";
      return;
    }
    for (int n = 0; n < kWindows * kTabsPerWindow; ++n) {
      auto& window = adopted->windows[n % kWindows];
      window.active_tab_id = window.tabs[(n / kWindows) % kTabsPerWindow].id;
      ++adopted->revision;
      texts.push_back(ws::write_layout(*adopted));
    }
  }

  json call(std::string_view method, const json& params) {
    auto answer = client->call(method, params, daemon->admin_token());
    return answer ? *answer : json{{"error", {{"message", answer.error().message}}}};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The client's own JSON work stays out of the figure: each request line is
// put together from fixed halves around the expected revision, and of the
// answer, which carries the whole layout, only its opening is read: the id
// with "result" says the command succeeded, and the revision follows the
// instance id there, as result members are written in key order.
struct Request {
  std::string head, tail;
};

std::vector<Request> requests(const Setup& s) {
  constexpr std::uint64_t kMark = 4242424242;
  std::vector<Request> made;
  for (int n = 0; n < kWindows * kTabsPerWindow; ++n) {
    const int w = n % kWindows, t = (n / kWindows) % kTabsPerWindow;
    const json op = {{"kind", "select_tab"},
                     {"window_id", w == 0 ? "main" : "w" + std::to_string(w)},
                     {"tab_id", "tab-" + std::to_string(w) + "-" + std::to_string(t)}};
    const json request = {{"id", 1},
                          {"method", "workspace.command"},
                          {"token", s.daemon->admin_token()},
                          {"params", {{"operation", op}, {"instance_id", s.instance}, {"expected_revision", kMark}}}};
    const std::string text = request.dump();
    const auto cut = text.find(std::to_string(kMark));
    made.push_back({text.substr(0, cut), text.substr(cut + std::to_string(kMark).size()) + "\n"});
  }
  return made;
}

// The revision of a successful answer; none for anything else.
std::optional<std::uint64_t> answered_revision(std::string_view line, std::string_view opening) {
  if (!line.starts_with(opening) || !line.ends_with("}}")) return std::nullopt;
  std::uint64_t revision = 0;
  const char* first = line.data() + opening.size();
  const auto [end, ec] = std::from_chars(first, line.data() + line.size(), revision);
  if (ec != std::errc() || end == first || *end != ',') return std::nullopt;
  return revision;
}

void BM_TarnodSelectTab(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const auto lines = requests(s);
  const std::string opening = R"({"id":1,"result":{"instance_id":)" + json(s.instance).dump() + R"(,"revision":)";
  std::string line;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto& request = lines[n++ % lines.size()];
    line.clear();
    line += request.head;
    line += std::to_string(s.revision);
    line += request.tail;
    auto sent = s.client->send_raw(line);
    auto reply = sent ? s.client->read_line(std::chrono::seconds(30)) : std::unexpected(sent.error());
    const auto revision = reply ? answered_revision(*reply, opening) : std::nullopt;
    if (!revision || *revision != s.revision + 1) {
      state.SkipWithError(("workspace.command: " + (reply ? reply->substr(0, 300) : reply.error().message)).c_str());
      return;
    }
    s.revision = *revision;
  }
}

void BM_BareSqliteUpsert(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  tarno::bench::BareStore bare(
      s.dir / "bare.sqlite",
      "INSERT INTO metadata(kind,id,data) VALUES(?1,?2,?3) ON CONFLICT(kind,id) DO UPDATE SET data=excluded.data");
  if (!bare.error().empty()) {
    state.SkipWithError(bare.error().c_str());
    return;
  }
  sqlite3_stmt* upsert = bare.statement();
  std::size_t n = 0;
  for (auto _ : state) {
    const auto& text = s.texts[n++ % s.texts.size()];
    sqlite3_bind_text(upsert, 1, "workspace", -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert, 2, "layout", -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (!bare.run()) {
      state.SkipWithError(bare.error().c_str());
      break;
    }
  }
}

BENCHMARK(BM_TarnodSelectTab)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareSqliteUpsert)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  tarno::bench::TimeRatioReporter reporter(
      "BM_TarnodSelectTab", "BM_BareSqliteUpsert", [](std::ostream& out, double ours, double theirs) {
        out << std::fixed << std::setprecision(0) << "tarnod workspace.command select_tab: " << 1 / ours
            << " round trips/s\nbare SQLite upsert of the layout: " << 1 / theirs << " transactions/s\n"
            << std::setprecision(2) << "rate, tarnod / bare = " << theirs / ours << "\n";
      });
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
