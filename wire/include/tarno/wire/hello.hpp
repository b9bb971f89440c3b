#pragma once
// The hello: the client's first frame names the protocol version, the API
// hash it was built against, the payload codec it wants and the admin
// credential; the daemon answers with one HelloReply. Both records always
// travel in the compact encoding, whatever codec the hello names.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "tarno/platform/bytes.hpp"
#include "tarno/wire/codec.hpp"
#include "tarno/wire/error.hpp"
#include "tarno/wire/frame.hpp"

namespace tarno::wire {

inline constexpr std::uint16_t kProtocolVersion = 1;

using ApiHash = std::array<std::uint8_t, 32>;

// The SHA-256 of the registry manifest's compact JSON text. Computed on
// first use and kept for the life of the process; a failure keeps nothing,
// so the next call tries again. Thread-safe.
std::expected<ApiHash, Error> api_hash();

// Compact form: the varint version, the 32 hash bytes as they are (no
// length), the varint codec index.
struct Hello {
  std::uint16_t version = kProtocolVersion;
  ApiHash api_hash{};
  Codec codec = Codec::compact;

  // Version 1 and the very hash of this build; the codec plays no part.
  std::expected<bool, Error> is_compatible() const;

  friend bool operator==(const Hello&, const Hello&) = default;
};

// The credential is the data directory's admin token.
struct ClientHello {
  Hello hello;
  std::string credential;
  friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

enum class HelloReply : std::uint8_t { accepted = 0, version_mismatch = 1, permission_denied = 2 };

Bytes encode_client_hello(const ClientHello& hello);
std::expected<ClientHello, Error> decode_client_hello(ByteView payload);

Bytes encode_hello_reply(HelloReply reply);
std::expected<HelloReply, Error> decode_hello_reply(ByteView payload);

}  // namespace tarno::wire
