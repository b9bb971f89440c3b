/*
 * Encodes and decodes the two handshake records and computes the hash that identifies this build's
 * API. The json_enum and json_record overloads describe variants and fields, and the compact
 * encoder and decoder work from those descriptions. api_hash() keeps one digest behind a mutex,
 * and Hello::is_compatible() compares a received hash with it.
 */
#include "tarno/wire/hello.hpp"

#include <openssl/evp.h>

#include <mutex>
#include <optional>

#include "tarno/api/compact.hpp"
#include "tarno/api/manifest.hpp"

namespace tarno::wire {

// The JSON spellings exist only to give the compact form its tables; the
// hello records are never written as JSON.
constexpr auto json_enum(json::tag<Codec>) {
  return json::enumeration<Codec>("Codec", {{Codec::compact, "Compact"}, {Codec::json, "Json"}});
}

constexpr auto json_enum(json::tag<HelloReply>) {
  using enum HelloReply;
  return json::enumeration<HelloReply>(
      "HelloReply",
      {{accepted, "Accepted"}, {version_mismatch, "VersionMismatch"}, {permission_denied, "PermissionDenied"}});
}

// The field order here is the order on the wire, so moving a field changes the encoding.
constexpr auto json_record(json::tag<Hello>) {
  return json::record<Hello>("Hello", json::field("version", &Hello::version),
                             json::field("api_hash", &Hello::api_hash), json::field("codec", &Hello::codec));
}

constexpr auto json_record(json::tag<ClientHello>) {
  return json::record<ClientHello>("ClientHello", json::field("hello", &ClientHello::hello),
                                   json::field("credential", &ClientHello::credential));
}

namespace {

template <class T>
std::expected<T, Error> decode_hello_record(ByteView payload) {
  auto r = api::compact::decode<T>(payload);
  if (!r) return std::unexpected(invalid(r.error().message));
  return std::move(*r);
}

}  // namespace

std::expected<ApiHash, Error> api_hash() {
  static std::mutex mutex;
  static std::optional<ApiHash> kept;
  // Held through the computation too, so callers arriving during the first one wait for its result
  // instead of hashing the manifest again.
  std::lock_guard lock(mutex);
  if (kept) return *kept;
  const std::string text = api::manifest_text(api::registry_manifest());
  ApiHash digest{};
  unsigned int size = 0;
  // The size must match as well, or the end of the array would still hold zeros.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != digest.size()) {
    return std::unexpected(invalid("the API hash could not be computed"));
  }
  kept = digest;
  return digest;
}

std::expected<bool, Error> Hello::is_compatible() const {
  // Qualified because inside Hello the plain name means the member.
  auto hash = wire::api_hash();
  if (!hash) return std::unexpected(std::move(hash.error()));
  // A mismatch is a false value; the error is left for a hash that could not be computed.
  return version == kProtocolVersion && api_hash == *hash;
}

Bytes encode_client_hello(const ClientHello& hello) {
  Bytes out;
  api::compact::encode(hello, out);
  return out;
}

std::expected<ClientHello, Error> decode_client_hello(ByteView payload) {
  return decode_hello_record<ClientHello>(payload);
}

Bytes encode_hello_reply(HelloReply reply) {
  Bytes out;
  api::compact::encode(reply, out);
  return out;
}

std::expected<HelloReply, Error> decode_hello_reply(ByteView payload) {
  return decode_hello_record<HelloReply>(payload);
}

}  // namespace tarno::wire
