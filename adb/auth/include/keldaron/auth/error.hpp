#pragma once
// The error of the host key: fixed English texts; the RSA and PKCS#8 variants
// carry the implementation's own text, which is also their source.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace keldaron::auth::error {

struct AdbAuthError {
  struct InvalidTokenLength {
    std::size_t expected = 0, actual = 0;
  };
  struct InvalidKeyComment {};
  struct UnsupportedKeySize {
    std::size_t expected = 0, actual = 0;
  };
  struct UnsupportedPublicExponent {};
  struct Rsa {
    std::string message;
  };
  struct Pkcs8 {
    std::string message;
  };
  std::variant<InvalidTokenLength, InvalidKeyComment, UnsupportedKeySize, UnsupportedPublicExponent, Rsa, Pkcs8> value;

  std::string message() const;
  // The RSA or PKCS#8 implementation's own text, for those two variants.
  std::optional<std::string> source() const;
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
};

}  // namespace keldaron::auth::error

namespace keldaron::auth {
using error::AdbAuthError;
}  // namespace keldaron::auth
