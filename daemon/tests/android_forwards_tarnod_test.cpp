// Android forwards and reverses through the real tarnod: Debian's adb server
// with a fake device added by host:connect, whose "tcp:" services and
// reverse entries carry real TCP traffic to echo servers of the test.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "daemon_calls.hpp"
#include "tarno/testing/loopback.hpp"
#include "tarno/testing/adb_server.hpp"
#include "tarno/testing/eventually.hpp"
#include "tarno/testing/fake_adb_device.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tarno::testing::AdbServerProcess;
using tarno::testing::eventually;
using tarno::testing::FakeAdbDevice;

// Echoes every connection until its peer closes; counts the open ones.
class EchoServer {
 public:
  // Port 0 lets the kernel pick a free port, which local_port then reads back. The thread starts
  // in the body, when the members it uses, even those declared below, are already initialised.
  EchoServer() : fd_(tarno::testing::loopback_socket(0, true)) {
    port_ = tarno::testing::local_port(fd_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout is what lets the loop look at stop_ again; without it the destructor's
        // join would hang until another client connected.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::lock_guard lk(mutex_);
        conns_.push_back(conn);
        workers_.emplace_back([this, conn] {
          // Counted in the worker, not at accept, so open() can lag behind a new connection. A
          // client that has already read an echo is surely counted.
          ++open_;
          char buffer[65536];
          for (;;) {
            const auto n = ::read(conn, buffer, sizeof buffer);
            if (n <= 0) break;
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
            // would kill the test process. A short write ends the connection too.
            if (::send(conn, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          // The worker shuts its socket down but leaves closing to the destructor. The descriptor
          // number thus can't be reused while conns_ still lists it.
          --open_;
          ::shutdown(conn, SHUT_RDWR);
        });
      }
    });
  }
  // The order matters. Joining the accept thread first means that both vectors stop growing; the
  // shutdowns then wake workers blocked in read; and the descriptors are closed only when no
  // worker can use them any more.
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    {
      std::lock_guard lk(mutex_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int open() const { return open_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::mutex mutex_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// One client connection of the test.
class Conn {
 public:
  // A refused connection leaves a negative descriptor, which connected() reports. Tests use this
  // to check that a port is closed.
  explicit Conn(std::uint16_t port) : fd_(tarno::testing::loopback_socket(port, false)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the source, whose destructor closes it. Erasing the first
  // element of a vector<Conn> relies on this: each shift passes the first descriptor one place on,
  // until the last element, which is destroyed, holds it.
  Conn& operator=(Conn&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  bool connected() const { return fd_ >= 0; }
  // The socket is written with one call, so true means that the kernel took the whole text, not
  // that the peer has read it.
  bool send(const std::string& text) const {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Exactly `n` bytes within the limit; what came otherwise.
  std::string receive(std::size_t n, std::chrono::milliseconds limit = 10s) const {
    std::string out;
    // One deadline covers the whole call, so data trickling in does not extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      // Never reads past `n`, so bytes beyond it stay in the socket for the next call. With n =
      // 300000 and 250000 bytes already here, at most 50000 are asked for.
      const auto got = ::read(fd_, buffer, std::min(sizeof buffer, n - out.size()));
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Whether the peer closed the connection within the limit.
  bool closed_within(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[256];
      // Data still on its way is read and thrown away, since only the end counts. A read error,
      // such as a reset, counts as closed just like an orderly end.
      const auto got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return true;
    }
  }
  // Ends only the sending direction; this side can still read what the peer sends, which
  // closed_within needs.
  void shutdown_send() const { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
};

// A round trip through a tunnel.
bool echoes(const Conn& c, const std::string& text = "ping") { return c.send(text) && c.receive(text.size()) == text; }

// A missing path yields the empty string, so a successful answer compares unequal to an expected
// key instead of throwing.
std::string key_of(const json& answer) { return answer.value("/error/data/i18n/key"_json_pointer, std::string()); }
std::string code_of(const json& answer) { return answer.value("/error/code"_json_pointer, std::string()); }

json forward_entry(const tarno::testing::Daemon& daemon, const std::string& id) {
  // value() returns a copy that the loop keeps alive; a reference into the temporary snapshot
  // would dangle. Each call fetches a new snapshot, so polling through eventually sees changes.
  for (const auto& rule : result(daemon, "snapshot", json::object()).value("forwards", json::array()))
    if (rule.value("id", "") == id) return rule;
  // Calling value() on this null throws, so a rule missing from the snapshot fails the test even
  // where the caller gives a default.
  return nullptr;
}

class AndroidForwards : public TarnodTest {
 protected:
  // Builds the chain from the far end: adb server, fake device, their connection, then the daemon,
  // which attaches the device last. Each step needs the one before it. Without a usable adb server
  // the tests are skipped, not failed.
  void SetUp() override {
    auto started = AdbServerProcess::start();
    if (!started) GTEST_SKIP() << started.error();
    server = std::move(*started);
    FakeAdbDevice::Options o;
    o.banner = "device::ro.product.name=fake;ro.product.model=Fake;ro.product.device=fake;features=shell_v2,cmd";
    // Defines getprop as a shell function ahead of the device's commands, so property queries get
    // fixed answers. Any property other than these three prints nothing.
    o.shell_prelude =
        "getprop() { case \"$1\" in ro.serialno) echo 'FWD1';; ro.product.model) echo 'Pixel FWD';; "
        "ro.build.version.release) echo '14';; esac; }; ";
    device = FakeAdbDevice::start(o);
    serial = "127.0.0.1:" + std::to_string(device->port());
    ASSERT_TRUE(server->request("host:connect:" + serial));
    // The device has to be listed by the server before the daemon asks for the available ones
    // below.
    ASSERT_TRUE(server->wait_device(serial));
    auto opts = options();
    // Points the daemon at the test's own server, so that an adb server already running on the
    // machine's default port plays no part.
    opts.env = {{"ANDROID_ADB_SERVER_PORT", std::to_string(server->port())},
                {"ANDROID_ADB_SERVER_ADDRESS", "127.0.0.1"}};
    auto started_daemon = tarno::testing::Daemon::start(opts);
    ASSERT_TRUE(started_daemon) << started_daemon.error();
    daemon.emplace(std::move(*started_daemon));
    const json available = result(*daemon, "android.available", json::object());
    // The check also guards the index below: reading element 0 of an empty const array is
    // undefined in this JSON library.
    ASSERT_TRUE(available.is_array() && !available.empty()) << available.dump();
    const json attached = result(*daemon, "android.connect_existing", {{"transport_id", available[0]["id"]}});
    ASSERT_EQ(attached.value("connected", false), true) << attached.dump();
    device_id = attached.value("id", "");
  }

  // Saves a new rule for the attached device and returns the raw answer, so that refusals can be
  // examined. The empty id asks for a new rule; saved() takes the assigned one from the answer.
  json save(const std::string& kind, std::uint16_t listen, std::uint16_t target, json extra = json::object()) {
    json rule = {{"id", ""},
                 {"name", kind + " rule"},
                 {"kind", kind},
                 {"host_id", "adb:" + device_id},
                 {"listen_address", "127.0.0.1"},
                 {"listen_port", listen},
                 {"target_address", "127.0.0.1"},
                 {"target_port", target}};
    // Keys in `extra` replace the defaults above: {"target_port", 0} overrides `target`, and
    // {"host_id", "local"} takes the rule off the device.
    rule.update(extra);
    return answer(*daemon, "tunnels.save", {{"rule", rule}});
  }
  // A refusal is recorded as a failure without stopping the test, and the empty id that comes back
  // makes the following start fail as well.
  std::string saved(const std::string& kind, std::uint16_t listen, std::uint16_t target) {
    const json got = save(kind, listen, target);
    EXPECT_TRUE(got.contains("result")) << got.dump();
    return got.value("/result/id"_json_pointer, std::string());
  }
  // The limit leaves room for a start that first waits out a silent install and then a silent
  // cleanup.
  json start(const std::string& id, std::chrono::milliseconds limit = 30s) {
    return answer(*daemon, "tunnels.start", {{"id", id}}, limit);
  }
  json stop(const std::string& id) { return answer(*daemon, "tunnels.stop", {{"id", id}}); }
  // The list covers the device's whole life, including what attaching it in SetUp opened. Tests
  // therefore compare counts or search for names rather than expect an empty list.
  std::vector<std::string> opened() const { return device->opened_services(); }

  // Members are destroyed in reverse order: the daemon goes first, while the device and the adb
  // server it talks to still exist.
  std::unique_ptr<AdbServerProcess> server;
  std::unique_ptr<FakeAdbDevice> device;
  std::string serial, device_id;
  std::optional<tarno::testing::Daemon> daemon;
};

// A forward with port 0: the bound port in the start answer, tunnels.get and
// snapshot; bytes both ways; running rules refuse edits; stop closes it.
TEST_F(AndroidForwards, ForwardCarriesTrafficAndReportsItsPort) {
  EchoServer echo;
  const std::string id = saved("adb", 0, echo.port());
  ASSERT_FALSE(id.empty());
  const json started = start(id);
  ASSERT_EQ(started.value("/result/state"_json_pointer, ""), "running") << started.dump();
  const int port = started.value("/result/listen_port"_json_pointer, 0);
  ASSERT_GT(port, 0);

  const json got = result(*daemon, "tunnels.get", {{"id", id}});
  EXPECT_EQ(got.value("listen_port", 0), port);
  // The rule itself keeps the 0 it was saved with; the bound port is reported beside it, for the
  // running tunnel only.
  EXPECT_EQ(got.value("/rule/listen_port"_json_pointer, -1), 0);
  const json entry = forward_entry(*daemon, id);
  EXPECT_EQ(entry.value("state", ""), "running");
  EXPECT_EQ(entry.value("listen_port", 0), port);

  {
    Conn c(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(echoes(c, "hello through adb"));
    // Larger than the echo server's 64 KiB buffer, so the bytes cross the tunnel in several pieces
    // each way.
    const std::string big(300000, 'x');
    EXPECT_TRUE(c.send(big));
    EXPECT_EQ(c.receive(big.size()).size(), big.size());
    const auto tcp = "tcp:" + std::to_string(echo.port());
    const auto names = opened();
    EXPECT_NE(std::find(names.begin(), names.end(), tcp), names.end());
    // Half-closing the client ends the whole connection, device side too.
    c.shutdown_send();
    EXPECT_TRUE(c.closed_within(10s));
  }
  // The close travels through the adb server and the device before the echo server sees it, so the
  // count is polled.
  EXPECT_TRUE(eventually([&] { return echo.open() == 0; }));

  // Starting a running rule is no error and does not bind anew: it answers with the port already
  // in use.
  const json again = start(id);
  EXPECT_EQ(again.value("/result/listen_port"_json_pointer, 0), port) << again.dump();
  const json rule = got["rule"];
  EXPECT_EQ(key_of(answer(*daemon, "tunnels.save", {{"rule", rule}})),
            "core.stop.forwarding.before.editing.the.rule.7a5cb9da");
  EXPECT_EQ(key_of(answer(*daemon, "tunnels.delete", {{"id", id}})), "core.stop.this.forward.first.7040323d");

  EXPECT_EQ(stop(id).value("/result/state"_json_pointer, ""), "stopped");
  EXPECT_FALSE(Conn(static_cast<std::uint16_t>(port)).connected());
  EXPECT_FALSE(result(*daemon, "tunnels.get", {{"id", id}}).contains("listen_port"));
  EXPECT_EQ(forward_entry(*daemon, id).value("state", ""), "stopped");
  EXPECT_EQ(result(*daemon, "tunnels.delete", {{"id", id}}), true);
}

// 16 MiB written to an echo target while its echo is read back, so that
// both directions of the relay carry bytes at once: every byte comes back,
// in order, none twice.
TEST_F(AndroidForwards, ForwardKeepsEveryByteInOrderBothWaysAtOnce) {
  EchoServer echo;
  const std::string id = saved("adb", 0, echo.port());
  const json started = start(id);
  const int port = started.value("/result/listen_port"_json_pointer, 0);
  ASSERT_GT(port, 0) << started.dump();
  constexpr std::size_t kBytes = 16u << 20;
  std::string bytes(kBytes, '\0');
  std::uint32_t state = 0x9E3779B9u;
  for (auto& b : bytes) {
    // A fixed seed gives the same bytes on every run, and unsigned overflow wraps by definition.
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    state = state * 1664525u + 1013904223u;
    b = static_cast<char>(state >> 24);
  }
  Conn c(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(c.connected());
  // Writing needs its own thread: sending all 16 MiB before reading any echo would block once the
  // buffers along the way were full, as nobody would be draining the way back.
  std::thread writer([&] {
    // Odd pieces, so that no piece lines up with a buffer or a packet.
    for (std::size_t at = 0; at < kBytes;) {
      // 16777216 bytes make 169 full pieces and a last one of 85931, which std::min cuts to size.
      const std::size_t n = std::min<std::size_t>(kBytes - at, 98765);
      if (!c.send(bytes.substr(at, n))) break;
      at += n;
    }
  });
  const std::string back = c.receive(kBytes, 60s);
  writer.join();
  // Must stop the test on a difference in length, because std::mismatch below reads as many bytes
  // from `bytes` as `back` holds.
  ASSERT_EQ(back.size(), kBytes);
  EXPECT_TRUE(back == bytes) << "first difference at "
                             << std::mismatch(back.begin(), back.end(), bytes.begin()).first - back.begin();
  EXPECT_EQ(stop(id).value("/result/state"_json_pointer, ""), "stopped");
}

// Rules that cannot be Android rules are refused before any device traffic;
// an unknown device is named.
TEST_F(AndroidForwards, InvalidRulesAreRefusedBeforeTheDevice) {
  // Attaching the device has already opened services, so the test checks that this count stays the
  // same, not that it is zero.
  const auto before = opened().size();
  const struct {
    const char* what;
    json extra;
    const char* key;
  } cases[] = {
      {"a host that is not a device", {{"host_id", "local"}}, "core.forward.adb_parameters"},
      {"another listen address", {{"listen_address", "0.0.0.0"}}, "core.forward.adb_parameters"},
      {"another target address", {{"target_address", "localhost"}}, "core.forward.adb_parameters"},
      {"target port 0", {{"target_port", 0}}, "core.invalid.name.or.port.b8593f89"},
  };
  for (const auto& c : cases) {
    for (const char* kind : {"adb", "adb_reverse"}) {
      // Port 9 is just a valid target; nothing connects to it, since no rule here is ever started.
      const json got = save(kind, 0, 9, c.extra);
      EXPECT_EQ(code_of(got), "invalid_input") << c.what << " " << got.dump();
      EXPECT_EQ(key_of(got), c.key) << c.what;
    }
  }
  const json unknown = save("adb", 0, 9, {{"host_id", "adb:6f1c8a52-8c1d-4b57-9b7e-2f4a8d3c1e90"}});
  EXPECT_EQ(unknown.value("/error/message"_json_pointer, ""), "Android device not found.") << unknown.dump();
  EXPECT_EQ(opened().size(), before);
}

// A reverse through the server: the fake's entry, a device-side connection
// that the server dials back, the port drawn from 49152-65535, and the
// removal on stop.
TEST_F(AndroidForwards, ReverseThroughTheServer) {
  EchoServer echo;
  const std::string id = saved("adb_reverse", 0, echo.port());
  const json started = start(id);
  ASSERT_EQ(started.value("/result/state"_json_pointer, ""), "running") << started.dump();
  const int port = started.value("/result/listen_port"_json_pointer, 0);
  EXPECT_GE(port, 49152);
  EXPECT_LE(port, 65535);
  const auto entries = device->reverse_entries();
  ASSERT_EQ(entries.size(), 1u);
  // Only the device's end of the entry is compared; the port after the second "tcp:" is left open.
  EXPECT_TRUE(entries[0].starts_with("tcp:localhost:" + std::to_string(port) + " tcp:")) << entries[0];
  EXPECT_EQ(forward_entry(*daemon, id).value("listen_port", 0), port);
  {
    // The fake device listens on this machine's loopback, so this connection plays an app on the
    // phone.
    Conn c(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(echoes(c, "from the phone"));
    const std::string big(300000, 'y');
    EXPECT_TRUE(c.send(big));
    EXPECT_EQ(c.receive(big.size()).size(), big.size());
  }
  EXPECT_EQ(stop(id).value("/result/state"_json_pointer, ""), "stopped");
  EXPECT_TRUE(device->reverse_entries().empty());
  EXPECT_FALSE(Conn(static_cast<std::uint16_t>(port)).connected());
}

// Port 0 moves on after "Address already in use" or "cannot rebind", to the
// next port, at most 4 times; other refusals end at once; the failure is
// stored in the rule.
TEST_F(AndroidForwards, ReversePortChoice) {
  EchoServer echo;
  const std::string id = saved("adb_reverse", 0, echo.port());
  // Collects the ports of all install attempts so far, in order. The list is never reset, so later
  // checks add to the earlier count. std::stoi stops at the first character after the digits.
  const auto installs = [&] {
    std::vector<int> ports;
    for (const auto& name : opened())
      if (name.starts_with("reverse:forward:norebind:tcp:localhost:"))
        ports.push_back(std::stoi(name.substr(std::string_view("reverse:forward:norebind:tcp:localhost:").size())));
    return ports;
  };

  device->refuse_reverses(2, "cannot bind listener: Address already in use");
  const json started = start(id);
  ASSERT_EQ(started.value("/result/state"_json_pointer, ""), "running") << started.dump();
  auto ports = installs();
  // Three tries, or four when the third port happens to be in use here.
  ASSERT_GE(ports.size(), 3u);
  ASSERT_LE(ports.size(), 4u);
  for (std::size_t i = 1; i < ports.size(); ++i) EXPECT_EQ(ports[i], ((ports[0] + static_cast<int>(i)) | 0xC000));
  // The port reported is the one of the last attempt, not the first one drawn.
  EXPECT_EQ(started.value("/result/listen_port"_json_pointer, 0), ports.back());
  EXPECT_EQ(stop(id).value("/result/state"_json_pointer, ""), "stopped");

  device->refuse_reverses(4, "cannot rebind existing socket");
  const json failed = start(id);
  EXPECT_EQ(code_of(failed), "tunnel_failed") << failed.dump();
  EXPECT_EQ(key_of(failed), "core.forward.adb_bind_failed");
  // Four refusals use up all four tries, so this start adds exactly four installs to the earlier
  // ones.
  EXPECT_EQ(installs().size(), ports.size() + 4);
  const json rule = result(*daemon, "tunnels.get", {{"id", id}})["rule"];
  // The message names port 0, as the rule has it, not one of the ports that were tried.
  EXPECT_EQ(rule.value("error", ""), "Could not start the ADB listener on port 0 (cannot rebind existing socket).");
  EXPECT_EQ(rule.value("/error_message/key"_json_pointer, ""), "core.forward.adb_bind_failed");
  EXPECT_EQ(forward_entry(*daemon, id).value("state", ""), "failed");

  device->refuse_reverses(1, "permission denied");
  EXPECT_EQ(key_of(start(id)), "core.forward.adb_bind_failed");
  // Four from the exhausted start plus a single one now: this refusal is not retried on another
  // port.
  EXPECT_EQ(installs().size(), ports.size() + 5);
  EXPECT_TRUE(device->reverse_entries().empty());
}

// A device silent on removal leaves the rule cleanup-pending: snapshot shows
// it, restore is busy, start refuses; a later stop clears it.
TEST_F(AndroidForwards, UnconfirmedRemovalWaitsForALaterStop) {
  EchoServer echo;
  const std::string id = saved("adb_reverse", 0, echo.port());
  ASSERT_EQ(start(id).value("/result/state"_json_pointer, ""), "running");
  const json backup = result(*daemon, "configuration.export", json::object());
  device->set_silent_removal(true);
  const auto before = std::chrono::steady_clock::now();
  const json pending = stop(id);
  // Shows that the stop really waited for the device's answer before it gave up.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 3900ms);
  EXPECT_EQ(code_of(pending), "result_unknown") << pending.dump();
  EXPECT_EQ(key_of(pending), "core.forward.adb_cleanup_pending");
  EXPECT_EQ(forward_entry(*daemon, id).value("state", ""), "result_unknown");
  EXPECT_EQ(code_of(answer(*daemon, "configuration.restore", {{"backup", backup}, {"confirm", true}})), "busy");
  EXPECT_EQ(key_of(start(id)), "core.forward.adb_cleanup_pending");
  EXPECT_EQ(key_of(answer(*daemon, "tunnels.delete", {{"id", id}})), "core.stop.this.forward.first.7040323d");
  // The entry is still on the device, which is why the rule may be neither started nor deleted
  // yet.
  EXPECT_EQ(device->reverse_entries().size(), 1u);

  device->set_silent_removal(false);
  EXPECT_EQ(stop(id).value("/result/state"_json_pointer, ""), "stopped");
  EXPECT_TRUE(device->reverse_entries().empty());
  EXPECT_EQ(forward_entry(*daemon, id).value("state", ""), "stopped");
  // The same backup that was refused as busy is now accepted, so the refusal came from the pending
  // removal and not from the backup.
  EXPECT_TRUE(result(*daemon, "configuration.restore", {{"backup", backup}, {"confirm", true}}).is_object());
}

// An install the device never answers: after 5 s the start cleans up what
// may be there and fails plainly; when the cleanup goes unanswered too, the
// rule waits for a later stop.
TEST_F(AndroidForwards, SilentInstall) {
  EchoServer echo;
  const std::string id = saved("adb_reverse", 0, echo.port());
  // Removals are still answered here, so the cleanup is confirmed and the outcome is a plain
  // failure rather than an unknown one.
  device->set_silent_install(true);
  const json failed = start(id);
  EXPECT_EQ(code_of(failed), "tunnel_failed") << failed.dump();
  EXPECT_EQ(result(*daemon, "tunnels.get", {{"id", id}}).value("/rule/error"_json_pointer, ""),
            "Could not start the ADB listener on port 0 (Android reverse listener did not respond).");
  EXPECT_EQ(forward_entry(*daemon, id).value("state", ""), "failed");

  device->set_silent_removal(true);
  const json unknown = start(id);
  EXPECT_EQ(code_of(unknown), "result_unknown") << unknown.dump();
  EXPECT_EQ(key_of(unknown), "core.forward.adb_cleanup_pending");
  EXPECT_EQ(forward_entry(*daemon, id).value("state", ""), "result_unknown");
  device->set_silent_install(false);
  // The stop needs answered removals and the start after it answered installs, so both switches go
  // back first.
  device->set_silent_removal(false);
  EXPECT_EQ(stop(id).value("/result/state"_json_pointer, ""), "stopped");
  EXPECT_EQ(start(id).value("/result/state"_json_pointer, ""), "running");
  EXPECT_EQ(stop(id).value("/result/state"_json_pointer, ""), "stopped");
}

// 32 flows per tunnel: the 33rd waits until one ends. The pool of 128 for
// the process, which SSH tunnels share: the 129th connection is closed at
// once.
TEST_F(AndroidForwards, FlowLimits) {
  EchoServer echo;
  std::vector<std::uint16_t> ports;
  // Four tunnels fill the pool; the fifth has no flows of its own, so a refusal there can't come
  // from the limit per tunnel.
  for (int t = 0; t < 5; ++t) {
    const std::string id = saved("adb", 0, echo.port());
    const json started = start(id);
    ASSERT_EQ(started.value("/result/state"_json_pointer, ""), "running") << started.dump();
    ports.push_back(static_cast<std::uint16_t>(started.value("/result/listen_port"_json_pointer, 0)));
  }
  std::vector<Conn> first;
  for (int i = 0; i < 32; ++i) {
    first.emplace_back(ports[0]);
    // The round trip proves that the flow is up. A successful connect alone would not, as the
    // waiting connection below shows.
    ASSERT_TRUE(echoes(first.back())) << i;
  }
  Conn waiting(ports[0]);
  ASSERT_TRUE(waiting.connected());
  EXPECT_TRUE(waiting.send("queued"));
  EXPECT_EQ(waiting.receive(6, 700ms), "");
  // Closes the oldest connection and frees its place. The text sent earlier was kept and now
  // arrives, and the first tunnel is back at 32 flows.
  first.erase(first.begin());
  EXPECT_EQ(waiting.receive(6), "queued");

  // 32 + 32 + 32 + 32 open flows fill the pool.
  std::vector<Conn> more;
  for (int t = 1; t < 4; ++t)
    for (int i = 0; i < 32; ++i) {
      more.emplace_back(ports[static_cast<std::size_t>(t)]);
      ASSERT_TRUE(echoes(more.back())) << t << " " << i;
    }
  // The pool the SSH tunnels draw from counts them all.
  EXPECT_EQ(result(*daemon, "diagnostics", json::object()).value("/resources/forward_connections"_json_pointer, 0),
            128);
  Conn refused(ports[4]);
  // The connection is accepted and then closed, so it first looks connected; a full pool differs
  // here from a full tunnel, which lets the client wait.
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(refused.closed_within(5s));
  more.pop_back();
  // The freed place becomes available only after the close has passed through, so each try opens a
  // new connection.
  EXPECT_TRUE(eventually([&] {
    Conn c(ports[4]);
    return echoes(c);
  }));
}

// The device's end stops its tunnels; disconnect and forget stop them too;
// the service's stop removes the reverse entries.
TEST_F(AndroidForwards, TunnelsEndWithTheirDevice) {
  EchoServer echo;
  const std::string forward = saved("adb", 0, echo.port());
  const std::string reverse = saved("adb_reverse", 0, echo.port());
  ASSERT_EQ(start(forward).value("/result/state"_json_pointer, ""), "running");
  ASSERT_EQ(start(reverse).value("/result/state"_json_pointer, ""), "running");
  EXPECT_EQ(device->reverse_entries().size(), 1u);
  ASSERT_TRUE(result(*daemon, "android.disconnect", {{"id", device_id}}).is_boolean());
  // Checked without polling: by the time disconnect answers, both tunnels must already have
  // stopped.
  EXPECT_EQ(forward_entry(*daemon, forward).value("state", ""), "stopped");
  EXPECT_EQ(forward_entry(*daemon, reverse).value("state", ""), "stopped");
  EXPECT_TRUE(device->reverse_entries().empty());

  // Disconnecting ends the daemon's use of the device, but the adb server still lists it, so it
  // can be attached again and the saved rules started.
  const json available = result(*daemon, "android.available", json::object());
  ASSERT_FALSE(available.empty());
  ASSERT_EQ(
      result(*daemon, "android.connect_existing", {{"transport_id", available[0]["id"]}}).value("connected", false),
      true);
  ASSERT_EQ(start(forward).value("/result/state"_json_pointer, ""), "running");
  ASSERT_EQ(start(reverse).value("/result/state"_json_pointer, ""), "running");
  EXPECT_EQ(device->reverse_entries().size(), 1u);
  auto stopping = daemon->call("service.stop");
  ASSERT_TRUE(stopping) << stopping.error().message;
  // The daemon is going away, so the device itself is asked whether its entry was removed.
  EXPECT_TRUE(eventually([&] { return device->reverse_entries().empty(); }, 4s));
}

// The device's end closes its connections and its port; the rule reads
// stopped.
TEST_F(AndroidForwards, DeviceLossStopsItsTunnels) {
  EchoServer echo;
  const std::string forward = saved("adb", 0, echo.port());
  const json started = start(forward);
  ASSERT_EQ(started.value("/result/state"_json_pointer, ""), "running");
  const auto port = static_cast<std::uint16_t>(started.value("/result/listen_port"_json_pointer, 0));
  Conn c(port);
  // Makes sure that a live flow exists before the device goes, so that the close seen below is
  // that of a working connection.
  ASSERT_TRUE(echoes(c));
  // adb keeps a lost network device listed as offline without telling its
  // trackers; dropping it from the server's list is what they see, as they
  // see an unplugged USB device go.
  device.reset();
  // From here on `device` is null, so opened() and other calls through it must not follow.
  ASSERT_TRUE(server->request("host:disconnect:" + serial));
  EXPECT_TRUE(c.closed_within(20s));
  EXPECT_TRUE(eventually([&] { return forward_entry(*daemon, forward).value("state", "") == "stopped"; }, 20s));
  EXPECT_FALSE(Conn(port).connected());
}

}  // namespace
}  // namespace tarno::daemon::testing
