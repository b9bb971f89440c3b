// Credentials text, TLS settings and URI parsing of Redis profiles.
#include "tarno/core/redis/profiles.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarno/core/redis/commands.hpp"
#include "tarno/core/redis/errors.hpp"
#include "tarno/kernel/tls.hpp"
#include "tarno/protocol/text.hpp"
#include "tarno/text/utf8.hpp"

namespace tarno::core::redis {
using protocol::RpcError;
using protocol::redis::RedisAuth;
using protocol::redis::RedisProfile;

// Absent values are written as null, which read_credentials() reads back as absent. Both strings
// must be valid UTF-8, since dump() throws on other bytes.
std::string write_credentials(const Credentials& credentials) {
  auto member = [](const std::optional<std::string>& value) -> nlohmann::json {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  // Declared order, not the byte order of free-form objects.
  return "{\"password\":" + member(credentials.password).dump() +
         ",\"client_key_pem\":" + member(credentials.client_key_pem).dump() + "}";
}

std::optional<Credentials> read_credentials(std::string_view text) {
  // With false as the last argument a syntax error gives a discarded value instead of an
  // exception.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  Credentials credentials;
  for (auto [name, slot] :
       {std::pair{"password", &credentials.password}, std::pair{"client_key_pem", &credentials.client_key_pem}}) {
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) continue;
    // One member of the wrong type rejects the whole text, whereas unknown members are ignored.
    if (!it->is_string()) return std::nullopt;
    *slot = it->get<std::string>();
  }
  return credentials;
}

namespace {

RpcError tls_config_error() { return problem("redis_tls_config", "core.redis.tls_config"); }

// label is the type named in the BEGIN line, such as CERTIFICATE, and der is the decoded content.
struct Section {
  std::string label;
  kernel::tls::Der der;
};

// Every PEM section in order; none when one is malformed.
std::optional<std::vector<Section>> pem_sections(std::string_view text) {
  // The BIO reads the caller's memory without copying it, so text must stay valid for the whole
  // loop.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return std::nullopt;
  std::vector<Section> sections;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Empties the error queue so that the code examined after a failed read belongs to that read.
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const auto error = ERR_peek_last_error();
      ERR_clear_error();
      // This is how OpenSSL reports that no further section follows. Text without any section
      // therefore gives an empty list, not a failure.
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
      return std::nullopt;
    }
    Section section{name, kernel::tls::Der(data, data + length)};
    // The section may be a private key, and OPENSSL_free() does not clear memory, so the buffer is
    // wiped after it has been copied.
    OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    sections.push_back(std::move(section));
  }
  return sections;
}

// Sections with other labels are skipped, so a bundle that also holds a key still works. The
// result can be an empty list.
std::optional<std::vector<kernel::tls::Der>> certificates(std::string_view text) {
  auto sections = pem_sections(text);
  if (!sections) return std::nullopt;
  std::vector<kernel::tls::Der> certs;
  for (auto& section : *sections)
    if (section.label == "CERTIFICATE") certs.push_back(std::move(section.der));
  return certs;
}

}  // namespace

Result<TlsConfig> build_tls(const RedisProfile& profile, const Credentials& credentials) {
  // A profile without TLS gets an empty config, and its certificate fields are not looked at.
  if (!profile.tls) return TlsConfig{};
  std::vector<kernel::tls::Der> anchors;
  if (profile.ca_pem) {
    auto found = certificates(*profile.ca_pem);
    // A CA text without a single certificate is an error; going on with no anchors would silently
    // ignore what the profile asked for.
    if (!found || found->empty()) return std::unexpected(tls_config_error());
    anchors = std::move(*found);
  }
  auto builder = kernel::tls::client_builder(anchors);
  if (!builder) return std::unexpected(tls_config_error());
  const bool has_cert = profile.client_cert_pem.has_value();
  const bool has_key = credentials.client_key_pem.has_value();
  // A client certificate and its key are useful just as a pair, so one without the other is
  // refused.
  if (has_cert != has_key) return std::unexpected(tls_config_error());
  if (!has_cert) return std::make_shared<const kernel::tls::ClientConfig>(std::move(*builder).without_client_auth());
  auto key_sections = pem_sections(*credentials.client_key_pem);
  if (!key_sections) return std::unexpected(tls_config_error());
  const Section* key = nullptr;
  // Takes the first private key in the text and passes over other sections, such as EC PARAMETERS.
  // The pointer refers into key_sections, which must not change while key is in use.
  for (const auto& section : *key_sections)
    if (section.label == "RSA PRIVATE KEY" || section.label == "PRIVATE KEY" || section.label == "EC PRIVATE KEY") {
      key = &section;
      break;
    }
  auto chain = certificates(*profile.client_cert_pem);
  if (!key || !chain) return std::unexpected(tls_config_error());
  auto config = std::move(*builder).with_client_auth(*chain, ByteView(key->der.data(), key->der.size()));
  // Comes after with_client_auth(), which reads the key from these buffers, and before the result
  // check, so a failed call gets its key bytes wiped as well.
  for (auto& section : *key_sections) OPENSSL_cleanse(section.der.data(), section.der.size());
  if (!config) return std::unexpected(tls_config_error());
  return std::make_shared<const kernel::tls::ClientConfig>(std::move(*config));
}

