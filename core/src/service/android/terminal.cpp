// The core's road to an Android terminal: the device's live client and its
// saved record, then the terminal itself (core/android/terminal.hpp).
#include "tarno/core/android/terminal.hpp"

#include "tarno/core/android/errors.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/service/android.hpp"

namespace tarno::core::service::android {

namespace asio = boost::asio;
namespace ca = core::android;

asio::awaitable<std::expected<std::shared_ptr<terminal::Session>, RpcError>> open_android_terminal(Core& core,
                                                                                                   std::string target) {
  auto client = android_client(core, target);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto loading = blocking::run([shared = core.shared_from_this(), id = std::string(ca::device_id(target))] {
    return android_profile(*shared, id);
  });
  auto profile = co_await std::move(loading);
  if (!profile) co_return std::unexpected(failure(profile.error()));
  auto opening = ca::open_android_terminal(std::move(*client), std::move(target), profile->name);
  co_return co_await std::move(opening);
}

}  // namespace tarno::core::service::android
