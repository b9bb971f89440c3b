// USB enumeration and the USB transport of the direct path. This build has
// no USB transport library: the bus shows no ADB device.
#include "tarno/core/android/direct.hpp"
#include "tarno/core/android/errors.hpp"

namespace tarno::core::android::direct {

namespace asio = boost::asio;
using protocol::RpcError;

asio::awaitable<std::expected<std::vector<UsbDevice>, RpcError>> discover() { co_return std::vector<UsbDevice>{}; }

asio::awaitable<std::expected<std::unique_ptr<keldaron::transport::AdbTransport>, RpcError>> open(UsbDevice) {
  co_return std::unexpected(adb_error_text("USB transport unavailable"));
}

}  // namespace tarno::core::android::direct