namespace {

// Returns -1 for anything that is not a hex digit; percent_decode() relies on that sign.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as the URL Standard does it: a "%" not followed by two
// hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // A digit beyond the end counts as invalid, so "100%" and "%4" are kept as they are. Text is
      // decoded once: "p%40ss" becomes "p@ss", and "%2540" becomes "%40".
      const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool forbidden_host_byte(char c) {
  // The length is given because the set begins with a NUL byte, at which a view built from a plain
  // C string would end.
  static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(c) != std::string_view::npos;
}

}  // namespace

Result<nlohmann::json> parse_uri(const nlohmann::json& params) {
  const nlohmann::json* member = params.is_object() && params.contains("uri") ? &params["uri"] : nullptr;
  if (!member || !member->is_string()) return std::unexpected(input());
  std::string_view uri = protocol::text::trim(member->get_ref<const std::string&>());
  if (uri.size() > 4096) return std::unexpected(input());

  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(input());
  std::string scheme;
  for (char c : uri.substr(0, colon)) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::unexpected(input());
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (scheme != "redis" && scheme != "rediss") return std::unexpected(input());
  std::string_view rest = uri.substr(colon + 1);
  // Applies to the whole remainder, so a ? or # within a password has to be percent-encoded.
  if (rest.find_first_of("?#") != std::string_view::npos) return std::unexpected(input());
  if (!rest.starts_with("//")) return std::unexpected(input());
  rest.remove_prefix(2);
  // The first slash ends the authority, so a slash in a password must be written as %2F.
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view userinfo;
  bool has_userinfo = false;
  // Searching from the end keeps an unencoded @ in the password: "a@b@cache" splits into "a@b" and
  // "cache".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    has_userinfo = true;
  }
  std::string username, password;
  bool has_password = false;
  if (has_userinfo) {
    // The first colon separates the two parts, so a password may contain colons. Without one, the
    // whole text is the user name.
    const auto split = userinfo.find(':');
    username = percent_decode(userinfo.substr(0, split));
    if (split != std::string_view::npos) {
      password = percent_decode(userinfo.substr(split + 1));
      // An empty password, as in "ann:@cache", is treated as none.
      has_password = !password.empty();
    }
    // Percent-decoding can produce arbitrary bytes, such as %FF, that JSON strings cannot carry.
    if (!text::utf8::valid(username) || !text::utf8::valid(password)) return std::unexpected(input());
  }

  std::string host;
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(input());
    const std::string literal(authority.substr(1, close - 1));
    unsigned char address[16];
    char canonical[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, literal.c_str(), address) != 1 ||
        !inet_ntop(AF_INET6, address, canonical, sizeof canonical))
      return std::unexpected(input());
    // Stores the address without brackets in its normal short form, so [0:0:0:0:0:0:0:1] becomes
    // ::1.
    host = canonical;
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(input());
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // An IPv6 address without brackets is refused: "::1" splits into an empty name and the port
    // text ":1", which fails on its colon.
    const auto split = authority.find(':');
    const auto name = authority.substr(0, split);
    for (char c : name)
      if (forbidden_host_byte(c)) return std::unexpected(input());
    host = std::string(name);
    if (split != std::string_view::npos) {
      port_text = authority.substr(split + 1);
      has_port = true;
    }
  }
  std::uint16_t port = 6379;
  // A colon with nothing after it, as in "cache:", keeps the default port.
  if (has_port && !port_text.empty()) {
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::unexpected(input());
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so value stays at or below 655359 and cannot overflow however
      // long the text is.
      if (value > 65535) return std::unexpected(input());
    }
    port = static_cast<std::uint16_t>(value);
  }

  std::uint32_t database = 0;
  if (!path.empty() && path != "/") {
    // The path after its first slash has to be one number, so "/2/3" and "/2/" are refused. No
    // path, or a slash alone, selects database 0.
    auto number = commands::decimal(path.substr(1), std::numeric_limits<std::uint32_t>::max());
    if (!number) return std::unexpected(input());
    database = static_cast<std::uint32_t>(*number);
  }

  RedisProfile profile;
  profile.name = host;
  profile.address = host;
  profile.port = port;
  profile.database = database;
  profile.username = username;
  // A user name selects ACL login even without a password; a password alone selects password
  // login.
  profile.auth = !username.empty() ? RedisAuth::acl : has_password ? RedisAuth::password : RedisAuth::none;
  profile.tls = scheme == "rediss";
  if (auto valid = profile.validate(); !valid) return std::unexpected(std::move(valid.error()));
  nlohmann::json answer;
  answer["profile"] = json::to_value(profile);
  // Returned beside the profile and not in it, with null for a URI that has no password.
  answer["password"] = has_password ? nlohmann::json(password) : nlohmann::json(nullptr);
  return answer;
}

}  // namespace tarno::core::redis
