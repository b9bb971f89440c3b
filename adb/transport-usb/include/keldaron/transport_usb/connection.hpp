#pragma once
// The pieces of an open USB device that the transport shares between its
// reader thread and its write and close jobs, and the blocking bodies of
// those. Tests drive them through a scripted UsbApi.
//
// UsbContext and UsbHandle keep a libusb context and an open device alive
// for as long as anyone uses them: the last holder of a UsbHandle releases
// the interfaces still claimed and closes the device, and the context goes
// with the last handle that uses it.
#include "keldaron/protocol/packet.hpp"
#include "keldaron/transport/transport.hpp"
#include "keldaron/transport_usb/error.hpp"
#include "keldaron/transport_usb/usb_api.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace keldaron::transport_usb {

struct UsbEndpoint {
  std::uint16_t max_packet_size = 0;
  std::uint8_t interface_number = 0;
  std::uint8_t address = 0;  // bit 7 set for IN
};

// The size of every bulk IN buffer: at least 16 KiB so that several
// packets can arrive in one transfer.
std::size_t read_buffer_size(const UsbEndpoint& endpoint);

inline constexpr unsigned kPollTimeoutMs = 100;

class UsbContext {
 public:
  static std::expected<std::shared_ptr<UsbContext>, UsbTransportError> create(std::shared_ptr<UsbApi> api);
  ~UsbContext();
  UsbContext(const UsbContext&) = delete;
  UsbContext& operator=(const UsbContext&) = delete;
  UsbApi& api() const { return *api_; }
  const std::shared_ptr<UsbApi>& api_ptr() const { return api_; }
  libusb_context* get() const { return context_; }

 private:
  UsbContext(std::shared_ptr<UsbApi> api, libusb_context* context) : api_(std::move(api)), context_(context) {}
  std::shared_ptr<UsbApi> api_;
  libusb_context* context_;
};

class UsbHandle {
 public:
  UsbHandle(std::shared_ptr<UsbContext> context, libusb_device_handle* handle)
      : context_(std::move(context)), handle_(handle) {}
  // Releases what is still claimed, then closes the device.
  ~UsbHandle();
  UsbHandle(const UsbHandle&) = delete;
  UsbHandle& operator=(const UsbHandle&) = delete;
  UsbApi& api() const { return context_->api(); }
  libusb_device_handle* get() const { return handle_; }

  int claim(int interface_number);
  int release(int interface_number);

 private:
  std::shared_ptr<UsbContext> context_;
  libusb_device_handle* handle_;
  std::mutex mutex_;
  std::vector<int> still_claimed_;
};

// Behind UsbTransport's connection lock.
struct UsbConnection {
  std::vector<int> claimed_interfaces;
  std::shared_ptr<UsbHandle> device;
  UsbEndpoint out;
  bool closed = false;
};

// The connection behind its lock. `poisoned` marks a lock that a job left
// by an exception; the connection is then never touched again.
struct LockedConnection {
  std::mutex mutex;
  bool poisoned = false;
  UsbConnection connection;
};

// One bulk transfer of the whole buffer; success also when a time-out or an
// interruption came after some bytes. The bytes transferred.
std::expected<std::size_t, UsbTransportError> bulk_write(UsbHandle& device, const UsbEndpoint& out,
                                                         const std::uint8_t* data, std::size_t length,
                                                         unsigned timeout_ms);

// The blocking body of a write: header, payload when there is one, each
// followed by a zero-length packet when its length is a multiple of the OUT
// endpoint's packet size.
std::expected<void, UsbTransportError> write_packet_blocking(UsbConnection& connection,
                                                             const protocol::AdbPacket& packet,
                                                             std::chrono::nanoseconds timeout);

// Whole milliseconds of a time-out, as libusb takes them.
unsigned timeout_ms(std::chrono::nanoseconds timeout);

// Maps a failure of write_packet or close onto the transport's error.
transport::AdbTransportError map_failure(const UsbTransportError& error, transport::TransportOperation operation,
                                         std::chrono::nanoseconds timeout);

using ReadItem = std::expected<protocol::AdbPacket, transport::AdbTransportError>;
// Hands an item to the queue, waiting while it is full; false once the
// receiving end is gone.
using ReadSink = std::function<bool(ReadItem)>;

// The bytes of the bulk IN stream, cut into packets at their boundaries.
class PacketAccumulator {
 public:
  void append(const std::uint8_t* data, std::size_t length);
  // The next whole packet, a framing error, or nothing yet.
  std::optional<std::expected<protocol::AdbPacket, protocol::AdbProtocolError>> next();
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
};

// The reader thread's body (see UsbTransport); it ends silently.
void run_usb_reader(const std::shared_ptr<UsbHandle>& device, UsbEndpoint in, const std::atomic<bool>& stop,
                    const ReadSink& sink);

}  // namespace keldaron::transport_usb
