#pragma once
// The TLS policy shared by the daemon's clients (database, Redis, cloud):
// TLS 1.3 and 1.2 only, AES-256-GCM suites only, key exchange over X25519,
// P-256 or P-384, and the server's chain checked against the system's trust
// store (plus any extra roots a caller trusts) for the requested name.
//
// A ClientConfig wraps an OpenSSL SSL_CTX; Asio users wrap it with
// `boost::asio::ssl::context ctx(config.share_native_handle());`, and every
// connection made from it must be given its server name with
// prepare_connection() before the handshake, or verification fails.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarno/platform/bytes.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace tarno::kernel::tls {

enum class ProtocolVersion { tls1_2, tls1_3 };

struct CipherSuite {
  std::uint16_t id;               // IANA code point
  std::string_view name;          // IANA name
  std::string_view openssl_name;  // the name OpenSSL's suite lists use
  ProtocolVersion version;
  friend bool operator==(const CipherSuite& a, const CipherSuite& b) { return a.id == b.id; }
};

inline constexpr CipherSuite kTls13Aes256GcmSha384{0x1302, "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384",
                                                   ProtocolVersion::tls1_3};
inline constexpr CipherSuite kEcdheEcdsaAes256GcmSha384{0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                                                        "ECDHE-ECDSA-AES256-GCM-SHA384", ProtocolVersion::tls1_2};
inline constexpr CipherSuite kEcdheRsaAes256GcmSha384{0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                                                      "ECDHE-RSA-AES256-GCM-SHA384", ProtocolVersion::tls1_2};

// The TLS library's defaults with an ordered cipher-suite list of our own.
class CryptoProvider {
 public:
  explicit CryptoProvider(std::vector<CipherSuite> cipher_suites) : cipher_suites_(std::move(cipher_suites)) {}
  const std::vector<CipherSuite>& cipher_suites() const { return cipher_suites_; }

 private:
  std::vector<CipherSuite> cipher_suites_;
};

// The three AES-256-GCM suites, TLS 1.3 first.
std::shared_ptr<const CryptoProvider> aes256_provider();

enum class TlsErrorKind {
  bad_encoding,     // a certificate that is not DER
  bad_private_key,  // a client key that does not read or does not match
  policy,           // the process default is not our policy
  invalid_name,     // a server name that is neither a host name nor an IP address
  library,          // anything else OpenSSL refused
};

struct TlsError {
  TlsErrorKind kind;
  std::string message;
};

using Der = Bytes;

class ClientConfig {
 public:
  // Borrowed; valid while this config (or a copy) lives.
  ssl_ctx_st* native_handle() const { return ctx_.get(); }
  // A new reference that the caller owns, as boost::asio::ssl::context's
  // native-handle constructor expects.
  ssl_ctx_st* share_native_handle() const;
  const CryptoProvider& provider() const { return *provider_; }

 private:
  friend class ClientConfigBuilder;
  ClientConfig(std::shared_ptr<ssl_ctx_st> ctx, std::shared_ptr<const CryptoProvider> provider)
      : ctx_(std::move(ctx)), provider_(std::move(provider)) {}
  std::shared_ptr<ssl_ctx_st> ctx_;
  std::shared_ptr<const CryptoProvider> provider_;
};

// A configuration whose server verification is settled and which still needs
// its client-authentication choice.
class ClientConfigBuilder {
 public:
  ClientConfig without_client_auth() &&;
  // The leaf certificate first, then any intermediates; the key as DER
  // (PKCS#8, or PKCS#1 / SEC1).
  std::expected<ClientConfig, TlsError> with_client_auth(std::span<const Der> cert_chain, ByteView private_key) &&;

 private:
  friend std::expected<ClientConfigBuilder, TlsError> client_builder(std::span<const Der> extra_roots);
  ClientConfigBuilder(std::shared_ptr<ssl_ctx_st> ctx, std::shared_ptr<const CryptoProvider> provider)
      : ctx_(std::move(ctx)), provider_(std::move(provider)) {}
  std::shared_ptr<ssl_ctx_st> ctx_;
  std::shared_ptr<const CryptoProvider> provider_;
};

// Fails on the first extra root that is not a well-formed DER certificate.
std::expected<ClientConfigBuilder, TlsError> client_builder(std::span<const Der> extra_roots);

// System roots only, no client certificate: ordinary server-authenticated
// connections.
std::expected<ClientConfig, TlsError> client_config();

// Sets the name the server must prove: SNI and a host-name check for a DNS
// name, an address check (and no SNI) for an IPv4 or IPv6 literal, bracketed
// or not.
std::expected<void, TlsError> prepare_connection(ssl_st* ssl, std::string_view server_name);

// The process-wide default provider, read by components that take no
// configuration. It is set at most once: installing fails (false) when a
// default is already there.
bool install_default_provider(std::shared_ptr<const CryptoProvider> provider);
std::shared_ptr<const CryptoProvider> default_provider();
void reset_default_provider_for_testing();

// Makes our policy the process default unless one is set, then checks that
// the default is exactly our suite list: otherwise "The process does not use
// the AES-256-GCM TLS policy".
std::expected<void, TlsError> install_aes256_provider();

}  // namespace tarno::kernel::tls
