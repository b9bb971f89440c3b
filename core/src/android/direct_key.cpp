// The daemon's ADB key in the credential store, and the USB id.
#include <cstdio>

#include "tarno/core/android/direct.hpp"
#include "tarno/core/android/errors.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/protocol/failure.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::android::direct {

namespace asio = boost::asio;
using protocol::RpcError;

std::string usb_id(const UsbDevice& device) {
  char text[32];
  std::snprintf(text, sizeof text, "%04x:%04x:%u:%u", device.vendor_id, device.product_id, unsigned(device.bus),
                unsigned(device.address));
  return text;
}

json::Value devices_json(const std::vector<UsbDevice>& devices) {
  json::Value out = json::Value::array();
  for (const auto& d : devices) out.push_back({{"id", usb_id(d)}, {"name", d.name}, {"transport", "usb"}});
  return out;
}

asio::awaitable<std::expected<json::Value, RpcError>> devices() {
  auto discovering = discover();
  auto found = co_await std::move(discovering);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return devices_json(*found);
}

asio::awaitable<std::expected<std::optional<platform::SecretBuffer>, RpcError>> load_usb_private_key(
    std::string account) {
  auto reading = blocking::run([account]() -> std::expected<std::optional<platform::SecretBuffer>, protocol::Error> {
    auto secret = storage::secret_get(account);
    if (!secret) {
      if (secret.error().kind == platform::SecretErrorKind::not_found) return std::optional<platform::SecretBuffer>();
      return std::unexpected(storage::secret_error(secret.error()));
    }
    if (!text::utf8::valid(secret->view()))
      return std::unexpected(protocol::Error("The stored ADB key is not UTF-8 text."));
    return std::optional<platform::SecretBuffer>(std::move(*secret));
  });
  auto got = co_await std::move(reading);
  if (!got) co_return std::unexpected(protocol::failure(got.error()));
  co_return std::move(*got);
}

asio::awaitable<std::expected<keldaron::auth::RsaAdbCredential, RpcError>> daemon_key(std::string account) {
  auto loading = load_usb_private_key(account);
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored) {
    auto key = keldaron::auth::RsaAdbCredential::from_pkcs8_pem((*stored)->view(), kKeyComment);
    stored->reset();  // wipes the PEM
    if (!key) co_return std::unexpected(adb_error(key.error()));
    co_return std::move(*key);
  }
  auto generating = blocking::run([]() -> std::expected<keldaron::auth::RsaAdbCredential, protocol::Error> {
    auto key = keldaron::auth::RsaAdbCredential::generate(kKeyComment);
    if (!key) return std::unexpected(protocol::Error(key.error().message()));
    return std::move(*key);
  });
  auto generated = co_await std::move(generating);
  if (!generated) co_return std::unexpected(protocol::failure(generated.error()));
  auto pem = generated->to_pkcs8_pem();
  if (!pem) co_return std::unexpected(adb_error(pem.error()));
  auto storing = blocking::run([account, pem = std::move(*pem)]() -> std::expected<void, protocol::Error> {
    if (auto put = storage::secret_put(account, pem.view()); !put)
      return std::unexpected(storage::secret_error(put.error()));
    return {};
  });
  auto stored_new = co_await std::move(storing);
  if (!stored_new) co_return std::unexpected(protocol::failure(stored_new.error()));
  co_return std::move(*generated);
}

}  // namespace tarno::core::android::direct
