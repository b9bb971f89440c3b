/*
 * Builds OpenSSL client contexts limited to a provider's cipher suites and ties each connection to
 * the server name it must prove. A builder starts with a context that trusts the system roots and
 * the extra ones, and is used up when it becomes a ClientConfig, with or without a client
 * certificate. prepare_connection must then run on each connection before its handshake, because
 * verify_callback rejects a peer when no name was set. Apart from this, one process-wide provider
 * slot is kept under a mutex.
 */
#include "tarno/kernel/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

namespace tarno::kernel::tls {
namespace {

constexpr const char* kGroups = "X25519:P-256:P-384";

// Appends the newest entry of OpenSSL's error queue, if there is one, to the given text. The queue
// belongs to the thread and outlives the call, so it is emptied here lest a later failure report
// an old cause.
TlsError library_error(std::string_view what) {
  std::string message(what);
  if (const unsigned long code = ERR_peek_last_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  return {TlsErrorKind::library, std::move(message)};
}

TlsError bad_encoding() {
  ERR_clear_error();
  return {TlsErrorKind::bad_encoding, "invalid certificate: bad encoding"};
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The whole buffer must be one certificate: trailing bytes are malformed DER
// just as a truncated certificate is.
std::expected<X509Ptr, TlsError> parse_certificate(const Der& der) {
  // d2i_X509 moves p past what it has read, so p reaches the end only when the certificate fills
  // the buffer. A 900-byte certificate in a 903-byte buffer parses, but leaves p 3 bytes short and
  // is refused; X509Ptr frees it.
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != der.data() + der.size()) return std::unexpected(bad_encoding());
  return cert;
}

// Keeps the provider's order, which is the order of preference: suites A and B of the wanted
// version give "A:B".
std::string suite_list(const CryptoProvider& provider, ProtocolVersion version) {
  std::string list;
  for (const auto& suite : provider.cipher_suites()) {
    if (suite.version != version) continue;
    if (!list.empty()) list += ':';
    list += suite.openssl_name;
  }
  return list;
}

// Leaf verification needs the name the caller asked for; a connection that
// was never given one must not pass on a valid chain alone.
int verify_callback(int preverify_ok, X509_STORE_CTX* store) {
  // OpenSSL calls this for the certificates of the chain, with the leaf at depth 0. Errors it
  // found itself, a wrong name among them, pass through unchanged. What is left is a leaf that
  // passed: it is accepted only if a host name or an IP address was set to check it against.
  if (preverify_ok != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return preverify_ok;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  if (X509_VERIFY_PARAM_get0_host(param, 0) != nullptr) return 1;
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    // The get1 call returns a copy that the caller has to free; the host above is only borrowed.
    OPENSSL_free(ip);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

std::expected<std::shared_ptr<SSL_CTX>, TlsError> new_context(const CryptoProvider& provider,
                                                              const std::vector<X509Ptr>& extra_roots) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected(library_error("The TLS context could not be created"));
  SSL_CTX* c = ctx.get();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
    return std::unexpected(library_error("The TLS versions could not be set"));
  // OpenSSL keeps TLS 1.3 suites and the older cipher list apart.
  if (SSL_CTX_set_ciphersuites(c, suite_list(provider, ProtocolVersion::tls1_3).c_str()) != 1 ||
      SSL_CTX_set_cipher_list(c, suite_list(provider, ProtocolVersion::tls1_2).c_str()) != 1)
    return std::unexpected(library_error("The TLS cipher suites could not be set"));
  if (SSL_CTX_set1_groups_list(c, kGroups) != 1)
    return std::unexpected(library_error("The TLS key-exchange groups could not be set"));
  if (SSL_CTX_set_default_verify_paths(c) != 1)
    return std::unexpected(library_error("The system trust store could not be loaded"));
  // The store belongs to the context. Adding a certificate takes a reference of its own, so the
  // caller may free extra_roots afterwards.
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  for (const auto& root : extra_roots) {
    if (X509_STORE_add_cert(store, root.get()) != 1) {
      // The same root given twice, or one the system already has, is fine.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE)
        return std::unexpected(library_error("An extra root certificate could not be trusted"));
      ERR_clear_error();
    }
  }
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, verify_callback);
  return ctx;
}

std::mutex g_default_mutex;
// Empty until the first install; after that only the reset for tests changes it.
std::shared_ptr<const CryptoProvider> g_default;

}  // namespace

std::shared_ptr<const CryptoProvider> aes256_provider() {
  return std::make_shared<const CryptoProvider>(
      std::vector<CipherSuite>{kTls13Aes256GcmSha384, kEcdheEcdsaAes256GcmSha384, kEcdheRsaAes256GcmSha384});
}

// The caller gets a reference of its own and must give it back with SSL_CTX_free; the handle may
// therefore outlive this config.
ssl_ctx_st* ClientConfig::share_native_handle() const {
  SSL_CTX_up_ref(ctx_.get());
  return ctx_.get();
}

std::expected<ClientConfigBuilder, TlsError> client_builder(std::span<const Der> extra_roots) {
  auto provider = aes256_provider();
  std::vector<X509Ptr> roots;
  roots.reserve(extra_roots.size());
  // One malformed root fails the whole build, before any context is made.
  for (const auto& der : extra_roots) {
    auto cert = parse_certificate(der);
    if (!cert) return std::unexpected(cert.error());
    roots.push_back(std::move(*cert));
  }
  auto ctx = new_context(*provider, roots);
  if (!ctx) return std::unexpected(ctx.error());
  return ClientConfigBuilder(std::move(*ctx), std::move(provider));
}

ClientConfig ClientConfigBuilder::without_client_auth() && {
  return ClientConfig(std::move(ctx_), std::move(provider_));
}

std::expected<ClientConfig, TlsError> ClientConfigBuilder::with_client_auth(std::span<const Der> cert_chain,
                                                                            ByteView private_key) && {
  if (cert_chain.empty()) return std::unexpected(TlsError{TlsErrorKind::bad_encoding, "no client certificate"});
  SSL_CTX* c = ctx_.get();
  for (std::size_t i = 0; i < cert_chain.size(); ++i) {
    auto cert = parse_certificate(cert_chain[i]);
    if (!cert) return std::unexpected(cert.error());
    // The leaf must come first, because chain certificates are attached to the certificate
    // currently selected. For {leaf, A, B}, the leaf is installed and A and B are added behind it.
    // Both calls take their own reference, so cert may go at the end of each round.
    const int added = i == 0 ? SSL_CTX_use_certificate(c, cert->get()) : SSL_CTX_add1_chain_cert(c, cert->get());
    if (added != 1) return std::unexpected(library_error("The client certificate could not be used"));
  }
  const unsigned char* p = private_key.data();
  // Finds out the key type from the DER itself. As with certificates, p must end up at the end of
  // the buffer, so trailing bytes make the key invalid.
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(private_key.size()));
  if (key == nullptr || p != private_key.data() + private_key.size()) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return std::unexpected(TlsError{TlsErrorKind::bad_private_key, "invalid private key"});
  }
  const int used = SSL_CTX_use_PrivateKey(c, key);
  // The context holds its own reference by now, so ours is dropped before the result is looked at.
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    return std::unexpected(
        TlsError{TlsErrorKind::bad_private_key, "the private key does not match the client certificate"});
  }
  return ClientConfig(std::move(ctx_), std::move(provider_));
}

