/*
 * Runs the browser side of an OAuth sign-in with PKCE. Flow::begin checks the profile, makes a
 * random verifier and state, and returns them in a Flow next to the URL to open. Flow::code later
 * takes the callback, checks it against that same Flow and hands out the authorization code. The
 * verifier stays behind in the Flow until the code is exchanged for tokens, so the Flow must live
 * from begin to that exchange.
 */
#include <array>

#include "tarno/core/cloud/crypto.hpp"
#include "tarno/text/base64.hpp"

#include "tarno/core/cloud/oauth.hpp"

namespace tarno::core::cloud::oauth {

namespace {

constexpr std::size_t kCallbackLimit = 8192;
constexpr auto kFlowLife = std::chrono::seconds(600);

bool https_endpoint(const Url& url) {
  return url.scheme() == "https" && url.has_host() && !url.has_user() && !url.has_password() && !url.has_query() &&
         !url.has_fragment();
}

// 32 random bytes make 43 base64url characters before any padding, the shortest verifier PKCE
// allows. The raw bytes are wiped because the text can be derived from them.
Outcome<std::string> random_text() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto filled = crypto::random_fill(bytes); !filled) return std::unexpected(failure(filled.error()));
  std::string text = text::base64url::encode(ByteView(bytes.data(), bytes.size()));
  platform::secure_wipe(bytes.data(), bytes.size());
  return text;
}

}  // namespace

// Hashes the verifier's text, not the random bytes behind it, since the server repeats the hash
// over the text it receives.
std::string code_challenge(std::string_view verifier) {
  const auto digest = crypto::sha256(bytes_of(verifier));
  return text::base64url::encode(ByteView(digest.data(), digest.size()));
}

Flow::~Flow() { platform::secure_wipe(verifier.data(), verifier.size()); }

Outcome<std::pair<Flow, Url>> Flow::begin(const Profile& profile) {
  for (const std::string* text : {&profile.issuer, &profile.resource}) {
    auto url = Url::parse(*text);
    if (!url) return std::unexpected(failure(url.error()));
    if (!https_endpoint(*url)) return std::unexpected(failure("Use the configured HTTPS cloud endpoint"));
  }
  auto redirect = Url::parse(profile.redirect_uri);
  if (!redirect) return std::unexpected(failure(redirect.error()));
  // What passes has the shape scheme:/oauth2redirect, with a single slash and no host; the search
  // for "//" also refuses an empty authority.
  if ((redirect->scheme() != kDesktopScheme && redirect->scheme() != kSandboxScheme) || redirect->has_host() ||
      redirect->path() != "/oauth2redirect" || redirect->has_query() || redirect->has_fragment() ||
      redirect->has_user() || redirect->text().find("//") != std::string::npos)
    return std::unexpected(failure("Invalid Tarno login callback"));
  if (profile.client_id.empty() || profile.client_id.size() > 128)
    return std::unexpected(failure("Invalid Tarno login client"));
  auto verifier = random_text();
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  auto state = random_text();
  if (!state) return std::unexpected(std::move(state.error()));
  const std::string challenge = code_challenge(*verifier);
  auto authorize = endpoint(profile, "authorize");
  if (!authorize) return std::unexpected(failure(authorize.error()));
  // The challenge goes into the browser's URL, not the verifier. with_query_pairs does the
  // encoding, so the values are passed raw.
  Url url = authorize->with_query_pairs({{"response_type", "code"},
                                         {"client_id", profile.client_id},
                                         {"redirect_uri", profile.redirect_uri},
                                         {"resource", profile.resource},
                                         {"scope", uses_legacy_service(profile) ? kLegacyScope : kFullScope},
                                         {"state", *state},
                                         {"code_challenge", challenge},
                                         {"code_challenge_method", "S256"}});
  Flow flow;
  flow.profile = profile;
  flow.state = std::move(*state);
  flow.verifier = std::move(*verifier);
  // A steady clock keeps the lifetime check in code independent of changes to the wall clock.
  flow.created = std::chrono::steady_clock::now();
  return std::pair{std::move(flow), std::move(url)};
}

Outcome<platform::SecretBuffer> Flow::code(std::string_view callback, std::chrono::steady_clock::time_point at) const {
  // A flow is over at exactly 600 seconds, not just past them.
  if (callback.size() > kCallbackLimit || at - created >= kFlowLife)
    return std::unexpected(failure("Tarno sign-in expired"));
  auto url = Url::parse(callback);
  if (!url) return std::unexpected(failure(url.error()));
  std::optional<std::string> code;
  std::optional<std::string> got_state;
  if (url->query()) {
    for (auto& [name, value] : form_decode(*url->query())) {
      if (name == "code") {
        // A second code or state is refused instead of letting the first or last one win.
        if (code) return std::unexpected(failure("Invalid Tarno sign-in response"));
        code = std::move(value);
      } else if (name == "state") {
        if (got_state) return std::unexpected(failure("Invalid Tarno sign-in response"));
        got_state = std::move(value);
      } else if (name == "error") {
        return std::unexpected(failure("Invalid Tarno sign-in response"));
      }
    }
  }
  // The code moves to a SecretBuffer and the plain string is wiped before the checks below, so
  // their early returns don't leave it behind.
  platform::SecretBuffer out(code ? std::string_view(*code) : std::string_view());
  if (code) platform::secure_wipe(code->data(), code->size());
  // The callback is in normal form here but redirect_uri is compared as stored, so the profile
  // must hold it in normal form already. A fragment survives without_query and breaks the match.
  if (url->without_query() != profile.redirect_uri || !got_state || *got_state != state)
    return std::unexpected(failure("Invalid Tarno sign-in callback"));
  if (out.empty()) return std::unexpected(failure("Missing Tarno authorization code"));
  return out;
}

}  // namespace tarno::core::cloud::oauth
