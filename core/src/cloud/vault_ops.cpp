/*
 * Fetches and replaces the vault over HTTP, and runs the password-based sealing and opening
 * through blocking::run so that the coroutines await it. A fetched envelope goes to unlock_vault,
 * which yields the key; wrap_vault makes a new envelope from a key, and update_vault signs and
 * sends an update holding one. Both requests are built and their answers read by the same two
 * helpers. Failures of signing, sealing and parsing are turned into http::Error, so callers handle
 * a single error type.
 */
#include "tarno/core/cloud/vault_ops.hpp"

#include <limits>

#include "tarno/core/blocking.hpp"
#include "tarno/json/codec.hpp"

namespace tarno::core::cloud {

namespace asio = boost::asio;
using protocol::sync::Vault;

http::Error operation_error(std::string message) {
  return http::Error{http::ErrorKind::protocol, std::move(message), 0};
}

namespace {

// Copies the token into the Authorization header, so the request doesn't depend on the caller's
// buffer.
http::Request vault_request(std::string method, Url url, const platform::SecretBuffer& token) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  std::string bearer = "Bearer ";
  bearer.append(token.data(), token.size());
  request.headers.push_back({"Authorization", std::move(bearer), true});
  return request;
}

// Passes on a transport error, then refuses a status outside 200 to 299, and only then parses the
// body. A 404 thus gives a status error even if its body would parse as a vault.
std::expected<Vault, http::Error> vault_answer(const std::expected<http::Response, http::Error>& response) {
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) return std::unexpected(http::status_error(response->status));
  auto vault = protocol::sync::read_body<Vault>(response->body);
  if (!vault) return std::unexpected(operation_error(std::move(vault.error())));
  return std::move(*vault);
}

}  // namespace

// The arguments are taken by value because the coroutine's frame must own them while it is
// suspended.
asio::awaitable<std::expected<Vault, http::Error>> fetch_vault(std::shared_ptr<http::Client> client, Url base,
                                                               platform::SecretBuffer token) {
  auto url = base.join("vault");
  if (!url) co_return std::unexpected(http::Error{http::ErrorKind::url, std::move(url.error()), 0});
  auto sending = client->send(vault_request("GET", std::move(*url), token));
  auto response = co_await std::move(sending);
  auto vault = vault_answer(response);
  if (!vault) co_return vault;
  // Stops an envelope with no format, or with unsupported settings, before a caller tries a
  // password on it.
  if (!vault->envelope.format || !vault->envelope.format->is_supported())
    co_return std::unexpected(operation_error("Unsupported Tarno vault format or KDF settings"));
  co_return vault;
}

// Seals the key on a copy of the format. The new salt is therefore found in the returned envelope,
// not in the format the caller passed.
asio::awaitable<std::expected<VaultEnvelope, http::Error>> wrap_vault(Uuid generation, VaultFormat format,
                                                                      platform::SecretBuffer password, Key key) {
  // The closure owns the password, so the view passed on stays valid while the work runs. It is
  // mutable because seal_vault writes the salt into the captured format.
  auto sealing = blocking::run([generation, format, password = std::move(password), key]() mutable {
    return seal_vault(std::string_view(password.data(), password.size()), generation, key, format);
  });
  auto sealed = co_await std::move(sealing);
  if (!sealed) co_return std::unexpected(operation_error(sealed.error().message()));
  co_return std::move(*sealed);
}

// Moves the envelope and password into the work and returns the vault key. A wrong password comes
// back as a protocol error.
asio::awaitable<std::expected<Key, http::Error>> unlock_vault(Uuid generation, VaultEnvelope envelope,
                                                              platform::SecretBuffer password) {
  auto opening = blocking::run([generation, envelope = std::move(envelope), password = std::move(password)] {
    return open_vault(envelope, std::string_view(password.data(), password.size()), generation);
  });
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(operation_error(opened.error().message()));
  co_return std::move(*opened);
}

// Signs its own copy of the update, sends it, and accepts the answer only if it describes that
// same update.
asio::awaitable<std::expected<Vault, http::Error>> update_vault(std::shared_ptr<http::Client> client, Url base,
                                                                platform::SecretBuffer token,
                                                                protocol::sync::UpdateVault update, Key key) {
  // Signing comes before the body is written, since it fills in fields that are serialized. If it
  // fails, nothing is sent.
  if (auto signed_update = sign_update(update, key); !signed_update)
    co_return std::unexpected(operation_error(std::move(signed_update.error())));
  auto url = base.join("vault");
  if (!url) co_return std::unexpected(http::Error{http::ErrorKind::url, std::move(url.error()), 0});
  http::Request request = vault_request("PUT", std::move(*url), token);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::write(update);
  auto sending = client->send(std::move(request));
  auto response = co_await std::move(sending);
  auto vault = vault_answer(response);
  if (!vault) co_return vault;
  // A base version of 7 must be answered with 8. The maximum is excluded first, because adding 1
  // to it would overflow a signed integer.
  const bool next_version =
      update.base_version != std::numeric_limits<std::int64_t>::max() && vault->version == update.base_version + 1;
  // A success status is not enough: the generation, epoch and envelope must also come back as they
  // were sent.
  if (vault->generation != update.generation || vault->epoch != update.epoch || !next_version ||
      !(vault->envelope == update.envelope))
    co_return std::unexpected(operation_error("Unexpected vault update response"));
  co_return vault;
}

}  // namespace tarno::core::cloud
