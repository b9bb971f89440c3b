#pragma once
// The pure part of quick connect: reading and checking the `quick_ssh`
// object of `terminal.open`, normalizing its address, and what follows from
// the request alone (its endpoint, the endpoint gate key, the unsaved host
// a terminal connects with). Serializing, resolving against saved hosts and
// saving need the core and live beside it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/json/record.hpp"
#include "tarno/protocol/host_profile.hpp"
#include "tarno/protocol/rpc_error.hpp"

namespace tarno::core::service::quick_ssh {

enum class QuickAuth { agent, key, password, keyboard_interactive };

constexpr auto json_enum(json::tag<QuickAuth>) {
  using enum QuickAuth;
  return json::enumeration<QuickAuth>(
      "QuickAuth",
      {{agent, "agent"}, {key, "key"}, {password, "password"}, {keyboard_interactive, "keyboard-interactive"}});
}

// The host profile's `auth` text of a sign-in method.
std::string_view auth_name(QuickAuth auth);

struct QuickSsh {
  std::string address;
  std::string username;
  std::uint16_t port = 0;
  QuickAuth auth = QuickAuth::agent;
  std::optional<std::string> identity_id;
  bool remember_password = false;

  friend constexpr auto json_record(json::tag<QuickSsh>) {
    return json::record<QuickSsh>("QuickSsh", json::field("address", &QuickSsh::address),
                                  json::field("username", &QuickSsh::username), json::field("port", &QuickSsh::port),
                                  json::field("auth", &QuickSsh::auth).or_default(QuickAuth::agent),
                                  json::field("identity_id", &QuickSsh::identity_id),
                                  json::field("remember_password", &QuickSsh::remember_password).or_default(false));
  }

  // Reads and checks the request against the terminal's target id (which
  // must be a UUID) and normalizes its address. Every failure is invalid().
  static std::expected<QuickSsh, protocol::RpcError> parse(const json::Value& value, std::string_view target);

  // "quick-ssh:<username>@<address>:<port>", the key of the endpoint gate.
  std::string gate_key() const;

  // Same port, same user name byte for byte, and the same normalized
  // address; the host's own address is not changed.
  bool same_endpoint(const protocol::HostProfile& host) const;

  // The profile a terminal connects with before anything is saved: the
  // default profile with the target as id, the address as name and
  // address, and the request's port, user, method and identity (a fresh
  // UUID when the password is to be remembered).
  protocol::HostProfile unsaved_host(std::string_view target) const;
};

// Whether the text is an IPv4 address (four decimal parts 0 to 255, no
// leading zeros) or an IPv6 address (no brackets, zone or port).
bool is_ip_address(std::string_view address);

// An IP address in canonical text (IPv6 as RFC 5952 writes it, IPv4-mapped
// addresses as ::ffff: and dotted decimal); anything else with A to Z
// lowered and every other byte kept.
std::string normalize_address(std::string_view address);

// invalid_input, "Invalid destination or authentication for SSH quick connect."
protocol::RpcError invalid();

}  // namespace tarno::core::service::quick_ssh
