// documents.sync of a 1 MiB text through the real tarnod (control socket,
// the request line's JSON, the database pool, the drafts lock, the stored
// draft read for its baseline, Base64 decode, UTF-8 check, two SHA-256, the
// store's versioned upsert) beside the bare work the same sync needs: a
// Base64 decode, a SHA-256 and an SQLite upsert of the same blob with the
// store's pragmas, one transaction each, on the same disk in the same run.
// Beside them, snapshot.sync with nothing changed against hello round trips
// on the same connection. Each ratio of rates is printed at the end; the
// daemon is meant to keep at least half of each reference.
#include <sqlite3.h>

#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "tarno/core/files/durable.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/testing/control_client.hpp"
#include "tarno/testing/daemon_process.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/text/base64.hpp"
#include "bare_store.hpp"
#include "tarnod_bench_support.hpp"
#include "time_ratio_reporter.hpp"

namespace {

using nlohmann::json;

constexpr std::size_t kTextBytes = 1u << 20;

struct Setup {
  tarno::testing::TempDir dir;
  std::optional<tarno::testing::Daemon> daemon;
  std::optional<tarno::testing::ControlClient> client;
  std::string encoded;  // the 1 MiB text in Base64
  std::string baseline_hash;
  std::uint64_t version = 0;
  json held;  // what a client sends back to snapshot.sync
  std::string error;

  Setup() {
    std::string text;
    text.reserve(kTextBytes);
    while (text.size() < kTextBytes)
      text += "line of a draft that the editor keeps for a file " + std::to_string(text.size()) + "\n";
    text.resize(kTextBytes);
    encoded = tarno::text::base64::encode(text);
    baseline_hash = tarno::core::files::content_revision("saved");
    const auto data = dir / "data";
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
    const json first = call("documents.put", {{"id", "bench"},
                                              {"target", "local"},
                                              {"path", "/bench.txt"},
                                              {"text", ""},
                                              {"saved_text", "saved"},
                                              {"remote_revision", "r"},
                                              {"expected_version", 0}});
    if (!first.contains("result")) {
      error = "documents.put: " + first.dump();
      return;
    }
    version = first["result"]["version"];
    const json snapshot = call("snapshot.sync", json::object())["result"];
    held = {{"config_revision", snapshot["config_revision"]},
            {"event_instance", snapshot["events"]["instance_id"]},
            {"resources", snapshot["events"]["resources"]}};
  }

  json call(std::string_view method, const json& params) {
    auto answer = client->call(method, params, daemon->admin_token(), std::chrono::seconds(30));
    return answer ? *answer : json{{"error", {{"message", answer.error().message}}}};
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// The request line is sent as its two fixed halves around the version, so
// that neither the client's JSON writing nor a copy of its megabyte is in
// the figure; the version changes with every request.
void BM_TarnodDocumentsSync(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const json request = {{"id", 1},
                        {"method", "documents.sync"},
                        {"token", s.daemon->admin_token()},
                        {"params",
                         {{"id", "bench"},
                          {"target", "local"},
                          {"path", "/bench.txt"},
                          {"text_base64", s.encoded},
                          {"saved_hash", s.baseline_hash},
                          {"remote_revision", "r"},
                          {"expected_version", 424242}}}};
  const std::string text = request.dump();
  const auto cut = text.find("424242");
  const std::string head = text.substr(0, cut), tail = text.substr(cut + 6) + "\n";
  std::string rest;
  for (auto _ : state) {
    rest.clear();
    rest += std::to_string(s.version);
    rest += tail;
    auto sent = s.client->send_raw(head);
    if (sent) sent = s.client->send_raw(rest);
    auto reply = sent ? s.client->read_line(std::chrono::seconds(30)) : std::unexpected(sent.error());
    const json answer = reply ? json::parse(*reply, nullptr, false) : json();
    if (!answer.contains("result")) {
      state.SkipWithError(("documents.sync: " + answer.dump().substr(0, 200)).c_str());
      return;
    }
    s.version = answer["result"]["version"];
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTextBytes));
}

void BM_BareDecodeHashUpsert(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  tarno::bench::BareStore bare(s.dir / "bare.sqlite",
                               "INSERT INTO document_drafts VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(id) DO UPDATE SET "
                               "target=excluded.target,path=excluded.path,remote_revision=excluded.remote_revision,"
                               "version=excluded.version,text=excluded.text,saved_text=excluded.saved_text");
  if (!bare.error().empty()) {
    state.SkipWithError(bare.error().c_str());
    return;
  }
  sqlite3_stmt* upsert = bare.statement();
  std::int64_t version = 0;
  for (auto _ : state) {
    auto bytes = tarno::text::base64::decode(s.encoded);
    if (!bytes) {
      state.SkipWithError("decode");
      break;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    benchmark::DoNotOptimize(tarno::core::files::content_revision(text));
    sqlite3_bind_text(upsert, 1, "bench", -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert, 2, "local", -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert, 3, "/bench.txt", -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert, 4, "r", -1, SQLITE_STATIC);
    sqlite3_bind_int64(upsert, 5, ++version);
    sqlite3_bind_blob(upsert, 6, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_bind_blob(upsert, 7, "saved", 5, SQLITE_STATIC);
    if (!bare.run()) {
      state.SkipWithError(bare.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTextBytes));
}

void BM_TarnodSnapshotSyncUnchanged(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    const json answer = s.call("snapshot.sync", s.held);
    if (!answer.contains("result") || !answer["result"]["configuration"].is_null()) {
      state.SkipWithError(("snapshot.sync: " + answer.dump().substr(0, 200)).c_str());
      return;
    }
  }
}

void BM_TarnodHello(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    const json answer = s.call("hello", json::object());
    if (!answer.contains("result")) {
      state.SkipWithError("hello failed");
      return;
    }
  }
}

BENCHMARK(BM_TarnodDocumentsSync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareDecodeHashUpsert)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TarnodSnapshotSyncUnchanged)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TarnodHello)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// The two rates of each pair and their ratio.
tarno::bench::TimeRatioReporter::Finish rates(const char* ours, const char* theirs) {
  return [ours, theirs](std::ostream& out, double our_time, double their_time) {
    out << std::fixed << std::setprecision(0) << ours << ": " << 1 / our_time << "/s\n"
        << theirs << ": " << 1 / their_time << "/s\n"
        << std::setprecision(2) << "rate, ours / reference = " << their_time / our_time << "\n";
  };
}

}  // namespace

int main(int argc, char** argv) {
  tarno::bench::TimeRatioReporter reporter(
      "BM_TarnodDocumentsSync", "BM_BareDecodeHashUpsert",
      rates("tarnod documents.sync of 1 MiB", "bare Base64 decode + SHA-256 + SQLite upsert"));
  reporter.also("BM_TarnodSnapshotSyncUnchanged", "BM_TarnodHello",
                rates("tarnod snapshot.sync, nothing changed", "tarnod hello"));
  return tarno::bench::run_benchmarks(argc, argv, reporter);
}
