// A terminal's output path with and without a recorder: 256 MiB pushed into
// a session in reads of 16 KiB, once with a live recording behind it (its
// writer storing into a real recordings database) and once without, in the
// same run. The recorder only queues, so the two should be close; the
// daemon's own end-to-end figure is terminal_stream_bench's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "tarno/core/operation_log/journal.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/runtime.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "flags.hpp"

namespace {

namespace ol = tarno::core::operation_log;
using Clock = std::chrono::steady_clock;

// 256 MiB is an exact multiple of the 16 KiB read, 16,384 pushes, so the push loop sends exactly
// this many bytes. With a read size that does not divide it, the loop would push past the total
// while the rates still count just kBytes.
constexpr std::size_t kBytes = 256u << 20;
constexpr std::size_t kRead = 16u << 10;

// Highest MB/s seen over the iterations of each variant, kept for the comparison main prints. Zero
// means that variant never finished a timed push.
double best_on = 0;
double best_off = 0;
// Output bytes the last recording kept, and whether it ended with a gap.
std::size_t kept_bytes = 0;
bool kept_gap = false;

// Reads the recording back from cursor 0, each page's cursor being the start of the next read, and
// sums the output bytes. It ends at a page without frames or at a failed read, and then the totals
// cover what was read up to there.
void count_kept(ol::Journal& journal, const std::string& id) {
  kept_bytes = 0;
  kept_gap = false;
  for (std::uint64_t cursor = 0;;) {
    auto page = journal.read(id, cursor);
    if (!page || page->frames.empty()) return;
    for (const auto& frame : page->frames) {
      if (const auto* output = std::get_if<ol::Output>(&frame.event)) kept_bytes += output->bytes.size();
      if (std::holds_alternative<ol::Gap>(frame.event)) kept_gap = true;
    }
    cursor = page->cursor;
  }
}

tarno::Bytes lines() {
  tarno::Bytes out(kRead);
  // Every 80th byte is a newline, so a line is 79 letters. The letters follow the offset and not
  // the column: the second line starts at i = 80 with 'c'. The piece holds 204 whole lines and
  // ends in 64 letters with no newline, which the next push continues.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = (i % 80 == 79) ? '\n' : static_cast<std::uint8_t>('a' + i % 26);
  return out;
}

void push_all(benchmark::State& state, bool recording) {
  const auto piece = lines();
  tarno::kernel::Runtime runtime({.workers = 2});
  boost::asio::io_context io;
  for (auto _ : state) {
    // Directory and journal are new in each iteration, so no recording is stored into a database
    // grown by an earlier one. The directory is declared first and so outlives the journal that
    // works in it.
    tarno::testing::TempDir dir;
    auto journal = ol::Journal::open(dir.path(), nullptr, runtime.executor());
    if (!journal) {
      state.SkipWithError("cannot open the journal");
      return;
    }
    auto session = tarno::core::terminal::Session::create(io.get_executor(), "host", "web",
                                                          tarno::protocol::SessionKind::terminal, "host")
                       .session;
    const std::string id = tarno::platform::uuid_v4_string();
    // The recorder is attached before the clock starts, so beginning the recording is not part of
    // the measured time.
    if (recording) {
      ol::Entry entry;
      entry.id = id;
      entry.target = "host";
      entry.title = "web";
      entry.actor = ol::Actor::desktop();
      entry.started_ms = ol::now_ms();
      *session->recorder.lock() = ol::Journal::start(*journal, std::move(entry), true);
    }
    // Just the pushes are timed. What the writer still has queued when the last push returns is
    // waited for later, outside this span.
    const auto began = Clock::now();
    for (std::size_t done = 0; done < kBytes; done += piece.size()) session->push_text(piece);
    const auto took = Clock::now() - began;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    // Decimal megabytes: 256 MiB is 268.4 MB, so a push of 0.1 s gives about 2684 MB/s.
    const double rate = static_cast<double>(kBytes) / 1e6 / std::chrono::duration<double>(took).count();
    (recording ? best_on : best_off) = std::max(recording ? best_on : best_off, rate);
    // The order matters: the session ends, the journal gets up to 30 seconds to stop, and then the
    // recording is read back. Counting earlier could miss output that was still queued.
    session->finish(0);
    (void)runtime.run_until((*journal)->stop(std::chrono::seconds(30)));
    if (recording) count_kept(**journal, id);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBytes));
}

void BM_PushWithoutRecording(benchmark::State& state) { push_all(state, false); }
void BM_PushWithRecording(benchmark::State& state) { push_all(state, true); }

// What a writer can keep up with: chunks of 16 KiB output frames of line
// text committed to the store (compression and the transaction), as fast
// as it goes.
void BM_StoreCommit(benchmark::State& state) {
  tarno::testing::TempDir dir;
  auto store = ol::storage::RecordingStore::open(dir.path());
  if (!store) {
    state.SkipWithError("cannot open the store");
    return;
  }
  ol::Entry entry;
  entry.id = tarno::platform::uuid_v4_string();
  entry.actor = ol::Actor::desktop();
  entry.live = true;
  (void)(*store)->insert(entry);
  const auto piece = lines();
  ol::Chunk chunk;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Fills the chunk with as many pieces as fit under kSealAt, with 16 bytes to spare for each
    // append. This runs inside the timed loop, so building the frames is part of the measured
    // cost.
    while (chunk.raw.size() + piece.size() + 16 <= ol::kSealAt) {
      (void)chunk.append(ol::Frame::now(ol::Output{piece}));
      bytes += piece.size();
    }
    if (auto committed = (*store)->commit(entry, chunk); !committed) {
      state.SkipWithError(committed.error().message().c_str());
      return;
    }
    // The next chunk is derived from the one just committed, so this must come after the commit
    // and before the next fill.
    chunk = chunk.successor();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_StoreCommit)->Unit(benchmark::kMicrosecond);
// Manual time makes the library use the span push_all reports. Otherwise opening the journal,
// stopping it and reading the recording back would count as well.
BENCHMARK(BM_PushWithoutRecording)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<5>)->UseManualTime();
BENCHMARK(BM_PushWithRecording)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<5>)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A command-line filter can leave one variant unrun and its best at zero; the ratio needs both.
  if (best_on > 0 && best_off > 0)
    std::printf("push of 256 MiB in 16 KiB reads, best of each: recording %.0f MB/s, not recording %.0f MB/s: %.2fx\n",
                best_on, best_off, best_on / best_off);
  std::printf("the last recording kept %.1f MiB of output%s\n", static_cast<double>(kept_bytes) / (1 << 20),
              kept_gap ? " and then a gap" : "");
  return 0;
}
