#pragma once
// Opening a serial device and carrying bytes to and from it.
//
// open() gives the device with the line settings applied and held
// exclusively: TIOCEXCL, which binds every caller but root, and an flock
// on the device, which binds root too. Another holder of either makes the
// open fail with "Unable to acquire exclusive lock on serial port". The
// device is released (both locks dropped, the descriptor closed) when the
// Device, or the run() that took it, goes away.
//
// run() pumps the device until it fails: every read (up to 16,384 bytes) goes
// unchanged to the output callback, and every chunk of the input queue is
// written whole within 5 seconds of being taken. It ends with the error's
// text ("Serial connection closed" at the end of the stream, "Serial write
// timed out"), or with none when the input queue closes. The output callback
// runs on a strand of its own, beside the caller's, one call at a time.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/kernel/channel.hpp"
#include "tarno/kernel/unique_fd.hpp"
#include "tarno/platform/bytes.hpp"

namespace tarno::serial {

enum class Parity { none, odd, even };
enum class FlowControl { none, software, hardware };

struct LineSettings {
  std::string path;
  std::uint32_t baud_rate = 115200;  // any rate, not only the standard ones
  std::uint8_t data_bits = 8;        // 5, 6 or 7; anything else is 8
  Parity parity = Parity::none;      // odd and even are checked on input
  std::uint8_t stop_bits = 1;        // 2, or else 1
  FlowControl flow_control = FlowControl::none;
};

inline constexpr std::size_t kReadChunk = 16'384;
inline constexpr char kLockRefused[] = "Unable to acquire exclusive lock on serial port";

class Device {
 public:
  Device() = default;
  explicit Device(kernel::UniqueFd fd) : fd_(std::move(fd)) {}
  Device(Device&&) noexcept = default;
  Device& operator=(Device&& other) noexcept;
  ~Device();

  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // Hands the descriptor over with its locks, for run().
  kernel::UniqueFd release() { return std::move(fd_); }

 private:
  kernel::UniqueFd fd_;
};

// Gives up the device's exclusive access and closes it.
void close_device(kernel::UniqueFd& fd);

// Blocking: opens, locks and configures the device; the system's text of
// the failure, the device closed again.
std::expected<Device, std::string> open_blocking(const LineSettings& settings);

// open_blocking on the runtime's blocking pool; "Serial open task failed"
// when the job cannot complete.
boost::asio::awaitable<std::expected<Device, std::string>> open(LineSettings settings);

using Output = std::function<void(ByteView)>;

boost::asio::awaitable<std::optional<std::string>> run(Device device, kernel::Receiver<Bytes> input, Output output);

// The next chunk to write, waited for as the writer gets to it; none ends
// the input as a closed queue does.
using Input = std::function<boost::asio::awaitable<std::optional<Bytes>>()>;

// run() with the input taken from `next` with no queue in between: what is
// typed is written by the task that takes it, without a hand-over to the
// writer first.
boost::asio::awaitable<std::optional<std::string>> run(Device device, Input next, Output output);

}  // namespace tarno::serial
