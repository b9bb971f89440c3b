// The known-hosts values: address normalisation, portability, scope ids,
// the shared-record rules and the sharing offer with its revision digest.
#include "tarno/core/storage/known_hosts.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

#include "known_hosts_internal.hpp"
#include "tarno/json/write.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::core::storage::known_hosts {

namespace {

// These tests cover ASCII only and, unlike isdigit and isalpha, do not depend on the locale or on
// the sign of char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Exactly four decimal numbers 0 to 255, one to three digits each, a number
// of two or three digits never starting with 0.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    // Up to four digits are read so that a fourth one is seen and refused below, while the value
    // stays at 9999 or less and cannot overflow.
    std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && is_digit(text[i]) && i - start < 4) value = value * 10 + unsigned(text[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    // A lone "0" passes but "010" does not, as some parsers would read it as octal 8.
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    // The text must end after the fourth number, so "1.2.3.4.5" is refused.
    if (part == 4) return i == text.size() ? std::optional(out) : std::nullopt;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  // inet_pton reads up to a NUL, so a text holding one could pass on its
  // prefix alone; an IPv6 text is short, anything long is no address.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  // Zone suffixes and brackets are refused here, whatever the platform's inet_pton accepts;
  // Endpoint::make strips an outer pair of brackets beforehand.
  if (text.find_first_of("%[]") != std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string copy(text);
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, copy.c_str(), out.data()) != 1) return std::nullopt;
  // The dotted tail of a text must obey the same rules as a plain IPv4
  // address; inet_pton is not held to them everywhere.
  if (auto colon = text.rfind(':'); text.find('.') != std::string_view::npos) {
    if (!parse_ipv4(text.substr(colon + 1))) return std::nullopt;
  }
  return out;
}

std::string ipv4_text(const std::uint8_t* b) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buffer;
}

bool is_mapped(const std::array<std::uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

// RFC 5952: lower-case groups without leading zeros, the first longest run
// of two or more zero groups as "::", a mapped address with its dotted tail.
std::string ipv6_text(const std::array<std::uint8_t, 16>& a) {
  if (is_mapped(a)) return "::ffff:" + ipv4_text(a.data() + 12);
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = unsigned(a[2 * i]) << 8 | a[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  // A single zero group is written as "0" and not shortened.
  if (best_len < 2) best = -1;
  std::string out;
  char buffer[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i takes the last step of the run. For 2001:db8:0:0:1:0:0:1 the run starts
      // at 2 with length 2, so i goes to 3 and then 4, and the result is "2001:db8::1:0:0:1".
      i += best_len - 1;
      continue;
    }
    // No separator is added at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
    out += buffer;
  }
  return out;
}

bool local_ipv4(const std::uint8_t* b) {
  if (b[0] == 127) return true;
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;
  return b[0] == 169 && b[1] == 254;
}

// Text that is no IP address gives false; local host names are dealt with in Endpoint::portable.
bool local_ip(std::string_view address) {
  if (auto v4 = parse_ipv4(address)) return local_ipv4(v4->data());
  auto v6 = parse_ipv6(address);
  if (!v6) return false;
  const auto& a = *v6;
  bool all_zero_but_last = true;
  for (int i = 0; i < 15; ++i)
    if (a[i] != 0) all_zero_but_last = false;
  if (all_zero_but_last && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;            // fe80::/10
  return is_mapped(a) && local_ipv4(a.data() + 12);
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

// The lower-case hex form becomes part of scope ids and revisions, so changing its case would
// change them all.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool is_ip_address(std::string_view text) { return parse_ipv4(text) || parse_ipv6(text); }

// Different spellings of one host must give the same endpoint, as scope ids are built from it.
// "[2001:DB8:0::1]" becomes "2001:db8::1" and "Example.COM." becomes "example.com". Only ASCII
// letters are lowered; other bytes are kept.
Endpoint Endpoint::make(std::string_view host, std::uint16_t port) {
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto v4 = parse_ipv4(host)) return {ipv4_text(v4->data()), port};
  if (auto v6 = parse_ipv6(host)) return {ipv6_text(*v6), port};
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string name(host);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return {std::move(name), port};
}

bool Endpoint::portable() const {
  if (address.empty() || address.size() > 253 || port == 0) return false;
  for (char c : address) {
    if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == ':' || c == '_')) return false;
  }
  // The address must already be in the form make gives, since the fields can hold text that never
  // went through it. The name tests below rely on this: "LOCALHOST" is refused here and need not
  // be compared there.
  if (make(address, port).address != address) return false;
  const bool ip = is_ip_address(address);
  // A colon is allowed only as part of an IPv6 address.
  if (address.find(':') != std::string::npos && !ip) return false;
  // These names mean a different machine depending on the device or network that resolves them, so
  // a pin for them says nothing elsewhere.
  if (address == "localhost" || ends_with(address, ".localhost") || ends_with(address, ".local")) return false;
  return !(ip && local_ip(address));
}

