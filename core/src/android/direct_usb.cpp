// USB enumeration and the USB transport of the direct path, over the ADB
// library's USB transport.
#include "keldaron/transport_usb/usb_transport.hpp"
#include "tarno/core/android/direct.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/protocol/failure.hpp"

namespace tarno::core::android::direct {

namespace asio = boost::asio;
using protocol::RpcError;

asio::awaitable<std::expected<std::vector<UsbDevice>, RpcError>> discover() {
  auto listing = blocking::run([]() -> std::expected<std::vector<UsbDevice>, protocol::Error> {
    auto found = keldaron::transport_usb::UsbTransport::discover();
    if (!found) return std::unexpected(protocol::Error(found.error().message()));
    std::vector<UsbDevice> out;
    for (auto& info : *found)
      out.push_back({std::move(info.description), info.vendor_id, info.product_id, info.bus_number, info.address});
    return out;
  });
  auto found = co_await std::move(listing);
  if (!found) co_return std::unexpected(protocol::failure(found.error()));
  co_return std::move(*found);
}

asio::awaitable<std::expected<std::unique_ptr<keldaron::transport::AdbTransport>, RpcError>> open(UsbDevice device) {
  keldaron::transport_usb::UsbDeviceSelector selector{device.vendor_id, device.product_id, device.bus, device.address};
  keldaron::transport_usb::UsbTransportOptions options;
  options.read_queue_capacity = 16;
  options.read_timeout = std::chrono::seconds(30);
  options.write_timeout = std::chrono::seconds(30);
  options.close_timeout = std::chrono::seconds(5);
  auto connecting = keldaron::transport_usb::UsbTransport::connect_device(selector, options);
  auto transport = co_await std::move(connecting);
  if (!transport) co_return std::unexpected(adb_error(transport.error()));
  co_return std::unique_ptr<keldaron::transport::AdbTransport>(std::move(*transport));
}

}  // namespace tarno::core::android::direct
