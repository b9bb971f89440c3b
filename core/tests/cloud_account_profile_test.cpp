// The account profile's records and checks: the stored form, the answer
// reader, the picture's bounds both ways and the security page address.
#include <gtest/gtest.h>

#include "tarno/core/cloud/account_profile.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/text/base64.hpp"

namespace {

using namespace tarno::core::cloud;
namespace profile = tarno::core::cloud::profile;
using profile::Uuid;

constexpr const char* kId = "2f0b3a52-6d0e-4f6c-9f5a-7c1d2e3f4a5b";
constexpr const char* kAvatar = "6a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

TEST(AccountProfile, StoredFormKeepsItsOrderAndRequiredMembers) {
  profile::CachedProfile copy{*Uuid::parse(kId), 12, "Ada", std::nullopt, *Uuid::parse(kAvatar), "QUJD", false};
  // The whole text is compared, so the order of the members counts, and an absent handle must be
  // written as null, not left out.
  EXPECT_EQ(tarno::json::write(copy), std::string(R"({"account_id":")") + kId +
                                          R"(","revision":12,"display_name":"Ada","handle":null,"avatar_id":")" +
                                          kAvatar + R"(","avatar":"QUJD","offline":false})");
  auto back = tarno::json::read_text<profile::CachedProfile>(tarno::json::write(copy));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, copy);
  // The four descriptive members may be absent; the other three may not.
  EXPECT_TRUE(tarno::json::read_text<profile::CachedProfile>(std::string(R"({"account_id":")") + kId +
                                                             R"(","revision":1,"offline":false})"));
  // The first text has no account_id, the second has one that is not a UUID; both must fail as a
  // whole.
  for (const char* missing :
       {R"({"revision":1,"offline":false})", R"({"account_id":"x","revision":1,"offline":false})"})
    EXPECT_FALSE(tarno::json::read_text<profile::CachedProfile>(missing)) << missing;
  EXPECT_FALSE(tarno::json::read_text<profile::CachedProfile>(std::string(R"({"account_id":")") + kId +
                                                              R"(","offline":false})"));
  EXPECT_FALSE(
      tarno::json::read_text<profile::CachedProfile>(std::string(R"({"account_id":")") + kId + R"(","revision":1})"));
}

TEST(AccountProfile, AnswerReaderAndConflictCodes) {
  // An unknown member is skipped, a null counts as absent, and handle may be missing altogether.
  auto read = profile::read_answer(std::string(R"({"account_id":")") + kId +
                                   R"(","revision":3,"display_name":null,"extra":[1],"avatar_id":null})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->revision, 3);
  EXPECT_FALSE(read->avatar_id);
  for (const char* bad : {"", "[]", R"({"revision":3})", R"({"account_id":"nope","revision":3})",
                          R"({"account_id":"2f0b3a52-6d0e-4f6c-9f5a-7c1d2e3f4a5b","revision":"3"})"})
    EXPECT_FALSE(profile::read_answer(bad)) << bad;
  struct Case {
    const char* body;
    const char* code;
  } cases[] = {{R"({"code":"handle_taken"})", "handle_taken"},
               {R"({"code":"handle_cooldown"})", "handle_cooldown"},
               {R"({"code":"other"})", "profile_unavailable"},
               {"", "profile_unavailable"},
               {R"({"code":1})", "profile_unavailable"}};
  // Two codes pass through; another code, an empty body or a code that is not a string falls back
  // to profile_unavailable.
  for (const auto& c : cases) EXPECT_EQ(profile::conflict_code(c.body), c.code) << c.body;
  const auto e = profile::error("handle_taken");
  EXPECT_EQ(e.code, "handle_taken");
  EXPECT_EQ(e.message, "Tarno account profile request failed");
}

