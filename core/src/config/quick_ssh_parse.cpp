/*
 * Checks a one-off SSH connection request and turns it into a canonical endpoint. parse reads the
 * JSON record, refuses it at the first broken rule and, as its last step, stores the address in
 * normalized form. gate_key and same_endpoint use that stored text as it is, so they depend on
 * parse having run. unsaved_host then builds a host profile from the checked fields.
 */
#include "tarno/core/config/quick_ssh_parse.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdio>

#include "tarno/platform/random.hpp"

namespace tarno::core::service::quick_ssh {
namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<std::array<unsigned char, 4>> ipv4(std::string_view text) {
  // inet_pton needs a terminated C string, which a string_view does not promise, hence the copy.
  const std::string s(text);
  std::array<unsigned char, 4> out{};
  if (::inet_pton(AF_INET, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<std::array<unsigned char, 16>> ipv6(std::string_view text) {
  const std::string s(text);
  std::array<unsigned char, 16> out{};
  if (::inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::string dotted(const unsigned char* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// RFC 5952 text, written here because the C library writes IPv4-compatible
// addresses in dotted form, which only IPv4-mapped ones may use.
std::string format_ipv6(const std::array<unsigned char, 16>& b) {
  std::array<unsigned, 8> groups{};
  // Joins two network-order bytes into one group: 0x20 and 0x01 become 0x2001.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned(b[2 * i]) << 8) | b[2 * i + 1];
  const bool mapped =
      groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 && groups[5] == 0xFFFF;
  if (mapped) return "::ffff:" + dotted(b.data() + 12);

  // Start 8 lies outside the output loop's range, so no "::" is written when no run qualifies.
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // A single zero group is not shortened, and the strict comparison keeps the first of equal
    // runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i >= 2 && j - i > best_length) best_start = i, best_length = j - i;
    i = j;
  }
  std::string out;
  char hex[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i takes the last step past the run.
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    out += hex;
  }
  return out;
}

}  // namespace

std::string_view auth_name(QuickAuth auth) {
  switch (auth) {
    case QuickAuth::agent:
      return "agent";
    case QuickAuth::key:
      return "key";
    case QuickAuth::password:
      return "password";
    case QuickAuth::keyboard_interactive:
      return "keyboard-interactive";
  }
  // Reached only for a value outside the enumerators.
  return "agent";
}

protocol::RpcError invalid() { return protocol::RpcError::localized("invalid_input", "core.quick_ssh.invalid"); }

bool is_ip_address(std::string_view address) { return ipv4(address) || ipv6(address); }

std::string normalize_address(std::string_view address) {
  if (auto v4 = ipv4(address)) return dotted(v4->data());
  if (auto v6 = ipv6(address)) return format_ipv6(*v6);
  std::string out(address);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::expected<QuickSsh, protocol::RpcError> QuickSsh::parse(const json::Value& value, std::string_view target) {
  auto request = json::read_record<QuickSsh>(value);
  if (!request) return std::unexpected(invalid());
  QuickSsh q = std::move(*request);
  if (!platform::parse_uuid(target)) return std::unexpected(invalid());
  if (q.port == 0) return std::unexpected(invalid());
  if (q.username.empty() || q.username.size() > 256) return std::unexpected(invalid());
  for (char c : q.username) {
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return std::unexpected(invalid());
  }
  if (q.address.size() > 253) return std::unexpected(invalid());
  // IP literals skip the host name rules below, which would refuse the colons of IPv6.
  if (!is_ip_address(q.address)) {
    if (q.address.empty() || !is_alnum(q.address.front())) return std::unexpected(invalid());
    for (char c : q.address) {
      if (!is_alnum(c) && c != '.' && c != '-' && c != '_') return std::unexpected(invalid());
    }
  }
  if (q.remember_password && q.auth != QuickAuth::password) return std::unexpected(invalid());
  // An identity must be given with key authentication and must be absent with the other methods.
  if (q.identity_id.has_value() != (q.auth == QuickAuth::key)) return std::unexpected(invalid());
  // Done after the checks, so that different spellings of one address give the same gate key.
  q.address = normalize_address(q.address);
  return q;
}

std::string QuickSsh::gate_key() const { return "quick-ssh:" + username + "@" + address + ":" + std::to_string(port); }

bool QuickSsh::same_endpoint(const protocol::HostProfile& host) const {
  // Only the profile's address is normalized here, since this one already is. User names compare
  // case-sensitively.
  return host.port == port && host.username == username && normalize_address(host.address) == address;
}

protocol::HostProfile QuickSsh::unsaved_host(std::string_view target) const {
  protocol::HostProfile host;
  host.id = std::string(target);
  host.name = address;
  host.address = address;
  host.port = port;
  host.username = username;
  host.auth = std::string(auth_name(auth));
  host.identity_id = identity_id;
  // parse allows remember_password only with password authentication, where identity_id is empty,
  // so no chosen identity is overwritten. Each call makes a new id.
  if (remember_password) host.identity_id = platform::uuid_v4_string();
  return host;
}

}  // namespace tarno::core::service::quick_ssh
