#pragma once
// A device opened by connect_matching up to the start of its reader: its
// facts, the shared handle, the interfaces claimed and the endpoints.
#include "keldaron/transport_usb/usb_transport.hpp"

namespace keldaron::transport_usb {

struct OpenedDevice {
  UsbDeviceInfo info;
  std::shared_ptr<UsbHandle> handle;
  std::vector<int> claimed;
  UsbEndpoint in, out;
};

std::expected<OpenedDevice, UsbTransportError> open_matching(const UsbDeviceSelector& selector,
                                                             std::shared_ptr<UsbApi> api);

}  // namespace keldaron::transport_usb
