#pragma once
// The errors of the USB transport, with fixed English texts, and libusb's
// result codes with the texts used for them.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace keldaron::transport_usb {

enum class UsbErrorKind {
  Io,
  InvalidParam,
  Access,
  NoDevice,
  NotFound,
  Busy,
  Timeout,
  Overflow,
  Pipe,
  Interrupted,
  NoMem,
  NotSupported,
  Other
};

// One failed libusb call: its (negative) result code.
struct UsbError {
  int code = -99;
  UsbErrorKind kind() const;
  // "Pipe error", …
  std::string_view text() const;
  // The kind's name ("Pipe").
  std::string_view name() const;
};

struct UsbTransportError {
  struct Usb {
    UsbError error;
  };
  struct DeviceNotFound {
    std::uint16_t vendor_id = 0, product_id = 0;
  };
  struct NoEndpoints {};
  struct InvalidReadQueueCapacity {};
  struct Worker {
    std::string text;
  };
  struct LockPoisoned {};
  std::variant<Usb, DeviceNotFound, NoEndpoints, InvalidReadQueueCapacity, Worker, LockPoisoned> value;

  std::string message() const;
  // The variant name with its fields, e.g. `Usb(Pipe)`.
  std::string debug() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // The libusb error of a Usb error.
  const UsbError* usb() const {
    auto* u = std::get_if<Usb>(&value);
    return u ? &u->error : nullptr;
  }
  static UsbTransportError usb(int code) { return {Usb{UsbError{code}}}; }
  static UsbTransportError worker(std::string text) { return {Worker{std::move(text)}}; }
};

// Four lower-case hexadecimal digits.
std::string hex16(std::uint16_t value);

}  // namespace keldaron::transport_usb
