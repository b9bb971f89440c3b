// Round trips of `hello` over tarnod.sock, served by the daemon's own server
// on a temporary data directory, beside two bare Unix-socket echo servers
// that the same client drives with the same line in the same run: one
// thread per connection with blocking calls, and one coroutine per
// connection on a runtime like the daemon's. From one connection, then from
// 32 at once; each case reports round trips per second and the p50 and p99
// latency, and the summary gives the daemon's throughput as a share of each
// echo server's. Beside them, the CPU time the server spent per round trip:
// the process's CPU time over the run less what the client threads used, so
// that a loaded machine, which moves the throughput, moves it less.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tarno/daemon/server.hpp"
#include "tarno/kernel/runtime.hpp"
#include "flags.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// The deadline is tested before a round trip starts, so a client can run past this by the length
// of its last one.
constexpr auto kRunTime = std::chrono::seconds(2);

// Returns a connected blocking descriptor that the caller must close. A failure ends the process,
// so callers don't check the result.
int connect_to(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed above, so the bytes after the copied path serve as its terminator.
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// One send may take only part of the bytes, so the loop drops what went out and sends the rest.
// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
// process.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to and including one line feed; false when the peer went away.
bool read_line(int fd, std::string& buffer) {
  for (;;) {
    if (auto lf = buffer.find('\n'); lf != std::string::npos) {
      // Bytes after the line feed stay for the next call, so a connection must keep passing the
      // same buffer: "ab\ncd" leaves "cd".
      buffer.erase(0, lf + 1);
      return true;
    }
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

struct Measured {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  double server_cpu_us = 0;  // per round trip
};

// User plus system time, for the whole process with RUSAGE_SELF or for the calling thread with
// RUSAGE_THREAD.
double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// `connections` clients, each on a thread and a connection of its own, send
// `line` and wait for one reply line, again and again for kRunTime.
Measured measure(const fs::path& socket, const std::string& line, int connections) {
  // Sized before the threads start and never resized afterwards. Each client writes only its own
  // element here and in client_cpu, so no lock is needed, and the joins below make the values
  // readable.
  std::vector<std::vector<std::uint32_t>> latencies(connections);
  std::vector<double> client_cpu(connections);
  std::vector<int> fds;
  // Connecting comes before the clock starts, so its cost is in neither the latencies nor the
  // throughput.
  for (int i = 0; i < connections; ++i) fds.push_back(connect_to(socket));
  // Holds the clients back until all the threads exist and the starting readings are taken, so
  // that they load the server together.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      std::string buffer;
      auto& mine = latencies[i];
      // Room for 1,048,576 samples up front keeps reallocation out of the timed loop until a
      // client exceeds that number.
      mine.reserve(1 << 20);
      const auto end = Clock::now() + kRunTime;
      for (auto now = Clock::now(); now < end;) {
        // A broken connection stops the whole program, since figures from fewer clients than asked
        // for would mislead.
        if (!write_all(fds[i], line) || !read_line(fds[i], buffer)) std::abort();
        const auto after = Clock::now();
        // Nanoseconds in 32 bits hold a round trip of up to about 4.29 seconds.
        mine.push_back(
            static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(after - now).count()));
        // One clock reading ends this round trip and starts the next, so the small cost of storing
        // a sample falls into the following latency.
        now = after;
      }
      // Must be read by the client itself before it ends, because RUSAGE_THREAD covers only the
      // calling thread.
      client_cpu[i] = cpu_seconds(RUSAGE_THREAD);
    });
  }
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const auto began = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  // Measured up to the last join rather than taken as kRunTime, so round trips that finish after
  // the deadline are divided by the time they really took.
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  // Clients and servers share this process. What remains after the subtraction below is everything
  // but the client threads, including the main thread and the servers not under test.
  double server_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  for (double c : client_cpu) server_cpu -= c;
  for (int fd : fds) ::close(fd);

  std::vector<std::uint32_t> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Picks the sample at the truncated index size * p, held to the last element, and turns
  // nanoseconds into microseconds. With 50 samples p99 gives 49.5, so index 49, the largest; with
  // none the result is 0.
  auto at = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * p))] / 1e3;
  };
  // For example, 0.5 s of server CPU over 100,000 round trips comes to 5 us each.
  return {all.size() / seconds, at(0.50), at(0.99), all.empty() ? 0.0 : 1e6 * server_cpu / all.size()};
}

