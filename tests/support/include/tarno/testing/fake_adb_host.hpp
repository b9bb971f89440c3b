#pragma once
// A small stand-in for an adb server's host services on loopback TCP, for
// replies Debian's adb cannot be made to give (a successful pairing, USB
// devices in host:devices-l) and for a server that accepts and never
// answers. Each connection carries one request ("%04x" length, service);
// the handler says what to answer.
//
//   FakeAdbHost host([](const std::string& service) { return FakeAdbHost::okay("..."); });
//   ... ANDROID_ADB_SERVER_PORT = host.port()
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarno::testing {

class FakeAdbHost {
 public:
  struct Reply {
    enum class Kind { okay, fail, silent } kind = Kind::okay;
    std::string text;
  };
  static Reply okay(std::string text) { return {Reply::Kind::okay, std::move(text)}; }
  static Reply fail(std::string text) { return {Reply::Kind::fail, std::move(text)}; }
  static Reply silent() { return {Reply::Kind::silent, {}}; }

  using Handler = std::function<Reply(const std::string& service)>;
  // `port` 0: an ephemeral one.
  explicit FakeAdbHost(Handler handler, std::uint16_t port = 0);
  ~FakeAdbHost();
  FakeAdbHost(const FakeAdbHost&) = delete;
  FakeAdbHost& operator=(const FakeAdbHost&) = delete;

  std::uint16_t port() const { return port_; }
  // The services asked for so far, in order.
  std::vector<std::string> requests() const;

 private:
  void serve(int fd);
  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
};

}  // namespace tarno::testing
