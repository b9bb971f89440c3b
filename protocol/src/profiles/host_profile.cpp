#include "tarno/protocol/host_profile.hpp"

#include <array>
#include <set>

#include <openssl/evp.h>

#include "shapes.hpp"

namespace tarno::protocol {
namespace {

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

bool terminal_profiles_valid(const std::vector<SshTerminalProfile>& profiles) {
  if (profiles.size() > kMaxTerminalProfiles) return false;
  std::set<std::string_view> ids;
  for (const auto& p : profiles) {
    if (p.id.empty() || p.id.size() > 128 || text::has_control_character(p.id)) return false;
    if (!ids.insert(p.id).second) return false;
    if (text::is_blank(p.name) || p.name.size() > 256 || text::has_control_character(p.name)) return false;
    if (p.directory.size() > 4096 || text::has_control_character(p.directory)) return false;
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
  return json::write(h.options).size() <= kMaxOptionsBytes;
}

// A non-negative whole number written without fraction or exponent; the
// strict reader gives those the integer kinds, never the float one.
std::optional<std::uint64_t> option_integer(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

const json::Value* option(const HostOptions& options, std::string_view key) {
  auto it = options.find(key);
  return it == options.end() ? nullptr : &it->second;
}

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
  h.id = name + "@" + address;
  h.name = std::move(name);
  h.address = std::move(address);
  h.username = std::move(username);
  return h;
}

std::expected<void, RpcError> HostProfile::validate() const {
  if (!terminal_profiles_valid(terminal_profiles)) return std::unexpected(invalid(kTerminalProfileInvalid));

  if (proxy_id) {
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
    if (!v->is_array() || v->empty()) return std::unexpected(invalid(kAuthOrder));
    for (const auto& method : *v) {
      if (!one_of(method, {"publickey", "password", "keyboard-interactive"})) return std::unexpected(invalid(kAuthOrder));
    }
  }

  if (const json::Value* v = option(options, "proxy_command")) {
    if (!v->is_string()) return std::unexpected(invalid(kProxyCommand));
    const auto& command = v->get_ref<const std::string&>();
    if (command.empty() || command.size() > kMaxProxyCommandBytes || text::has_control_character(command))
      return std::unexpected(invalid(kProxyCommand));
    if (!jumps.empty()) return std::unexpected(invalid(kProxyCommandAndJumps));
  }

  return {};
}

bool HostProfile::shell_integration_enabled() const {
  const json::Value* v = option(options, "shell_integration");
  return !(v != nullptr && v->is_boolean() && !v->get<bool>());
}

std::string HostProfile::revision() const { return revision_of(json::write(*this)); }

std::string revision_of(std::string_view compact_json) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(compact_json.data(), compact_json.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace tarno::protocol

namespace tarno::json {
namespace {

using protocol::HostProfile;
constexpr std::size_t kFields = protocol::profiles::kHostProfileFields.size();

template <class T>
bool read_as(const Value& v, T& out, std::string& error) {
  return Codec<T>::read(v, out, error);
}

bool read_field(std::size_t i, const Value& v, HostProfile& h, std::string& error) {
  switch (i) {
    case 0: return read_as(v, h.id, error);
    case 1: return read_as(v, h.name, error);
    case 2: return read_as(v, h.address, error);
    case 3: return read_as(v, h.port, error);
    case 4: return read_as(v, h.username, error);
    case 5: return read_as(v, h.group, error);
    case 6: return read_as(v, h.auth, error);
    case 7: return read_as(v, h.identity_id, error);
    case 8: return read_as(v, h.proxy_id, error);
    case 9: return read_as(v, h.jumps, error);
    case 10: return read_as(v, h.options, error);
    default: return read_as(v, h.terminal_profiles, error);
  }
}

std::size_t field_index(std::string_view key) {
  const auto& fields = protocol::profiles::kHostProfileFields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == key) return i;
  }
  return fields.size();
}

void write_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

bool Codec<HostProfile>::read(const Value& v, HostProfile& out, std::string& error) {
  HostProfile h;
  if (const auto* object = v.get_ptr<const Value::object_t*>()) {
    for (const auto& [key, member] : *object) {
      const std::size_t i = field_index(key);
      if (i < kFields && !read_field(i, member, h, error)) return false;
    }
  } else if (const auto* array = v.get_ptr<const Value::array_t*>()) {
    for (std::size_t i = 0; i < array->size() && i < kFields; ++i) {
      if (!read_field(i, (*array)[i], h, error)) return false;
    }
    if (array->size() > kFields) return detail::fail(error, texts::too_many_elements(array->size()));
  } else {
    return detail::fail(error, texts::invalid_type(v, "struct HostProfile"));
  }
  out = std::move(h);
  return true;
}

void Codec<HostProfile>::write(std::string& out, const HostProfile& h) {
  out += '{';
  write_key(out, "id");
  write_string(out, h.id);
  out += ',';
  write_key(out, "name");
  write_string(out, h.name);
  out += ',';
  write_key(out, "address");
  write_string(out, h.address);
  out += ',';
  write_key(out, "port");
  detail::write_integer(out, h.port);
  out += ',';
  write_key(out, "username");
  write_string(out, h.username);
  out += ',';
  write_key(out, "group");
  write_string(out, h.group);
  out += ',';
  write_key(out, "auth");
  write_string(out, h.auth);
  out += ',';
  write_key(out, "identity_id");
  Codec<std::optional<std::string>>::write(out, h.identity_id);
  out += ',';
  write_key(out, "proxy_id");
  Codec<std::optional<std::string>>::write(out, h.proxy_id);
  out += ',';
  write_key(out, "jumps");
  Codec<std::vector<std::string>>::write(out, h.jumps);
  out += ',';
  write_key(out, "options");
  Codec<protocol::HostOptions>::write(out, h.options);
  if (!h.terminal_profiles.empty()) {
    out += ',';
    write_key(out, "terminal_profiles");
    Codec<std::vector<protocol::SshTerminalProfile>>::write(out, h.terminal_profiles);
  }
  out += '}';
}

Value Codec<HostProfile>::to_value(const HostProfile& h) {
  Value v = Value::object();
  v["id"] = h.id;
  v["name"] = h.name;
  v["address"] = h.address;
  v["port"] = h.port;
  v["username"] = h.username;
  v["group"] = h.group;
  v["auth"] = h.auth;
  v["identity_id"] = Codec<std::optional<std::string>>::to_value(h.identity_id);
  v["proxy_id"] = Codec<std::optional<std::string>>::to_value(h.proxy_id);
  v["jumps"] = Codec<std::vector<std::string>>::to_value(h.jumps);
  v["options"] = Codec<protocol::HostOptions>::to_value(h.options);
  if (!h.terminal_profiles.empty())
    v["terminal_profiles"] = Codec<std::vector<protocol::SshTerminalProfile>>::to_value(h.terminal_profiles);
  return v;
}

Value Codec<HostProfile>::schema(SchemaGenerator& gen) { return detail::named_subschema<HostProfile>(gen); }

Value Codec<HostProfile>::own_schema(SchemaGenerator& gen) {
  const HostProfile defaults;
  Value s = Value::object();
  s["type"] = "object";
  Value& p = s["properties"];
  const auto put = [&](std::string_view key, Value schema, Value fallback) {
    as_object(schema)["default"] = std::move(fallback);
    p[std::string(key)] = std::move(schema);
  };
  put("id", gen.subschema<std::string>(), "");
  put("name", gen.subschema<std::string>(), "");
  put("address", gen.subschema<std::string>(), "");
  put("port", gen.subschema<std::uint16_t>(), defaults.port);
  put("username", gen.subschema<std::string>(), "");
  put("group", gen.subschema<std::string>(), "");
  put("auth", gen.subschema<std::string>(), defaults.auth);
  put("identity_id", gen.subschema<std::optional<std::string>>(), nullptr);
  put("proxy_id", gen.subschema<std::optional<std::string>>(), nullptr);
  put("jumps", gen.subschema<std::vector<std::string>>(), Value::array());
  put("options", gen.subschema<protocol::HostOptions>(), Value::object());
  put("terminal_profiles", gen.subschema<std::vector<protocol::SshTerminalProfile>>(), Value::array());
  return s;
}

template <>
std::expected<HostProfile, std::string> read_text<HostProfile>(std::string_view text, ParseOptions options) {
  // Option values may repeat a key (the last one wins), so the parse keeps
  // the last of every repeated key and the record members are checked for
  // repeats on the text itself.
  options.duplicates = Duplicates::keep_last;
  auto value = parse(text, options);
  if (!value) return std::unexpected(std::move(value.error().message));
  if (auto problem = protocol::profiles::check_record_text(text, protocol::profiles::kHostProfileShape))
    return std::unexpected(std::move(*problem));
  return read<HostProfile>(*value);
}

}  // namespace tarno::json
