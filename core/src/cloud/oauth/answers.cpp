// The readers of what the account service answers and of what the
// keychain holds: plain values, no I/O, fuzzed.
#include <limits>

#include "tarno/core/cloud/oauth.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/json/record.hpp"
#include "tarno/text/base64.hpp"

namespace tarno::core::cloud::oauth {

namespace {

// Folds ASCII letters alone, independent of locale, so "Bearer" and "bearer" match as token types.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct RefreshClaims {
  Uuid jti;
  friend constexpr auto json_record(json::tag<RefreshClaims>) {
    // A token payload carries more claims than jti; without ignore_unknown they would make the
    // read fail.
    return json::record<RefreshClaims>("RefreshClaims", json::field("jti", &RefreshClaims::jti)).ignore_unknown();
  }
};

http::Error decode_error(std::string message) { return failure("Could not read the Tarno answer: " + message); }

// Stops at the largest value instead of wrapping, so a huge lifetime can't turn into an expiry in
// the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

Tokens::~Tokens() {
  platform::secure_wipe(access.data(), access.size());
  platform::secure_wipe(refresh.data(), refresh.size());
}

// True from 30 seconds before expiry, bounds included: with expiry 1000 it turns true at 970 and
// is still false at 969.
bool Tokens::expires_soon(std::uint64_t at) const { return expiry <= saturating_add(at, 30); }

// Takes the jti claim from the part between the first and second dot, decoded as base64url JSON.
// For "h.p.s" that is "p"; with one dot it is all that follows. A refresh token of another shape
// gives nullopt rather than an error.
std::optional<Uuid> Tokens::refresh_id() const {
  const auto first = refresh.find('.');
  if (first == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(refresh).substr(first + 1);
  const auto second = rest.find('.');
  if (second != std::string_view::npos) rest = rest.substr(0, second);
  auto bytes = text::base64url::decode(rest);
  if (!bytes) return std::nullopt;
  std::string_view payload(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto claims = json::read_text<RefreshClaims>(payload);
  if (!claims) return std::nullopt;
  return claims->jti;
}

Outcome<Tokens> read_token_response(std::string_view body, std::uint64_t at) {
  auto answer = json::read_text<TokenResponse>(body);
  if (!answer) return std::unexpected(decode_error(answer.error()));
  // Has to be worked out before the moves below, which leave the answer's strings without their
  // contents.
  const bool ok = iequals(answer->token_type, "bearer") && !answer->access_token.empty() &&
                  !answer->refresh_token.empty() && answer->expires_in != 0;
  // Both tokens move into this object before a bad answer is turned down, so its destructor wipes
  // them on that path too.
  Tokens tokens;
  tokens.access = std::move(answer->access_token);
  tokens.refresh = std::move(answer->refresh_token);
  platform::secure_wipe(answer->access_token.data(), answer->access_token.size());
  platform::secure_wipe(answer->refresh_token.data(), answer->refresh_token.size());
  if (!ok) return std::unexpected(failure("Invalid Tarno token response"));
  tokens.expiry = saturating_add(at, answer->expires_in);
  return tokens;
}

// A legacy answer needs just a subject of 1 to 512 bytes. Otherwise the account and personal space
// ids must also be present, not nil and different from each other.
Outcome<Session> read_session(std::string_view body, bool legacy) {
  auto session = json::read_text<Session>(body);
  if (!session) return std::unexpected(decode_error(session.error()));
  bool ok = !session->subject.empty() && session->subject.size() <= 512;
  if (!legacy) {
    const Uuid nil{};
    ok = ok && session->account_id && session->personal_space_id && *session->account_id != nil &&
         *session->personal_space_id != nil && *session->account_id != *session->personal_space_id;
  }
  if (!ok) return std::unexpected(failure("Invalid Tarno account identity"));
  return std::move(*session);
}

// Reads the array that write_login_pair makes: the account first, the tokens second.
std::expected<std::pair<Account, Tokens>, std::string> read_login_pair(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  if (!value->is_array() || value->size() != 2)
    return std::unexpected(std::string("invalid length, expected a tuple of size 2"));
  auto account = json::read<Account>((*value)[0]);
  if (!account) return std::unexpected(std::move(account.error()));
  // Must run before the wipe below, which overwrites the strings it reads from. A failure is
  // reported after the wipe, so those strings are cleared in either case.
  auto tokens = json::read<Tokens>((*value)[1]);
  auto& access = (*value)[1];
  if (access.is_object())
    for (auto& [k, v] : access.items())
      if (v.is_string()) {
        auto& s = v.get_ref<std::string&>();
        platform::secure_wipe(s.data(), s.size());
      }
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return std::pair{std::move(*account), std::move(*tokens)};
}

platform::SecretBuffer write_login_pair(const Account& account, const Tokens& tokens) {
  std::string text = "[";
  text += json::write(account);
  text += ',';
  text += json::write(tokens);
  text += ']';
  platform::SecretBuffer out(text);
  // The text holds the tokens in plain form, so it is wiped once out has been built from it.
  platform::secure_wipe(text.data(), text.size());
  return out;
}

}  // namespace tarno::core::cloud::oauth
