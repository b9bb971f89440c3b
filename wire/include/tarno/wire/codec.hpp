#pragma once
// The payload encoding of one connection, chosen by the client in its hello,
// and the fixed payload forms that do not depend on it.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "tarno/api/encoding.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/wire/error.hpp"
#include "tarno/wire/frame.hpp"

namespace tarno::wire {

// Variant 0 is the compact binary encoding, variant 1 JSON.
enum class Codec : std::uint8_t { compact = 0, json = 1 };

// A record of encoding.hpp from a whole payload; leftover bytes are an error.
template <class T>
std::expected<T, Error> decode(Codec codec, ByteView payload) {
  auto r = codec == Codec::json ? api::decode_json<T>(payload) : api::decode_compact<T>(payload);
  if (!r) return std::unexpected(invalid(r.error().message));
  return std::move(*r);
}

template <class T>
void encode(Codec codec, const T& value, Bytes& out) {
  if (codec == Codec::json) {
    api::encode_json(value, out);
  } else {
    api::encode_compact(value, out);
  }
}

template <class T>
Bytes encode(Codec codec, const T& value) {
  Bytes out;
  encode(codec, value, out);
  return out;
}

// Request and open payloads: the method id, two bytes big-endian, then the
// request record.
struct MethodPayload {
  std::uint16_t method = 0;
  ByteView record;
};

// Nothing for a payload shorter than two bytes.
std::optional<MethodPayload> split_method(ByteView payload);

void append_method(std::uint16_t method, Bytes& out);

// The payload of a request (or open) frame for `request`, whose method is
// that of its declaration.
template <class Request>
Bytes request_payload(Codec codec, const Request& request) {
  Bytes out;
  append_method(Request::DECLARATION.id, out);
  encode(codec, request, out);
  return out;
}

// Credit is granted in units of this many bytes of output.
inline constexpr std::uint32_t kCreditUnit = 65536;

// A credit payload: exactly four bytes, big-endian.
std::array<std::uint8_t, 4> credit_payload(std::uint32_t credit);
// Nothing unless the payload is exactly four bytes.
std::optional<std::uint32_t> read_credit(ByteView payload);

}  // namespace tarno::wire
