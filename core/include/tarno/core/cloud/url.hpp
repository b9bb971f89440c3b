#pragma once
// URLs of the cloud services. Parsing and joining are Boost.URL's; on top
// of it the normal form browsers write: scheme and host in lower case, the
// default port of http and https dropped, "/" for an empty http(s) path.
// Custom schemes keep their opaque path. What does not parse fails, which
// is the safe side for every origin and loopback check made on a URL.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <initializer_list>

namespace tarno::core::cloud {

class Url {
 public:
  // The parser's refusal as text on failure.
  static std::expected<Url, std::string> parse(std::string_view text);

  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  bool has_host() const { return has_host_; }
  const std::string& host() const { return host_; }
  // Only an explicit port that is not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port to connect to: the explicit one or the scheme's default.
  std::uint16_t effective_port() const;
  const std::string& path() const { return path_; }
  bool has_query() const { return query_.has_value(); }
  const std::optional<std::string>& query() const { return query_; }  // encoded
  bool has_fragment() const { return has_fragment_; }
  bool has_user() const { return has_user_; }
  bool has_password() const { return has_password_; }
  // "scheme://host[:port]"; empty for a URL without a host.
  std::string origin() const;
  // The path and query as a request target ("/a?b").
  std::string target() const;
  // The text without its query (and fragment).
  std::string without_query() const;

  // `relative` resolved against this URL (RFC 3986), in normal form.
  std::expected<Url, std::string> join(std::string_view relative) const;
  // The URL with the pairs appended to its query, form-urlencoded (a blank
  // becomes "+").
  Url with_query_pairs(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  friend class UrlAccess;
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::uint16_t> port_;
  bool has_host_ = false;
  bool has_fragment_ = false;
  bool has_user_ = false;
  bool has_password_ = false;
};

// application/x-www-form-urlencoded, as a form body or a query.
std::string form_encode(std::string_view text);
// The pairs of an encoded query, decoded; "+" reads as a blank.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view query);

}  // namespace tarno::core::cloud
