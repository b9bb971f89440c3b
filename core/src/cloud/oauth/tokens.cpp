/*
 * Exchanges, checks and stores OAuth tokens. finish and refresh differ in the grant they send, and
 * both go through issue, which posts the form and reads the answer. verified_account then asks the
 * session endpoint whom an access token belongs to; finish builds the Account from that, while
 * verify compares it with an account already known. load and save keep a replica's tokens in the
 * keychain under its token id.
 */
#include <limits>

#include "tarno/core/cloud/crypto.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/json/parse.hpp"
#include "tarno/json/record.hpp"
#include "tarno/text/base64.hpp"

#include "tarno/core/cloud/oauth.hpp"

namespace tarno::core::cloud::oauth {

namespace asio = boost::asio;

std::expected<Tokens, std::string> Tokens::load(const Replica& replica) {
  auto secret = storage::secret_get(replica.token_id());
  if (!secret) return std::unexpected(storage::secret_error(secret.error()).message());
  auto tokens = json::read_text<Tokens>(secret->view());
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return std::move(*tokens);
}

std::expected<void, std::string> Tokens::save(const Replica& replica) const {
  platform::SecretBuffer text(json::write(*this));
  auto stored = storage::secret_put(replica.token_id(), text.view());
  if (!stored) return std::unexpected(storage::secret_error(stored.error()).message());
  return {};
}

// Adds the client id and resource that both grants need, so callers pass just the fields of their
// own grant.
asio::awaitable<Outcome<Tokens>> issue(http::Client& client, Profile profile, Pairs pairs) {
  pairs.emplace_back("client_id", profile.client_id);
  pairs.emplace_back("resource", profile.resource);
  auto url = endpoint(profile, "token");
  if (!url) co_return std::unexpected(failure(url.error()));
  http::Request request;
  request.method = "POST";
  request.url = *url;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  for (const auto& [name, value] : pairs) {
    if (!request.body.empty()) request.body += '&';
    request.body += form_encode(name);
    request.body += '=';
    request.body += form_encode(value);
  }
  // The pairs can hold a refresh token, or a code and verifier. They are wiped once encoded into
  // the body, before the wait on the network.
  for (auto& [name, value] : pairs) platform::secure_wipe(value.data(), value.size());
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status >= 400 && response->status <= 599)
    co_return std::unexpected(http::status_error(response->status));
  // now() is read after the answer has arrived, so expires_in counts from then and not from when
  // the request was sent.
  auto tokens = read_token_response(response->body, now());
  // Runs before the result is returned, so the body is wiped even when it couldn't be read.
  platform::secure_wipe(response->body.data(), response->body.size());
  co_return tokens;
}

asio::awaitable<Outcome<Tokens>> refresh(http::Client& client, Profile profile, Tokens tokens) {
  Pairs pairs{{"grant_type", "refresh_token"}, {"refresh_token", tokens.refresh}};
  auto issuing = issue(client, std::move(profile), std::move(pairs));
  co_return co_await std::move(issuing);
}

asio::awaitable<Outcome<Account>> verified_account(http::Client& client, Profile profile,
                                                   platform::SecretBuffer access) {
  const bool legacy = uses_legacy_service(profile);
  auto base = service(profile);
  if (!base) co_return std::unexpected(failure(base.error()));
  // The relative paths rely on service returning a base that ends in a slash. The same legacy flag
  // must go to read_session, which expects account and space ids from the newer endpoint alone.
  auto url = base->join(legacy ? "v1/session" : "v2/session");
  if (!url) co_return std::unexpected(failure(url.error()));
  http::Request request;
  request.url = *url;
  request.headers.push_back({"Authorization", "Bearer " + std::string(access.view()), true});
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status >= 400 && response->status <= 599)
    co_return std::unexpected(http::status_error(response->status));
  auto session = read_session(response->body, legacy);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return Account{std::move(profile), std::move(session->subject), session->account_id, session->personal_space_id};
}

// An error means the check couldn't be made and leaves tokens.verified as it was; false means the
// service named someone else. The caller's tokens must outlive the coroutine, which writes to them
// after waiting.
asio::awaitable<Outcome<bool>> verify(http::Client& client, Account account, Tokens& tokens) {
  auto checking = verified_account(client, account.profile, platform::SecretBuffer(tokens.access));
  auto session = co_await std::move(checking);
  if (!session) co_return std::unexpected(std::move(session.error()));
  bool match = session->subject == account.subject;
  // Ids are compared just when the known account has them, so one stored from the legacy service,
  // without ids, is matched by subject alone.
  if (account.account_id) match = match && session->account_id == account.account_id;
  if (account.personal_space_id) match = match && session->personal_space_id == account.personal_space_id;
  tokens.verified = match;
  co_return match;
}

// Hashes the path's text, so the same directory spelled differently gives another id; whoever
// stores the login and whoever reads it must pass the same spelling.
std::string pending_cloud_login_id(std::string_view path) {
  const auto digest = crypto::sha256(bytes_of(path));
  return "sync-login:" + text::base64url::encode(ByteView(digest.data(), digest.size()));
}

// Goes from callback to code, tokens and account in that order, and stops at the first failure.
// Tokens are returned just together with the account the service named for them, so a failed
// account check yields neither.
asio::awaitable<Outcome<std::pair<Account, Tokens>>> finish(http::Client& client, Flow flow, std::string callback) {
  auto code = flow.code(callback);
  if (!code) co_return std::unexpected(std::move(code.error()));
  Pairs pairs{{"grant_type", "authorization_code"},
              {"code", std::string(code->view())},
              {"code_verifier", flow.verifier},
              {"redirect_uri", flow.profile.redirect_uri}};
  // The code now lives in pairs, which issue wipes after encoding, so this copy is no longer
  // needed.
  code->clear();
  auto issuing = issue(client, flow.profile, std::move(pairs));
  auto tokens = co_await std::move(issuing);
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  auto checking = verified_account(client, flow.profile, platform::SecretBuffer(tokens->access));
  auto account = co_await std::move(checking);
  if (!account) co_return std::unexpected(std::move(account.error()));
  co_return std::pair{std::move(*account), std::move(*tokens)};
}

}  // namespace tarno::core::cloud::oauth