TEST(AccountProfile, UploadBounds) {
  const std::string two_mib(profile::kAvatarUploadLimit, 'p');
  const std::string text = tarno::text::base64::encode(two_mib);
  // 2 MiB is 2,097,152 bytes, that is 699,050 groups of three and two bytes over; 699,051 groups
  // of four characters make 2,796,204, the last with one pad.
  ASSERT_EQ(text.size(), 2'796'204u);
  auto decoded = profile::decode_avatar(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), profile::kAvatarUploadLimit);
  // One byte more still fits the text bound but not the picture's.
  const std::string over = tarno::text::base64::encode(two_mib + "p");
  // The extra byte takes the place of the pad, so the length is the same and only the check on the
  // decoded size can refuse it.
  ASSERT_EQ(over.size(), 2'796'204u);
  EXPECT_FALSE(profile::decode_avatar(over));
  EXPECT_FALSE(profile::decode_avatar(text + "AAAA"));
  EXPECT_FALSE(profile::decode_avatar("QUI"));   // a missing pad
  EXPECT_FALSE(profile::decode_avatar("QUJ="));  // unused bits set
  // The minus sign belongs to the URL-safe alphabet, not to the standard one used here.
  EXPECT_FALSE(profile::decode_avatar("QU-D"));
  EXPECT_TRUE(profile::decode_avatar("QUI="));
}

TEST(AccountProfile, DownloadChecks) {
  profile::Profile p{*Uuid::parse(kId), 2, std::nullopt, std::nullopt, *Uuid::parse(kAvatar)};
  const std::string quoted = std::string("\"") + kAvatar + "\"";
  // The declared length and the body's real size are separate arguments, so that a case can make
  // them disagree.
  auto answer = [&](unsigned status, std::optional<std::string> etag, std::optional<std::string> length,
                    std::size_t body) {
    http::Response r;
    r.status = status;
    if (etag) r.headers.emplace_back("ETag", *etag);
    if (length) r.headers.emplace_back("Content-Length", *length);
    r.body.assign(body, 'x');
    return r;
  };
  EXPECT_EQ(profile::avatar_picture(p, answer(200, quoted, "3", 3)), "eHh4");
  // 262,144 bytes is the largest picture accepted; the refused cases go one byte over, once in the
  // header and once in the body.
  EXPECT_TRUE(profile::avatar_picture(p, answer(200, quoted, "262144", 262144)));
  // Each case departs from the accepted answer in one respect. The ETag must be the avatar's id in
  // quotes, character for character: the upper-case form names the same UUID and is still refused.
  struct Case {
    const char* name;
    http::Response r;
  } refused[] = {
      {"status", answer(404, quoted, "3", 3)},
      {"no etag", answer(200, std::nullopt, "3", 3)},
      {"unquoted", answer(200, kAvatar, "3", 3)},
      {"upper case", answer(200, "\"6A1C2B3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D\"", "3", 3)},
      {"weak", answer(200, "W/" + quoted, "3", 3)},
      {"no length", answer(200, quoted, std::nullopt, 3)},
      {"declared over", answer(200, quoted, "262145", 3)},
      {"length text", answer(200, quoted, "+3", 3)},
      {"body over", answer(200, quoted, "3", 262145)},
  };
  for (const auto& c : refused) EXPECT_FALSE(profile::avatar_picture(p, c.r)) << c.name;
  // With no avatar in the profile there is no id for the ETag to match, so the answer accepted
  // above is now refused.
  p.avatar_id.reset();
  EXPECT_FALSE(profile::avatar_picture(p, answer(200, quoted, "3", 3)));
}

TEST(AccountProfile, SecurityPageChecks) {
  // The issuer's own path, /id/, plays no part: scheme, host and port must agree with it, while
  // the page's path is fixed and its query and fragment are kept.
  const Url issuer = *Url::parse("https://accounts.test:8443/id/");
  auto page = profile::security_page(issuer, R"({"url":"https://accounts.test:8443/account/security/start?t=1#x"})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->text(), "https://accounts.test:8443/account/security/start?t=1#x");
  // A missing port means 443 and so differs from 8443, and one trailing slash is enough to make it
  // another path.
  for (const char* bad : {
           R"({"url":"https://other.test:8443/account/security/start"})",
           R"({"url":"http://accounts.test:8443/account/security/start"})",
           R"({"url":"https://accounts.test/account/security/start"})",
           R"({"url":"https://accounts.test:8443/account/security/start/"})",
           R"({"url":"https://u:p@accounts.test:8443/account/security/start"})",
           R"({"url":"https://u@accounts.test:8443/account/security/start"})",
           R"({"url":7})",
           R"({"link":"https://accounts.test:8443/account/security/start"})",
           "not json",
       })
    EXPECT_FALSE(profile::security_page(issuer, bad)) << bad;
  // The default port written out is the same origin.
  EXPECT_TRUE(profile::security_page(*Url::parse("https://accounts.test/"),
                                     R"({"url":"https://accounts.test:443/account/security/start"})"));
}

}  // namespace
