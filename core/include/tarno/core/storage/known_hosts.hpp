#pragma once
// The values of the known-hosts trust store. A host key is trusted per trust
// scope, not per host name: the same server reached directly, through jump
// hosts or through a proxy is a different scope with a pin of its own.
//
// Everything here is a plain value: comparable member by member, no shared
// state, no locking. The compact JSON text of a Scope (members in declared
// order, absent values as null) is hashed into the scope id that keys every
// stored pin, so writing it must never change.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarno/json/record.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::core::storage::known_hosts {

// One network endpoint, its address in normalised form.
struct Endpoint {
  std::string address;
  std::uint16_t port = 0;

  // Brackets around the whole text go; an IPv4 or IPv6 address takes its
  // canonical text (RFC 5952 for IPv6); anything else is a name without
  // trailing dots and with ASCII letters in lower case.
  static Endpoint make(std::string_view host, std::uint16_t port);

  // Whether the endpoint names the same server on any device: a normalised,
  // plain-character address that is not loopback, link-local, unspecified
  // or a .local / .localhost name, and a port other than 0.
  bool portable() const;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;

  friend constexpr auto json_record(json::tag<Endpoint>) {
    return json::record<Endpoint>("Endpoint", json::field("address", &Endpoint::address),
                                  json::field("port", &Endpoint::port))
        .without_array_form();
  }
};

// The trust scope of one SSH hop: the server and the jump hosts before it
// (first jump first), and a route marker when the route passes through
// something only this device can reproduce (a proxy profile or command).
struct Scope {
  Endpoint endpoint;
  std::vector<Endpoint> hops;
  std::optional<std::string> local_route;

  // The scope of `host` reached after `previous` (none for the first hop),
  // through the proxy profile whose compact JSON is `proxy_json`, if any.
  static Scope for_host(const protocol::HostProfile& host, const Scope* previous,
                        std::optional<std::string_view> proxy_json);

  // Lower-case hex SHA-256 of the compact JSON text.
  std::string id() const;
  // No local route, at most 8 hops, and every endpoint portable.
  bool portable() const;

  friend bool operator==(const Scope&, const Scope&) = default;

  friend constexpr auto json_record(json::tag<Scope>) {
    return json::record<Scope>("Scope", json::field("endpoint", &Scope::endpoint), json::field("hops", &Scope::hops),
                               json::field("local_route", &Scope::local_route))
        .without_array_form();
  }
};

// One stored trust record. No fingerprint: the scope is known but no key is
// trusted, so the next connection verifies the key again.
struct Pin {
  Scope scope;
  std::optional<std::string> fingerprint;  // "SHA256:" and 43 unpadded Base64 characters
  std::optional<std::string> algorithm;    // the host-key algorithm, only beside a fingerprint

  // Whether the pin may be stored or accepted as a synced record under
  // `id`; the error names the first condition broken.
  std::expected<void, std::string> validate_shared(std::string_view id) const;

  friend bool operator==(const Pin&, const Pin&) = default;

  friend constexpr auto json_record(json::tag<Pin>) {
    return json::record<Pin>("Pin", json::field("scope", &Pin::scope), json::field("fingerprint", &Pin::fingerprint),
                             json::field("algorithm", &Pin::algorithm))
        .without_array_form();
  }
};

// The verdict for one scope.
struct Trust {
  enum class Kind { Unknown, Revoked, RevokedLocally, Trusted, Conflict };
  Kind kind = Kind::Unknown;
  std::string fingerprint;  // RevokedLocally: the shared one; Trusted: the trusted one

  static Trust unknown() { return {Kind::Unknown, {}}; }
  static Trust revoked() { return {Kind::Revoked, {}}; }
  static Trust revoked_locally(std::string f) { return {Kind::RevokedLocally, std::move(f)}; }
  static Trust trusted(std::string f) { return {Kind::Trusted, std::move(f)}; }
  static Trust conflict() { return {Kind::Conflict, {}}; }

  bool is_trusted(std::string_view f) const { return kind == Kind::Trusted && fingerprint == f; }
  friend bool operator==(const Trust&, const Trust&) = default;
};

std::string_view to_string(Trust::Kind kind);

// Whether `text` is an IPv4 address in strict dotted-decimal form or an
// IPv6 address (no brackets, no zone).
bool is_ip_address(std::string_view text);

// "SHA256:" and 43 unpadded standard Base64 characters of a 32-byte digest.
bool valid_fingerprint(std::string_view text);
// The fingerprint text of a 32-byte SHA-256 digest.
std::string fingerprint_of_digest(const std::array<std::uint8_t, 32>& digest);

// The record id of a legacy per-host row: address, ":" and the port, no
// brackets around IPv6 addresses.
std::string legacy_key(const Endpoint& endpoint);
// The endpoint of a legacy record id: the text after its last ":" must be
// decimal digits (one leading "+" allowed) of at most 65535.
std::optional<Endpoint> parse_legacy_key(std::string_view id);

// ---- Sharing with the user's other devices ----

// A sync item id (a UUID's 16 bytes).
using ItemId = std::array<std::uint8_t, 16>;

// What the known-hosts operations read of the sync replica. The replica
// itself belongs to cloud sync; its owner fills this view and supplies the
// item-id rule, so that nothing here depends on the sync code.
struct ReplicaView {
  bool remote_signed_out = false;
  bool known_hosts_enabled = false;
  bool known_hosts_supported = false;
  bool directory_only = false;
  // The preference override of the host_fingerprints category, if any.
  std::optional<bool> host_fingerprints_override;
  std::string account;     // hyphenated lower-case UUID
  std::string generation;  // hyphenated lower-case UUID
  std::set<ItemId> base;
  std::set<ItemId> conflicts;
  std::set<ItemId> quarantined;
  // The sync item id of (kind, local record id).
  ItemId (*item_id)(std::string_view kind, std::string_view id) = nullptr;

  ItemId pin_item(std::string_view record_id) const { return item_id("known_hosts", record_id); }
  bool in_dispute(std::string_view record_id) const;
};

// The replica when pins are shared: none when signed out, when the
// host_fingerprints category is off (its override, else
// known_hosts_enabled), in directory-only mode, or when the service does
// not support known hosts.
const ReplicaView* sharing_replica(const ReplicaView* replica);

using PinMap = std::map<std::string, Pin, std::less<>>;

// The local pins that may be offered for sharing, by record id: with a
// fingerprint, not shared already, not in dispute, and valid as shared
// records under their ids.
PinMap shareable_pins(const ReplicaView& replica, const PinMap& local, const PinMap& shared);

// Lower-case hex SHA-256 of [["<account>","<generation>"],{"<id>":<pin>,…}].
std::string share_revision(std::string_view account, std::string_view generation, const PinMap& shareable);

// The shareable pins that the backfill moves: those whose item is not in
// the replica's base, at most 10,000 minus the shared count.
PinMap backfill_selection(const ReplicaView& replica, const PinMap& shareable, std::size_t shared_count);

inline constexpr std::size_t kMaxPins = 10'000;
inline constexpr std::size_t kMaxPortableHops = 8;

}  // namespace tarno::core::storage::known_hosts
