// Wrapping the vault key under a password, and signing vault updates.
#include "tarno/core/cloud/vault.hpp"

#include <argon2.h>

#include "tarno/core/cloud/labels.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::core::cloud {

namespace {

const std::string kUnsupported = "Unsupported Tarno vault format or KDF settings";

// A text of key material wiped when it goes.
struct WipedText {
  std::string text;
  ~WipedText() { platform::secure_wipe(text.data(), text.capacity()); }
};

}  // namespace

// Runs Argon2id over the password with the salt and costs in the format and writes the result
// straight into the returned key. The same password and format give the same key, which is how
// open_vault can repeat what seal_vault did. The length limit counts bytes, not characters, so a
// password of accented letters reaches it sooner.
Result<Key> derive_wrapping_key(std::string_view password, const VaultFormat& format) {
  if (password.size() < kMinPasswordBytes || password.size() > kMaxPasswordBytes)
    return std::unexpected(std::string("Use a vault password of 12 to 1024 bytes"));
  if (!format.is_supported()) return std::unexpected(kUnsupported);
  // Argon2 needs at least 8 KiB of memory per lane, so 4 lanes need 32 KiB or more. The lane limit
  // is tested before the multiplication: 8 * 0xFFFFFF is 134217720, which still fits in 32 bits.
  if (format.memory_kib < 8 || format.parallelism < 1 || format.parallelism > 0xFFFFFF ||
      format.memory_kib < 8 * format.parallelism || format.iterations < 1)
    return std::unexpected(std::string("Invalid vault parameters"));
  Key out;
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // The context takes a non-const pointer, hence the cast. The default flags don't ask Argon2 to
  // clear the password, so the caller's bytes stay as they were.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  // A local copy, because the context wants a writable pointer and the format is const.
  Salt salt = format.salt;
  ctx.salt = salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.t_cost = format.iterations;
  ctx.m_cost = format.memory_kib;
  ctx.lanes = format.parallelism;
  // Lanes are part of what Argon2 computes, while the thread count only affects speed.
  ctx.threads = format.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) {
    platform::secure_wipe(out.data(), out.size());
    return std::unexpected(std::string("Failed to derive vault key"));
  }
  return out;
}

// Builds the data that is authenticated along with the sealed key: label, zero byte, generation,
// then the format's authenticated bytes. Sealing and opening must build it identically, so an
// envelope opened under another generation is refused. The parts have to fit the 73 bytes, as the
// writes check no bound; changing the label or the format's bytes means changing the size too.
std::array<std::uint8_t, 73> vault_aad(const Uuid& generation, const VaultFormat& format) {
  std::array<std::uint8_t, 73> out{};
  std::size_t at = 0;
  for (char c : VAULT_ENVELOPE_AAD) out[at++] = static_cast<std::uint8_t>(c);
  out[at++] = 0;
  for (auto b : generation.bytes) out[at++] = b;
  for (auto b : format.authenticated_bytes()) out[at++] = b;
  return out;
}

// Wraps the vault key under the password. The caller's format is changed: it receives a new random
// salt, and the returned envelope carries that format so open_vault can derive the same wrapping
// key.
Result<VaultEnvelope> seal_vault(std::string_view password, const Uuid& generation, const Key& key,
                                 VaultFormat& format) {
  // The salt must be filled before the derivation and vault_aad, since both read the format.
  if (auto r = crypto::random_fill(format.salt); !r) return std::unexpected(std::move(r.error()));
  auto wrapping = derive_wrapping_key(password, format);
  if (!wrapping) return std::unexpected(std::move(wrapping.error()));
  const WipedText text{encode_vault_key(key)};
  const auto aad = vault_aad(generation, format);
  auto sealed = Envelope::seal_with_aad(*wrapping, aad, text.text);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return VaultEnvelope{std::move(sealed->nonce), std::move(sealed->ciphertext), format};
}

// Reverses seal_vault with the settings stored in the envelope; one without a format is refused
// before any derivation. A wrong password still derives a key, just a different one, so it only
// shows as a failure in open_with_aad.
Result<Key> open_vault(const VaultEnvelope& envelope, std::string_view password, const Uuid& generation) {
  if (!envelope.format) return std::unexpected(std::string("Unsupported Tarno vault format"));
  auto wrapping = derive_wrapping_key(password, *envelope.format);
  if (!wrapping) return std::unexpected(std::move(wrapping.error()));
  const auto aad = vault_aad(generation, *envelope.format);
  const Envelope sealed{envelope.nonce, envelope.ciphertext};
  auto opened = sealed.open_with_aad(*wrapping, aad);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return decode_vault_key(opened->view());
}

// The result starts as an error and becomes a key only for exactly 32 decoded bytes. Both outcomes
// therefore pass through the wipe before returning.
Result<Key> decode_vault_key(std::string_view text) {
  auto decoded = decode_base64url(text);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  Bytes bytes = std::move(*decoded);
  Result<Key> out = std::unexpected(std::string("Invalid local vault key"));
  if (bytes.size() == 32) out = Key(std::span<const std::uint8_t, 32>(bytes.data(), 32));
  platform::secure_wipe(bytes.data(), bytes.capacity());
  return out;
}

std::string encode_vault_key(const Key& key) { return text::base64url::encode(key.span()); }

// The text that gets signed: a label and six fields joined by newlines, with the format's bytes
// last if there is a format. The label differs between the two shapes. The signature is not part
// of it, but the public key is.
std::string authorization_message(const protocol::sync::UpdateVault& update) {
  const auto& envelope = update.envelope;
  std::string out(envelope.format ? VAULT_UPDATE_V3 : VAULT_UPDATE_V1);
  for (const std::string& line : {update.generation.text(), update.epoch.text(), std::to_string(update.base_version),
                                  update.public_key, envelope.nonce, envelope.ciphertext}) {
    out += '\n';
    out += line;
  }
  // These are raw bytes and may themselves contain a newline, so they come after the line-based
  // fields.
  if (envelope.format) {
    out += '\n';
    const auto bytes = envelope.format->authenticated_bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return out;
}

// Hashes a label, a zero byte and the vault key into a signing seed. Nothing random goes in, so
// every holder of the same vault key gets the same signing pair without storing it.
Key update_signing_seed(const Key& vault_key) {
  auto digest = crypto::Sha256().update(VAULT_UPDATE_SIGNING).update_byte(0).update(vault_key.span()).finish();
  Key seed(digest);
  platform::secure_wipe(digest.data(), digest.size());
  return seed;
}

// Fills in the public key and signature of the update. Any later change to a field covered by
// authorization_message makes the signature invalid.
Result<void> sign_update(protocol::sync::UpdateVault& update, const Key& vault_key) {
  const std::string refused = "Could not authorize the vault update";
  const Key seed = update_signing_seed(vault_key);
  std::array<std::uint8_t, 32> public_key{};
  if (!crypto::ed25519_public_key(seed.span(), public_key)) return std::unexpected(refused);
  // Must be set before the message is built, because the message includes it.
  update.public_key = text::base64url::encode(public_key);
  const std::string message = authorization_message(update);
  std::array<std::uint8_t, 64> signature{};
  if (!crypto::ed25519_sign(seed.span(), bytes_of(message), signature)) return std::unexpected(refused);
  update.signature = text::base64url::encode(signature);
  return {};
}

}  // namespace tarno::core::cloud
