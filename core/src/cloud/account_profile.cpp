// The account profile's records and the checks on what crosses the
// network with it.
#include "tarno/core/cloud/account_profile.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "tarno/json/codec.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::core::cloud::profile {

// Every profile error carries the same message; only the code tells them apart.
protocol::RpcError error(std::string_view code) { return protocol::RpcError(code, std::string(kFailure)); }

std::optional<Profile> read_answer(std::string_view body) {
  auto read = json::read_text<Profile>(body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Only codes known here pass through; bad JSON, a missing code or an unknown one becomes
// profile_unavailable. The views returned are literals, so they do not depend on the body's
// lifetime.
std::string_view conflict_code(std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return "profile_unavailable";
  const auto code = value->find("code");
  if (code == value->end() || !code->is_string()) return "profile_unavailable";
  const auto& text = code->get_ref<const std::string&>();
  if (text == "handle_taken") return "handle_taken";
  if (text == "handle_cooldown") return "handle_cooldown";
  return "profile_unavailable";
}

std::optional<Bytes> decode_avatar(std::string_view text) {
  // The text is measured before decoding, so an oversized input costs no decoding work; the
  // decoded bytes then have a limit of their own.
  if (text.size() > kAvatarTextLimit) return std::nullopt;
  auto bytes = text::base64::decode(text);
  if (!bytes || bytes->size() > kAvatarUploadLimit) return std::nullopt;
  return bytes;
}

namespace {

bool visible_ascii(std::string_view text) {
  // The unsigned type matters: bytes from 0x80 up would be negative in a signed char. Space is
  // refused, and an empty text passes.
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

// A declared length in plain decimal digits; none for anything else.
std::optional<std::uint64_t> declared_length(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // from_chars takes no plus sign or leading space, and for an unsigned type no minus. The end
  // check refuses trailing text such as "12a", and a number too big for 64 bits sets ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The first header of the name, without regard to ASCII case; kept here
// so that the answer checks need nothing of the HTTP client.
const std::string* header_of(const http::Response& answer, std::string_view name) {
  // Sizes are compared first, because std::equal reads as many characters from name as n has.
  for (const auto& [n, v] : answer.headers)
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &v;
  return nullptr;
}

}  // namespace

// The ETag must be exactly the avatar id in double quotes, so a picture that belongs to another id
// is not shown for this profile; a weak tag starting with W/ fails too. The declared length must
// be present, and both it and the real body size must keep within the download limit.
std::optional<std::string> avatar_picture(const Profile& profile, const http::Response& answer) {
  if (!profile.avatar_id || answer.status < 200 || answer.status > 299) return std::nullopt;
  const std::string* etag = header_of(answer, "etag");
  std::string expected = "\"";
  expected.append(profile.avatar_id->text());
  expected.push_back('"');
  if (!etag || !visible_ascii(*etag) || *etag != expected) return std::nullopt;
  const std::string* length = header_of(answer, "content-length");
  if (!length) return std::nullopt;
  const auto declared = declared_length(*length);
  if (!declared || *declared > kAvatarDownloadLimit || answer.body.size() > kAvatarDownloadLimit) return std::nullopt;
  return text::base64::encode(answer.body);
}

// The body names the page, but it is accepted only on the issuer's own origin, at this one path
// and without a user or password in the URL. A parsed address elsewhere gives none.
std::optional<Url> security_page(const Url& issuer, std::string_view body) {
  auto value = json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto url = value->find("url");
  if (url == value->end() || !url->is_string()) return std::nullopt;
  auto page = Url::parse(url->get_ref<const std::string&>());
  if (!page || !page->has_host() || page->has_user() || page->has_password()) return std::nullopt;
  if (page->origin() != issuer.origin() || page->path() != "/account/security/start") return std::nullopt;
  return std::move(*page);
}

}  // namespace tarno::core::cloud::profile