Scope Scope::for_host(const protocol::HostProfile& host, const Scope* previous,
                      std::optional<std::string_view> proxy_json) {
  Scope scope;
  scope.endpoint = Endpoint::make(host.address, host.port);
  // The path grows by one endpoint per jump. For a host C reached through A and then B, the scope
  // of B has hops [A], and that of C has [A, B].
  if (previous) {
    scope.hops = previous->hops;
    scope.hops.push_back(previous->endpoint);
  }
  std::optional<std::string_view> command;
  // A proxy_command that is not a string is ignored, as if it were absent.
  if (auto it = host.options.find("proxy_command"); it != host.options.end() && it->second.is_string())
    command = it->second.get_ref<const std::string&>();
  std::optional<std::string_view> previous_route;
  // The digest of an earlier hop's local route goes into this one, so every later host on the path
  // gets a local route too.
  if (previous && previous->local_route) previous_route = *previous->local_route;
  if (previous_route || proxy_json || command) {
    std::string text = "[";
    bool first = true;
    // Each input keeps its fixed slot, with null for an absent one. A proxy alone gives
    // [null,"...",null], so the same text given as a command hashes differently. Changing the
    // order would change the ids of the scopes concerned.
    for (const auto& item : {previous_route, proxy_json, command}) {
      if (!first) text += ',';
      first = false;
      if (item)
        json::write_string(text, *item);
      else
        text += "null";
    }
    text += ']';
    scope.local_route = sha256_hex(text);
  }
  return scope;
}

// The id depends on the exact JSON text, so a change in how a scope is written would leave stored
// pins under ids that no longer match.
std::string Scope::id() const { return sha256_hex(json::write(*this)); }

// A local route is a digest of proxy settings or a command, so a scope that has one is not shared.
// Every hop must be portable as well as the endpoint.
bool Scope::portable() const {
  if (local_route || hops.size() > kMaxPortableHops || !endpoint.portable()) return false;
  return std::all_of(hops.begin(), hops.end(), [](const Endpoint& e) { return e.portable(); });
}

bool valid_fingerprint(std::string_view text) {
  constexpr std::string_view kPrefix = "SHA256:";
  // The length is 7 characters of prefix plus 43 of Base64.
  if (text.size() != 50 || text.substr(0, kPrefix.size()) != kPrefix) return false;
  // The 43 characters are the padded Base64 of 32 bytes without its "=";
  // the strict decoder also refuses the two spare bits when they are not zero.
  const auto digest = text::base64::decode(std::string(text.substr(kPrefix.size())) + "=");
  return digest && digest->size() == 32;
}

