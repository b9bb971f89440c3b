/*
 * Tells the account service to end the sessions this device holds, as a best effort: each failure
 * ends that step quietly and nothing is reported back. revoke_local_sessions gathers up to two
 * sessions, one from a login still pending in the keychain and one bound to the replica, and
 * revokes them through one client. It reads the stored secrets but doesn't remove them.
 */
#include "tarno/kernel/awaitable_operators.hpp"

#include "tarno/core/storage/secrets.hpp"

#include "tarno/core/cloud/oauth.hpp"

namespace tarno::core::cloud::oauth {

namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;

// Profile and tokens come by value because the coroutine outlives the call that made it; the
// client is a reference and must live until it ends.
asio::awaitable<void> revoke_session(http::Client& client, Profile profile, Tokens tokens) {
  auto url = endpoint(profile, "revoke");
  if (!url) co_return;
  http::Request request;
  request.method = "POST";
  request.url = *url;
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = "refresh_token=" + form_encode(tokens.refresh);
  auto sending = client.send(std::move(request));
  auto answer = co_await std::move(sending);
  (void)answer;
}

namespace {

// Holding the shared pointer keeps the client alive for the reference that revoke_session uses
// while it waits.
asio::awaitable<void> maybe_revoke(std::shared_ptr<http::Client> client,
                                   std::optional<std::pair<Profile, Tokens>> side) {
  if (!side) co_return;
  auto revoking = revoke_session(*client, std::move(side->first), std::move(side->second));
  co_await std::move(revoking);
}

}  // namespace

asio::awaitable<void> revoke_local_sessions(std::filesystem::path data_dir, std::optional<Replica> replica) {
  std::optional<std::pair<Profile, Tokens>> pending;
  if (auto secret = storage::secret_get(pending_cloud_login_id(data_dir.native())); secret) {
    if (auto pair = read_login_pair(secret->view()); pair)
      pending.emplace(pair->first.profile, std::move(pair->second));
  }
  std::optional<std::pair<Profile, Tokens>> bound;
  if (replica && replica->oauth) {
    if (auto tokens = Tokens::load(*replica); tokens) bound.emplace(replica->oauth->profile, std::move(*tokens));
  }
  // With no session found, no client is built.
  if (!pending && !bound) co_return;
  auto builder = http::cloud_http_builder(std::chrono::seconds(8));
  if (!builder) co_return;
  auto client = builder->build();
  if (!client) co_return;
  // A side without a session returns at once, so both can be passed on without checking which is
  // set.
  auto both = maybe_revoke(*client, std::move(pending)) && maybe_revoke(*client, std::move(bound));
  co_await std::move(both);
}

}  // namespace tarno::core::cloud::oauth
