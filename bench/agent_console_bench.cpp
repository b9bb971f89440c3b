// An agent's serial console end to end: 4 MiB typed into a serial console
// on a socat pty pair whose far end echoes, as tarno_call serial.shell.input
// in 64 KiB pieces over MCP, each followed by serial.shell.read until its
// echo is back; beside it, in the same run, the same pieces written to the
// near end of the same kind of pair with the same echo and read back, socat
// copying them between the ptys. Prints MB/s of each and the ratio.
//
// The agent's loop keeps one loopback connection open from call to call, as
// the MCP SDK's client does; the request of the typed piece, the same every
// time, is built once, and the answers are read with Boost.JSON: nlohmann's reader
// takes a byte at a time, and on a page of 32 KiB (twice over in the answer,
// as text and as structured content) it took about as long as tarnod took to
// serve it. That time is the client's, not the console's.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
// Boost.JSON compiled into this program alone.
#include <boost/json/src.hpp>
#include <nlohmann/json.hpp>

#include "mcp_bench_support.hpp"
#include "tarno/testing/socat_pty.hpp"
#include "tarno/text/base64.hpp"
#include "tarnod_bench_support.hpp"
#include "flags.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;
using tarno::testing::PtyPair;

constexpr std::size_t kBytes = 4u << 20;
constexpr std::size_t kPiece = 64u << 10;
// No progress for this long ends a run as failed instead of waiting on.
constexpr auto kStall = 15s;

struct EchoPair {
  tarno::testing::TempDir dir;
  std::unique_ptr<PtyPair> pair;
  std::optional<tarno::testing::EchoDevice> echo;
  std::string error;

  EchoPair() {
    auto started = PtyPair::start(dir.path());
    if (!started) {
      error = started.error();
      return;
    }
    pair = std::move(*started);
    echo.emplace(pair->far());
    if (!echo->is_open()) error = "cannot open the far end";
  }
  // socat goes first: its hang-up ends whatever the echo still waits for.
  ~EchoPair() {
    if (pair) pair->stop();
    echo.reset();
  }
};

std::string piece() {
  std::string text(kPiece, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

double mb_per_second(std::size_t bytes, Clock::duration took) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

double rates[2] = {0, 0};
enum Path { tarnod, socat };

// The HTTP request of one tarno_call of `action`, its arguments given as
// their JSON text.
std::string tarno_call_request(const tarno::bench::McpClient& client, std::string_view action,
                               std::string_view arguments) {
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tarno_call","arguments":)";
  body.append(R"({"action":)").append(boost::json::serialize(boost::json::string_view(action.data(), action.size())));
  body.append(R"(,"arguments":)").append(arguments).append("}}}");
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(client.port) +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
         "Authorization: Bearer " +
         client.token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One loopback connection kept open from call to call, as the MCP SDK's
// client keeps its HTTP connections alive; it is opened again when the
// server has closed it.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : port_(port) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { drop(); }

  // The answer's body, or nothing when the exchange failed.
  std::optional<std::string_view> exchange(std::string_view request) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !open()) return std::nullopt;
      if (auto body = once(request)) return body;
      drop();
    }
    return std::nullopt;
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      drop();
      return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    reply_.clear();
  }

  bool fill() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    reply_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  std::optional<std::string_view> once(std::string_view request) {
    reply_.clear();
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return std::nullopt;
    std::size_t head_end;
    while ((head_end = reply_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    const std::string_view head = std::string_view(reply_).substr(0, head_end);
    const auto field = head.find("\r\nContent-Length: ");
    if (field == std::string_view::npos) return std::nullopt;
    const std::size_t length = std::strtoull(head.data() + field + 18, nullptr, 10);
    const bool closing = head.find("\r\nConnection: close") != std::string_view::npos;
    while (reply_.size() < head_end + 4 + length)
      if (!fill()) return std::nullopt;
    if (closing) {
      ::close(fd_);
      fd_ = -1;
    }
    return std::string_view(reply_).substr(head_end + 4, length);
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string reply_;
};

// The tool result's structured content of one call, or null for an error
// of any kind.
boost::json::value call_tool(Connection& connection, std::string_view request) {
  const auto body = connection.exchange(request);
  if (!body) return nullptr;
  // The JSON-RPC answer is the body, or the data line of an event stream.
  const auto start = body->find("{\"");
  const auto end = body->rfind('}');
  if (start == std::string::npos || end == std::string::npos || end < start) return nullptr;
  boost::system::error_code ec;
  boost::json::value answer = boost::json::parse(body->substr(start, end - start + 1), ec);
  if (ec || !answer.is_object()) return nullptr;
  auto* result = answer.as_object().if_contains("result");
  if (!result || !result->is_object()) return nullptr;
  const auto* error = result->as_object().if_contains("isError");
  if (!error || !error->is_bool() || error->as_bool()) return nullptr;
  auto* content = result->as_object().if_contains("structuredContent");
  return content ? std::move(*content) : boost::json::value(nullptr);
}

std::uint64_t unsigned_member(const boost::json::object& page, std::string_view key, std::uint64_t otherwise) {
  const auto* value = page.if_contains(key);
  if (value && value->is_uint64()) return value->as_uint64();
  if (value && value->is_int64() && value->as_int64() >= 0) return static_cast<std::uint64_t>(value->as_int64());
  return otherwise;
}

std::string text_member(const boost::json::object& page, std::string_view key) {
  const auto* value = page.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The reference: the near end of the pair opened raw and fed by a plain
// write and read loop, so socat's copying between the two ptys and the
// echo are all that stand between the pieces and their echo.
void BM_SocatPtyEcho(benchmark::State& state) {
  EchoPair rig;
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  tarno::testing::FarEnd near(rig.pair->near());
  if (!near.is_open()) return state.SkipWithError("cannot open the near end");
  const std::string data = piece();
  std::vector<char> buffer(kPiece);
  bool failed = false;
  for (auto _ : state) {
    const auto began = Clock::now();
    for (std::size_t sent = 0; sent < kBytes && !failed; sent += kPiece) {
      // The echo comes back while the piece is still going out: a write
      // that waits for the whole piece before reading would wedge the pair.
      std::atomic<bool> wrote{true};
      std::thread writer([&] { wrote = near.write(data); });
      for (std::size_t got = 0; got < kPiece && !failed;) {
        pollfd p{near.fd(), POLLIN, 0};
        const ssize_t n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStall).count())) > 0
                              ? ::read(near.fd(), buffer.data(), buffer.size())
                              : -1;
        if (n <= 0)
          failed = true;
        else
          got += static_cast<std::size_t>(n);
      }
      writer.join();
      failed = failed || !wrote;
    }
    if (failed) break;
    const auto took = Clock::now() - began;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    rates[socat] = std::max(rates[socat], mb_per_second(kBytes, took));
  }
  if (failed) return state.SkipWithError("the echo stopped early");
  state.counters["MB/s"] = rates[socat];
}