// 32 bytes encode to 44 characters, the last one "=", so the result has the 50 characters that
// valid_fingerprint expects.
std::string fingerprint_of_digest(const std::array<std::uint8_t, 32>& digest) {
  // OpenSSH writes the digest in Base64 without its padding.
  std::string encoded = text::base64::encode(digest);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

// Comparing the id with the scope's own digest keeps a pin from being accepted under another
// scope's id. A pin without a fingerprint can pass, so callers that need one must test for it, as
// shareable_pins does.
std::expected<void, std::string> Pin::validate_shared(std::string_view id) const {
  if (!scope.portable() || scope.id() != id)
    return std::unexpected("Condition failed: the scope is portable and its id equals the record id");
  if (fingerprint && !valid_fingerprint(*fingerprint))
    return std::unexpected("Condition failed: the fingerprint is SHA256: and 43 Base64 characters of 32 bytes");
  if (algorithm) {
    const bool ok =
        !algorithm->empty() && algorithm->size() <= 80 && std::all_of(algorithm->begin(), algorithm->end(), [](char c) {
          return is_alpha(c) || is_digit(c) || c == '-' || c == '_' || c == '.' || c == '@';
        });
    if (!ok) return std::unexpected("Condition failed: the algorithm is 1 to 80 characters of A-Z a-z 0-9 - _ . @");
    if (!fingerprint) return std::unexpected("Condition failed: an algorithm comes only with a fingerprint");
  }
  return {};
}

std::string_view to_string(Trust::Kind kind) {
  switch (kind) {
    case Trust::Kind::Unknown:
      return "unknown";
    case Trust::Kind::Revoked:
      return "revoked";
    case Trust::Kind::RevokedLocally:
      return "revoked_locally";
    case Trust::Kind::Trusted:
      return "trusted";
    case Trust::Kind::Conflict:
      return "conflict";
  }
  // Reached only by a value outside the enumerators. As the switch has no default, a compiler can
  // warn when a new kind is left out.
  return "unknown";
}

// An IPv6 address is written without brackets, as in "::1:22", so only the last colon separates
// the port.
std::string legacy_key(const Endpoint& endpoint) { return endpoint.address + ":" + std::to_string(endpoint.port); }

std::optional<Endpoint> parse_legacy_key(std::string_view id) {
  // Searching from the end splits "::1:22" into "::1" and 22.
  const auto colon = id.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = id.substr(colon + 1);
  // One leading plus is accepted, so "+22" reads as 22, while "+" alone is refused.
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + std::uint32_t(c - '0');
    // Checking after each digit keeps the value at 655359 at most, so a long run of digits cannot
    // overflow.
    if (value > 65535) return std::nullopt;
  }
  return Endpoint::make(id.substr(0, colon), static_cast<std::uint16_t>(value));
}

bool ReplicaView::in_dispute(std::string_view record_id) const {
  const ItemId item = pin_item(record_id);
  return conflicts.contains(item) || quarantined.contains(item);
}

// Returns the replica itself when known hosts may be shared through it, and null otherwise, so
// callers need only test the pointer.
const ReplicaView* sharing_replica(const ReplicaView* replica) {
  if (!replica || replica->remote_signed_out) return nullptr;
  // An override that is set wins in both directions; known_hosts_enabled counts only when there is
  // none.
  if (!replica->host_fingerprints_override.value_or(replica->known_hosts_enabled)) return nullptr;
  if (replica->directory_only || !replica->known_hosts_supported) return nullptr;
  return replica;
}

PinMap shareable_pins(const ReplicaView& replica, const PinMap& local, const PinMap& shared) {
  PinMap out;
  for (const auto& [id, pin] : local) {
    // Left out are pins with no fingerprint to offer, ids that already have a shared pin, and ids
    // in conflict or quarantine.
    if (!pin.fingerprint || shared.contains(id) || replica.in_dispute(id)) continue;
    // A pin that breaks the shared-record rules, such as one with a local route, is skipped
    // without an error.
    if (!pin.validate_shared(id)) continue;
    out.emplace(id, pin);
  }
  return out;
}

// Hashes the text [["account","generation"],{"id":pin,...}], so another account, generation or set
// of pins gives another revision. The strings are written as JSON, whose escaping keeps a quote or
// comma inside one from shifting the boundaries. The result also depends on the order in which
// PinMap is walked.
std::string share_revision(std::string_view account, std::string_view generation, const PinMap& shareable) {
  std::string text = "[[";
  json::write_string(text, account);
  text += ',';
  json::write_string(text, generation);
  text += "],{";
  bool first = true;
  for (const auto& [id, pin] : shareable) {
    if (!first) text += ',';
    first = false;
    json::write_string(text, id);
    text += ':';
    json::write_to(text, pin);
  }
  text += "}]";
  return sha256_hex(text);
}

PinMap backfill_selection(const ReplicaView& replica, const PinMap& shareable, std::size_t shared_count) {
  PinMap out;
  // This test must precede the subtraction, which is unsigned and would wrap to a huge room once
  // the count exceeds kMaxPins.
  if (shared_count >= kMaxPins) return out;
  const std::size_t room = kMaxPins - shared_count;
  for (const auto& [id, pin] : shareable) {
    if (out.size() >= room) break;
    // Pins whose item is already in the replica's base are passed over and use up no room. With a
    // room of 2, the first two pins not in the base are taken.
    if (replica.base.contains(replica.pin_item(id))) continue;
    out.emplace(id, pin);
  }
  return out;
}

}  // namespace tarno::core::storage::known_hosts
