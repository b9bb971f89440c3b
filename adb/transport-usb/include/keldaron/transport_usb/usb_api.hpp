#pragma once
// UsbApi: the libusb calls the USB transport makes, behind one interface so
// that tests can script descriptors and bulk results. system_usb_api()
// forwards each call to the libusb the program is linked with (Debian's, or
// the test stand-in). Every function means what its libusb namesake means.
#include <libusb.h>

#include <cstdint>
#include <memory>
#include <sys/types.h>

namespace keldaron::transport_usb {

class UsbApi {
 public:
  virtual ~UsbApi() = default;
  virtual int init(libusb_context** context) = 0;
  virtual void exit(libusb_context* context) = 0;
  virtual ssize_t get_device_list(libusb_context* context, libusb_device*** list) = 0;
  virtual void free_device_list(libusb_device** list, int unref_devices) = 0;
  virtual libusb_device* ref_device(libusb_device* device) = 0;
  virtual void unref_device(libusb_device* device) = 0;
  virtual int get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) = 0;
  virtual int get_config_descriptor(libusb_device* device, std::uint8_t index, libusb_config_descriptor** config) = 0;
  virtual void free_config_descriptor(libusb_config_descriptor* config) = 0;
  virtual std::uint8_t get_bus_number(libusb_device* device) = 0;
  virtual std::uint8_t get_device_address(libusb_device* device) = 0;
  virtual int open(libusb_device* device, libusb_device_handle** handle) = 0;
  virtual void close(libusb_device_handle* handle) = 0;
  virtual int get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t index, unsigned char* data,
                                          int length) = 0;
  virtual int claim_interface(libusb_device_handle* handle, int interface_number) = 0;
  virtual int release_interface(libusb_device_handle* handle, int interface_number) = 0;
  virtual int clear_halt(libusb_device_handle* handle, unsigned char endpoint) = 0;
  virtual int bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                            int* transferred, unsigned int timeout_ms) = 0;
};

// The process's libusb.
std::shared_ptr<UsbApi> system_usb_api();

}  // namespace keldaron::transport_usb
