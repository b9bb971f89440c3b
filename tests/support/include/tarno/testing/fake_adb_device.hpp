#pragma once
// A fake Android device daemon on loopback TCP, written from the ADB
// protocol for tests of ADB hosts: our direct client (over a test TCP
// transport) and Debian's adb server (after `host:connect:127.0.0.1:P`).
//
//   auto device = FakeAdbDevice::start({.require_auth = true});
//   ... connect to 127.0.0.1:device->port()
//
// Each link does the device side of the handshake: it answers the host's
// CNXN at once, or, with require_auth, sends 20-byte tokens and checks each
// AUTH signature against its trusted keys (PKCS#1 v1.5 with the SHA-1
// prefix over the raw token, verified with OpenSSL against the key rebuilt
// from its 524-byte block); an offered public key is trusted when
// accept_offered_key is set, else another token is sent. Delayed
// acknowledgement is used when the device allows it and the host asks.
//
// After the handshake a link either serves built-in services or, with
// `scripted`, is handed to the test (next_link) to drive packet by packet.
// Built-in services: "echo:" (writes back what it gets), "source:N" and
// "exec:produce N" (N bytes of a fixed pattern, byte i being (i * 7) mod
// 251, then CLSE; the quotes adb's client puts around exec words are
// ignored), "chunks:K:N" (K
// writes of N bytes sent at once, then CLSE; needs delayed
// acknowledgement), "sink:N" (after N bytes, answers "N SUM" with the byte
// sum, then CLSE); the shells "shell,v2,raw:", "shell,v2,pty:",
// "shell,pty:", "shell:" and "exec:" run their command with mksh (an empty
// command: an interactive mksh), in a PTY for the two pty forms, with the
// Shell v2 framing for the two v2 forms (stdout 1, stderr 2, exit status 3;
// from the host stdin 0, close stdin 4, window size 5); exec gives standard
// output only. What the host sent to shells is recorded (shell_events):
// "stdin N" per stdin packet or legacy write, "close-stdin", "window
// ROWSxCOLS,0x0". A shell reads its command's output only as fast as the
// host acknowledges it. Any other name is refused with CLSE.
//
// "tcp:N" connects to 127.0.0.1:N of this machine and carries the
// connection; the host's data is acknowledged once it is on the socket.
// Reverse entries: "reverse:forward[:norebind]:tcp:[localhost:]P;HOST"
// listens on 127.0.0.1:P and opens HOST toward the host for each
// connection there ("cannot bind listener: Address already in use" when
// the port is taken, "cannot rebind existing socket" for norebind on an
// entry), "reverse:list-forward" lists "fake DEVICE HOST" lines and
// "reverse:killforward:DEVICE" removes one; entries end with their link.
//
// With `sync` set, "sync:" is the file-sync service over a directory of this
// machine (fake_sync_service.hpp); its v2 requests and codecs follow the
// features of the banner.
//
// The port is an ephemeral one, never in 5555-5585 (which adb probes).
#include "tarno/testing/fake_sync_service.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarno::testing {

namespace adb_wire {
inline constexpr std::uint32_t kSync = 0x434E5953;
inline constexpr std::uint32_t kCnxn = 0x4E584E43;
inline constexpr std::uint32_t kOpen = 0x4E45504F;
inline constexpr std::uint32_t kOkay = 0x59414B4F;
inline constexpr std::uint32_t kClse = 0x45534C43;
inline constexpr std::uint32_t kWrte = 0x45545257;
inline constexpr std::uint32_t kAuth = 0x48545541;

struct Packet {
  std::uint32_t command = 0;
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::string data;
};

// Header and payload as the wire carries them; the byte sum is filled in
// unless `check` says otherwise, the magic is the inverted command unless
// `magic` says otherwise.
std::string encode(const Packet& packet, std::optional<std::uint32_t> check = std::nullopt,
                   std::optional<std::uint32_t> magic = std::nullopt,
                   std::optional<std::uint32_t> length = std::nullopt);
std::string le32(std::uint32_t value);
std::uint32_t byte_sum(std::string_view bytes);
}  // namespace adb_wire

// One host link, driven by the test. Blocking calls with time limits.
class FakeAdbLink {
 public:
  explicit FakeAdbLink(int fd);
  ~FakeAdbLink();
  FakeAdbLink(const FakeAdbLink&) = delete;
  FakeAdbLink& operator=(const FakeAdbLink&) = delete;

