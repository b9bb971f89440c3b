// Saved proxy profiles and the proxy test: proxies.list, .save, .delete and
// .test, the profile and password read from a request, and the keychain
// accounts with their clean-up journal.
#include "tarno/core/service/proxies.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/proxy/connect.hpp"
#include "tarno/core/proxy/exchange.hpp"
#include "tarno/core/rpc/failure.hpp"
#include "tarno/core/rpc/params.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/service/mcp_profiles.hpp"
#include "tarno/core/storage/secrets.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/record.hpp"
#include "tarno/kernel/timeout.hpp"
#include "tarno/platform/random.hpp"
#include "tarno/protocol/host_profile.hpp"

namespace tarno::core::service::proxies {
namespace {

namespace asio = boost::asio;
using json::Value;
using protocol::RpcError;
using protocol::proxy::invalid;
using Result = std::expected<Value, RpcError>;

constexpr std::string_view kProfiles = "proxies";
// Rows are keyed by keychain account and repeat that account under "account". A row says the
// account may have no profile behind it; cleanup_proxy_secret settles which is the case and then
// drops the row.
constexpr std::string_view kJournal = "proxy_secret_cleanup";
// Bounds the connection through the proxy alone. In test_proxy the wait for the configuration lock
// and the keychain read come before this clock starts.
constexpr auto kTestLimit = std::chrono::seconds(15);

// Guards the sweep in pending_cleanups: a journal row whose account lacks this prefix is passed
// over, so the sweep cannot delete a keychain entry of another kind.
bool proxy_account(std::string_view account) { return account.size() >= 6 && account.starts_with("proxy:"); }

// Just a literal JSON true counts. A missing member, 1 or "true" leaves the request without the
// extra agent checks in save, remove and proxy_input.
bool agent_route(const Value& params) { return dispatch::member(params, "mcp_use_saved_route") == Value(true); }

// The request's new password: a non-empty string.
std::optional<std::string> new_secret(const Value& params) {
  // Empty text counts as no new password, so the stored one stays in use. Other JSON types also
  // yield none here; proxy_input is what refuses them.
  const Value& value = dispatch::member(params, "secret");
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

// The account is the key as well as the content, so recording the same account twice leaves one
// row.
std::expected<void, RpcError> record_cleanup(Core& core, const std::string& account) {
  if (auto put = core.store().put(kJournal, account, Value{{"account", account}}); !put)
    return std::unexpected(failure(put.error()));
  return {};
}

// Finishes what an interrupted or failed save or delete left behind. An account that still cannot
// be removed keeps its row for the next run and does not fail the request; an unreadable journal
// does.
std::expected<void, RpcError> pending_cleanups(Core& core) {
  auto rows = core.store().list<Value>(kJournal);
  if (!rows) return std::unexpected(failure(rows.error()));
  for (const auto& row : *rows) {
    const Value& account = dispatch::member(row, "account");
    if (account.is_string() && proxy_account(account.get_ref<const std::string&>()))
      cleanup_proxy_secret(core, account.get<std::string>());
  }
  return {};
}

// Runs under the configuration lock taken by configure_proxy. The order is journal row, keychain
// entry, profile row, journal row removed. Stopping between any two steps leaves a row from which
// the next save or delete can tell whether the account is in use.
Result save(Core& core, const Value& params) {
  auto read = proxy_input(core, params);
  if (!read) return std::unexpected(std::move(read.error()));
  ProxyProfile& profile = *read;
  std::optional<ProxyProfile> stored;
  // An empty id means a new profile. With an id the stored row is needed for the agent's revision
  // check and to learn which account the save replaces.
  if (!profile.id.empty()) {
    auto loaded = proxy_profile(core, profile.id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    stored = std::move(*loaded);
    if (agent_route(params))
      if (auto checked = mcp_profiles::check_revision(params, *stored); !checked)
        return std::unexpected(std::move(checked.error()));
  }
  // Run for its checks: the password, new or stored, must suit the profile before anything is
  // written. The returned copy is wiped at once, and new_secret reads the request again for the
  // keychain write.
  auto password = proxy_secret_input(params, profile);
  if (!password) return std::unexpected(std::move(password.error()));
  if (password->has_value()) proxy::wipe(**password);
  if (profile.id.empty()) profile.id = platform::uuid_v4_string();

  if (auto secret = new_secret(params)) {
    // A new password gets a fresh account instead of overwriting the old one, so the stored
    // profile keeps a working password until its row is replaced.
    const std::string account = "proxy:" + platform::uuid_v4_string();
    if (auto recorded = record_cleanup(core, account); !recorded) return std::unexpected(std::move(recorded.error()));
    auto written = storage::secret_put(account, *secret);
    proxy::wipe(*secret);
    // A failed write may still have left something under the account, so the clean-up runs here
    // too. If that also fails, the journal row remains.
    if (!written) {
      cleanup_proxy_secret(core, account);
      return std::unexpected(credential_error());
    }
    profile.credential_id = account;
  }
  const std::optional<std::string> old_account = stored ? stored->credential_id : std::nullopt;
  if (auto put = core.store().put(kProfiles, profile.id, profile); !put) {
    // Clears just an account made in this call. When the profile kept its old account, the row
    // still in the store depends on it.
    if (profile.credential_id && profile.credential_id != old_account)
      cleanup_proxy_secret(core, *profile.credential_id);
    return std::unexpected(failure(put.error()));
  }
  // The profile now names the account, so its row is no longer needed. A failure is ignored
  // because the next sweep finds the account named and drops the row without touching the
  // keychain.
  if (profile.credential_id) (void)core.store().remove(kJournal, *profile.credential_id);
  // True when the password was replaced or when clearing the username dropped the credential. The
  // old account goes after the new profile row is stored, never before.
  if (old_account && old_account != profile.credential_id) {
    (void)record_cleanup(core, *old_account);
    cleanup_proxy_secret(core, *old_account);
  }
  return json::to_value(profile);
}

Result remove(Core& core, const Value& params) {
  auto id = service::string(params, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  const std::string profile_id(*id);
  auto stored = proxy_profile(core, profile_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (agent_route(params))
    if (auto checked = mcp_profiles::check_revision(params, *stored); !checked)
      return std::unexpected(std::move(checked.error()));
  // A profile still named by a host's proxy_id is refused, since deleting it would leave that host
  // pointing at nothing.
  auto hosts = core.store().list<Value>("hosts");
  if (!hosts) return std::unexpected(failure(hosts.error()));
  for (const auto& host : *hosts)
    if (dispatch::member(host, "proxy_id") == Value(profile_id))
      return std::unexpected(RpcError::localized("proxy_in_use", "core.proxy.in_use"));
  // Recorded while the profile still names the account. If the removal below fails, the next sweep
  // sees the account in use and drops just the row; if it succeeds and the keychain step does not,
  // the row keeps the account findable.
  if (stored->credential_id)
    if (auto recorded = record_cleanup(core, *stored->credential_id); !recorded)
      return std::unexpected(std::move(recorded.error()));
  if (auto removed = core.store().remove(kProfiles, profile_id); !removed)
    return std::unexpected(failure(removed.error()));
  if (stored->credential_id) cleanup_proxy_secret(core, *stored->credential_id);
  return Value{{"deleted", true}};
}

// Carries the checked profile and its password from the blocking worker back to the test_proxy
// coroutine.
struct Prepared {
  ProxyProfile profile;
  std::optional<std::string> password;
};

}  // namespace

// One answer for a missing account id and for a failed keychain read or write, so the caller is
// not told which of them happened.
RpcError credential_error() { return RpcError::localized("proxy_credentials", "core.proxy.credentials"); }

// Keeps two failures apart: a store that cannot be read passes on its own error, while an id
// without a row gives proxy_not_found.
std::expected<ProxyProfile, RpcError> proxy_profile(Core& core, std::string_view id) {
  auto stored = core.store().get<ProxyProfile>(kProfiles, id);
  if (!stored) return std::unexpected(failure(stored.error()));
  if (!*stored) return std::unexpected(RpcError::localized("proxy_not_found", "core.proxy.missing"));
  return std::move(**stored);
}

// No username means no password, which is a success with an empty optional. A username without an
// account, or with one the keychain cannot return, is an error. The result is a plain string copy
// that the caller has to wipe.
std::expected<std::optional<std::string>, RpcError> proxy_secret(const ProxyProfile& profile) {
  if (profile.username.empty()) return std::optional<std::string>();
  if (!profile.credential_id) return std::unexpected(credential_error());
  auto secret = storage::secret_get(*profile.credential_id);
  if (!secret) return std::unexpected(credential_error());
  return std::optional<std::string>(std::string(secret->view()));
}

// Shared by save and test_proxy, so a test applies the same rules as a save. It writes nothing;
// callers hold the configuration lock so that the stored row stays the one compared here.
std::expected<ProxyProfile, RpcError> proxy_input(Core& core, const Value& params) {
  auto read = json::read<ProxyProfile>(dispatch::member(params, "proxy"));
  if (!read) return std::unexpected(invalid());
  ProxyProfile& profile = *read;
  if (auto valid = profile.validate(); !valid) return std::unexpected(std::move(valid.error()));
  std::optional<ProxyProfile> stored;
  // An id that is not in the store fails here, so a client cannot create a profile under an id of
  // its own choosing.
  if (!profile.id.empty()) {
    auto loaded = proxy_profile(core, profile.id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    stored = std::move(*loaded);
  }
  // A saved password never follows an agent's edit to a new destination.
  if (agent_route(params) && stored && stored->credential_id && !profile.username.empty()) {
    const auto destination = [](const ProxyProfile& p) { return std::tie(p.kind, p.address, p.port, p.username); };
    // For example, moving the port from 1080 to 1081 with the same username and no new secret is
    // refused. With a new secret, or with the username emptied, the edit goes through, as the old
    // password is then not used.
    if (destination(profile) != destination(*stored) && !new_secret(params))
      return std::unexpected(RpcError("credential_update_required",
                                      "Changing a credential's destination requires a replacement credential or "
                                      "clearing the saved credential."));
  }
  // The client never chooses the keychain account.
  profile.credential_id = stored ? stored->credential_id : std::nullopt;
  // Emptying the username is how a saved credential is cleared; save then sees the account differ
  // from the old one and removes it.
  if (profile.username.empty()) profile.credential_id.reset();
  // A secret member that is present must be a string, so even an explicit null is refused. Leaving
  // it out or sending "" keeps the stored password.
  if (const Value& secret = dispatch::member(params, "secret");
      params.is_object() && params.contains("secret") && !secret.is_string())
    return std::unexpected(invalid());
  return std::move(profile);
}

// A new password from the request wins over the stored one, so the keychain is not read when one
// is given. On success the caller owns the plain text and its wiping; on a failed check it is
// wiped here.
std::expected<std::optional<std::string>, RpcError> proxy_secret_input(const Value& params,
                                                                       const ProxyProfile& profile) {
  std::optional<std::string> password = new_secret(params);
  if (!password) {
    auto stored = proxy_secret(profile);
    if (!stored) return std::unexpected(std::move(stored.error()));
    password = std::move(*stored);
  }
  if (auto valid = proxy::validate_secret(profile, password); !valid) {
    if (password) proxy::wipe(*password);
    return std::unexpected(std::move(valid.error()));
  }
  return password;
}

// Takes no lock itself; the calls in save, remove and pending_cleanups run under the configuration
// lock, so no profile can start naming the account between the listing and the removal.
void cleanup_proxy_secret(Core& core, const std::string& account) {
  auto profiles = core.store().list<Value>(kProfiles);
  // Without the profile list nobody can tell whether the account is in use, so neither the
  // keychain nor the journal is touched.
  if (!profiles) return;
  bool named = false;
  for (const auto& profile : *profiles) named = named || dispatch::member(profile, "credential_id") == Value(account);
  // A named account stays in the keychain and loses just its row. An unnamed one must leave the
  // keychain first; if that fails, the row stays so that a later sweep tries again.
  if (!named && !storage::secret_remove(account)) return;
  (void)core.store().remove(kJournal, account);
}

std::expected<Value, RpcError> configure_proxy(Core& core, std::string_view method, const Value& params) {
  // Held for the whole call, so that the revision checks, the hosts scan and the writes see one
  // state.
  std::lock_guard lock(core.configuration_lock);
  if (method == "proxies.list") {
    auto profiles = core.store().list<Value>(kProfiles);
    if (!profiles) return std::unexpected(failure(profiles.error()));
    return Value(std::move(*profiles));
  }
  // The "proxies." prefix entry in kMethods also leads here, so unknown names under it have to be
  // refused before the sweep runs.
  if (method != "proxies.save" && method != "proxies.delete") return std::unexpected(invalid());
  if (auto cleaned = pending_cleanups(core); !cleaned) return std::unexpected(std::move(cleaned.error()));
  return method == "proxies.save" ? save(core, params) : remove(core, params);
}

asio::awaitable<std::expected<Value, RpcError>> test_proxy(Core& core, Value params) {
  auto address = service::string(params, "target_address");
  if (!address) co_return std::unexpected(std::move(address.error()));
  // Copied because the target is still needed for the reply after the coroutine has been
  // suspended.
  const std::string target(*address);
  const Value& port_value = dispatch::member(params, "target_port");
  // Negative, fractional and textual ports fail the type test. The range is checked on 64 bits,
  // before the cast, since 65,537 would otherwise become port 1.
  if (!port_value.is_number_unsigned() || port_value.get<std::uint64_t>() == 0 ||
      port_value.get<std::uint64_t>() > 65535)
    co_return std::unexpected(invalid());
  const auto port = static_cast<std::uint16_t>(port_value.get<std::uint64_t>());
  if (!protocol::proxy::valid_proxy_address(target)) co_return std::unexpected(invalid());

  // Store and keychain calls block, so they run off the coroutine. The closure owns a reference to
  // the core and a copy of the parameters, and the lock ends with it, so no lock is held during
  // the network wait.
  auto preparing = blocking::run([core = core.shared_from_this(), params]() -> std::expected<Prepared, RpcError> {
    std::lock_guard lock(core->configuration_lock);
    auto profile = proxy_input(*core, params);
    if (!profile) return std::unexpected(std::move(profile.error()));
    auto password = proxy_secret_input(params, *profile);
    if (!password) return std::unexpected(std::move(password.error()));
    return Prepared{std::move(*profile), std::move(*password)};
  });
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(failure(prepared.error()));

  const auto start = std::chrono::steady_clock::now();
  auto connecting = kernel::with_timeout(
      kTestLimit, proxy::connect(std::move(prepared->profile), std::move(prepared->password), target, port));
  auto connected = co_await std::move(connecting);
  // The outer result is the time limit, the inner one the proxy connection; a timeout must be
  // ruled out before the inner error can be read.
  if (!connected) co_return std::unexpected(RpcError::localized("proxy_timeout", "core.proxy.timeout"));
  if (!*connected) co_return std::unexpected(std::move(connected->error()));
  // Whole milliseconds, rounded down: 1,999 microseconds give 1. Preparation is not counted.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // Closed at once: nothing is sent to the target.
  connected->value().reset();
  co_return Value{{"connected", true},
                  {"elapsed_ms", static_cast<std::uint64_t>(elapsed.count())},
                  {"target_address", target},
                  {"target_port", port}};
}

}  // namespace tarno::core::service::proxies

namespace tarno::core::service::dispatch {
namespace {

// One handler serves the list, save, delete and prefix entries; call.method tells configure_proxy
// which one was asked for.
Result proxy_configuration(const Call& call, const json::Value& params) {
  return proxies::configure_proxy(*call.core, call.method, params);
}

// The call is taken by value, so it stays in this coroutine's frame while the test is waited for.
boost::asio::awaitable<Result> proxy_test(Call call) {
  auto testing = proxies::test_proxy(*call.core, call.params);
  co_return co_await std::move(testing);
}

constexpr auto kConfiguration = events::ResourceKind::configuration;

// Save and delete announce a configuration change. List and test carry no such mark, as neither
// alters a saved profile.
constexpr Method kMethods[] = {
    sync_method<proxy_configuration>("proxies.list", Access::admin, Runs::run),
    sync_method<proxy_configuration>("proxies.save", Access::admin, Runs::run).publishes(kConfiguration, true),
    sync_method<proxy_configuration>("proxies.delete", Access::admin, Runs::run).publishes(kConfiguration, true),
    async_method<proxy_test>("proxies.test", Access::admin),
    // Any other name under the family is refused to agents first.
    prefix_method<proxy_configuration>("proxies.", Access::admin, Runs::run),
};

}  // namespace

std::span<const Method> proxy_methods() { return kMethods; }

}  // namespace tarno::core::service::dispatch
