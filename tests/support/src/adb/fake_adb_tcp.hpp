#pragma once
// The fake ADB device's TCP side: a "tcp:N" stream's socket, and the
// loopback listeners of reverse entries, whose connections the device
// opens toward the host. Internal to fake_adb_device.cpp.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarno::testing::fake_adb {

// A connected socket carried over one ADB stream. The reader hands what
// the socket gives to `deliver` (which waits for room) and calls `ended`
// at its end; the writer writes what the host sent and calls `written`
// with each payload's length once it is on the socket, which acknowledges
// it.
class TcpStream {
 public:
  TcpStream(int fd, std::size_t chunk, std::function<bool(std::string)> deliver, std::function<void()> ended,
            std::function<void(std::size_t)> written);
  ~TcpStream();
  void feed(std::string data);
  // Shuts the socket and asks both threads to end; never waits for them.
  void close();
  // Waits for both threads; never under a lock they take.
  void join();
  // Whether both threads are done: they call back no more and are joined at
  // once.
  bool ended() const { return loops_ended_ == 2; }

 private:
  void read_loop();
  void write_loop();
  int fd_;
  std::size_t chunk_;
  std::function<bool(std::string)> deliver_;
  std::function<void()> ended_;
  std::function<void(std::size_t)> written_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stop_ = false;
  std::atomic<int> loops_ended_{0};
  std::thread reader_;
  std::thread writer_;
};

// Connects to 127.0.0.1:port; -1 when refused.
int connect_loopback(std::uint16_t port);
// Binds and listens on 127.0.0.1:port; -1 with errno set when it cannot.
int listen_loopback(std::uint16_t port);

// A reverse entry's listener on the device's loopback port: each
// connection goes to `accepted` with its descriptor.
class ReverseListener {
 public:
  ReverseListener(int fd, std::function<void(int)> accepted);
  ~ReverseListener();  // stops accepting and closes the port
  // Refuses new connections at once; the thread ends with the destructor.
  void close_port();

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::function<void(int)> accepted_;
  std::thread thread_;
};

// "tcp:N" or "tcp:localhost:N" as a port; none otherwise.
std::optional<std::uint16_t> spec_port(const std::string& spec);

}  // namespace tarno::testing::fake_adb
