#pragma once
// The account profile as the sync service answers it and as this Mac
// keeps it, and the checks on what travels: the uploaded picture's
// Base64, the downloaded picture's answer, the security page's address.
// Plain values; the commands that send the requests live with the core.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/core/cloud/http.hpp"
#include "tarno/core/cloud/url.hpp"
#include "tarno/json/record.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/protocol/rpc_error.hpp"
#include "tarno/protocol/sync.hpp"

namespace tarno::core::cloud::profile {

using protocol::sync::Uuid;

inline constexpr std::string_view kLocalKind = "cloud_local";
inline constexpr std::string_view kStoredId = "account_profile";
inline constexpr std::string_view kFailure = "Tarno account profile request failed";
// The Base64 length of 2 MiB, and 2 MiB.
inline constexpr std::size_t kAvatarTextLimit = 2'796'204;
inline constexpr std::size_t kAvatarUploadLimit = 2'097'152;
inline constexpr std::size_t kAvatarDownloadLimit = 262'144;

// The service's answer to every profile request.
struct Profile {
  Uuid account_id;
  std::int64_t revision = 0;
  std::optional<std::string> display_name;
  std::optional<std::string> handle;
  std::optional<Uuid> avatar_id;

  friend constexpr auto json_record(json::tag<Profile>) {
    return json::record<Profile>("Profile", json::field("account_id", &Profile::account_id),
                                 json::field("revision", &Profile::revision),
                                 json::field("display_name", &Profile::display_name),
                                 json::field("handle", &Profile::handle), json::field("avatar_id", &Profile::avatar_id))
        .ignore_unknown()
        .without_array_form();
  }
};

// The profile as stored and answered, with the picture in standard
// Base64 and whether it comes from the stored copy.
struct CachedProfile {
  Uuid account_id;
  std::int64_t revision = 0;
  std::optional<std::string> display_name;
  std::optional<std::string> handle;
  std::optional<Uuid> avatar_id;
  std::optional<std::string> avatar;
  bool offline = false;

  friend bool operator==(const CachedProfile&, const CachedProfile&) = default;
  friend constexpr auto json_record(json::tag<CachedProfile>) {
    return json::record<CachedProfile>(
               "CachedProfile", json::field("account_id", &CachedProfile::account_id),
               json::field("revision", &CachedProfile::revision),
               json::field("display_name", &CachedProfile::display_name), json::field("handle", &CachedProfile::handle),
               json::field("avatar_id", &CachedProfile::avatar_id), json::field("avatar", &CachedProfile::avatar),
               json::field("offline", &CachedProfile::offline))
        .ignore_unknown()
        .without_array_form();
  }
};

// {code, "Tarno account profile request failed"}, no data.
protocol::RpcError error(std::string_view code);

// The body of a 2xx answer; none when it does not read.
std::optional<Profile> read_answer(std::string_view body);

// The code of a 409 answer: "handle_taken", "handle_cooldown", or
// "profile_unavailable" for any other body.
std::string_view conflict_code(std::string_view body);

// The picture to upload: canonical standard Base64 of at most 2 MiB, the
// text itself at most 2,796,204 characters; none otherwise.
std::optional<Bytes> decode_avatar(std::string_view text);

// The picture of `profile` from the answer of its download, in standard
// Base64: a 2xx status, an `etag` of visible ASCII that is the avatar id
// between double quotes, a declared length and a body of at most 256 KiB.
std::optional<std::string> avatar_picture(const Profile& profile, const http::Response& answer);

// The security page's address from the launch answer: a URL of the
// issuer's origin, without user or password, at "/account/security/start".
std::optional<Url> security_page(const Url& issuer, std::string_view body);

}  // namespace tarno::core::cloud::profile
