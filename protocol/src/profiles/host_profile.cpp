/*
 * Checks SSH host profiles and derives a revision from their content. validate() runs its checks
 * in a fixed order and returns the first failure as a localized error, so a profile with several
 * problems reports just one. Options are looked up by key in a free-form map; an absent one
 * passes, and a present one must have the right type and range. The revision is the SHA-256 of the
 * profile's compact JSON, so it changes when the written text changes.
 */
#include "tarno/protocol/host_profile.hpp"

#include <array>
#include <set>

#include <openssl/evp.h>

namespace tarno::protocol {
namespace {

// All rejections share the code invalid_input; the message key and its arguments tell them apart.
RpcError invalid(std::string_view key, std::vector<std::string> args = {}) {
  return RpcError::localized("invalid_input", key, std::move(args));
}

constexpr std::string_view kTerminalProfileInvalid = "core.terminal_profile.invalid";
constexpr std::string_view kProxyConflict = "core.proxy.host_conflict";
constexpr std::string_view kSizes = "core.host.fields.or.collections.exceed.the.a7dd16f4";
constexpr std::string_view kRequired = "core.name.address.username.and.a.valid.947d4c1b";
constexpr std::string_view kControl = "core.address.or.username.contains.control.characters.68bb409b";
constexpr std::string_view kMethod = "core.unsupported.authentication.method.467220ce";
constexpr std::string_view kRange = "core.key.must.be.between.min.and.5663a88f";
constexpr std::string_view kBoolean = "core.key.must.be.a.boolean.dc774b59";
constexpr std::string_view kHostKeyPolicy = "core.invalid.host.key.checking.policy.53d4d6b0";
constexpr std::string_view kAuthOrder = "core.invalid.authentication.order.886a89f2";
constexpr std::string_view kProxyCommand = "core.invalid.proxy.command.136f4ecf";
constexpr std::string_view kProxyCommandAndJumps = "core.a.proxy.command.and.jump.hosts.4a0d603f";

// Limits count bytes, not characters. Ids must be present and unique within the list, and names
// must not be blank, while directory and command may be empty.
bool terminal_profiles_valid(const std::vector<SshTerminalProfile>& profiles) {
  if (profiles.size() > kMaxTerminalProfiles) return false;
  // Holds views into the ids, which works because the profiles do not change while the set exists.
  std::set<std::string_view> ids;
  for (const auto& p : profiles) {
    if (p.id.empty() || p.id.size() > 128 || text::has_control_character(p.id)) return false;
    if (!ids.insert(p.id).second) return false;
    if (text::is_blank(p.name) || p.name.size() > 256 || text::has_control_character(p.name)) return false;
    if (p.directory.size() > 4096 || text::has_control_character(p.directory)) return false;
    // Unlike the other fields, a command may hold line breaks and tabs; only a zero byte is
    // refused.
    if (p.command.size() > 4096 || p.command.find('\0') != std::string::npos) return false;
  }
  return true;
}

bool sizes_valid(const HostProfile& h) {
  if (h.id.size() > 256 || h.name.size() > 256 || h.address.size() > 1024 || h.username.size() > 256 ||
      h.group.size() > 256)
    return false;
  if (h.jumps.size() > kMaxJumps) return false;
  for (const auto& jump : h.jumps) {
    if (jump.size() > 256) return false;
  }
  if (h.options.size() > kMaxOptions) return false;
  // Measures the options as written JSON, so quotes, escapes and punctuation count towards the
  // limit too.
  return json::write(h.options).size() <= kMaxOptionsBytes;
}

// A non-negative whole number written without fraction or exponent; the
// strict reader gives those the integer kinds, never the float one.
std::optional<std::uint64_t> option_integer(const json::Value& v) {
  // Tested first because is_number_integer() is also true for unsigned values, and those above the
  // int64_t maximum would not survive the signed read.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The pointer leads into the map, so it must not be kept beyond a change to the options.
const json::Value* option(const HostOptions& options, std::string_view key) {
  auto it = options.find(key);
  return it == options.end() ? nullptr : &it->second;
}

// The comparison is exact, including case, and a value that is not a string simply does not match.
bool one_of(const json::Value& v, std::initializer_list<std::string_view> allowed) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  for (auto a : allowed) {
    if (s == a) return true;
  }
  return false;
}

}  // namespace

HostProfile HostProfile::create(std::string name, std::string address, std::string username) {
  HostProfile h;
  // Must come before the moves below, which take the contents of name and address. Name "db1" with
  // address "alpha" gives the id "db1@alpha".
  h.id = name + "@" + address;
  h.name = std::move(name);
  h.address = std::move(address);
  h.username = std::move(username);
  return h;
}

std::expected<void, RpcError> HostProfile::validate() const {
  if (!terminal_profiles_valid(terminal_profiles)) return std::unexpected(invalid(kTerminalProfileInvalid));

  if (proxy_id) {
    // A proxy_id that is set but empty is an error, not a way to say "no proxy"; leaving it unset
    // does that.
    if (proxy_id->empty() || proxy_id->size() > 256 || options.contains("proxy_command"))
      return std::unexpected(invalid(kProxyConflict));
  }

  if (!sizes_valid(*this)) return std::unexpected(invalid(kSizes));

  if (id.empty() || text::is_blank(name) || text::is_blank(address) || text::is_blank(username) || port == 0)
    return std::unexpected(invalid(kRequired));

  if (text::has_control_character(address) || text::has_control_character(username))
    return std::unexpected(invalid(kControl));

  if (auth != "key" && auth != "agent" && auth != "password" && auth != "keyboard-interactive")
    return std::unexpected(invalid(kMethod));

  struct Range {
    std::string_view key;
    std::uint64_t min;
    std::uint64_t max;
  };
  // Both ends are included: a timeout of 300 passes, while 301 fails with the arguments timeout, 1
  // and 300. Zero is allowed for both keepalive options but not for timeout, and 30.0 or "30"
  // fails because option_integer() takes whole-number kinds only.
  for (const Range& r : {Range{"timeout", 1, 300}, Range{"keepalive", 0, 3600}, Range{"keepalive_max", 0, 100}}) {
    const json::Value* v = option(options, r.key);
    if (v == nullptr) continue;
    const auto n = option_integer(*v);
    if (!n || *n < r.min || *n > r.max)
      return std::unexpected(invalid(kRange, {std::string(r.key), std::to_string(r.min), std::to_string(r.max)}));
  }

  for (std::string_view key : {"identities_only", "tcp_keepalive", "system_monitoring", "shell_integration"}) {
    const json::Value* v = option(options, key);
    if (v != nullptr && !v->is_boolean()) return std::unexpected(invalid(kBoolean, {std::string(key)}));
  }

  if (const json::Value* v = option(options, "host_key_checking")) {
    if (!one_of(*v, {"yes", "ask", "off", "no", "accept-new"})) return std::unexpected(invalid(kHostKeyPolicy));
  }

  if (const json::Value* v = option(options, "preferred_authentications")) {
    // Leaving the option out is fine, but an empty list is refused, so a given order names at
    // least one method. Repeated methods are accepted.
    if (!v->is_array() || v->empty()) return std::unexpected(invalid(kAuthOrder));
    for (const auto& method : *v) {
      if (!one_of(method, {"publickey", "password", "keyboard-interactive"}))
        return std::unexpected(invalid(kAuthOrder));
    }
  }

  if (const json::Value* v = option(options, "proxy_command")) {
    if (!v->is_string()) return std::unexpected(invalid(kProxyCommand));
    const auto& command = v->get_ref<const std::string&>();
    if (command.empty() || command.size() > kMaxProxyCommandBytes || text::has_control_character(command))
      return std::unexpected(invalid(kProxyCommand));
    // Tested last, so a malformed command is reported as such even when jump hosts are also set.
    if (!jumps.empty()) return std::unexpected(invalid(kProxyCommandAndJumps));
  }

  return {};
}

// On by default: only an explicit false turns it off, and a missing or non-boolean value counts as
// on.
bool HostProfile::shell_integration_enabled() const {
  const json::Value* v = option(options, "shell_integration");
  return !(v != nullptr && v->is_boolean() && !v->get<bool>());
}

// Relies on the writer giving the same text for the same profile; a change to the written form
// changes the revision of unchanged profiles.
std::string HostProfile::revision() const { return revision_of(json::write(*this)); }

std::string sha256_hex(std::string_view bytes) {
  // Fetched once: EVP_sha256() makes every digest look the algorithm up
  // again, which costs more than hashing a short text.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha256 != nullptr ? sha256 : EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0xA7 becomes "a7" and a SHA-256 digest gives 64 lowercase
    // characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string revision_of(std::string_view compact_json) { return sha256_hex(compact_json); }

}  // namespace tarno::protocol
