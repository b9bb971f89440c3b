// Output buffers beside memcpy of the same sizes, and terminal output from
// `cat` through a local terminal session beside `cat` into a bare PTY read
// loop.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "tarno/core/stream/output_buffer.hpp"
#include "tarno/core/terminal/local_shell.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/process.hpp"
#include "tarno/kernel/runtime.hpp"

namespace stream = tarno::core::stream;
namespace terminal = tarno::core::terminal;

namespace {

constexpr std::size_t kRing = stream::kStandardOutputCapacity;

std::vector<std::uint8_t> payload(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>('a' + i % 26);
  return out;
}

// Appends to a full ring, the steady state of a busy terminal.
void BM_OutputBufferPush(benchmark::State& state) {
  const auto chunk = payload(static_cast<std::size_t>(state.range(0)));
  auto budget = stream::OutputBudget::create();
  auto buffer = stream::OutputBuffer::with_budget(kRing, budget);
  buffer.push(payload(kRing));
  for (auto _ : state) buffer.push(chunk);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The same bytes copied into a ring-sized area at a moving offset.
void BM_MemcpyPush(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto chunk = payload(n);
  // Storage like the ring's own (a zero-filled vector measures much slower
  // here, for reasons of the allocator rather than of copying).
  const auto fill = payload(kRing);
  auto ring = std::make_unique_for_overwrite<std::uint8_t[]>(kRing);
  std::memcpy(ring.get(), fill.data(), kRing);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + n > kRing) at = 0;
    std::memcpy(ring.get() + at, chunk.data(), n);
    benchmark::ClobberMemory();
    at += n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A reader following the stream: reads of `n` bytes from a full ring.
void BM_OutputBufferRead(benchmark::State& state) {
  const std::uint64_t n = static_cast<std::uint64_t>(state.range(0));
  auto budget = stream::OutputBudget::create();
  auto buffer = stream::OutputBuffer::with_budget(kRing, budget);
  buffer.push(payload(3 * kRing / 2));
  const std::uint64_t start = buffer.total() - kRing;
  std::uint64_t cursor = start;
  for (auto _ : state) {
    auto r = buffer.read(cursor, n);
    benchmark::DoNotOptimize(r.bytes.data());
    cursor = r.next + n > buffer.total() ? start : r.next;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The copy a read makes, into a destination that is already there.
void BM_MemcpyRead(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto fill = payload(kRing);
  auto ring = std::make_unique_for_overwrite<std::uint8_t[]>(kRing);
  std::memcpy(ring.get(), fill.data(), kRing);
  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(n);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + n > kRing) at = 0;
    std::memcpy(out.get(), ring.get() + at, n);
    benchmark::ClobberMemory();
    at += n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_OutputBufferPush)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536);
BENCHMARK(BM_MemcpyPush)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536);
BENCHMARK(BM_OutputBufferRead)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536);
BENCHMARK(BM_MemcpyRead)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536);

// ---- Terminal output end to end ----

constexpr std::size_t kCatBytes = 64u << 20;

const std::filesystem::path& cat_file() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / "tarno-bench-cat.txt";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::string line(79, 'x');
    line += '\n';
    for (std::size_t written = 0; written < kCatBytes; written += line.size()) out << line;
    return p;
  }();
  return path;
}

// `cat` in a local terminal session, drained by a reader that follows the
// session's output buffer the way an attached stream does.
void BM_LocalTerminalCat(benchmark::State& state) {
  tarno::kernel::Runtime runtime({.workers = 2});
  const auto file = cat_file();
  for (auto _ : state) {
    terminal::LocalShell options;
    options.shell = "/bin/sh";
    options.working_directory = "/";
    options.integration_directory = std::filesystem::temp_directory_path() / "tarno-bench-shell";
    auto opened = runtime.run_until(terminal::open_local(options));
    if (!opened) {
      state.SkipWithError("cannot open a local terminal");
      return;
    }
    auto session = *opened;
    const std::string command = "stty -echo; cat " + file.string() + "; echo BENCH''-END\n";
    (void)session->control.try_send(terminal::Input{terminal::Bytes(command.begin(), command.end())});
    std::uint64_t cursor = 0, drained = 0;
    std::string tail;
    while (tail.find("BENCH-END") == std::string::npos) {
      auto r = session->output.lock()->read(cursor, 65'536);
      cursor = r.next;
      drained += r.bytes.size();
      if (r.bytes.empty()) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      tail.append(r.bytes.begin(), r.bytes.end());
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
    state.counters["drained"] = static_cast<double>(drained);
    session->stop.cancel();
    while (!session->ended.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kCatBytes));
}

// `cat` on a PTY whose master a plain loop reads.
void BM_BarePtyCat(benchmark::State& state) {
  const auto file = cat_file();
  std::vector<char> buffer(16'384);
  for (auto _ : state) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      state.SkipWithError("openpty failed");
      return;
    }
    tarno::kernel::ProcessOptions options;
    options.argv = {"/bin/cat", file.string()};
    options.in = options.out = options.err = tarno::kernel::Stdio::from_fd(slave);
    options.controlling_terminal = slave;
    auto child = tarno::kernel::spawn_process_blocking(options);
    ::close(slave);
    if (!child) {
      state.SkipWithError("cannot start cat");
      ::close(master);
      return;
    }
    while (::read(master, buffer.data(), buffer.size()) > 0) {
    }
    ::close(master);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kCatBytes));
}

BENCHMARK(BM_LocalTerminalCat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BarePtyCat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