void BM_AgentSerialConsole(benchmark::State& state) {
  EchoPair rig;
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  auto started = tarno::testing::Daemon::start({tarno::bench::tarnod(), rig.dir / "data", rig.dir.path(), {}});
  if (!started) return state.SkipWithError("cannot start tarnod");
  auto& daemon = *started;
  auto call = [&](std::string_view method, const json& params) {
    auto got = daemon.call(method, params, std::chrono::seconds(30));
    return got ? *got : json();
  };
  const json saved = call("serial.save", {{"profile", {{"name", "bench"}, {"port", rig.pair->near().string()}}}});
  const std::string profile = saved.contains("result") ? saved["result"].value("id", "") : "";
  if (profile.empty()) return state.SkipWithError("cannot save the profile");
  const tarno::bench::McpAgent agent(
      call, {{"name", "bench"}, {"hosts", {"serial:" + profile}}, {"capabilities", {"serial.shell"}}});
  if (!agent.error.empty()) return state.SkipWithError(agent.error.c_str());
  const json opened = agent.tarno_call("serial.shell.open", {{"id", profile}});
  if (!opened.is_object() || !opened.contains("id")) return state.SkipWithError("cannot open the console");
  const std::string id = opened["id"];
  const std::string typed = tarno_call_request(agent.client, "serial.shell.input",
                                               json{{"id", id}, {"data", tarno::text::base64::encode(piece())}}.dump());
  const std::string quoted_id = json(id).dump();
  Connection connection(agent.client.port);
  std::uint64_t cursor = 0;
  std::string failure;
  for (auto _ : state) {
    const auto began = Clock::now();
    for (std::size_t sent = 0; sent < kBytes && failure.empty(); sent += kPiece) {
      if (!call_tool(connection, typed).is_object()) {
        failure = "serial.shell.input failed";
        break;
      }
      const std::uint64_t until = cursor + kPiece;
      auto last_progress = Clock::now();
      while (cursor < until) {
        const std::string read = tarno_call_request(
            agent.client, "serial.shell.read",
            R"({"id":)" + quoted_id + R"(,"cursor":)" + std::to_string(cursor) + R"(,"limit":32768})");
        const boost::json::value answer = call_tool(connection, read);
        if (!answer.is_object()) {
          failure = "serial.shell.read failed";
          break;
        }
        const boost::json::object& page = answer.as_object();
        if (const auto* gap = page.if_contains("gap"); gap && gap->is_bool() && gap->as_bool()) {
          failure = "the console dropped output";
          break;
        }
        const std::uint64_t next = unsigned_member(page, "cursor", cursor);
        if (next > cursor) {
          cursor = next;
          last_progress = Clock::now();
        } else if (text_member(page, "state") != "running") {
          failure = "the console ended: " + text_member(page, "state");
          break;
        } else if (Clock::now() - last_progress > kStall) {
          failure = "no echo for 15 s at byte " + std::to_string(cursor);
          break;
        }
      }
    }
    if (!failure.empty()) break;
    const auto took = Clock::now() - began;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    rates[tarnod] = std::max(rates[tarnod], mb_per_second(kBytes, took));
  }
  agent.tarno_call("serial.shell.close", {{"id", id}});
  daemon.stop();
  if (!failure.empty()) return state.SkipWithError(failure.c_str());
  state.counters["MB/s"] = rates[tarnod];
}

BENCHMARK(BM_SocatPtyEcho)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<3>)->UseManualTime();
BENCHMARK(BM_AgentSerialConsole)->Unit(benchmark::kMillisecond)->Apply(tarno::bench::iterations<3>)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (rates[tarnod] > 0 && rates[socat] > 0)
    std::printf(
        "4 MiB echoed through a socat pty pair in 64 KiB pieces, best of 3: agent serial console (MCP input + read) "
        "%.2f MB/s, socat %.2f MB/s; tarnod / socat %.2f\n",
        rates[tarnod], rates[socat], rates[tarnod] / rates[socat]);
  return 0;
}
