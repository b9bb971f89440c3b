// Writing and reading one 2 KiB record through the configuration store,
// beside the same statements on a bare SQLite connection with the same
// pragmas, on a database of the same schema. The bare side does the store's own work too (the record's compact
// JSON on put, its strict read on get), so the ratios measure what the store
// adds: locks, reader choice, statement cache, transaction and limit
// bookkeeping. Both are meant to stay within 1.5 times the bare figure; the
// ratios are printed at the end, with the SQL-only figures for reference.
// Beside them, a batch of audit records appended to a full log.
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarno/core/storage/memory.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/json.hpp"
#include "bare_store.hpp"
#include "flags.hpp"
#include "time_ratio_reporter.hpp"

namespace {

namespace json = tarno::json;
using tarno::core::storage::Store;

struct Note {
  std::string id;
  std::string name;
  std::string address;
  std::uint16_t port = 0;
  std::vector<std::string> tags;
  std::string body;
  std::uint64_t version = 0;
  friend constexpr auto json_record(json::tag<Note>) {
    return json::record<Note>("Note", json::field("id", &Note::id), json::field("name", &Note::name),
                              json::field("address", &Note::address), json::field("port", &Note::port),
                              json::field("tags", &Note::tags), json::field("body", &Note::body),
                              json::field("version", &Note::version));
  }
};

Note make_note() {
  Note note{"3f2c9a1e-6b7d-4c55-9e21-8a0f4d2b7c19",
            "Production database primary",
            "db-primary.internal.example.com",
            22,
            {"prod", "database", "eu-west-1"},
            "",
            7};
  const std::string line = "The quick brown fox jumps over the lazy dog; ";
  while (json::write(note).size() + line.size() <= 2048) note.body += line;
  note.body.append(2048 - json::write(note).size(), '.');
  return note;
}

const Note kNote = make_note();
constexpr const char* kKind = "bench_notes";
constexpr const char* kId = "note";

std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarno-store-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

Store& store() {
  static Store s = [] {
    auto opened = Store::open(bench_dir() / "tarno.sqlite");
    if (!opened) {
      std::cerr << opened.error().message() << "\n";
      std::abort();
    }
    if (!opened->put(kKind, kId, kNote)) std::abort();
    return std::move(*opened);
  }();
  return s;
}

// The bare connection: the store's pragmas and table, prepared statements.
struct Bare {
  sqlite3* db = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* select = nullptr;

  Bare() {
    const auto path = bench_dir() / "bare.sqlite";
    // The same schema as the store's (its tables and the host index triggers
    // on `metadata`), made by the store and then left to this connection.
    if (!Store::open(path)) std::abort();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
      std::abort();
    sqlite3_busy_timeout(db, 3000);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; CREATE TABLE IF NOT EXISTS metadata (kind TEXT NOT "
                 "NULL,id TEXT NOT NULL,data TEXT NOT NULL,PRIMARY KEY(kind,id));",
                 nullptr, nullptr, nullptr);
    prepare("BEGIN DEFERRED", &begin);
    prepare("INSERT INTO metadata(kind,id,data) VALUES(?1,?2,?3) ON CONFLICT(kind,id) DO UPDATE SET data=excluded.data",
            &upsert);
    prepare("COMMIT", &commit);
    prepare("SELECT data FROM metadata WHERE kind=?1 AND id=?2", &select);
    const std::string text = json::write(kNote);
    put_text(text);
  }
  void prepare(const char* sql, sqlite3_stmt** out) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) != SQLITE_OK) std::abort();
  }
  static void run(sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
    sqlite3_reset(stmt);
  }
  void put_text(const std::string& text) {
    run(begin);
    sqlite3_bind_text(upsert, 1, kKind, -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert, 2, kId, -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert, 3, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    run(upsert);
    sqlite3_clear_bindings(upsert);
    run(commit);
  }
  std::string_view get_text() {
    sqlite3_bind_text(select, 1, kKind, -1, SQLITE_STATIC);
    sqlite3_bind_text(select, 2, kId, -1, SQLITE_STATIC);
    if (sqlite3_step(select) != SQLITE_ROW) std::abort();
    return {reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
            static_cast<std::size_t>(sqlite3_column_bytes(select, 0))};
  }
  void done_reading() {
    sqlite3_reset(select);
    sqlite3_clear_bindings(select);
  }
};

Bare& bare() {
  static Bare b;
  return b;
}

void BM_StoreGet(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    auto note = s.get<Note>(kKind, kId);
    if (!note || !*note) std::abort();
    benchmark::DoNotOptimize(note);
  }
}
BENCHMARK(BM_StoreGet);

void BM_BareGet(benchmark::State& state) {
  Bare& b = bare();
  for (auto _ : state) {
    auto note = json::read_text<Note>(b.get_text());
    b.done_reading();
    if (!note) std::abort();
    benchmark::DoNotOptimize(note);
  }
}
BENCHMARK(BM_BareGet);

void BM_BareGetSql(benchmark::State& state) {
  Bare& b = bare();
  for (auto _ : state) {
    std::string text(b.get_text());
    b.done_reading();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BareGetSql);

void BM_StorePut(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) {
    if (!s.put(kKind, kId, kNote)) std::abort();
  }
}
BENCHMARK(BM_StorePut);

