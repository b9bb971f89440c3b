#pragma once
// A saved SSH credential that hosts point at through `identity_id`: a
// private key or a saved password. Only what may be shown and synced in the
// clear is in the record; the secret is the keychain item whose account is
// the identity's id.
//
// JSON: always id, name, kind, fingerprint in that order, fingerprint as
// null when absent. Read from an object (id, name and kind required,
// fingerprint absent or null for none, other members skipped) or from an
// array of exactly four elements.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/record.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::protocol {

struct Identity {
  std::string id;
  std::string name;
  std::string kind;  // "key" or "password"
  // "SHA256:" and the unpadded Base64 digest of the public key; key
  // identities only.
  std::optional<std::string> fingerprint;

  // The rules every writer applies before storing: an id that is a UUID and
  // a name of at most 256 bytes (else "Identity fields exceed the limit"),
  // then a name that is not blank and a kind of key or password (else
  // "Invalid identity name or type"). Both are invalid_input.
  std::expected<void, RpcError> validate() const;

  friend bool operator==(const Identity&, const Identity&) = default;

  friend constexpr auto json_record(json::tag<Identity>) {
    return json::record<Identity>("Identity", json::field("id", &Identity::id), json::field("name", &Identity::name),
                                  json::field("kind", &Identity::kind),
                                  json::field("fingerprint", &Identity::fingerprint))
        .ignore_unknown();
  }
};

inline constexpr std::size_t kMaxIdentityNameBytes = 256;

// The Identity schema of a record that is written rather than read: there
// the fingerprint is always present, so it is required as well.
json::Value identity_output_schema();

}  // namespace tarno::protocol
