// The hello records in their compact form, the compatibility rule and the
// API hash.
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tarno/api/manifest.hpp"
#include "tarno/wire/hello.hpp"

namespace {

namespace wire = tarno::wire;
using tarno::Bytes;

// Computes the digest straight through OpenSSL, apart from wire::api_hash(), so the two can be
// compared. SHA-256 writes 32 bytes, and the ApiHash must have room for them.
wire::ApiHash sha256(std::string_view text) {
  wire::ApiHash digest{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
  return digest;
}

// Unwraps api_hash() for the tests. A failure is recorded with EXPECT, since ASSERT cannot be used
// in a function that returns a value, and the test then goes on with a value-initialised hash.
wire::ApiHash hash() {
  auto h = wire::api_hash();
  EXPECT_TRUE(h.has_value());
  return h.value_or(wire::ApiHash{});
}

TEST(ApiHash, IsTheDigestOfTheManifestText) {
  const wire::ApiHash first = hash();
  EXPECT_EQ(first, sha256(tarno::api::manifest_text(tarno::api::registry_manifest())));
  EXPECT_EQ(hash(), first);
}

TEST(ClientHello, CompactLayout) {
  wire::ClientHello hello{{1, hash(), wire::Codec::json}, "token"};
  const Bytes bytes = wire::encode_client_hello(hello);
  // Version 1 takes one byte, then come 32 hash bytes, one codec byte (json is 1), one length byte
  // and the credential: 1 + 32 + 1 + 1 + 5 = 40 bytes.
  Bytes expected = {0x01};
  expected.insert(expected.end(), hello.hello.api_hash.begin(), hello.hello.api_hash.end());
  expected.push_back(0x01);
  expected.push_back(0x05);
  expected.insert(expected.end(), {'t', 'o', 'k', 'e', 'n'});
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(wire::decode_client_hello(bytes), hello);
}

TEST(ClientHello, Refusals) {
  const wire::ApiHash h = hash();
  // Version and codec are passed as raw bytes, so a case can hold encodings the encoder would not
  // write. The credential length goes into a single byte, so credentials here must stay short.
  auto build = [&](Bytes version, Bytes codec, std::string_view credential, Bytes extra = {}) {
    Bytes b = version;
    b.insert(b.end(), h.begin(), h.end());
    b.insert(b.end(), codec.begin(), codec.end());
    b.push_back(static_cast<std::uint8_t>(credential.size()));
    b.insert(b.end(), credential.begin(), credential.end());
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes payload;
    std::optional<std::string_view> error;  // nothing: accepted
  };
  // One version byte and 31 hash bytes: the input ends one byte before the hash is complete.
  Bytes short_hash = {0x01};
  short_hash.insert(short_hash.end(), h.begin(), h.begin() + 31);
  // The version carries seven bits per byte, lowest first. 81 80 00 is 1 written longer than
  // needed and is still accepted; FF FF 03 is 127 + 16256 + 49152 = 65535. A third byte of 4 would
  // pass 16 bits, and a fourth byte is refused even though the value would be 1.
  const Case cases[] = {
      {"plain", build({0x01}, {0x00}, "t"), std::nullopt},
      {"non-minimal version", build({0x81, 0x80, 0x00}, {0x00}, "t"), std::nullopt},
      {"version, third byte 3", build({0xFF, 0xFF, 0x03}, {0x01}, "t"), std::nullopt},
      {"version, third byte 4", build({0x81, 0x80, 0x04}, {0x00}, "t"), tarno::api::kMalformedCompact},
      {"version in four bytes", build({0x81, 0x80, 0x80, 0x00}, {0x00}, "t"), tarno::api::kMalformedCompact},
      {"codec 2", build({0x01}, {0x02}, "t"), tarno::api::kMalformedCompact},
      {"credential not UTF-8", build({0x01}, {0x00}, "\xFF"), tarno::api::kMalformedCompact},
      {"hash cut short", short_hash, tarno::api::kMalformedCompact},
      {"one byte more", build({0x01}, {0x00}, "t", {0x00}), tarno::api::kTrailingCompact},
      {"empty", {}, tarno::api::kMalformedCompact},
  };
  for (const Case& c : cases) {
    auto r = wire::decode_client_hello(c.payload);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      // Stops the test before error() is called on a result that holds a value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, *c.error) << c.name;
    }
  }
}

TEST(HelloReply, OneByteEach) {
  struct Case {
    wire::HelloReply reply;
    std::uint8_t byte;
  };
  const Case cases[] = {{wire::HelloReply::accepted, 0},
                        {wire::HelloReply::version_mismatch, 1},
                        {wire::HelloReply::permission_denied, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(wire::encode_hello_reply(c.reply), Bytes{c.byte});
    EXPECT_EQ(wire::decode_hello_reply(Bytes{c.byte}), c.reply);
  }
  // 3 is the first byte past the known replies. Empty input is refused too, and a valid reply
  // followed by another byte is reported as trailing, not as malformed.
  EXPECT_FALSE(wire::decode_hello_reply(Bytes{3}).has_value());
  EXPECT_FALSE(wire::decode_hello_reply(Bytes{}).has_value());
  EXPECT_EQ(wire::decode_hello_reply(Bytes{0, 0}).error().message, tarno::api::kTrailingCompact);
}

TEST(Hello, Compatibility) {
  const wire::ApiHash h = hash();
  wire::ApiHash changed = h;
  // Flips one bit in the middle of the hash, so comparing just the first 17 bytes would not notice
  // it.
  changed[17] ^= 0x01;
  struct Case {
    const char* name;
    wire::Hello hello;
    bool compatible;
  };
  // The codec has no say in compatibility; the version must be 1, with both neighbours refused,
  // and the whole hash must match.
  const Case cases[] = {
      {"this build", {1, h, wire::Codec::compact}, true},
      {"this build, JSON", {1, h, wire::Codec::json}, true},
      {"one hash byte differs", {1, changed, wire::Codec::compact}, false},
      {"version 2", {2, h, wire::Codec::compact}, false},
      {"version 0", {0, h, wire::Codec::json}, false},
  };
  for (const Case& c : cases) {
    auto r = c.hello.is_compatible();
    // The result wraps a bool: a present false means incompatible, while an absent value is an
    // error and must not be dereferenced.
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.compatible) << c.name;
  }
}

}  // namespace