// Binding creates the socket file, so nothing may exist at the path yet. A failure to bind or
// listen ends the process.
int listen_on(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 256) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// One thread per connection writes back what it reads.
class ThreadEcho {
 public:
  // path_ is declared before listener_ and so is ready when listen_on reads it. The socket already
  // listens when the constructor returns, so a client can connect before the acceptor thread
  // reaches accept.
  explicit ThreadEcho(fs::path path) : path_(std::move(path)), listener_(listen_on(path_)) {
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // Detached and holding only its own descriptor, the thread uses nothing of the ThreadEcho
        // object. It ends when the client closes, which recv reports as 0.
        std::thread([fd] {
          char chunk[8192];
          for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0 || !write_all(fd, {chunk, static_cast<std::size_t>(n)})) break;
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  ~ThreadEcho() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // The shutdown above makes the blocked accept fail, which ends the acceptor's loop; without it
    // this join would wait forever.
    acceptor_.join();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int listener_;
  std::thread acceptor_;
};

// One coroutine per connection, on a strand of its own, on a runtime of
// the daemon's kind: the cost of the runtime without the protocol.
class RuntimeEcho {
 public:
  explicit RuntimeEcho(fs::path path) : path_(std::move(path)) {
    // Started in the body, when all the members serve uses exist. The constructor then waits for
    // ready_, which serve sets once its acceptor is listening.
    thread_ = std::thread([this] { runtime_.run_until(serve(this)); });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~RuntimeEcho() {
    // Set before the throwaway connection below, which completes the pending accept so that serve
    // tests the flag again and leaves its loop. In the other order serve could see the old value
    // and wait in accept once more.
    stop_ = true;
    ::close(connect_to(path_));
    thread_.join();
  }
  const fs::path& path() const { return path_; }

 private:
  // Takes the socket by value, so the coroutine frame owns it and closes it on return. The chunk
  // lives in the same frame and stays valid while a read or write is suspended.
  static asio::awaitable<void> echo(asio::local::stream_protocol::socket socket) {
    char chunk[8192];
    for (;;) {
      // as_tuple hands errors back as values instead of throwing, and the client's close arrives
      // here as one.
      auto [read_error, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (read_error) co_return;
      auto [write_error, written] =
          co_await asio::async_write(socket, asio::buffer(chunk, n), asio::as_tuple(asio::use_awaitable));
      if (write_error) co_return;
    }
  }

  static asio::awaitable<void> serve(RuntimeEcho* self) {
    const auto executor = self->runtime_.executor();
    asio::local::stream_protocol::acceptor acceptor(executor,
                                                    asio::local::stream_protocol::endpoint(self->path_.native()));
    self->ready_ = true;
    while (!self->stop_) {
      // The accepted socket gets this strand as its executor and its echo is spawned on the same
      // one, so the work of one connection is never run concurrently with itself.
      auto strand = asio::make_strand(executor);
      auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(strand, echo(std::move(socket)), asio::detached);
    }
  }

  fs::path path_;
  tarno::kernel::Runtime runtime_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// tarnod's server on a data directory of its own, on a runtime of its own.
class Daemon {
 public:
  explicit Daemon(fs::path data_dir) : data_dir_(std::move(data_dir)) {
    thread_ = std::thread([this] { runtime_.run_until(serve(this)); });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Read only after ready_, when the bind on this data directory has succeeded. getline drops
    // the line feed, which could not stand inside the JSON string built from the token.
    std::ifstream in(data_dir_ / "admin.token");
    std::getline(in, token_);
  }
  ~Daemon() {
    // stop_ holds a value here because serve fills it before setting ready_, and the constructor
    // does not return until ready_ is set.
    stop_->cancel();
    thread_.join();
  }
  fs::path socket() const { return data_dir_ / "tarnod.sock"; }
  const std::string& token() const { return token_; }

 private:
  static asio::awaitable<void> serve(Daemon* self) {
    auto binding = tarno::daemon::Server::bind(self->runtime_.executor(), self->data_dir_);
    auto server = co_await std::move(binding);
    // Exits at once, because the constructor would otherwise wait for ready_ without end.
    if (!server) {
      std::fprintf(stderr, "tarnod: %s\n", server.error().message().c_str());
      std::exit(1);
    }
    // Taken before the server is moved into run below.
    self->stop_ = server->shutdown();
    self->ready_ = true;
    auto run = tarno::daemon::Server::run(std::move(*server));
    co_await std::move(run);
  }

  fs::path data_dir_;
  tarno::kernel::Runtime runtime_;
  std::optional<tarno::kernel::CancellationToken> stop_;
  std::atomic<bool> ready_{false};
  std::string token_;
  std::thread thread_;
};

struct Fixture {
  Fixture() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
    // holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "tarno-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::exit(1);
    dir = pattern;
    thread_echo.emplace(dir / "thread-echo.sock");
    runtime_echo.emplace(dir / "runtime-echo.sock");
    daemon.emplace(dir / "data");
    // The closing line feed matters to the echo servers too: they send the line back as it is, and
    // read_line waits for that byte.
    line = R"({"id":1,"method":"hello","token":")" + daemon->token() + "\"}\n";
  }
  // The servers stop before their directory goes. RuntimeEcho's destructor connects to its own
  // socket file, so removing the files first would make it fail and exit.
  ~Fixture() {
    daemon.reset();
    runtime_echo.reset();
    thread_echo.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::optional<ThreadEcho> thread_echo;
  std::optional<RuntimeEcho> runtime_echo;
  std::optional<Daemon> daemon;
  std::string line;
};

// Built by the first case that runs and shared by the later ones, so the three servers stay up
// side by side until the program exits.
Fixture& fixture() {
  static Fixture f;
  return f;
}

enum class Server { thread_echo, runtime_echo, daemon };
// Keyed by server and connection count for the summary in main; running a case again replaces its
// entry.
std::map<std::pair<Server, int>, Measured> results;

void round_trips(benchmark::State& state, Server server) {
  auto& f = fixture();
  const int connections = static_cast<int>(state.range(0));
  const fs::path socket = server == Server::daemon         ? f.daemon->socket()
                          : server == Server::runtime_echo ? f.runtime_echo->path()
                                                           : f.thread_echo->path();
  Measured m;
  // Only the last iteration's figures are kept if there are several.
  for (auto _ : state) m = measure(socket, f.line, connections);
  state.counters["round_trips_per_s"] = m.per_second;
  state.counters["p50_us"] = m.p50_us;
  state.counters["p99_us"] = m.p99_us;
  state.counters["server_cpu_us"] = m.server_cpu_us;
  results[{server, connections}] = m;
}

void BM_ThreadEcho(benchmark::State& state) { round_trips(state, Server::thread_echo); }
void BM_RuntimeEcho(benchmark::State& state) { round_trips(state, Server::runtime_echo); }
void BM_Hello(benchmark::State& state) { round_trips(state, Server::daemon); }

// The arguments are connection counts, and main looks up the same 1 and 32, so a change here needs
// one there. Real time is used because the work happens on other threads than the one running the
// benchmark.
BENCHMARK(BM_ThreadEcho)
    ->Arg(1)
    ->Arg(32)
    ->Apply(tarno::bench::iterations<1>)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RuntimeEcho)
    ->Arg(1)
    ->Arg(32)
    ->Apply(tarno::bench::iterations<1>)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hello)->Arg(1)->Arg(32)->Apply(tarno::bench::iterations<1>)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  for (int n : {1, 32}) {
    auto hello = results.find({Server::daemon, n});
    auto threads = results.find({Server::thread_echo, n});
    auto runtime = results.find({Server::runtime_echo, n});
    // A filter on the command line can leave out cases; a connection count is printed only when
    // all three servers were measured.
    if (hello == results.end() || threads == results.end() || runtime == results.end()) continue;
    // The shares are hello's throughput over each echo server's: 50,000/s beside 200,000/s prints
    // as 25%.
    std::printf(
        "%2d connection(s): hello %.0f/s (p99 %.1f us); thread echo %.0f/s (p99 %.1f us), hello at %.0f%%; "
        "runtime echo %.0f/s (p99 %.1f us), hello at %.0f%%; server CPU per round trip: hello %.1f us, "
        "thread echo %.1f us, runtime echo %.1f us\n",
        n, hello->second.per_second, hello->second.p99_us, threads->second.per_second, threads->second.p99_us,
        100.0 * hello->second.per_second / threads->second.per_second, runtime->second.per_second,
        runtime->second.p99_us, 100.0 * hello->second.per_second / runtime->second.per_second,
        hello->second.server_cpu_us, threads->second.server_cpu_us, runtime->second.server_cpu_us);
  }
  benchmark::Shutdown();
  return 0;
}
