/*
 * Turns libusb result codes and the transport's own failures into kinds, short names and readable
 * text. One constant table keyed by code feeds the three UsbError accessors, and a code without a
 * row gets the "other" answer in each. UsbTransportError builds on them: message() puts the text
 * of a USB failure into a sentence, debug() uses its name instead, and both choose their wording
 * by visiting the variant held in value.
 */
#include "keldaron/transport_usb/error.hpp"

#include <array>
#include <cstdio>

namespace keldaron::transport_usb {

namespace {

struct KindRow {
  int code;
  UsbErrorKind kind;
  std::string_view name;
  std::string_view text;
};

// The codes are libusb's own error values, -1 to -12, written as plain numbers. Its catch-all -99
// has no row on purpose of the lookup: row() finds nothing and the accessors fall back to Other.
// The array length is spelled out, so it must change together with the rows.
constexpr std::array<KindRow, 12> kKinds{{
    {-1, UsbErrorKind::Io, "Io", "Input/Output Error"},
    {-2, UsbErrorKind::InvalidParam, "InvalidParam", "Invalid parameter"},
    {-3, UsbErrorKind::Access, "Access", "Access denied (insufficient permissions)"},
    {-4, UsbErrorKind::NoDevice, "NoDevice", "No such device (it may have been disconnected)"},
    {-5, UsbErrorKind::NotFound, "NotFound", "Entity not found"},
    {-6, UsbErrorKind::Busy, "Busy", "Resource busy"},
    {-7, UsbErrorKind::Timeout, "Timeout", "Operation timed out"},
    {-8, UsbErrorKind::Overflow, "Overflow", "Overflow"},
    {-9, UsbErrorKind::Pipe, "Pipe", "Pipe error"},
    {-10, UsbErrorKind::Interrupted, "Interrupted", "System call interrupted (perhaps due to signal)"},
    {-11, UsbErrorKind::NoMem, "NoMem", "Insufficient memory"},
    {-12, UsbErrorKind::NotSupported, "NotSupported", "Operation not supported or unimplemented on this platform"},
}};

// The result points into the static table, so it stays valid for the whole run. A code without a
// row, such as -13 or 0, gives null, and callers must check for that.
const KindRow* row(int code) {
  for (const auto& r : kKinds)
    if (r.code == code) return &r;
  return nullptr;
}

}  // namespace

UsbErrorKind UsbError::kind() const {
  auto* r = row(code);
  return r ? r->kind : UsbErrorKind::Other;
}
std::string_view UsbError::text() const {
  auto* r = row(code);
  return r ? r->text : "Other error";
}
std::string_view UsbError::name() const {
  auto* r = row(code);
  return r ? r->name : "Other";
}

// Four digits and the closing zero fill the five bytes exactly, and a 16-bit value cannot need
// more: 0xab becomes "00ab".
std::string hex16(std::uint16_t value) {
  char out[5];
  std::snprintf(out, sizeof out, "%04x", value);
  return out;
}

std::string UsbTransportError::message() const {
  // There is one overload per alternative and no catch-all, so a new alternative fails to compile
  // until it has a wording here and in debug().
  struct Visit {
    std::string operator()(const Usb& e) const { return "USB ADB operation failed: " + std::string(e.error.text()); }
    std::string operator()(const DeviceNotFound& e) const {
      return "no USB ADB device matched " + hex16(e.vendor_id) + ":" + hex16(e.product_id);
    }
    std::string operator()(const NoEndpoints&) const { return "USB device has no usable ADB bulk endpoints"; }
    std::string operator()(const InvalidReadQueueCapacity&) const {
      return "USB read queue capacity must be greater than zero";
    }
    std::string operator()(const Worker& e) const { return "USB worker failed: " + e.text; }
    std::string operator()(const LockPoisoned&) const { return "USB connection lock was poisoned"; }
  };
  return std::visit(Visit{}, value);
}

std::string UsbTransportError::debug() const {
  struct Visit {
    std::string operator()(const Usb& e) const { return "Usb(" + std::string(e.error.name()) + ")"; }
    // The ids are decimal here, while message() prints them in hex: 0x18d1 shows as 6353.
    std::string operator()(const DeviceNotFound& e) const {
      return "DeviceNotFound { vendor_id: " + std::to_string(e.vendor_id) +
             ", product_id: " + std::to_string(e.product_id) + " }";
    }
    std::string operator()(const NoEndpoints&) const { return "NoEndpoints"; }
    std::string operator()(const InvalidReadQueueCapacity&) const { return "InvalidReadQueueCapacity"; }
    std::string operator()(const Worker& e) const { return "Worker(\"" + e.text + "\")"; }
    std::string operator()(const LockPoisoned&) const { return "LockPoisoned"; }
  };
  return std::visit(Visit{}, value);
}

}  // namespace keldaron::transport_usb
