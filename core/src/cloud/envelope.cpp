// Sealing and opening envelopes.
#include "tarno/core/cloud/envelope.hpp"

#include "tarno/core/cloud/labels.hpp"
#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::cloud {

namespace {

// Shared by a too short ciphertext and a failed tag check, so the two cannot be told apart from
// the message.
const std::string kUnlockFailed = "Could not unlock the Tarno vault";

// A working buffer wiped over its whole capacity when it goes.
struct Wiped {
  Bytes bytes;
  ~Wiped() { platform::secure_wipe(bytes.data(), bytes.capacity()); }
};

// Callers here use only the sign. Padding is not in the alphabet, so once decoding has failed a
// '=' is reported as invalid symbol 61.
int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// The decoder only says yes or no, so a refused text is scanned again to word the error. "ab!d"
// gives symbol 33 at offset 2; five valid symbols give the length error, since one symbol left
// over cannot hold a byte.
Result<Bytes> decode_base64url(std::string_view text) {
  if (auto bytes = text::base64url::decode(text)) return std::move(*bytes);
  // Why the text was refused, in the order a decoder meets the problems.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (symbol_value(text[i]) < 0)
      return std::unexpected("Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
                             std::to_string(i) + ".");
  }
  if (text.size() % 4 == 1) return std::unexpected(std::string("Invalid input length."));
  // With valid symbols and a possible length, what remains is a last symbol whose unused low bits
  // are not zero.
  const std::size_t last = text.size() - 1;
  return std::unexpected("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
                         std::to_string(last) + ".");
}

// Splits the 44 random bytes: the first 32 go into HKDF with the vault key to derive the AES key,
// the last 12 are the GCM nonce. Sealing and opening both come through here, so the split must
// stay the same for stored envelopes to open.
Result<EnvelopeKey> envelope_key(const Key& key, std::span<const std::uint8_t, kEnvelopeRandomBytes> random) {
  EnvelopeKey out;
  auto derived = crypto::hkdf_sha256(key.span(), random.first<32>(), bytes_of(ENVELOPE_KEY_INFO), out.aes.bytes);
  if (!derived) return std::unexpected(std::move(derived.error()));
  const auto nonce = random.subspan<32, 12>();
  std::copy(nonce.begin(), nonce.end(), out.nonce.begin());
  return out;
}

// The aad is authenticated but not stored in the envelope, so the caller has to supply the same
// bytes when opening.
Result<Envelope> Envelope::seal_with_aad(const Key& key, ByteView aad, std::string_view plaintext) {
  std::array<std::uint8_t, kEnvelopeRandomBytes> random{};
  if (auto r = crypto::random_fill(random); !r) return std::unexpected(std::move(r.error()));
  auto derived = envelope_key(key, random);
  if (!derived) return std::unexpected(std::move(derived.error()));
  Wiped work;
  // Room for the tag is reserved up front; otherwise appending it could reallocate and leave the
  // old block unwiped.
  work.bytes.reserve(plaintext.size() + 16);
  work.bytes.assign(plaintext.begin(), plaintext.end());
  std::array<std::uint8_t, 16> tag{};
  if (!crypto::aes256gcm_seal(derived->aes.span(), derived->nonce, aad, work.bytes, tag))
    return std::unexpected(std::string("Failed to protect a credential"));
  work.bytes.insert(work.bytes.end(), tag.begin(), tag.end());
  // The first field carries all 44 random bytes, not just the 12-byte GCM nonce, because opening
  // has to derive the key again.
  return Envelope{text::base64url::encode(random), text::base64url::encode(work.bytes)};
}

Result<platform::SecretBuffer> Envelope::open_with_aad(const Key& key, ByteView aad) const {
  auto random = decode_base64url(nonce);
  if (!random) return std::unexpected(std::move(random.error()));
  // This check has to come before the fixed 44-byte span is formed over the buffer.
  if (random->size() != kEnvelopeRandomBytes)
    return std::unexpected(std::string("Unsupported Tarno encrypted record format"));
  auto derived = envelope_key(key, std::span<const std::uint8_t, kEnvelopeRandomBytes>(random->data(), 44));
  if (!derived) return std::unexpected(std::move(derived.error()));
  auto decoded = decode_base64url(ciphertext);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  Wiped work{std::move(*decoded)};
  // Without this the subtraction below would wrap around. Exactly 16 bytes is a tag alone, which
  // is an empty plaintext.
  if (work.bytes.size() < 16) return std::unexpected(kUnlockFailed);
  const std::size_t length = work.bytes.size() - 16;
  std::array<std::uint8_t, 16> tag{};
  std::copy(work.bytes.begin() + std::ptrdiff_t(length), work.bytes.end(), tag.begin());
  if (!crypto::aes256gcm_open(derived->aes.span(), derived->nonce, aad, std::span(work.bytes.data(), length), tag))
    return std::unexpected(kUnlockFailed);
  const std::string_view text(reinterpret_cast<const char*>(work.bytes.data()), length);
  // Runs only after the tag has been verified, so this error means that the sealed content itself
  // was not UTF-8.
  if (const std::size_t bad_at = text::utf8::valid_up_to(text); bad_at != text.size())
    return std::unexpected("invalid utf-8 sequence of 1 bytes from index " + std::to_string(bad_at));
  return platform::SecretBuffer(text);
}

}  // namespace tarno::core::cloud
