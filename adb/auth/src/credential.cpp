#include "keldaron/auth/credential.hpp"

#include "tarno/text/base64.hpp"
#include "tarno/text/utf8.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

namespace keldaron::auth::credential {

namespace {

using Unexpected = std::unexpected<AdbAuthError>;

// The text of OpenSSL's latest queued error (the queue is emptied), or
// `fallback` when it queued none.
std::string openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (code != 0) {
    last = code;
    code = ERR_get_error();
  }
  if (last == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

Unexpected rsa_error(std::string_view what) { return Unexpected(AdbAuthError{AdbAuthError::Rsa{openssl_error(what)}}); }
Unexpected pkcs8_error(std::string_view what) {
  return Unexpected(AdbAuthError{AdbAuthError::Pkcs8{openssl_error(what)}});
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::shared_ptr<evp_pkey_st> own(EVP_PKEY* key) { return std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free); }

std::expected<void, AdbAuthError> check_consistency(EVP_PKEY* key) {
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return rsa_error("cannot create a key context");
  if (EVP_PKEY_private_check(ctx.get()) != 1 || EVP_PKEY_pairwise_check(ctx.get()) != 1)
    return rsa_error("RSA key consistency check failed");
  return {};
}

std::size_t modulus_bits(EVP_PKEY* key) { return static_cast<std::size_t>(EVP_PKEY_get_bits(key)); }

std::expected<void, AdbAuthError> validate_key_size(EVP_PKEY* key) {
  const auto bits = modulus_bits(key);
  if (bits != kKeyBits) return Unexpected(AdbAuthError{AdbAuthError::UnsupportedKeySize{kKeyBits, bits}});
  return {};
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

}  // namespace

bool validate_comment(std::string_view comment) {
  if (comment.empty() || comment.size() > kMaxCommentLen) return false;
  for (std::size_t i = 0; i < comment.size();) {
    const auto step = tarno::text::utf8::decode(comment, i);
    if (step.code == tarno::text::utf8::kInvalid) return false;
    if (step.code <= 0x1F || (step.code >= 0x7F && step.code <= 0x9F)) return false;
    i += step.length;
  }
  return true;
}

std::expected<RsaAdbCredential, AdbAuthError> RsaAdbCredential::generate(std::string_view comment) {
  if (!validate_comment(comment)) return Unexpected(AdbAuthError{AdbAuthError::InvalidKeyComment{}});
  ERR_clear_error();
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return rsa_error("cannot start RSA key generation");
  Bn exponent(BN_new());
  if (!exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(kKeyBits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) != 1)
    return rsa_error("cannot set the RSA key parameters");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) return rsa_error("RSA key generation failed");
  auto key = own(raw);
  if (auto ok = check_consistency(key.get()); !ok) return Unexpected(ok.error());
  if (auto ok = validate_key_size(key.get()); !ok) return Unexpected(ok.error());
  return RsaAdbCredential(std::move(key), std::string(comment));
}

std::expected<RsaAdbCredential, AdbAuthError> RsaAdbCredential::from_pkcs8_pem(std::string_view pem,
                                                                               std::string_view comment) {
  ERR_clear_error();
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return pkcs8_error("cannot read the PEM text");
  // Only the unencrypted PKCS#8 form ("PRIVATE KEY") is taken: PEM_read_bio
  // gives the label, and the DER inside must be a PrivateKeyInfo.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) return pkcs8_error("the text is not PEM-encoded");
  const bool is_pkcs8 = std::strcmp(name, PEM_STRING_PKCS8INF) == 0;
  OPENSSL_free(name);
  OPENSSL_free(header);
  struct DerFree {
    unsigned char* p;
    long n;
    ~DerFree() { OPENSSL_clear_free(p, static_cast<std::size_t>(n)); }
  } der_owner{der, der_len};
  if (!is_pkcs8) return Unexpected(AdbAuthError{AdbAuthError::Pkcs8{"the PEM text is not an unencrypted PKCS#8 key"}});
  const unsigned char* cursor = der;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, der_len);
  if (!info) return pkcs8_error("invalid PKCS#8 structure");
  EVP_PKEY* raw = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!raw) return pkcs8_error("invalid PKCS#8 private key");
  auto key = own(raw);
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return Unexpected(AdbAuthError{AdbAuthError::Pkcs8{"the PKCS#8 key is not an RSA key"}});
  if (!validate_comment(comment)) return Unexpected(AdbAuthError{AdbAuthError::InvalidKeyComment{}});
  if (auto ok = check_consistency(key.get()); !ok) return Unexpected(ok.error());
  if (auto ok = validate_key_size(key.get()); !ok) return Unexpected(ok.error());
  return RsaAdbCredential(std::move(key), std::string(comment));
}

