#pragma once
// A socat pty pair standing in for a serial port: two pseudo-terminals whose
// traffic socat copies between them, reached through links in a directory
// of the test's own. The code under test opens the near end as its device;
// the test plays the device on the far end. Stopping socat hangs both ends
// up, as unplugging an adapter does.
//
//   auto pair = PtyPair::start(dir.path());
//   if (!pair) GTEST_SKIP() << pair.error();
//   FarEnd far((*pair)->far());
//   far.write("hello");  far.read_until("answer", 5s);
//
// What the fixture needs of the machine: socat (scripts/install-deps).
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

namespace tarno::testing {

class PtyPair {
 public:
  // Starts socat and waits until both links exist.
  static std::expected<std::unique_ptr<PtyPair>, std::string> start(const std::filesystem::path& dir);
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::filesystem::path& near() const { return near_; }
  const std::filesystem::path& far() const { return far_; }
  // socat's process, for a test that unplugs the port from elsewhere.
  pid_t pid() const { return pid_; }
  // Ends socat (SIGKILL); idempotent.
  void stop();

 private:
  PtyPair(pid_t pid, std::filesystem::path near, std::filesystem::path far)
      : pid_(pid), near_(std::move(near)), far_(std::move(far)) {}
  pid_t pid_ = -1;
  std::filesystem::path near_;
  std::filesystem::path far_;
};

// The far end opened raw, without echo.
class FarEnd {
 public:
  explicit FarEnd(const std::filesystem::path& path);
  ~FarEnd();
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool write(std::string_view bytes);
  // Reads until `text` has arrived (true) or the time is up (false); what
  // arrived stays in received().
  bool read_until(std::string_view text, std::chrono::milliseconds limit);
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

// The far end as a device that sends back every byte it receives. It keeps
// reading while its echo waits for room: an echo that blocks in write stops
// reading, socat then blocks writing to it, and with more in flight than
// the two ptys hold the pair wedges for good. Stopping never waits on a
// write.
class EchoDevice {
 public:
  explicit EchoDevice(const std::filesystem::path& far);
  ~EchoDevice();
  EchoDevice(const EchoDevice&) = delete;
  EchoDevice& operator=(const EchoDevice&) = delete;

  bool is_open() const { return end_.is_open(); }
  // Ends the echo; idempotent.
  void stop();

 private:
  void loop();
  FarEnd end_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tarno::testing
