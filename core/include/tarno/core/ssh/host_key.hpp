#pragma once
// HostKeyVerifier: what decides whether the key a server presents belongs
// to the hop being connected. The SSH transport knows nothing of where
// trust is kept; whoever asks for a connection hands it a verifier bound to
// the hop's trust scope (the server, the jump hosts before it, the route).
//
// A connect asks twice: prepare() before any network work, so that a
// failure to read what is known costs no connection, and verify() once the
// handshake has shown the server's key.
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::ssh {

// The key a server presented.
struct HostKey {
  std::string fingerprint;  // "SHA256:" and 43 unpadded Base64 characters
  std::string algorithm;    // as libssh names the key type
};

struct HostKeyVerdict {
  enum class Kind {
    trusted,  // the scope trusts exactly this key
    unknown,  // no key is trusted for the scope yet
    changed,  // another key is trusted, or the stored pins disagree
  };
  Kind kind = Kind::unknown;
  // Unknown or changed: the decision the user can accept, and what the
  // refusal shows of the scope.
  std::string trust_id;
  std::string scope_id;
  std::string endpoint;                             // "address:port", an IPv6 address in brackets
  std::string trust;                                // the stored verdict's name
  std::optional<std::string> expected_fingerprint;  // the trusted key, when one is
};

class HostKeyVerifier {
 public:
  virtual ~HostKeyVerifier() = default;

  // Reads what is known of the scope.
  virtual boost::asio::awaitable<std::expected<void, protocol::RpcError>> prepare() = 0;

  // Holds `key` against what prepare() read. With `accept_new`, a first key
  // of a scope that knows none is trusted without asking; a changed key is
  // never. `host_id` names the host the pending decision is for.
  virtual boost::asio::awaitable<std::expected<HostKeyVerdict, protocol::RpcError>> verify(HostKey key,
                                                                                           std::string host_id,
                                                                                           bool accept_new) = 0;
};

}  // namespace tarno::core::ssh