std::expected<tarno::platform::SecretBuffer, AdbAuthError> RsaAdbCredential::to_pkcs8_pem() const {
  ERR_clear_error();
  // Secure memory BIO: its buffer is wiped when freed.
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio) return pkcs8_error("cannot create a buffer");
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return pkcs8_error("PKCS#8 encoding failed");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  if (len <= 0 || !data) return pkcs8_error("PKCS#8 encoding produced nothing");
  return tarno::platform::SecretBuffer(std::string_view(data, static_cast<std::size_t>(len)));
}

std::expected<std::vector<std::uint8_t>, AdbAuthError> RsaAdbCredential::sign_token(
    std::span<const std::uint8_t> token) const {
  if (token.size() != kTokenLen)
    return Unexpected(AdbAuthError{AdbAuthError::InvalidTokenLength{kTokenLen, token.size()}});
  ERR_clear_error();
  Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1)
    return rsa_error("cannot start signing");
  std::size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, token.data(), token.size()) != 1) return rsa_error("signing failed");
  std::vector<std::uint8_t> signature(len);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &len, token.data(), token.size()) != 1)
    return rsa_error("signing failed");
  signature.resize(len);
  return signature;
}

std::expected<std::vector<std::uint8_t>, AdbAuthError> RsaAdbCredential::public_key_payload() const {
  if (auto ok = validate_key_size(key_.get()); !ok) return Unexpected(ok.error());
  ERR_clear_error();
  BIGNUM* raw_n = nullptr;
  BIGNUM* raw_e = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &raw_n) != 1) return rsa_error("cannot read modulus");
  Bn n(raw_n);
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &raw_e) != 1) return rsa_error("cannot read exponent");
  Bn e(raw_e);

  std::uint8_t block[kKeyBlockLen] = {};
  std::uint8_t* modulus = block + 8;
  std::uint8_t* rr_out = block + 264;
  if (BN_bn2lebinpad(n.get(), modulus, 256) != 256) return rsa_error("cannot write the modulus");

  // Newton's iteration for the inverse of the lowest word modulo 2^32: each
  // step doubles the correct low bits, and 2 - m (one step from 1) has two.
  const std::uint32_t m = std::uint32_t(modulus[0]) | std::uint32_t(modulus[1]) << 8 | std::uint32_t(modulus[2]) << 16 |
                          std::uint32_t(modulus[3]) << 24;
  std::uint32_t x = 2u - m;
  for (int i = 0; i < 4; ++i) x *= 2u - m * x;
  const std::uint32_t n0inv = 0u - x;

  struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  std::unique_ptr<BN_CTX, BnCtxFree> bn_ctx(BN_CTX_new());
  Bn rr(BN_new());
  if (!bn_ctx || !rr || BN_set_word(rr.get(), 1) != 1 || BN_lshift(rr.get(), rr.get(), 4096) != 1 ||
      BN_mod(rr.get(), rr.get(), n.get(), bn_ctx.get()) != 1 || BN_bn2lebinpad(rr.get(), rr_out, 256) != 256)
    return rsa_error("cannot compute R squared");

  if (BN_num_bits(e.get()) > 32) return Unexpected(AdbAuthError{AdbAuthError::UnsupportedPublicExponent{}});
  const auto exponent = static_cast<std::uint32_t>(BN_get_word(e.get()));
  if (exponent != 65537 && exponent != 3) return Unexpected(AdbAuthError{AdbAuthError::UnsupportedPublicExponent{}});

  put_le32(block, 64);
  put_le32(block + 4, n0inv);
  put_le32(block + 520, exponent);
  const std::string encoded = tarno::text::base64::encode(std::span<const std::uint8_t>(block, kKeyBlockLen));
  std::vector<std::uint8_t> out;
  out.reserve(encoded.size() + comment_.size() + 2);
  out.insert(out.end(), encoded.begin(), encoded.end());
  out.push_back(' ');
  out.insert(out.end(), comment_.begin(), comment_.end());
  out.push_back(0);
  return out;
}

}  // namespace keldaron::auth::credential
