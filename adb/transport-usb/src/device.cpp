// Finding and opening a USB ADB device: descriptors, the ADB interface
// rule, endpoint choice, claims, halts and the drain of stale input.
#include "open_device.hpp"

#include <algorithm>
#include <cstring>
#include <span>

namespace keldaron::transport_usb {

namespace {

// A configuration descriptor, freed through the API that read it.
struct ConfigPtr {
  UsbApi* api = nullptr;
  libusb_config_descriptor* config = nullptr;
  ~ConfigPtr() {
    if (config) api->free_config_descriptor(config);
  }
};

// The device list of one context.
struct DeviceList {
  UsbApi* api = nullptr;
  libusb_device** list = nullptr;
  std::size_t count = 0;
  ~DeviceList() {
    if (list) api->free_device_list(list, 1);
  }
  std::span<libusb_device*> devices() const { return {list, count}; }
};

std::expected<void, UsbTransportError> list_devices(UsbContext& context, DeviceList& out) {
  out.api = &context.api();
  libusb_device** list = nullptr;
  const ssize_t n = context.api().get_device_list(context.get(), &list);
  if (n < 0) return std::unexpected(UsbTransportError::usb(static_cast<int>(n)));
  out.list = list;
  out.count = static_cast<std::size_t>(n);
  return {};
}

std::span<const libusb_interface> interfaces_of(const libusb_config_descriptor& config) {
  if (!config.interface) return {};
  return {config.interface, config.bNumInterfaces};
}
std::span<const libusb_interface_descriptor> settings_of(const libusb_interface& interface) {
  if (!interface.altsetting || interface.num_altsetting <= 0) return {};
  return {interface.altsetting, static_cast<std::size_t>(interface.num_altsetting)};
}
std::span<const libusb_endpoint_descriptor> endpoints_of(const libusb_interface_descriptor& setting) {
  if (!setting.endpoint) return {};
  return {setting.endpoint, setting.bNumEndpoints};
}

std::string read_string(UsbApi& api, libusb_device_handle* handle, std::uint8_t index) {
  if (index == 0) return {};
  unsigned char buffer[256];
  const int n = api.get_string_descriptor_ascii(handle, index, buffer, sizeof buffer);
  if (n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(std::min(n, 255)));
}

struct Choice {
  UsbEndpoint in, out;
};

// The first usable ADB setting's last bulk IN and OUT endpoints.
std::expected<Choice, UsbTransportError> choose_endpoints(UsbApi& api, libusb_device* device,
                                                          std::uint8_t configurations) {
  for (std::uint8_t index = 0; index < configurations; ++index) {
    ConfigPtr config{&api};
    if (const int rc = api.get_config_descriptor(device, index, &config.config); rc < 0)
      return std::unexpected(UsbTransportError::usb(rc));
    for (const auto& interface : interfaces_of(*config.config)) {
      for (const auto& setting : settings_of(interface)) {
        if (!is_adb_interface(setting)) continue;
        std::optional<UsbEndpoint> in, out;
        for (const auto& endpoint : endpoints_of(setting)) {
          if ((endpoint.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK) continue;
          UsbEndpoint e{endpoint.wMaxPacketSize, setting.bInterfaceNumber, endpoint.bEndpointAddress};
          if (endpoint.bEndpointAddress & 0x80)
            in = e;
          else
            out = e;
        }
        if (in && out && in->max_packet_size != 0 && out->max_packet_size != 0) return Choice{*in, *out};
      }
    }
  }
  return std::unexpected(UsbTransportError{UsbTransportError::NoEndpoints{}});
}

void release_all(UsbHandle& handle, const std::vector<int>& claimed) {
  for (const int number : claimed) (void)handle.release(number);
}

// Reads until the device has been quiet for one poll interval.
std::expected<void, UsbTransportError> drain(UsbHandle& handle, const UsbEndpoint& in) {
  std::vector<std::uint8_t> buffer(read_buffer_size(in));
  std::uint64_t total = 0;
  for (;;) {
    int transferred = 0;
    const int rc = handle.api().bulk_transfer(handle.get(), in.address, buffer.data(), static_cast<int>(buffer.size()),
                                              &transferred, kPollTimeoutMs);
    const auto got = static_cast<std::uint64_t>(std::max(transferred, 0));
    if (rc == LIBUSB_ERROR_TIMEOUT && got == 0) return {};
    if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) return std::unexpected(UsbTransportError::usb(rc));
    total = total > UINT64_MAX - got ? UINT64_MAX : total + got;
    if (total > kDrainLimit)
      return std::unexpected(
          UsbTransportError::worker("USB input did not quiesce within " + std::to_string(kDrainLimit) + " bytes"));
  }
}

}  // namespace

bool is_adb_interface(const libusb_interface_descriptor& setting) {
  if (setting.bInterfaceProtocol != 1) return false;
  return (setting.bInterfaceClass == 0xFF && setting.bInterfaceSubClass == 0x42) ||
         (setting.bInterfaceClass == 0xDC && setting.bInterfaceSubClass == 0x02);
}

std::expected<std::optional<UsbDeviceInfo>, UsbTransportError> device_info(UsbApi& api, libusb_device* device) {
  libusb_device_descriptor descriptor{};
  if (const int rc = api.get_device_descriptor(device, &descriptor); rc < 0)
    return std::unexpected(UsbTransportError::usb(rc));
  bool hit = false;
  for (std::uint8_t index = 0; index < descriptor.bNumConfigurations && !hit; ++index) {
    ConfigPtr config{&api};
    if (const int rc = api.get_config_descriptor(device, index, &config.config); rc < 0)
      return std::unexpected(UsbTransportError::usb(rc));
    for (const auto& interface : interfaces_of(*config.config)) {
      for (const auto& setting : settings_of(interface))
        if (is_adb_interface(setting)) hit = true;
      if (hit) break;
    }
  }
  if (!hit) return std::optional<UsbDeviceInfo>{};
  std::string manufacturer, product;
  libusb_device_handle* handle = nullptr;
  if (api.open(device, &handle) == 0 && handle) {
    manufacturer = read_string(api, handle, descriptor.iManufacturer);
    product = read_string(api, handle, descriptor.iProduct);
    api.close(handle);
  }
  std::string description = manufacturer;
  if (!product.empty()) description += (description.empty() ? "" : " ") + product;
  if (description.empty()) description = "Unknown USB ADB device";
  return UsbDeviceInfo{std::move(description), descriptor.idVendor, descriptor.idProduct, api.get_bus_number(device),
                       api.get_device_address(device)};
}

std::expected<std::vector<UsbDeviceInfo>, UsbTransportError> UsbTransport::discover(std::shared_ptr<UsbApi> api) {
  auto context = UsbContext::create(std::move(api));
  if (!context) return std::unexpected(context.error());
  DeviceList list;
  if (auto r = list_devices(**context, list); !r) return std::unexpected(r.error());
  std::vector<UsbDeviceInfo> found;
  for (auto* device : list.devices()) {
    auto info = device_info((*context)->api(), device);
    if (info && *info) found.push_back(std::move(**info));
  }
  return found;
}

std::expected<OpenedDevice, UsbTransportError> open_matching(const UsbDeviceSelector& selector,
                                                             std::shared_ptr<UsbApi> api) {
  auto context = UsbContext::create(std::move(api));
  if (!context) return std::unexpected(context.error());
  UsbApi& usb = (*context)->api();
  DeviceList list;
  if (auto r = list_devices(**context, list); !r) return std::unexpected(r.error());
  libusb_device* chosen = nullptr;
  UsbDeviceInfo info;
  for (auto* device : list.devices()) {
    auto found = device_info(usb, device);
    if (!found || !*found) continue;
    const auto& f = **found;
    if (f.vendor_id != selector.vendor_id || f.product_id != selector.product_id) continue;
    if (selector.bus_number && *selector.bus_number != f.bus_number) continue;
    if (selector.address && *selector.address != f.address) continue;
    chosen = device;
    info = f;
    break;
  }
  if (!chosen)
    return std::unexpected(
        UsbTransportError{{UsbTransportError::DeviceNotFound{selector.vendor_id, selector.product_id}}});
  libusb_device_handle* raw = nullptr;
  if (const int rc = usb.open(chosen, &raw); rc < 0) return std::unexpected(UsbTransportError::usb(rc));
  auto handle = std::make_shared<UsbHandle>(*context, raw);
  libusb_device_descriptor descriptor{};
  if (const int rc = usb.get_device_descriptor(chosen, &descriptor); rc < 0)
    return std::unexpected(UsbTransportError::usb(rc));
  if (descriptor.bNumConfigurations == 0) return std::unexpected(UsbTransportError{UsbTransportError::NoEndpoints{}});
  auto choice = choose_endpoints(usb, chosen, descriptor.bNumConfigurations);
  if (!choice) return std::unexpected(choice.error());
  OpenedDevice opened{std::move(info), handle, {}, choice->in, choice->out};
  if (const int rc = handle->claim(choice->in.interface_number); rc < 0)
    return std::unexpected(UsbTransportError::usb(rc));
  opened.claimed.push_back(choice->in.interface_number);
  if (choice->out.interface_number != choice->in.interface_number) {
    if (const int rc = handle->claim(choice->out.interface_number); rc < 0) {
      release_all(*handle, opened.claimed);
      return std::unexpected(UsbTransportError::usb(rc));
    }
    opened.claimed.push_back(choice->out.interface_number);
  }
  for (const auto address : {choice->in.address, choice->out.address}) {
    if (const int rc = usb.clear_halt(handle->get(), address); rc < 0) {
      release_all(*handle, opened.claimed);
      return std::unexpected(UsbTransportError::usb(rc));
    }
  }
  if (auto r = drain(*handle, choice->in); !r) {
    release_all(*handle, opened.claimed);
    return std::unexpected(r.error());
  }
  return opened;
}

}  // namespace keldaron::transport_usb
