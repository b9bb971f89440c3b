/*
 * Plays the profile, avatar and security launch endpoints of a cloud service for tests. A request
 * enters through route, which picks the endpoint by path, checks authorization, then for a change
 * compares If-Match with the current revision before it touches the stored fields. Profile and
 * avatar share one revision, so an avatar upload makes a profile edit based on the older revision
 * stale. The setters bend later answers, and a single mutex guards the state, so a test may call
 * them while another thread is in route.
 */
#include "tarno/testing/mock_cloud_profile.hpp"

#include <openssl/rand.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "mock_cloud_sync.hpp"

namespace tarno::testing {

namespace {

MockProfileAnswer json_answer(unsigned status, const nlohmann::json& body) {
  return {status, body.dump(), {{"Content-Type", "application/json"}}};
}

// Accepts 3 to 30 bytes of lowercase ASCII letters, digits and underscores, so "ab" and "Abc" both
// fail.
bool valid_handle(const std::string& handle) {
  if (handle.size() < 3 || handle.size() > 30) return false;
  for (char c : handle)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// A body of exactly 2097152 bytes still passes, as route refuses only larger ones.
constexpr std::size_t kPictureLimit = 2 * 1024 * 1024;

}  // namespace

void MockProfile::take_handle(std::string handle) {
  std::lock_guard lock(mutex_);
  taken_.insert(std::move(handle));
}
void MockProfile::set_cooldown(bool on) {
  std::lock_guard lock(mutex_);
  cooldown_ = on;
}
void MockProfile::answer_for(std::optional<std::string> account_id) {
  std::lock_guard lock(mutex_);
  answer_for_ = std::move(account_id);
}
void MockProfile::set_avatar_etag(Etag etag) {
  std::lock_guard lock(mutex_);
  etag_ = etag;
}
// The extra zero bytes are added on download only; picture() still returns what was uploaded.
void MockProfile::set_avatar_padding(std::size_t extra) {
  std::lock_guard lock(mutex_);
  padding_ = extra;
}
void MockProfile::set_security_url(std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  security_url_ = std::move(url);
}
void MockProfile::set_origin(std::string origin) {
  std::lock_guard lock(mutex_);
  origin_ = std::move(origin);
}
std::int64_t MockProfile::revision() const {
  std::lock_guard lock(mutex_);
  return revision_;
}
std::string MockProfile::picture() const {
  std::lock_guard lock(mutex_);
  return picture_;
}
std::optional<std::string> MockProfile::avatar_id() const {
  std::lock_guard lock(mutex_);
  return avatar_id_;
}

// Reads the members without locking, so the caller must hold mutex_, as route does. Fields without
// a value are sent as JSON null, not left out.
MockProfileAnswer MockProfile::profile_answer(const std::optional<std::string>& account_id) const {
  const std::optional<std::string>& who = answer_for_ ? *answer_for_ : account_id;
  nlohmann::json body = {{"revision", revision_}};
  body["account_id"] = who ? nlohmann::json(*who) : nlohmann::json();
  body["display_name"] = display_name_ ? nlohmann::json(*display_name_) : nlohmann::json();
  body["handle"] = handle_ ? nlohmann::json(*handle_) : nlohmann::json();
  body["avatar_id"] = avatar_id_ ? nlohmann::json(*avatar_id_) : nlohmann::json();
  return json_answer(200, body);
}

std::optional<MockProfileAnswer> MockProfile::route(std::string_view method, std::string_view path,
                                                    std::string_view body, std::optional<std::string> if_match,
                                                    bool authorized, const std::optional<std::string>& account_id) {
  // The two API paths match by suffix, so a prefix before /v2 is accepted, while the launch path
  // must match whole.
  const bool is_profile = path.ends_with("/v2/me/profile");
  const bool is_avatar = path.ends_with("/v2/me/avatar");
  const bool is_launch = path == "/account/security/launch";
  if (!is_profile && !is_avatar && !is_launch) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (!authorized) return json_answer(401, {{"error", "invalid_token"}});
  if (is_launch) {
    if (method != "POST" || !body.empty()) return json_answer(400, {{"error", "invalid_request"}});
    // A set security_url_ is returned as it is and leaves the counter alone; otherwise the counter
    // makes consecutive launch URLs differ.
    const std::string url =
        security_url_ ? *security_url_ : origin_ + "/account/security/start?launch=" + std::to_string(++launches_);
    return json_answer(200, {{"url", url}});
  }
  if (method == "GET") {
    if (is_profile) return profile_answer(account_id);
    if (!avatar_id_) return json_answer(404, {{"error", "not_found"}});
    MockProfileAnswer a{200, picture_ + std::string(padding_, '\0'), {{"Content-Type", "application/octet-stream"}}};
    // With an etag_ other than these two values the answer carries no ETag header.
    if (etag_ == Etag::exact) a.headers.emplace_back("ETag", "\"" + *avatar_id_ + "\"");
    if (etag_ == Etag::unquoted) a.headers.emplace_back("ETag", *avatar_id_);
    return a;
  }
  // Every change names the revision it is based on.
  if (!if_match) return json_answer(428, {{"error", "precondition_required"}});
  // The match is on exact text: at revision 7 the header must be "7" with its quotes.
  std::string current = "\"";
  current.append(std::to_string(revision_));
  current.push_back('"');
  if (*if_match != current) return json_answer(412, {{"error", "revision_mismatch"}});
  if (is_profile && method == "PATCH") {
    // With exceptions off, broken JSON gives a discarded value, which is not an object and so gets
    // the same 422.
    auto edit = nlohmann::json::parse(body, nullptr, false);
    if (!edit.is_object()) return json_answer(422, {{"error", "invalid_edit"}});
    // Edits gather in copies, so a PATCH refused halfway leaves name, handle and revision as they
    // were.
    std::optional<std::string> name = display_name_;
    std::optional<std::string> handle = handle_;
    for (auto it = edit.begin(); it != edit.end(); ++it) {
      // The limit of 64 counts bytes, not characters. Null clears a name, but a null handle or an
      // unknown key falls through to the 422.
      if (it.key() == "display_name" && it->is_string() && it->get<std::string>().size() <= 64) {
        name = it->get<std::string>();
      } else if (it.key() == "display_name" && it->is_null()) {
        name.reset();
      } else if (it.key() == "handle" && it->is_string() && valid_handle(it->get<std::string>())) {
        handle = it->get<std::string>();
      } else {
        return json_answer(422, {{"error", "invalid_edit"}});
      }
    }
    // Sending the handle already held is no change and passes even during a cooldown. A taken
    // handle is reported before the cooldown.
    if (handle != handle_) {
      if (handle && taken_.contains(*handle)) return json_answer(409, {{"code", "handle_taken"}});
      if (cooldown_) return json_answer(409, {{"code", "handle_cooldown"}});
    }
    display_name_ = std::move(name);
    handle_ = std::move(handle);
    // An empty object also gets here and raises the revision.
    ++revision_;
    return profile_answer(account_id);
  }
  if (is_avatar && method == "PUT") {
    if (body.empty()) return json_answer(422, {{"error", "empty_picture"}});
    if (body.size() > kPictureLimit) return json_answer(413, {{"error", "too_large"}});
    picture_ = std::string(body);
    // A new id for each upload changes the ETag even when the same bytes are sent again.
    avatar_id_ = detail::random_uuid_text();
    ++revision_;
    return profile_answer(account_id);
  }
  if (is_avatar && method == "DELETE") {
    picture_.clear();
    avatar_id_.reset();
    ++revision_;
    return profile_answer(account_id);
  }
  // If-Match has passed by now, so an unsupported method without that header gets 428 instead.
  return json_answer(405, {{"error", "method_not_allowed"}});
}

}  // namespace tarno::testing
