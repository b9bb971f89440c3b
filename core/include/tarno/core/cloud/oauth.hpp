#pragma once
// The cloud account's OAuth side: the client settings' URLs, the token
// endpoint (code exchange and refresh), the session check that names the
// account behind an access token, the tokens kept per replica in the
// keychain, the sign-in flow with PKCE (S256) and refresh-token revocation.
// Nothing here holds state; callers pass the client and the records.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarno/core/cloud/http.hpp"
#include "tarno/core/cloud/replica.hpp"
#include "tarno/core/cloud/url.hpp"
#include "tarno/platform/secret_buffer.hpp"

namespace tarno::core::cloud::oauth {

template <class T>
using Outcome = std::expected<T, http::Error>;

inline http::Error failure(std::string message) {
  return http::Error{http::ErrorKind::protocol, std::move(message), 0};
}

// The addresses the build names: the legacy account service's issuer and
// the hosted services the device report is for. Empty unless configured;
// test builds read them from the environment so that a mock can play them.
struct ServiceAddresses {
  std::string legacy_issuer;
  std::string account_service;  // scheme and host, no trailing "/"
  std::string sync_service;     // with its trailing "/"
  std::string report_url;
};
const ServiceAddresses& service_addresses();

inline constexpr std::string_view kDesktopScheme = "app.tarno.desktop";
inline constexpr std::string_view kSandboxScheme = "app.tarno.sbx";
inline constexpr std::string_view kFullScope =
    "openid offline_access tarno.sync.read tarno.sync.write tarno.profile.read tarno.profile.write";
inline constexpr std::string_view kLegacyScope = "openid offline_access tarno.sync.read tarno.sync.write";

// ---- Profile ----
std::expected<Url, std::string> issuer(const Profile& profile);
// The resource with a trailing "/" on its path.
std::expected<Url, std::string> service(const Profile& profile);
// The issuer without trailing "/", then "/oauth/" and the name.
std::expected<Url, std::string> endpoint(const Profile& profile, std::string_view name);
bool uses_legacy_service(const Profile& profile);
// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now();
std::uint64_t seconds_since_epoch(std::chrono::system_clock::time_point at);

// ---- Tokens ----
struct Tokens {
  std::string access;
  std::string refresh;
  std::uint64_t expiry = 0;
  bool verified = false;

  Tokens() = default;
  Tokens(const Tokens&) = default;
  Tokens(Tokens&&) = default;
  Tokens& operator=(const Tokens&) = default;
  Tokens& operator=(Tokens&&) = default;
  ~Tokens();

  friend constexpr auto json_record(json::tag<Tokens>) {
    return json::record<Tokens>("Tokens", json::field("access", &Tokens::access),
                                json::field("refresh", &Tokens::refresh), json::field("expiry", &Tokens::expiry),
                                json::field("verified", &Tokens::verified).or_default(false))
        .ignore_unknown();
  }

  bool expires_soon(std::uint64_t at) const;
  bool expires_soon() const { return expires_soon(now()); }
  std::optional<Uuid> refresh_id() const;
  // The replica's keychain copy.
  static std::expected<Tokens, std::string> load(const Replica& replica);
  std::expected<void, std::string> save(const Replica& replica) const;
};

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
  std::string token_type;

  friend constexpr auto json_record(json::tag<TokenResponse>) {
    return json::record<TokenResponse>("TokenResponse", json::field("access_token", &TokenResponse::access_token),
                                       json::field("refresh_token", &TokenResponse::refresh_token),
                                       json::field("expires_in", &TokenResponse::expires_in),
                                       json::field("token_type", &TokenResponse::token_type))
        .ignore_unknown();
  }
};

struct Session {
  std::string subject;
  std::optional<Uuid> account_id;
  std::optional<Uuid> personal_space_id;

  friend constexpr auto json_record(json::tag<Session>) {
    return json::record<Session>("Session", json::field("subject", &Session::subject),
                                 json::field("account_id", &Session::account_id),
                                 json::field("personal_space_id", &Session::personal_space_id))
        .ignore_unknown();
  }
};

// The token answer checked and turned into tokens expiring at `at` +
// expires_in (saturating).
Outcome<Tokens> read_token_response(std::string_view body, std::uint64_t at);
// The session answer checked for the current or the legacy service.
Outcome<Session> read_session(std::string_view body, bool legacy);
// The pending sign-in pair: [account, tokens].
std::expected<std::pair<Account, Tokens>, std::string> read_login_pair(std::string_view text);
platform::SecretBuffer write_login_pair(const Account& account, const Tokens& tokens);

using Pairs = std::vector<std::pair<std::string, std::string>>;
boost::asio::awaitable<Outcome<Tokens>> issue(http::Client& client, Profile profile, Pairs pairs);
boost::asio::awaitable<Outcome<Tokens>> refresh(http::Client& client, Profile profile, Tokens tokens);
boost::asio::awaitable<Outcome<Account>> verified_account(http::Client& client, Profile profile,
                                                          platform::SecretBuffer access);
// Sets tokens.verified to the result when the check ran.
boost::asio::awaitable<Outcome<bool>> verify(http::Client& client, Account account, Tokens& tokens);

// ---- Sign-in ----
std::string code_challenge(std::string_view verifier);

struct Flow {
  Profile profile;
  std::string state;
  std::string verifier;
  std::chrono::steady_clock::time_point created;

  Flow() = default;
  Flow(Flow&&) = default;
  Flow& operator=(Flow&&) = default;
  ~Flow();

  static Outcome<std::pair<Flow, Url>> begin(const Profile& profile);
  // The authorization code of the callback.
  Outcome<platform::SecretBuffer> code(
      std::string_view callback, std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) const;
};

boost::asio::awaitable<Outcome<std::pair<Account, Tokens>>> finish(http::Client& client, Flow flow,
                                                                   std::string callback);

struct Enrollment {
  Account account;
  Tokens tokens;
  std::chrono::steady_clock::time_point created;
  Uuid ticket;
};

struct State {
  std::optional<Flow> flow;
  std::optional<Enrollment> enrollment;
};

// ---- Pending sign-in and revocation ----
// "sync-login:" and the base64url SHA-256 of the path's bytes.
std::string pending_cloud_login_id(std::string_view path);

// Never fails; the answer is not looked at.
boost::asio::awaitable<void> revoke_session(http::Client& client, Profile profile, Tokens tokens);
// Revokes the pending sign-in's and the replica's refresh tokens at once.
boost::asio::awaitable<void> revoke_local_sessions(std::filesystem::path data_dir, std::optional<Replica> replica);

}  // namespace tarno::core::cloud::oauth
