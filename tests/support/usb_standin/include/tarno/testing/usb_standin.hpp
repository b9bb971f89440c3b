#pragma once
// A stand-in libusb for test builds (target tarno_usb_standin): the libusb
// entry points the USB transport calls, serving one USB device whose ADB
// interface's bulk endpoints carry bytes to and from a peer over loopback
// TCP, so the real transport code runs end to end against a fake ADB device.
//
//   TARNO_USB_STANDIN_PORT=P   the device exists, and claiming its interface
//                              connects to 127.0.0.1:P (one TCP link per
//                              open device); without it the bus is empty.
//
// The device: vendor 18d1, product 4ee7, bus 20, address 5, strings "Tarno"
// and "Stand-in ADB", one configuration with interface 0 (class 0xFF,
// subclass 0x42, protocol 1), bulk IN 0x81 and OUT 0x01 of 512-byte packets.
// Bulk OUT writes the bytes to the socket (a zero-length packet sends
// nothing); bulk IN waits at most its time-out for bytes and returns what one
// read gives; the peer closing the socket reads as LIBUSB_ERROR_NO_DEVICE.
#include <cstddef>
#include <cstdint>

namespace tarno::testing::usb_standin {

inline constexpr const char* kPortVariable = "TARNO_USB_STANDIN_PORT";
inline constexpr std::uint16_t kVendorId = 0x18d1;
inline constexpr std::uint16_t kProductId = 0x4ee7;
inline constexpr std::uint8_t kBus = 20;
inline constexpr std::uint8_t kAddress = 5;

// What the stand-in saw, for tests: devices open now, interfaces claimed
// now, and zero-length packets written so far.
std::size_t open_handles();
std::size_t claimed_interfaces();
std::size_t zero_length_packets();

}  // namespace tarno::testing::usb_standin
