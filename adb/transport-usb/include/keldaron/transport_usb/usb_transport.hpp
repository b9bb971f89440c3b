#pragma once
// UsbTransport: an Android device reached directly over USB through libusb,
// as the AdbTransport of the handshake and the session router.
//
// discover() lists attached devices with an ADB interface (protocol 1 and
// class 0xFF subclass 0x42, or class 0xDC subclass 0x02). connect_matching()
// opens one: it claims the interface(s) of the last bulk IN and OUT
// endpoints of the first usable ADB setting, clears their halts, drains
// stale input (at most 32 MiB) and starts one reader thread, which turns the
// bulk IN stream into packets on a bounded queue. read_packet takes from the
// queue under read_timeout; writes and close run on the blocking pool,
// serialised by the connection lock. A write after close fails with
// ConnectionClosed{Write} without touching the device.
//
// Both blocking entry points (discover, connect_matching) belong on a
// worker thread; connect_device runs connect_matching on the blocking pool.
#include "keldaron/transport/transport.hpp"
#include "keldaron/transport_usb/connection.hpp"
#include "keldaron/transport_usb/error.hpp"
#include "keldaron/transport_usb/usb_api.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace keldaron::transport_usb {

struct UsbDeviceInfo {
  std::string description;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t bus_number = 0;
  std::uint8_t address = 0;
};

struct UsbDeviceSelector {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::uint8_t> bus_number;
  std::optional<std::uint8_t> address;
};

struct UsbTransportOptions {
  std::size_t read_queue_capacity = 16;
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds close_timeout = std::chrono::seconds(5);
};

inline constexpr std::uint64_t kDrainLimit = 0x2000000;

// Whether an interface setting is an ADB interface.
bool is_adb_interface(const libusb_interface_descriptor& setting);

// The device's facts, nothing without an ADB interface, or a libusb error.
std::expected<std::optional<UsbDeviceInfo>, UsbTransportError> device_info(UsbApi& api, libusb_device* device);

namespace detail {
struct ReaderState;
}

class UsbTransport final : public transport::AdbTransport {
 public:
  static std::expected<std::vector<UsbDeviceInfo>, UsbTransportError> discover(
      std::shared_ptr<UsbApi> api = system_usb_api());
  static boost::asio::awaitable<std::expected<std::unique_ptr<UsbTransport>, UsbTransportError>> connect_device(
      UsbDeviceSelector selector, UsbTransportOptions options, std::shared_ptr<UsbApi> api = system_usb_api());

  // Sets the stop flag and leaves the reader to end by itself.
  ~UsbTransport() override;

  boost::asio::awaitable<std::expected<protocol::AdbPacket, transport::AdbTransportError>> read_packet() override;
  boost::asio::awaitable<std::expected<void, transport::AdbTransportError>> write_packet(
      const protocol::AdbPacket& packet) override;
  boost::asio::awaitable<std::expected<void, transport::AdbTransportError>> close() override;
  std::string peer_description() const override;

  const UsbDeviceInfo& info() const { return info_; }
  const UsbTransportOptions& options() const { return options_; }

  struct Parts;
  explicit UsbTransport(Parts parts);

 private:
  UsbDeviceInfo info_;
  UsbTransportOptions options_;
  std::shared_ptr<LockedConnection> connection_;
  std::shared_ptr<detail::ReaderState> reader_;
};

std::expected<std::unique_ptr<UsbTransport>, UsbTransportError> connect_matching(
    const UsbDeviceSelector& selector, const UsbTransportOptions& options,
    std::shared_ptr<UsbApi> api = system_usb_api());

// "usb://18d1:4ee7/20:5".
std::string usb_peer_description(std::uint16_t vendor_id, std::uint16_t product_id, std::uint8_t bus,
                                 std::uint8_t address);

}  // namespace keldaron::transport_usb
