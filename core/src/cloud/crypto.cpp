// OpenSSL behind the cloud sync primitives.
#include "tarno/core/cloud/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

namespace tarno::core::cloud::crypto {

namespace {

// These deleters let unique_ptr free the OpenSSL objects on every early return below.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Fetched on first use and kept for the life of the process, so that each hash does not repeat the
// provider lookup. Initialisation of a function-local static is thread-safe.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// For Ed25519 the raw private key is the 32-byte seed, from which OpenSSL works out the public
// half. The result is null on failure, and callers must test it.
std::unique_ptr<EVP_PKEY, KeyFree> ed25519_key(std::span<const std::uint8_t, 32> seed) {
  return std::unique_ptr<EVP_PKEY, KeyFree>(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), sha256_md(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

Sha256& Sha256::update(ByteView bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
  return *this;
}

// Closes the hash: the context takes no more updates afterwards, so this must be the last call on
// the object and come once.
Digest Sha256::finish() {
  Digest out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &n);
  return out;
}

// The temporary hasher lives until the end of the full expression, which is long enough for the
// chained calls.
Digest sha256(ByteView bytes) { return Sha256().update(bytes).finish(); }

// Fills the whole of out, so the caller picks the key length through the span. HKDF with SHA-256
// can yield at most 255 * 32 = 8160 bytes; a longer request fails.
Result<void> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::span<std::uint8_t> out) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  const std::string failed = "Could not derive the vault encryption key";
  if (kdf == nullptr) return std::unexpected(failed);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) return std::unexpected(failed);
  char digest[] = "SHA256";
  // The parameters only point at the caller's buffers, which must stay valid until the derive
  // call. The casts satisfy a signature without const; the inputs are not written. A digest length
  // of 0 makes OpenSSL measure the string.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  // Freed before the result is tested, so success and failure both release it.
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return std::unexpected(failed);
  return {};
}

Result<void> random_fill(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return std::unexpected(std::string("Could not generate cryptographic randomness"));
  return {};
}

// Encrypts in place: data keeps its length and the tag comes out separately. A nonce must never be
// used twice with the same key, or GCM loses its protection. On false, data may already have been
// overwritten.
bool aes256gcm_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce, ByteView aad,
                    std::span<std::uint8_t> data, std::span<std::uint8_t, 16> tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int n = 0;
  // No call sets the nonce length, since 12 bytes is the GCM default.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return false;
  // A null output marks the input as additional data, which is authenticated but not encrypted. It
  // has to go in before the data.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (!data.empty() && EVP_EncryptUpdate(ctx.get(), data.data(), &n, data.data(), static_cast<int>(data.size())) != 1)
    return false;
  std::uint8_t tail[16];
  // GCM writes no bytes here, but this step completes the tag, so it must precede the read of the
  // tag.
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
}

// Decrypts in place before the tag has been checked, so after false the contents of data must not
// be used. The key, nonce and additional data must match those given to aes256gcm_seal().
bool aes256gcm_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce, ByteView aad,
                    std::span<std::uint8_t> data, std::span<const std::uint8_t, 16> tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int n = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return false;
  if (!data.empty() && EVP_DecryptUpdate(ctx.get(), data.data(), &n, data.data(), static_cast<int>(data.size())) != 1)
    return false;
  // The expected tag must be set before the final step, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) != 1)
    return false;
  std::uint8_t tail[16];
  // A wrong key, nonce, tag, additional data or ciphertext all end here as the same false.
  return EVP_DecryptFinal_ex(ctx.get(), tail, &n) == 1;
}

bool ed25519_public_key(std::span<const std::uint8_t, 32> seed, std::span<std::uint8_t, 32> public_key) {
  auto key = ed25519_key(seed);
  if (!key) return false;
  // Passed in as the room available and set by the call to the bytes written, hence the test for
  // 32.
  std::size_t n = public_key.size();
  return EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &n) == 1 && n == 32;
}

bool ed25519_sign(std::span<const std::uint8_t, 32> seed, ByteView message, std::span<std::uint8_t, 64> signature) {
  auto key = ed25519_key(seed);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  // The digest stays null because Ed25519 does its own hashing, and for the same reason the
  // message is signed in one call. The signature is deterministic and needs no random input.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  std::size_t n = signature.size();
  return EVP_DigestSign(ctx.get(), signature.data(), &n, message.data(), message.size()) == 1 && n == 64;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message,
                    std::span<const std::uint8_t, 64> signature) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a valid signature; a mismatch and an internal error both become false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace tarno::core::cloud::crypto
