/*
 * Passes each UsbApi call straight to the libusb function of the same name, with arguments and
 * results unchanged. The class keeps no state of its own, so contexts, lists, descriptors and
 * handles stay the caller's to pair with their freeing calls. Callers get it as a shared UsbApi,
 * which lets the same transport code run on another implementation.
 */
#include "keldaron/transport_usb/usb_api.hpp"

namespace keldaron::transport_usb {

namespace {

class SystemUsbApi final : public UsbApi {
 public:
  int init(libusb_context** context) override { return libusb_init(context); }
  void exit(libusb_context* context) override { libusb_exit(context); }
  ssize_t get_device_list(libusb_context* context, libusb_device*** list) override {
    return libusb_get_device_list(context, list);
  }
  // With unref_devices nonzero, libusb drops the list's reference on every device in it. A device
  // needed afterwards must have been taken with ref_device or opened before this call.
  void free_device_list(libusb_device** list, int unref_devices) override {
    libusb_free_device_list(list, unref_devices);
  }
  libusb_device* ref_device(libusb_device* device) override { return libusb_ref_device(device); }
  void unref_device(libusb_device* device) override { libusb_unref_device(device); }
  int get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) override {
    return libusb_get_device_descriptor(device, descriptor);
  }
  // On success libusb allocates the descriptor tree, which has to go back through
  // free_config_descriptor.
  int get_config_descriptor(libusb_device* device, std::uint8_t index, libusb_config_descriptor** config) override {
    return libusb_get_config_descriptor(device, index, config);
  }
  void free_config_descriptor(libusb_config_descriptor* config) override { libusb_free_config_descriptor(config); }
  std::uint8_t get_bus_number(libusb_device* device) override { return libusb_get_bus_number(device); }
  std::uint8_t get_device_address(libusb_device* device) override { return libusb_get_device_address(device); }
  int open(libusb_device* device, libusb_device_handle** handle) override { return libusb_open(device, handle); }
  void close(libusb_device_handle* handle) override { libusb_close(handle); }
  // The result is the number of bytes stored, or a negative libusb code.
  int get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t index, unsigned char* data,
                                  int length) override {
    return libusb_get_string_descriptor_ascii(handle, index, data, length);
  }
  int claim_interface(libusb_device_handle* handle, int interface_number) override {
    return libusb_claim_interface(handle, interface_number);
  }
  int release_interface(libusb_device_handle* handle, int interface_number) override {
    return libusb_release_interface(handle, interface_number);
  }
  int clear_halt(libusb_device_handle* handle, unsigned char endpoint) override {
    return libusb_clear_halt(handle, endpoint);
  }
  // Bit 7 of the endpoint address gives the direction. After a time-out some bytes may already
  // have moved, so callers have to look at transferred even when the result is an error. A timeout
  // of 0 means no limit in libusb.
  int bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                    int* transferred, unsigned int timeout_ms) override {
    return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout_ms);
  }
};

}  // namespace

// The static is built on the first call, and the language makes that initialisation happen once
// even when threads race. Every caller shares the one object.
std::shared_ptr<UsbApi> system_usb_api() {
  static const auto api = std::make_shared<SystemUsbApi>();
  return api;
}

}  // namespace keldaron::transport_usb
