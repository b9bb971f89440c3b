// A connected device as the log service's Logcat follow reads it: the
// command runner for its package lookup, "exec:" streams for logcat.
#include "keldaron/client/client.hpp"
#include "logs/android/logcat.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/core/android/runner.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/service/android.hpp"

namespace tarno::core::service {

namespace asio = boost::asio;
namespace ca = core::android;

namespace {

// Adapts an ADB stream to the log service's interface, turning client errors into RPC errors and
// chunks into strings of their own.
class ExecStream final : public logs::logcat::Stream {
 public:
  explicit ExecStream(keldaron::client::AdbStream stream) : stream_(std::move(stream)) {}
  // Three results: an error, an empty value at the end of the stream, or one chunk as it arrived.
  // Chunks are not split into lines here.
  asio::awaitable<std::expected<std::optional<std::string>, protocol::RpcError>> read() override {
    auto reading = stream_.read();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(ca::adb_error(chunk.error()));
    if (!*chunk) co_return std::nullopt;
    co_return std::string((*chunk)->text());
  }
  // A failed close is ignored, since the reader has finished with the stream by then.
  asio::awaitable<void> close() override {
    auto closing = stream_.close();
    (void)co_await std::move(closing);
  }

 private:
  keldaron::client::AdbStream stream_;
};

// Holds on to the client that it was created with. The connection is not checked again, so a
// device lost later shows up as an error from run() or open().
class LogDevice final : public logs::logcat::Device {
 public:
  explicit LogDevice(ca::Client client) : client_(std::move(client)) {}
  asio::awaitable<std::expected<std::string, protocol::RpcError>> run(std::string command) override {
    auto running = ca::run(client_, std::move(command));
    co_return co_await std::move(running);
  }
  asio::awaitable<std::expected<std::unique_ptr<logs::logcat::Stream>, protocol::RpcError>> open(
      std::string command) override {
    // The "exec:" service passes the command's raw output without a terminal in between. The
    // command "logcat" is opened as "exec:logcat".
    auto opening = client_->open_service("exec:" + command);
    auto stream = co_await std::move(opening);
    if (!stream) co_return std::unexpected(ca::adb_error(stream.error()));
    co_return std::make_unique<ExecStream>(std::move(*stream));
  }

 private:
  ca::Client client_;
};

}  // namespace

// The same check as the one in the android namespace, for callers that only need to know whether
// the device is connected and must not depend on the client type.
std::expected<void, protocol::RpcError> android_client(Core& core, std::string_view target) {
  auto client = android::android_client(core, target);
  if (!client) return std::unexpected(std::move(client.error()));
  return {};
}

// The lookup happens once, here. After a reconnect, a follow needs a new device object to reach
// the new client.
std::expected<std::shared_ptr<logs::logcat::Device>, protocol::RpcError> android_log_device(Core& core,
                                                                                            std::string_view target) {
  auto client = android::android_client(core, target);
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_shared<LogDevice>(std::move(*client));
}

}  // namespace tarno::core::service