  // The next packet from the host; none on timeout or when the host closed
  // the link (closed() tells which).
  std::optional<adb_wire::Packet> receive(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool send(const adb_wire::Packet& packet);
  bool send_raw(const std::string& bytes);
  bool closed() const { return closed_; }
  // Waits until the host closes the link; false on timeout (packets that
  // arrive meanwhile are dropped).
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void shutdown();
  // Whether the host negotiated delayed acknowledgement with this device.
  bool delayed_ack = false;
  std::uint32_t host_max_payload = 0;

 private:
  bool read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_;
  bool closed_ = false;
};

class FakeAdbDevice {
 public:
  struct Options {
    bool require_auth = false;
    bool accept_offered_key = true;
    // How long the offered key waits before it is trusted.
    std::chrono::milliseconds accept_delay{0};
    // Keys trusted from the start: the Base64 key block (the first 700
    // characters of an adbkey.pub).
    std::vector<std::string> trusted_keys;
    std::uint32_t version = 0x01000000;
    std::uint32_t max_payload = 0x100000;
    std::string banner =
        "device::ro.product.name=fake;ro.product.model=Fake;ro.product.device=fake;features=shell_v2,cmd,stat_v2,"
        "ls_v2,sendrecv_v2,abb,abb_exec,delayed_ack";
    bool banner_nul = true;
    // Delayed acknowledgement when the host asks for it (and the banner
    // lists it); the device's receive window then.
    bool delayed_ack = true;
    std::uint32_t window = 0x2000000;
    bool scripted = false;
    // Links handed to the test before any handshake (the host's CNXN is
    // then the first packet the test receives).
    bool raw = false;
    // Shell text run before every non-empty shell or exec command, such as
    // functions that play a device's getprop or logcat.
    std::string shell_prelude;
    // Put over the environment of every shell command ("NAME=VALUE"), e.g.
    // a PATH that finds scripted device tools (fake_package_manager.hpp).
    std::vector<std::string> shell_environment;
    // The file-sync service; none: "sync:" is refused.
    std::shared_ptr<FakeSyncConfig> sync;
  };

  static std::unique_ptr<FakeAdbDevice> start(Options options);
  ~FakeAdbDevice();
  FakeAdbDevice(const FakeAdbDevice&) = delete;
  FakeAdbDevice& operator=(const FakeAdbDevice&) = delete;

  std::uint16_t port() const { return port_; }
  // A scripted link once its handshake is done.
  std::unique_ptr<FakeAdbLink> next_link(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // What the handshakes saw: "token", "signature accepted by key N",
  // "signature rejected", "public key offered", "public key trusted", …
  std::vector<std::string> auth_log() const;
  // Names of the services the host opened.
  std::vector<std::string> opened_services() const;
  // Links whose host end has closed.
  std::size_t links_closed() const;
  bool wait_links_closed(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  std::vector<std::string> shell_events() const;
  // The payloads of the host's window-size packets, as sent (with their
  // closing NUL).
  std::vector<std::string> window_payloads() const;
  // Bytes read from shell commands' output so far.
  std::uint64_t shell_output_bytes() const;
  // Keys trusted so far (Base64 key blocks).
  std::vector<std::string> trusted_keys() const;
  // Reverse entries in force, "DEVICE HOST" each.
  std::vector<std::string> reverse_entries() const;
  // The next `count` reverse installs fail with `text`.
  void refuse_reverses(std::size_t count, std::string text);
  // While set, list-forward and killforward get no answer.
  void set_silent_removal(bool silent);
  // While set, reverse installs get no answer (and install nothing).
  void set_silent_install(bool silent);

 private:
  // The built-in services of one link after its handshake.
  class LinkServices;

  FakeAdbDevice() = default;
  void accept_loop();
  void serve(int fd);
  bool handshake(FakeAdbLink& link);
  void run_services(FakeAdbLink& link);
  void log(std::string entry);
  void shell_event(std::string entry);
  void count_output(std::size_t n);

  Options options_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> links_;
  // Threads of links whose service has ended, joined at the next accept.
  std::vector<std::thread::id> ended_links_;
  std::vector<int> fds_;
  std::deque<std::unique_ptr<FakeAdbLink>> ready_;
  std::vector<std::string> auth_log_;
  std::vector<std::string> services_;
  std::vector<std::string> shell_events_;
  std::vector<std::string> window_payloads_;
  std::uint64_t shell_output_ = 0;
  std::vector<std::string> reverses_;
  std::size_t refusals_ = 0;
  std::string refusal_text_;
  bool silent_removal_ = false;
  bool silent_install_ = false;
  std::size_t closed_ = 0;
  bool stopping_ = false;
};

}  // namespace tarno::testing
