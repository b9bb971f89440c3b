#pragma once
// A scripted UsbApi: devices described by their descriptors, and bulk
// results handed out in order, so the USB transport runs without a bus.
#include "keldaron/transport_usb/usb_api.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace keldaron::transport_usb::testing {

struct EndpointSpec {
  std::uint8_t address = 0;
  std::uint8_t attributes = LIBUSB_TRANSFER_TYPE_BULK;
  std::uint16_t max_packet_size = 512;
};
struct SettingSpec {
  std::uint8_t number = 0;
  std::uint8_t cls = 0xFF, subclass = 0x42, protocol = 1;
  std::vector<EndpointSpec> endpoints = {{0x81}, {0x01}};
};
// One interface with its alternate settings.
using InterfaceSpec = std::vector<SettingSpec>;

struct DeviceSpec {
  std::uint16_t vendor = 0x18d1, product = 0x4ee7;
  std::uint8_t bus = 1, address = 2;
  std::string manufacturer = "Google", product_name = "Pixel";
  std::vector<std::vector<InterfaceSpec>> configurations = {{{SettingSpec{}}}};
  int descriptor_error = 0;
  int open_error = 0;
  int claim_error = 0;
  int release_error = 0;
  int clear_halt_error = 0;
};

// One bulk transfer's outcome: the result code and the bytes moved (IN:
// the bytes delivered; OUT: how many count as written, -1 for all).
struct Bulk {
  int rc = 0;
  std::string bytes;
  int written = -1;
};

class ScriptedUsb final : public UsbApi {
 public:
  std::vector<DeviceSpec> devices;
  // IN results in order; when empty, `in_source` (if set) or a time-out
  // with nothing.
  void push_in(Bulk result);
  std::function<Bulk(int length)> in_source;
  // OUT results in order; when empty every write succeeds whole.
  void push_out(Bulk result);
  // Thrown from the next IN (or OUT) transfer.
  std::atomic<bool> throw_on_in{false}, throw_on_out{false};

  // What happened.
  std::atomic<int> inits{0}, exits{0}, opens{0}, closes{0}, bulk_out_calls{0};
  std::vector<std::string> events() const;  // "claim 0@2", "release 0@2", "open 2", "clear 129"
  std::vector<std::size_t> out_lengths() const;
  std::string out_bytes() const;

  int init(libusb_context** context) override;
  void exit(libusb_context* context) override;
  ssize_t get_device_list(libusb_context* context, libusb_device*** list) override;
  void free_device_list(libusb_device** list, int unref_devices) override;
  libusb_device* ref_device(libusb_device* device) override { return device; }
  void unref_device(libusb_device*) override {}
  int get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) override;
  int get_config_descriptor(libusb_device* device, std::uint8_t index, libusb_config_descriptor** config) override;
  void free_config_descriptor(libusb_config_descriptor* config) override;
  std::uint8_t get_bus_number(libusb_device* device) override;
  std::uint8_t get_device_address(libusb_device* device) override;
  int open(libusb_device* device, libusb_device_handle** handle) override;
  void close(libusb_device_handle* handle) override;
  int get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t index, unsigned char* data,
                                  int length) override;
  int claim_interface(libusb_device_handle* handle, int interface_number) override;
  int release_interface(libusb_device_handle* handle, int interface_number) override;
  int clear_halt(libusb_device_handle* handle, unsigned char endpoint) override;
  int bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                    int* transferred, unsigned int timeout_ms) override;

 private:
  struct ConfigHolder;
  const DeviceSpec& spec(libusb_device* device) const;
  const DeviceSpec& spec(libusb_device_handle* handle) const;
  void event(std::string text);

  mutable std::mutex mutex_;
  std::deque<Bulk> in_, out_;
  std::vector<std::string> events_;
  std::vector<std::size_t> out_lengths_;
  std::string out_bytes_;
  std::map<libusb_config_descriptor*, std::shared_ptr<ConfigHolder>> configs_;
};

}  // namespace keldaron::transport_usb::testing