void BM_BarePut(benchmark::State& state) {
  Bare& b = bare();
  for (auto _ : state) b.put_text(json::write(kNote));
}
BENCHMARK(BM_BarePut);

void BM_BarePutSql(benchmark::State& state) {
  Bare& b = bare();
  const std::string text = json::write(kNote);
  for (auto _ : state) b.put_text(text);
}
BENCHMARK(BM_BarePutSql);

// Agents' audit records in batches of 32, the most a commit of the MCP
// endpoint's 32 connections holds, once the kind keeps its 1,000: through
// the store, which checkpoints on a thread of its own, and by the same
// statement on a bare connection whose log is checkpointed outside the
// timing.
constexpr int kAuditBatch = 32;

// A directory of its own for each run of a benchmark: its file starts with
// the kept records alone.
std::filesystem::path fresh_dir(const char* name) {
  static int runs = 0;
  auto dir = bench_dir() / (name + std::to_string(++runs));
  std::filesystem::create_directories(dir);
  return dir;
}

// A store of its own whose audit log holds the kept records; error() says
// when opening or filling it failed.
class AuditLog {
 public:
  explicit AuditLog(const char* name) {
    auto opened = Store::open(fresh_dir(name) / "tarno.sqlite");
    if (!opened) {
      error_ = opened.error().message();
      return;
    }
    store_.emplace(std::move(*opened));
    if (!append(tarno::bench::AuditRecords::kKept)) error_ = "the store's fill failed";
  }

  const std::string& error() const { return error_; }
  Store& store() { return *store_; }

  bool append(int count) {
    batch_.clear();
    for (int i = 0; i < count; ++i) batch_.emplace_back(records_.next_id(), records_.text);
    return store_->append_log_texts("audit", batch_, tarno::bench::AuditRecords::kKept).has_value();
  }

 private:
  std::optional<Store> store_;
  tarno::bench::AuditRecords records_{"hosts.get"};
  std::vector<std::pair<std::string, std::string>> batch_;
  std::string error_;
};

void BM_StoreAuditAppend(benchmark::State& state) {
  AuditLog log("audit-store-");
  if (!log.error().empty()) return state.SkipWithError(log.error().c_str());
  for (auto _ : state) {
    if (!log.append(kAuditBatch)) return state.SkipWithError("an append failed");
  }
  state.SetItemsProcessed(state.iterations() * kAuditBatch);
}
BENCHMARK(BM_StoreAuditAppend);

// The same appends while threads read a record of the same store through
// its readers, as the daemon's other calls do meanwhile.
void BM_StoreAuditAppendBesideReaders(benchmark::State& state) {
  AuditLog log("audit-store-read-");
  if (!log.error().empty()) return state.SkipWithError(log.error().c_str());
  Store& store = log.store();
  if (!store.put(kKind, kId, kNote)) return state.SkipWithError("the record to read was not stored");
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::atomic<std::int64_t> reads{0};
  std::vector<std::thread> readers;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        auto note = store.get<Note>(kKind, kId);
        if (!note || !*note) failed = true;
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  bool appended = true;
  for (auto _ : state) {
    if (!(appended = log.append(kAuditBatch))) break;
  }
  done = true;
  for (auto& t : readers) t.join();
  if (!appended) return state.SkipWithError("an append failed");
  if (failed) return state.SkipWithError("a read failed");
  state.counters["reads"] = benchmark::Counter(static_cast<double>(reads.load()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations() * kAuditBatch);
}
BENCHMARK(BM_StoreAuditAppendBesideReaders)->ArgName("readers")->Arg(0)->Arg(4)->Arg(8)->UseRealTime();

void BM_BareAuditAppend(benchmark::State& state) {
  const auto dir = fresh_dir("audit-bare-");
  tarno::bench::AuditRecords records("hosts.get");
  tarno::bench::BareStore bare(dir / "bare.sqlite", tarno::bench::AuditRecords::kReuseOldest,
                               "PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;", "BEGIN IMMEDIATE");
  if (!bare.error().empty() || !bare.exec(records.fill())) return state.SkipWithError(bare.error().c_str());
  std::int64_t commits = 0;
  for (auto _ : state) {
    if (!bare.run_each(kAuditBatch, [&](sqlite3_stmt* stmt, int) { records.bind(stmt); }))
      return state.SkipWithError(bare.error().c_str());
    if (++commits % 100 == 0) {
      state.PauseTiming();
      const bool checkpointed = bare.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      state.ResumeTiming();
      if (!checkpointed) return state.SkipWithError(bare.error().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kAuditBatch);
}
BENCHMARK(BM_BareAuditAppend);

}  // namespace

int main(int argc, char** argv) {
  // SQLite as the daemon sets it up, before anything opens a database.
  (void)tarno::core::storage::count_no_memory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::cout << "record: " << json::write(kNote).size() << " bytes of compact JSON, files in " << bench_dir() << "\n";
  // Each store benchmark against its bare one.
  tarno::bench::TimeRatioReporter reporter;
  reporter.ratio("BM_StoreGet", "BM_BareGet");
  reporter.ratio("BM_StorePut", "BM_BarePut");
  reporter.ratio("BM_StoreGet", "BM_BareGetSql");
  reporter.ratio("BM_StorePut", "BM_BarePutSql");
  reporter.ratio("BM_StoreAuditAppend", "BM_BareAuditAppend");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(bench_dir(), ignored);
  return 0;
}
