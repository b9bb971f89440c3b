#pragma once
// The host's ADB identity: a 2048-bit RSA key with a comment, and the
// authenticator interface the handshake answers a device's AUTH with.
//
// A device sends a 20-byte token; the host signs it (PKCS#1 v1.5 with the
// SHA-1 DigestInfo prefix, the token taken as the digest itself), and when
// no signature is accepted offers its public key: the Base64 of a 524-byte
// key block, a space, the comment and a NUL. A credential is immutable and
// may be shared by several connections at once.
#include "keldaron/auth/error.hpp"

#include "tarno/platform/secret_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct evp_pkey_st;

namespace keldaron::auth::credential {

inline constexpr std::size_t kTokenLen = 20;
inline constexpr std::size_t kKeyBits = 2048;
inline constexpr std::size_t kKeyBlockLen = 524;
inline constexpr std::size_t kMaxCommentLen = 128;

class AdbAuthenticator {
 public:
  virtual ~AdbAuthenticator() = default;
  virtual std::expected<std::vector<std::uint8_t>, AdbAuthError> sign_token(
      std::span<const std::uint8_t> token) const = 0;
  virtual std::expected<std::vector<std::uint8_t>, AdbAuthError> public_key_payload() const = 0;
};

// 1 to 128 bytes of UTF-8 without C0 or C1 control characters.
bool validate_comment(std::string_view comment);

class RsaAdbCredential final : public AdbAuthenticator {
 public:
  // A fresh two-prime key with exponent 65537; takes noticeable time.
  static std::expected<RsaAdbCredential, AdbAuthError> generate(std::string_view comment);
  // From the PEM text of an unencrypted PKCS#8 RSA private key.
  static std::expected<RsaAdbCredential, AdbAuthError> from_pkcs8_pem(std::string_view pem, std::string_view comment);
  // PKCS#8 PEM with LF line ends, wiped from memory when released.
  std::expected<tarno::platform::SecretBuffer, AdbAuthError> to_pkcs8_pem() const;

  std::expected<std::vector<std::uint8_t>, AdbAuthError> sign_token(std::span<const std::uint8_t> token) const override;
  std::expected<std::vector<std::uint8_t>, AdbAuthError> public_key_payload() const override;

  const std::string& comment() const { return comment_; }

 private:
  RsaAdbCredential(std::shared_ptr<evp_pkey_st> key, std::string comment)
      : key_(std::move(key)), comment_(std::move(comment)) {}
  std::shared_ptr<evp_pkey_st> key_;
  std::string comment_;
};

}  // namespace keldaron::auth::credential

namespace keldaron::auth {
using namespace credential;
}  // namespace keldaron::auth
