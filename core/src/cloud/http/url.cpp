/*
 * Turns text into Url values held in one normal form, and writes form-encoded queries and reads
 * them back. Parsing and joining both end in UrlAccess::from, which builds the parts and the text,
 * then parses that text again and refuses a result that doesn't come out the same. The accessors
 * work from the stored parts, while without_query, join and with_query_pairs start again from the
 * stored text, so parts and text must stay in step.
 */
#include "tarno/core/cloud/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>

namespace tarno::core::cloud {

namespace urls = boost::urls;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for a negative char other than
  // EOF, which bytes above 127 can become.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool special(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

}  // namespace

class UrlAccess {
 public:
  static std::expected<Url, std::string> from(urls::url u);

 private:
  static std::expected<Url, std::string> normal(urls::url u);
};

namespace {
std::expected<Url, std::string> from(urls::url u) { return UrlAccess::from(std::move(u)); }
}  // namespace

// Needs an absolute URL: parse_uri demands a scheme, so a relative reference fails here and has to
// go through join.
std::expected<Url, std::string> Url::parse(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  return from(urls::url(*parsed));
}

// A URL is kept only in a form that reads back to itself, so that the
// text handed on names what was checked.
std::expected<Url, std::string> UrlAccess::from(urls::url u) {
  auto out = normal(std::move(u));
  if (!out) return out;
  auto again = urls::parse_uri(out->text_);
  if (!again) return std::unexpected(std::string("invalid URL: not in normal form"));
  auto reread = normal(urls::url(*again));
  if (!reread || reread->text_ != out->text_) return std::unexpected(std::string("invalid URL: not in normal form"));
  return out;
}

// Lowers scheme and host, drops an empty or default port, then fills the Url's fields and composes
// its text from the same parts. It changes u in place, so the checks must stay ahead of the reads
// below them.
std::expected<Url, std::string> UrlAccess::normal(urls::url u) {
  const std::string scheme = lower(u.scheme());
  u.set_scheme(scheme);
  if (special(scheme) && (!u.has_authority() || u.encoded_host().empty()))
    return std::unexpected(std::string("invalid URL: empty host"));
  // Boost.URL ends the authority where its grammar stops rather than at the
  // next "/": "h:80:/" reads as port 80 and the path ":/", "a@b@c" as the
  // host "b". After an authority the path is empty or begins with "/".
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/'))
    return std::unexpected(std::string("invalid URL: invalid authority"));
  if (u.has_authority()) {
    u.set_encoded_host(lower(u.encoded_host()));
    if (u.has_port()) {
      if (u.port().empty()) {
        u.remove_port();
      } else {
        const auto number = u.port_number();
        // port_number gives 0 for a port that doesn't fit 16 bits, so 0 is accepted just when the
        // text is exactly "0"; 65536 is refused here.
        if (number == 0 && u.port() != "0") return std::unexpected(std::string("invalid URL: invalid port"));
        // For a scheme without a known default this compares an empty optional with a number,
        // which is unequal, so the port stays. https with 443 loses it.
        if (default_port(scheme) == number) u.remove_port();
      }
    }
  }
  Url out;
  out.scheme_ = scheme;
  out.has_host_ = u.has_authority() && !u.encoded_host().empty();
  out.host_ = std::string(u.encoded_host());
  if (u.has_port()) out.port_ = u.port_number();
  out.path_ = std::string(u.encoded_path());
  if (special(scheme) && out.path_.empty()) out.path_ = "/";
  if (u.has_query()) out.query_ = std::string(u.encoded_query());
  out.has_fragment_ = u.has_fragment();
  out.has_user_ = u.has_userinfo() && !u.encoded_user().empty();
  out.has_password_ = u.has_password();
  if (u.has_userinfo() && u.encoded_user().empty() && !u.has_password()) out.has_user_ = false;
  // Written out from the parts, so that the empty path of http(s) reads "/".
  std::string text = scheme + ":";
  if (u.has_authority()) {
    text += "//";
    if (u.has_userinfo()) {
      text += u.encoded_userinfo();
      text += '@';
    }
    text += out.host_;
    if (out.port_) text += ":" + std::to_string(*out.port_);
  }
  text += out.path_;
  if (out.query_) text += "?" + *out.query_;
  if (u.has_fragment()) {
    text += '#';
    text += u.encoded_fragment();
  }
  out.text_ = std::move(text);
  return out;
}

// Since normal drops a default port, a missing port_ means the scheme's default; 0 stands for a
// scheme that has none here.
std::uint16_t Url::effective_port() const {
  if (port_) return *port_;
  return default_port(scheme_).value_or(0);
}

std::string Url::origin() const {
  if (!has_host_) return {};
  // Appended piece by piece: GCC 12 misreads `"text" + std::string&&`.
  std::string out = scheme_;
  out += "://";
  out += host_;
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

std::string Url::target() const {
  std::string out = path_.empty() ? std::string("/") : path_;
  if (query_) out += "?" + *query_;
  return out;
}

std::string Url::without_query() const {
  urls::url u(text_);
  u.remove_query();
  return std::string(u.buffer());
}

std::expected<Url, std::string> Url::join(std::string_view relative) const {
  auto ref = urls::parse_uri_reference(relative);
  if (!ref) return std::unexpected("invalid URL: " + ref.error().message());
  urls::url out;
  auto resolved = urls::resolve(urls::url_view(text_), *ref, out);
  if (!resolved) return std::unexpected("invalid URL: " + resolved.error().message());
  return from(std::move(out));
}

// Appends to an existing query rather than replacing it, encoding names and values itself, so
// callers pass them raw. query_ and text_ are both updated on the copy.
Url Url::with_query_pairs(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) const {
  urls::url u(text_);
  std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
  for (const auto& [name, value] : pairs) {
    if (!query.empty()) query += '&';
    query += form_encode(name);
    query += '=';
    query += form_encode(value);
  }
  u.set_encoded_query(query);
  Url out = *this;
  out.query_ = query;
  out.text_ = std::string(u.buffer());
  return out;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, and unsigned keeps both kHex indexes within 0 to 15. A slash is 0x2F, so 2
  // and 15 give %2F.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Splits before unescaping, so an encoded & or = inside a value doesn't act as a separator. Empty
// pieces are skipped, a name without = gets an empty value, and the first = divides: a=b=c gives a
// and b=c. Repeated names are kept in order, which lets Flow::code notice duplicates.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(form_unescape(pair), std::string());
    else
      out.emplace_back(form_unescape(pair.substr(0, eq)), form_unescape(pair.substr(eq + 1)));
  }
  return out;
}

}  // namespace tarno::core::cloud
