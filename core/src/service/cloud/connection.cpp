// The authenticated connection of a replica to its sync service, and the
// sign-out the service forces by reporting this device removed.
#include <boost/asio/co_spawn.hpp>

#include "account.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/kernel/task_tracker.hpp"

namespace tarno::core::service {

namespace asio = boost::asio;
namespace oauth = cloud::oauth;
using cloud::http::Error;

namespace {

Error failure(std::string message) { return oauth::failure(std::move(message)); }

// Keychain work is file I/O here: it goes to the blocking pool.
asio::awaitable<std::expected<oauth::Tokens, std::string>> load_tokens(cloud::Replica replica) {
  auto loading = blocking::run([r = std::move(replica)] { return oauth::Tokens::load(r); });
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(loaded.error().message());
  co_return std::move(*loaded);
}

asio::awaitable<std::expected<void, std::string>> save_tokens(cloud::Replica replica, oauth::Tokens tokens) {
  auto saving = blocking::run([r = std::move(replica), t = std::move(tokens)] { return t.save(r); });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error().message());
  co_return std::expected<void, std::string>{};
}

// A failed removal is handed back as text, since cloud_connection ends with that failure;
// sign_out_removed_device makes the same removal but ignores its result.
asio::awaitable<std::expected<void, std::string>> remove_token_item(std::string account) {
  auto removing = blocking::run([id = std::move(account)]() -> std::expected<void, std::string> {
    auto removed = storage::secret_remove(id);
    if (!removed) return std::unexpected(storage::secret_error(removed.error()).message());
    return {};
  });
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(removed.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace

// Two ways lead to a connection. A replica without an account uses the test client and a stored
// secret as its token. One with an account loads its tokens, refreshes them if they soon expire,
// verifies them if they are not yet verified, and only then builds the device client. The refresh
// comes before the check, so that the check is made with tokens that are still good.
asio::awaitable<std::expected<CloudConnection, Error>> cloud_connection(Core& core, cloud::Replica replica) {
  // Tested before any secret is read or request made, so a replica marked by
  // sign_out_removed_device stays offline.
  if (replica.remote_signed_out) co_return std::unexpected(failure("This Mac was signed out"));
  if (!replica.oauth) {
    // Without an account, only a URL that test_client accepts is served; the pair it gives holds
    // the client and the base URL.
    auto loopback = cloud::test_client(replica.url);
    if (!loopback) co_return std::unexpected(failure(std::move(loopback.error())));
    auto reading = blocking::run([id = replica.token_id()]() -> std::expected<platform::SecretBuffer, std::string> {
      auto secret = storage::secret_get(id);
      if (!secret) return std::unexpected(storage::secret_error(secret.error()).message());
      return std::move(*secret);
    });
    auto secret = co_await std::move(reading);
    if (!secret) co_return std::unexpected(failure(secret.error().message()));
    co_return CloudConnection{std::move(loopback->first), std::move(loopback->second), std::move(*secret)};
  }
  const cloud::oauth::Account account = *replica.oauth;
  auto loading = load_tokens(replica);
  auto tokens = co_await std::move(loading);
  if (!tokens) {
    // Tokens that cannot be loaded leave nothing to refresh, so only a new sign-in helps.
    core.cloud->set_status("reauth_required");
    co_return std::unexpected(failure(std::move(tokens.error())));
  }
  auto& client = *core.cloud->account_client;
  if (tokens->expires_soon()) {
    auto refreshing = oauth::refresh(client, account.profile, *tokens);
    auto fresh = co_await std::move(refreshing);
    if (!fresh) {
      const auto& e = fresh.error();
      // A 400 or 401 means that the refresh itself was refused, so the user must sign in again.
      // Any other failure, such as a lost network or a 503, is returned with the status left
      // alone.
      if (e.kind == cloud::http::ErrorKind::status && (e.status == 400 || e.status == 401))
        core.cloud->set_status("reauth_required");
      co_return std::unexpected(std::move(fresh.error()));
    }
    *tokens = std::move(*fresh);
    // Saved before use: if the save fails there is no connection, rather than one on tokens that
    // exist only in memory.
    auto saving = save_tokens(replica, *tokens);
    if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(failure(std::move(saved.error())));
  }
  // A mismatch deletes the stored tokens, so that those of another account are not used again for
  // this workspace.
  if (!tokens->verified) {
    auto checking = oauth::verify(client, account, *tokens);
    auto same = co_await std::move(checking);
    if (!same) co_return std::unexpected(std::move(same.error()));
    if (!*same) {
      core.cloud->set_status("reauth_required");
      auto removing = remove_token_item(replica.token_id());
      if (auto removed = co_await std::move(removing); !removed)
        co_return std::unexpected(failure(std::move(removed.error())));
      co_return std::unexpected(failure("This workspace is bound to a different account"));
    }
    auto saving = save_tokens(replica, *tokens);
    if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(failure(std::move(saved.error())));
  }
  // The lambda holds the core by reference, so the caller must keep the core alive until this
  // coroutine ends.
  auto making = blocking::database([&core] { return cloud_http(core); });
  auto device_client = co_await std::move(making);
  if (!device_client) co_return std::unexpected(failure(device_client.error().message()));
  auto base = oauth::service(account.profile);
  if (!base) co_return std::unexpected(failure(std::move(base.error())));
  co_return CloudConnection{std::move(*device_client), std::move(*base), platform::SecretBuffer(tokens->access)};
}

// Does its store and secret work on the calling thread, so call it from a pool, as permission in
// the exchange does. A repeated call, or one for a replica without an account, succeeds and
// changes nothing.
std::expected<void, std::string> sign_out_removed_device(Core& core, cloud::Replica replica) {
  if (replica.remote_signed_out || !replica.oauth) return {};
  std::optional<oauth::Tokens> tokens;
  // Loaded before the secret is removed below, as the revocation needs the tokens. A failed load
  // costs only the revocation.
  if (auto loaded = oauth::Tokens::load(replica)) tokens = std::move(*loaded);
  // The mark is stored first: if a later step fails, the stored replica already keeps
  // cloud_connection from connecting.
  replica.remote_signed_out = true;
  if (auto written = storage::cloud::write_replica(core.store(), replica); !written)
    return std::unexpected(written.error().message());
  if (auto removed = core.store().remove("cloud_local", "account_profile"); !removed)
    return std::unexpected(removed.error().message());
  core.cloud->set_status("device_removed");
  {
    std::lock_guard lock(core.cloud->sign_in_mutex);
    core.cloud->sign_in.enrollment.reset();
  }
  (void)storage::secret_remove(replica.token_id());
  // Revoking runs as a background task whose result nobody waits for, so the local sign-out does
  // not depend on the network.
  if (tokens && oauth::endpoint(replica.oauth->profile, "revoke")) {
    // The lambda captures nothing and takes all it uses as parameters: a coroutine's frame keeps
    // its parameters, while captures would die with the temporary lambda.
    core.tasks().spawn([](std::shared_ptr<cloud::http::Client> client, oauth::Profile profile,
                          oauth::Tokens tokens) -> asio::awaitable<void> {
      auto revoking = oauth::revoke_session(*client, std::move(profile), std::move(tokens));
      co_await std::move(revoking);
    }(core.cloud->account_client, replica.oauth->profile, std::move(*tokens)));
  }
  return {};
}

}  // namespace tarno::core::service
