#include "keldaron/auth/error.hpp"

namespace keldaron::auth::error {

std::string AdbAuthError::message() const {
  using std::to_string;
  struct Visit {
    std::string operator()(const InvalidTokenLength& e) const {
      return "invalid ADB authentication token length: expected " + to_string(e.expected) + ", got " +
             to_string(e.actual);
    }
    std::string operator()(const InvalidKeyComment&) const { return "invalid ADB public-key comment"; }
    std::string operator()(const UnsupportedKeySize& e) const {
      return "unsupported RSA key size: expected " + to_string(e.expected) + " bits, got " + to_string(e.actual);
    }
    std::string operator()(const UnsupportedPublicExponent&) const { return "unsupported RSA public exponent"; }
    std::string operator()(const Rsa& e) const { return "RSA authentication operation failed: " + e.message; }
    std::string operator()(const Pkcs8& e) const { return "PKCS#8 private-key operation failed: " + e.message; }
  };
  return std::visit(Visit{}, value);
}

std::optional<std::string> AdbAuthError::source() const {
  if (auto* e = std::get_if<Rsa>(&value)) return e->message;
  if (auto* e = std::get_if<Pkcs8>(&value)) return e->message;
  return std::nullopt;
}

}  // namespace keldaron::auth::error
