// What the account profile reads from the sync service: the profile
// answer, and the picture's download checked against it (status, etag,
// declared length, body), the conflict codes, the uploaded Base64 and the
// security page's address. The input is split at its first NUL: the
// answer before it, the download's etag, length and body after it.
// A picture taken must be the standard Base64 of at most 256 KiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarno/core/cloud/account_profile.hpp"
#include "tarno/text/base64.hpp"

namespace cloud = tarno::core::cloud;
namespace profile = tarno::core::cloud::profile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view answer = input.substr(0, split);
  const std::string_view rest = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  auto read = profile::read_answer(answer);
  (void)profile::conflict_code(answer);
  if (auto picture = profile::decode_avatar(answer); picture && picture->size() > profile::kAvatarUploadLimit)
    std::abort();
  static const auto issuer = *cloud::Url::parse("https://accounts.test:8443/id/");
  if (auto page = profile::security_page(issuer, answer);
      page && (page->origin() != issuer.origin() || page->path() != "/account/security/start"))
    std::abort();
  if (!read) return 0;

  // The download: etag line, length line, then the body.
  cloud::http::Response download;
  download.status = rest.empty() ? 200 : 100 + static_cast<unsigned char>(rest[0]) % 500;
  std::string_view tail = rest.empty() ? rest : rest.substr(1);
  const auto first = tail.find('\n');
  download.headers.emplace_back("ETag", std::string(tail.substr(0, first)));
  tail = first == std::string_view::npos ? std::string_view() : tail.substr(first + 1);
  const auto second = tail.find('\n');
  download.headers.emplace_back("Content-Length", std::string(tail.substr(0, second)));
  download.body = second == std::string_view::npos ? std::string() : std::string(tail.substr(second + 1));
  if (auto picture = profile::avatar_picture(*read, download)) {
    auto bytes = tarno::text::base64::decode(*picture);
    if (!bytes || bytes->size() > profile::kAvatarDownloadLimit || !read->avatar_id) std::abort();
  }
  return 0;
}
