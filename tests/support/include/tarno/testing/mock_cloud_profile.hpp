#pragma once
// The account profile side of the mock cloud: `v2/me/profile` (GET, and
// PATCH with an `if-match` revision), `v2/me/avatar` (PUT, GET with its
// `etag`, DELETE) under any sync base, and the account service's
// POST /account/security/launch. One profile, for the account the mock
// signs in; revisions count up from 1 with every change.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarno::testing {

struct MockRequest;

struct MockProfileAnswer {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class MockProfile {
 public:
  enum class Etag { exact, missing, unquoted };

  // Handles owned by other accounts: a change to one is 409 handle_taken.
  void take_handle(std::string handle);
  // While on, a change of the handle is 409 handle_cooldown.
  void set_cooldown(bool on);
  // Answers carry this account id instead of the signed-in one.
  void answer_for(std::optional<std::string> account_id);
  // How the picture's download is labelled, and bytes added to it.
  void set_avatar_etag(Etag etag);
  void set_avatar_padding(std::size_t extra);
  // The launch answer's "url"; none: the issuer's own start page.
  void set_security_url(std::optional<std::string> url);
  void set_origin(std::string origin);

  std::int64_t revision() const;
  std::string picture() const;
  std::optional<std::string> avatar_id() const;

  // None when the request is not the profile's. `authorized`: the bearer
  // token is a current one; `account_id`: the signed-in account.
  std::optional<MockProfileAnswer> route(std::string_view method, std::string_view path, std::string_view body,
                                         std::optional<std::string> if_match, bool authorized,
                                         const std::optional<std::string>& account_id);

 private:
  MockProfileAnswer profile_answer(const std::optional<std::string>& account_id) const;

  mutable std::mutex mutex_;
  std::int64_t revision_ = 1;
  std::optional<std::string> display_name_ = "Test User";
  std::optional<std::string> handle_ = "tester";
  std::optional<std::string> avatar_id_;
  std::string picture_;
  std::set<std::string> taken_;
  bool cooldown_ = false;
  std::optional<std::optional<std::string>> answer_for_;
  Etag etag_ = Etag::exact;
  std::size_t padding_ = 0;
  std::optional<std::string> security_url_;
  std::string origin_;
  std::uint64_t launches_ = 0;
};

}  // namespace tarno::testing