std::expected<ClientConfig, TlsError> client_config() {
  auto builder = client_builder({});
  if (!builder) return std::unexpected(builder.error());
  return std::move(*builder).without_client_auth();
}

std::expected<void, TlsError> prepare_connection(ssl_st* ssl, std::string_view server_name) {
  const TlsError invalid{TlsErrorKind::invalid_name, "invalid server name"};
  std::string name(server_name);
  // "[::1]" becomes "::1" and is taken as an address. "[example.com]" loses its brackets too, but
  // is no address and so fails the comparison with server_name further down.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // The calls below take C strings and would see only the part before a NUL.
  if (name.empty() || name.find('\0') != std::string::npos) return std::unexpected(invalid);

  // Room for an IPv6 address, the larger of the two; only whether the text parses matters, the
  // bytes are not used.
  unsigned char address[16];
  const bool is_ip =
      ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
  if (is_ip) {
    // SNI carries host names only; an address is checked against the
    // certificate's IP entries instead.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) return std::unexpected(invalid);
    return {};
  }
  if (name != server_name) return std::unexpected(invalid);  // brackets around a host name
  // A wildcard must be a whole label: "*.example.com" can match, "w*.example.com" cannot.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The first call sends the name to the server as SNI, the second sets the name the certificate
  // is checked against. Both are needed: SNI alone would leave verify_callback without a host.
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
    ERR_clear_error();
    return std::unexpected(invalid);
  }
  return {};
}

// The first provider stays: later calls return false and change nothing.
bool install_default_provider(std::shared_ptr<const CryptoProvider> provider) {
  std::lock_guard lock(g_default_mutex);
  if (g_default) return false;
  g_default = std::move(provider);
  return true;
}

std::shared_ptr<const CryptoProvider> default_provider() {
  std::lock_guard lock(g_default_mutex);
  // Returns a shared pointer, so the provider stays valid for the caller even after a reset.
  return g_default;
}

void reset_default_provider_for_testing() {
  std::lock_guard lock(g_default_mutex);
  g_default.reset();
}

std::expected<void, TlsError> install_aes256_provider() {
  const auto ours = aes256_provider();
  // Losing the race to another installer is fine; what counts is what won.
  install_default_provider(ours);
  const auto current = default_provider();
  // Compares the suites, not the pointers: another installer's provider passes if it lists the
  // same ones.
  if (!current || current->cipher_suites() != ours->cipher_suites())
    return std::unexpected(TlsError{TlsErrorKind::policy, "The process does not use the AES-256-GCM TLS policy"});
  return {};
}

}  // namespace tarno::kernel::tls
