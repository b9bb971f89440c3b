// One exchange with the sync service: commit the pending mutations, pull
// the change feed (or the snapshot when the feed cannot be trusted), check
// the history and the vault, apply, finish; at most 16 passes, the rest
// handed to a new run. Every answer lands in one replica transaction.
#include <memory>
#include <utility>

#include "tarno/kernel/awaitable_operators.hpp"

#include "account.hpp"
#include "sync.hpp"
#include "tarno/core/blocking.hpp"
#include "tarno/core/cloud/device.hpp"
#include "tarno/core/cloud/exchange.hpp"
#include "tarno/core/cloud/steps.hpp"
#include "tarno/core/cloud/vault_ops.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/known_hosts_store.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/json/codec.hpp"

namespace tarno::core::service::cloud_sync {

namespace asio = boost::asio;
namespace http = cloud::http;
using cloud::Replica;
using protocol::sync::Snapshot;

namespace {

constexpr int kMaxPasses = 16;
// A page with this many changes is taken to have a successor: 64 changes ask for another pull, 63
// end the series.
constexpr std::size_t kFullPage = 64;

Failure fail(std::string message) { return cloud::operation_error(std::move(message)); }

// A copy of the replica without its records (base, conflicts, quarantine,
// pending list), for the work that reads only its account, vault and
// settings: the records of a large workspace cost more to copy than that
// work takes.
Replica settings_of(Replica& replica) {
  // The lists are moved out, the slim rest is copied, and the lists are moved back. That is why
  // the parameter is not const, though the caller's replica ends up as it was.
  auto base = std::exchange(replica.base, {});
  auto conflicts = std::exchange(replica.conflicts, {});
  auto quarantined = std::exchange(replica.quarantined, {});
  auto pending = std::exchange(replica.pending, {});
  Replica copy = replica;
  replica.base = std::move(base);
  replica.conflicts = std::move(conflicts);
  replica.quarantined = std::move(quarantined);
  replica.pending = std::move(pending);
  return copy;
}

// The range includes 401, 409, 410 and 423, so a caller that treats one of these in a special way
// must test for it first.
bool is_error_status(unsigned status) { return status >= 400 && status <= 599; }

using Headers = std::vector<std::pair<std::string, std::string>>;

// All that a request for a page of the change feed depends on.
struct FeedQuery {
  cloud::Url url;
  Headers categories;
  friend bool operator==(const FeedQuery&, const FeedQuery&) = default;
};

// A page of the feed asked for while the page before it was being applied,
// with the body read when the answer carries one. It stands for the next
// request only if that request would be the same.
struct Prefetched {
  FeedQuery query;
  std::expected<http::Response, Failure> response;
  // Empty when the request failed or the answer carries no page; pull then judges the response
  // itself.
  std::optional<std::expected<Snapshot, Failure>> feed;
};

// What every request of one exchange goes with.
struct Exchange {
  // A reference: the coroutines that send work to a pool take a shared pointer from it, so that
  // the core outlives the job.
  Core& core;
  Replica replica;
  CloudConnection connection;
  cloud::Url base;
  cloud::Key key;
  // At most one page waits here. The next pull takes it out whether it fits or not, and a commit
  // discards it.
  std::optional<Prefetched> ahead;
};

std::string bearer(const platform::SecretBuffer& token) {
  std::string out = "Bearer ";
  out.append(token.data(), token.size());
  return out;
}

// The body decides the content type: the GET requests pass an empty one and so go without that
// header.
http::Request request_of(const Exchange& x, std::string method, cloud::Url url, const Headers& categories,
                         std::string body) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  for (const auto& [name, value] : categories) request.headers.push_back({name, value});
  request.headers.push_back({"Authorization", bearer(x.connection.token), true});
  if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

// Any answer that arrives counts as success here, a 409 or 500 too. Only a failed transfer is an
// error, so each caller must sort the statuses itself.
asio::awaitable<std::expected<http::Response, Failure>> send(Exchange& x, std::string method, cloud::Url url,
                                                             bool categories, std::string body) {
  auto request = request_of(x, std::move(method), std::move(url), categories ? x.replica.category_headers() : Headers{},
                            std::move(body));
  auto sending = x.connection.client->send(std::move(request));
  co_return co_await std::move(sending);
}

std::expected<cloud::Url, Failure> path(const Exchange& x, std::string_view relative) {
  auto url = x.base.join(relative);
  if (!url) return std::unexpected(Failure{http::ErrorKind::url, std::move(url.error()), 0});
  return std::move(*url);
}

// Every answer passes through here before its status is used. Only a 423 costs anything: the
// sign-out it may lead to writes to the store, so the check runs on the database pool.
asio::awaitable<Outcome> permission(Exchange& x, const http::Response& response) {
  if (response.status != 423) co_return Outcome{};
  auto self = x.core.shared_from_this();
  // The outcome travels as an optional failure: the pool's own error
  // is a different type.
  auto checking = blocking::database([self, replica = x.replica, response]() -> std::optional<Failure> {
    auto checked = check_sync_permission(*self, replica, response);
    if (checked) return std::nullopt;
    return std::move(checked.error());
  });
  auto checked = co_await std::move(checking);
  // Two layers to unwrap: first the pool's own failure, then the failure the check reported.
  if (!checked) co_return std::unexpected(fail(checked.error().message()));
  if (*checked) co_return std::unexpected(std::move(**checked));
  co_return Outcome{};
}

Failure reauth(Exchange& x) {
  x.core.cloud->set_status("reauth_required");
  return fail("Sign in again to continue synchronization");
}

// Stores the replica outside any step, for changes made directly to x.replica. It copies the whole
// replica, records included, so it suits rare cases such as a refused category.
asio::awaitable<Outcome> write_replica(Exchange& x) {
  auto self = x.core.shared_from_this();
  auto writing = blocking::database([self, replica = x.replica] { return self->store().write_replica(replica); });
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(fail(written.error().message()));
  co_return Outcome{};
}

// The transaction on a replica of its own, handed back with the step's
// outcome.
asio::awaitable<std::expected<std::pair<Replica, bool>, Failure>> apply_to(Core& core, Replica replica,
                                                                           const cloud::Key& key,
                                                                           storage::cloud::Step step) {
  auto self = core.shared_from_this();
  // The job owns the replica, the step and a copy of the key. The replica comes back only with a
  // successful step; on failure it is gone with the job, so a caller that still needs it must pass
  // a copy. The bool is the step's own result.
  auto applying =
      blocking::database([self, r = std::move(replica), key,
                          step = std::move(step)]() mutable -> std::expected<std::pair<Replica, bool>, storage::Error> {
        auto applied = self->apply_cloud(r, key, step);
        if (!applied) return std::unexpected(std::move(applied.error()));
        return std::pair{std::move(r), *applied};
      });
  auto applied = co_await std::move(applying);
  if (!applied) co_return std::unexpected(fail(applied.error().message()));
  co_return std::move(*applied);
}

// The same for the exchange's replica, moved to the pool and back instead of
// copied (it holds every record's base): a failed step ends the exchange,
// which then has no use for it.
asio::awaitable<std::expected<bool, Failure>> apply(Exchange& x, storage::cloud::Step step) {
  // From here until the assignment below x.replica is moved-from, and after a failed step it stays
  // so. Nothing that runs beside this may read it.
  auto applying = apply_to(x.core, std::move(x.replica), x.key, std::move(step));
  auto applied = co_await std::move(applying);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  x.replica = std::move(applied->first);
  co_return applied->second;
}

template <class T>
std::expected<T, Failure> body_of(const http::Response& response) {
  auto read = protocol::sync::read_body<T>(response.body);
  if (!read) return std::unexpected(fail(std::move(read.error())));
  return std::move(*read);
}

// The answers whose body the pull reads as a page of the feed.
bool carries_feed(const http::Response& response) {
  return response.status != 410 && !is_error_status(response.status);
}

// Used both for the request pull makes now and for the one it predicts, so that the two can be
// compared. The category headers are part of it: a changed category setting makes an earlier page
// unfit even at the same cursor.
std::expected<FeedQuery, Failure> feed_query(const Exchange& x, const cloud::Uuid& generation, const cloud::Uuid& epoch,
                                             std::int64_t after) {
  auto url = path(x, "changes");
  if (!url) return std::unexpected(url.error());
  return FeedQuery{url->with_query_pairs(
                       {{"generation", generation.text()}, {"epoch", epoch.text()}, {"after", std::to_string(after)}}),
                   x.replica.category_headers()};
}

// Owns all it uses, so that it may run beside a transaction that holds the
// exchange's replica.
asio::awaitable<Prefetched> prefetch(std::shared_ptr<http::Client> client, http::Request request, FeedQuery query) {
  auto sending = client->send(std::move(request));
  auto response = co_await std::move(sending);
  // A failed request is kept as a value and not thrown, so it cannot cancel the transaction
  // running beside it. It surfaces only if the next pull uses this page.
  Prefetched out{std::move(query), std::move(response), std::nullopt};
  if (out.response && carries_feed(*out.response)) out.feed = body_of<Snapshot>(*out.response);
  co_return out;
}

// Commits the pending list; true when a pull must follow whatever came
// before.
asio::awaitable<std::expected<bool, Failure>> commit(Exchange& x) {
  // The answer decides what follows. A refused category is dropped and a conflict is applied, both
  // followed by a pull; a 410 leaves the pending list as it is and lets the pull look into the
  // history; a success is applied and asks for no pull of its own.
  auto url = path(x, "commit");
  if (!url) co_return std::unexpected(url.error());
  // The service must answer with one change per mutation, so the count is kept to compare with the
  // answer: 3 sent and 2 returned ends the exchange before anything is applied.
  const std::size_t sent = x.replica.pending.size();
  auto sending = send(x, "POST", std::move(*url), true, json::write(cloud::commit_of(x.replica)));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto checking = permission(x, *response);
  if (auto allowed = co_await std::move(checking); !allowed) co_return std::unexpected(std::move(allowed.error()));
  const unsigned status = response->status;
  // A 400 may mean that the service does not know a category. Extended mutations are considered
  // first: if known hosts are pending as well, they stay in the list, and a later commit that
  // again gets a 400 drops them. With neither kind pending, the 400 is an ordinary error.
  if (status == 400) {
    const auto& pending = x.replica.pending;
    const bool extended = std::any_of(pending.begin(), pending.end(), [&x](const cloud::Mutation& m) {
      return cloud::is_extended_mutation(m, x.replica);
    });
    // Known hosts are recognized by the kind in the value, so a mutation without a value does not
    // count.
    const bool known_hosts = std::any_of(pending.begin(), pending.end(), [](const cloud::Mutation& m) {
      return m.value && m.value->is_object() && m.value->contains("kind") && (*m.value)["kind"] == "known_hosts";
    });
    if (extended) {
      std::string token(x.connection.token.data(), x.connection.token.size());
      // Asks the service itself before dropping anything. If it does support the extended
      // categories, the 400 had another cause, and the mutations are kept and the error returned.
      auto probing = cloud::enrollment_snapshot(std::move(token), std::nullopt, x.connection.client, x.base, true);
      auto probe = co_await std::move(probing);
      if (!probe) co_return std::unexpected(std::move(probe.error()));
      if (probe->extended_sync) co_return std::unexpected(http::status_error(status));
      cloud::drop_extended_mutations(x.replica);
      x.replica.extended_sync_supported = false;
    } else if (known_hosts) {
      cloud::drop_known_host_mutations(x.replica);
      x.replica.known_hosts_supported = false;
    } else {
      co_return std::unexpected(http::status_error(status));
    }
    // Stored at once, so that the next exchange does not start with the same refused mutations.
    auto writing = write_replica(x);
    if (auto written = co_await std::move(writing); !written) co_return std::unexpected(std::move(written.error()));
    co_return true;
  }
  // Only a replica with an account can be signed in again; without one, a 401 falls through to the
  // plain status error below.
  if (status == 401 && x.replica.oauth) co_return std::unexpected(reauth(x));
  // The service's current records go through conflict_step, and the pull that follows brings in
  // whatever else has changed.
  if (status == 409) {
    auto conflict = body_of<protocol::sync::Conflict>(*response);
    if (!conflict) co_return std::unexpected(std::move(conflict.error()));
    auto applying = apply(x, cloud::conflict_step(std::move(conflict->current), x.key));
    if (auto applied = co_await std::move(applying); !applied) co_return std::unexpected(std::move(applied.error()));
    co_return true;
  }
  // Nothing is applied. The pull that follows finds out whether the feed still holds or a snapshot
  // is needed.
  if (status == 410) {
    x.core.cloud->set_status("recovery_required");
    co_return true;
  }
  if (is_error_status(status)) co_return std::unexpected(http::status_error(status));
  auto committed = body_of<protocol::sync::Committed>(*response);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  if (committed->changes.size() != sent)
    co_return std::unexpected(fail("Condition failed: `response.changes.len() == replica.pending.len()` (" +
                                   std::to_string(committed->changes.size()) + " vs " + std::to_string(sent) + ")"));
  // The false below does not cancel a pull that is already due: exchange_cloud only ever raises
  // its flag on a commit's answer.
  auto applying = apply(x, cloud::commit_step(std::move(committed->changes)));
  if (auto applied = co_await std::move(applying); !applied) co_return std::unexpected(std::move(applied.error()));
  co_return false;
}

// The fallback when the feed is of no use. There is nothing further to fall back on, so every
// error status, 401 and 410 included, ends the exchange as a status error.
asio::awaitable<std::expected<Snapshot, Failure>> fetch_snapshot(Exchange& x) {
  auto url = path(x, "snapshot");
  if (!url) co_return std::unexpected(url.error());
  auto sending = send(x, "GET", std::move(*url), true, {});
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto checking = permission(x, *response);
  if (auto allowed = co_await std::move(checking); !allowed) co_return std::unexpected(std::move(allowed.error()));
  if (is_error_status(response->status)) co_return std::unexpected(http::status_error(response->status));
  co_return body_of<Snapshot>(*response);
}

// Pulls, checks and applies; true when another pull must follow. With
// `may_prefetch`, a full page's transaction runs beside the request for the
// page after it, which the next pull takes if it would ask the same.
asio::awaitable<std::expected<bool, Failure>> pull(Exchange& x, bool may_prefetch) {
  // Refers to the member itself, so it sees the new replica after apply moves one back in, but
  // must not be read while a step is running.
  Replica& r = x.replica;
  auto query = feed_query(x, r.generation, r.epoch, r.cursor);
  if (!query) co_return std::unexpected(std::move(query.error()));
  std::optional<Prefetched> ahead = std::exchange(x.ahead, std::nullopt);
  // The prediction fails when the step left the replica somewhere else, for example with another
  // cursor or epoch. The page is then dropped and asked for anew.
  if (ahead && ahead->query != *query) ahead.reset();
  if (!ahead) {
    auto sending = send(x, "GET", query->url, true, {});
    auto sent = co_await std::move(sending);
    ahead.emplace(Prefetched{std::move(*query), std::move(sent), std::nullopt});
  }
  auto& response = ahead->response;
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto checking = permission(x, *response);
  if (auto allowed = co_await std::move(checking); !allowed) co_return std::unexpected(std::move(allowed.error()));
  std::optional<Snapshot> remote;
  // A 410 skips the feed and leaves remote empty, which leads to the snapshot below.
  if (response->status != 410) {
    if (response->status == 401 && r.oauth) co_return std::unexpected(reauth(x));
    if (is_error_status(response->status)) co_return std::unexpected(http::status_error(response->status));
    auto feed = ahead->feed ? std::move(*ahead->feed) : body_of<Snapshot>(*response);
    if (!feed) co_return std::unexpected(std::move(feed.error()));
    // The feed is used only if it continues the history this replica has seen. With an observed
    // head of 120, a feed whose head is 110 has lost changes and is passed over for a snapshot. So
    // is one whose known hosts or extended support does not match what the replica assumes.
    if (feed->epoch == r.epoch && feed->head >= r.observed_head() && (!feed->known_hosts || r.known_hosts_supported) &&
        feed->extended_sync == r.extended_sync_supported)
      remote = std::move(*feed);
  }
  bool from_snapshot = false;
  if (!remote) {
    auto fetching = fetch_snapshot(x);
    auto snapshot = co_await std::move(fetching);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    remote = std::move(*snapshot);
    from_snapshot = true;
  }
  // Checked for feed and snapshot alike, before anything is applied: records of another generation
  // must not be mixed into this replica.
  if (remote->generation != r.generation) {
    x.core.cloud->set_status("reset_required");
    co_return std::unexpected(fail("Cloud workspace generation changed"));
  }
  // Only a snapshot can be stale here, as a feed with another epoch or a lower head was passed
  // over above. A stale one is still applied, with the flag telling pull_step about it.
  const bool stale = remote->epoch != r.epoch || remote->head < r.observed_head();
  if (stale) x.core.cloud->set_status("recovery_required");
  // An answer without a vault version counts as version 0, so it is refused below once the replica
  // has a higher one.
  const std::int64_t remote_vault = remote->vault_version.value_or(0);
  if (remote_vault < r.vault_version) {
    x.core.cloud->set_status("recovery_required");
    co_return std::unexpected(fail("The cloud vault is older than the local vault"));
  }
  std::optional<std::pair<cloud::VaultEnvelope, std::int64_t>> fetched;
  if (remote_vault > r.vault_version) {
    auto fetching = cloud::fetch_vault(x.connection.client, x.base, x.connection.token);
    auto vault = co_await std::move(fetching);
    if (!vault) co_return std::unexpected(std::move(vault.error()));
    // The vault comes from a request of its own, so it may have moved on since the page: with 5
    // announced, 6 is accepted and 4 refused. It must belong to the same generation and epoch, and
    // its format may not be older than the local one.
    if (vault->generation != remote->generation || vault->epoch != remote->epoch || vault->version < remote_vault ||
        vault->envelope.format_version() < r.vault.format_version())
      co_return std::unexpected(
          fail("Condition failed: `vault.generation == remote.generation && vault.epoch == remote.epoch &&\n"
               "vault.version >= version && vault.envelope.format_version() >=\n"
               "replica.vault.format_version()`"));
    fetched.emplace(std::move(vault->envelope), vault->version);
  }
  // A snapshot is complete and has no successor. A feed that ends on exactly 64 changes costs one
  // more pull, which finds nothing new.
  const bool more = !from_snapshot && remote->changes.size() == kFullPage;
  // The query the next pull makes if the step leaves the replica where the
  // page says it ends; asked before the step changes the replica.
  std::optional<FeedQuery> next;
  if (more && may_prefetch)
    if (auto predicted = feed_query(x, remote->generation, remote->epoch, remote->cursor)) next = std::move(*predicted);
  // Set before the step, so that the replica handed to the transaction carries it. It cannot spoil
  // the query predicted above: only a snapshot can change the value, and after a snapshot nothing
  // is predicted.
  r.extended_sync_supported = remote->extended_sync;
  cloud::Pulled pulled{std::move(remote->changes),
                       std::move(fetched),
                       remote->known_hosts,
                       remote->generation,
                       remote->epoch,
                       remote->cursor,
                       from_snapshot,
                       stale};
  // This only creates the coroutine. An awaitable starts when it is awaited, so x is still whole
  // while the request below is built from it.
  auto applying = apply(x, cloud::pull_step(std::move(pulled), x.key));
  if (!next) {
    if (auto applied = co_await std::move(applying); !applied) co_return std::unexpected(std::move(applied.error()));
    co_return more;
  }
  using namespace tarno::kernel::awaitable_operators;
  auto fetching = prefetch(x.connection.client, request_of(x, "GET", next->url, next->categories, {}), *next);
  // Waits for both. Each returns its failure as a value, so neither cancels the other, and the
  // outcome of the step is judged first: if it failed, the page is dropped.
  auto [applied, page] = co_await (std::move(applying) && std::move(fetching));
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  // A step that leaves mutations to commit puts a commit, and a newer
  // feed, before the next pull.
  if (x.replica.pending.empty()) x.ahead = std::move(page);
  co_return more;
}

// The final transaction; true when the exchange is done.
asio::awaitable<std::expected<bool, Failure>> finish(Exchange& x) {
  // Backfill, final step, device report and status follow in this order. The status comes last, so
  // that "synced" appears only once the final transaction has been stored.
  auto self = x.core.shared_from_this();
  auto backfilling =
      blocking::database([self, view = cloud::replica_view(x.replica)]() -> std::expected<bool, storage::Error> {
        auto moved = storage::known_hosts::backfill_known_hosts(self->store(), view);
        if (!moved) return std::unexpected(std::move(moved.error()));
        // The backfill may mark the stored replica; that mark must survive
        // the final transaction, which stores this copy.
        return self->store().stored_replica_backfilled();
      });
  auto backfilled = co_await std::move(backfilling);
  if (!backfilled) co_return std::unexpected(fail(backfilled.error().message()));
  if (*backfilled) x.replica.known_hosts_backfilled = true;
  // Shared, because the step runs on the pool and fills it there; read it only after the step has
  // been awaited.
  auto outcome = std::make_shared<cloud::FinalOutcome>();
  auto applying = apply(x, cloud::final_step(outcome));
  if (auto applied = co_await std::move(applying); !applied) co_return std::unexpected(std::move(applied.error()));
  // The final step can leave new mutations to send. The loop in exchange_cloud then makes another
  // pass, which commits them.
  if (!x.replica.pending.empty()) co_return false;
  // The device is reported only after an exchange without conflicts or blocked records. Tokens
  // that fail to load skip the report but do not fail the exchange.
  if (!outcome->conflicts && !outcome->blocked && x.replica.oauth) {
    auto loading = blocking::run([replica = settings_of(x.replica)] { return cloud::oauth::Tokens::load(replica); });
    if (auto tokens = co_await std::move(loading))
      account::report_cloud_device(x.core, *x.replica.oauth, *tokens, true);
  }
  // Conflicts take precedence when there are blocked records too.
  x.core.cloud->set_status(outcome->conflicts ? "conflicts" : outcome->blocked ? "blocked_records" : "synced");
  co_return true;
}

}  // namespace

bool network_failure(const Failure& failure) { return failure.network(); }

// Blocks on store and secret work, so it belongs on a pool thread. For a 423 it returns a failure
// in every case: that of the sign-out, or the pause itself.
Outcome check_sync_permission(Core& core, const Replica& replica, const http::Response& response) {
  if (response.status != 423) return {};
  if (auto signed_out = sign_out_removed_device(core, replica); !signed_out)
    return std::unexpected(fail(std::move(signed_out.error())));
  // Set here as well because the sign-out returns early, without touching the status, for a
  // replica that has no account or is already signed out.
  core.cloud->set_status("device_removed");
  return std::unexpected(fail("Tarno cloud synchronization is paused"));
}

asio::awaitable<std::expected<bool, Failure>> apply(Core& core, Replica& replica, const cloud::Key& key,
                                                    storage::cloud::Step step) {
  // The caller's replica stays as it was when the step fails.
  auto applying = apply_to(core, replica, key, std::move(step));
  auto applied = co_await std::move(applying);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  replica = std::move(applied->first);
  co_return applied->second;
}

// Costs nothing when no recheck is needed. Otherwise it runs as a transaction of its own, and the
// caller's replica changes only if that succeeds.
asio::awaitable<Outcome> recheck_credential_conflicts(Core& core, Replica& replica, const cloud::Key& key) {
  if (!cloud::needs_credential_recheck(replica)) co_return Outcome{};
  auto applying = apply(core, replica, key, cloud::recheck_step(key));
  if (auto applied = co_await std::move(applying); !applied) co_return std::unexpected(std::move(applied.error()));
  co_return Outcome{};
}

// Hands the exchange's replica, as its last transaction stored it, to the
// store for the next exchange: reading a large workspace's replica back
// costs more than all else an exchange with little to do does.
asio::awaitable<void> keep_replica(Exchange& x) {
  auto self = x.core.shared_from_this();
  // Empties x.replica, so this must be the last use of the exchange. The result is ignored, as the
  // replica has already been stored and handing it over only saves time.
  auto keeping = blocking::database([self, replica = std::move(x.replica)]() mutable {
    self->store().keep_replica(std::move(replica));
    return true;
  });
  (void)co_await std::move(keeping);
}

// Takes the replica, connects, finds the key, then loops over commit, pull and finish until finish
// has nothing left to send. No replica, a paused one and one awaiting a reset all end early as
// success, before any request is made.
asio::awaitable<Outcome> exchange_cloud(Core& core) {
  auto self = core.shared_from_this();
  // The replica is handed back through keep_replica only when the pass loop ends well. After an
  // error the working copy, which may be half changed, is dropped.
  auto reading = blocking::database([self] { return self->store().take_replica(); });
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(fail(read.error().message()));
  if (!*read) co_return Outcome{};
  Replica replica = std::move(**read);
  if (replica.paused) co_return Outcome{};
  if (replica.reset_to) {
    core.cloud->set_status("reset_required");
    co_return Outcome{};
  }
  // The connection needs only account and settings, so the records are not copied for it.
  auto connecting = cloud_connection(core, settings_of(replica));
  auto connection = co_await std::move(connecting);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // With an account, its personal space, if there is one, goes into the base URL that all sync
  // requests are joined to.
  const std::optional<cloud::Uuid> space = replica.oauth ? replica.oauth->personal_space_id : std::nullopt;
  auto base = cloud::sync_base(connection->base, space);
  if (!base) co_return std::unexpected(Failure{http::ErrorKind::url, std::move(base.error()), 0});
  auto keying =
      blocking::database([self, settings = settings_of(replica)] { return self->store().active_cloud_key(settings); });
  auto active = co_await std::move(keying);
  // Takes over the replica, so the local variable must not be used from here on. The key stays
  // empty until an active one is found below.
  Exchange x{core, std::move(replica), std::move(*connection), std::move(*base), cloud::Key{}};
  // Without an active key the exchange still runs, but with the vault marked locked and the
  // pending list cut down by keep_directory_mutations. The catch-up mark records that records may
  // be passed over meanwhile.
  if (!active) {
    x.replica.vault_catch_up = true;
    x.replica.vault_locked = true;
    cloud::keep_directory_mutations(x.replica);
  } else {
    x.key = *active;
    if (x.replica.vault_catch_up) {
      x.replica.vault_catch_up = false;
      // The first exchange that has a key again asks the feed for everything after -1 instead of
      // after the old cursor, so that what was passed over while the vault was locked is read
      // again.
      x.replica.cursor = -1;
    }
    auto rechecking = recheck_credential_conflicts(core, x.replica, x.key);
    if (auto rechecked = co_await std::move(rechecking); !rechecked) co_return rechecked;
  }
  // Starts true, so every exchange pulls at least once, even with nothing to commit.
  bool need_pull = true;
  for (int pass = 0;; ++pass) {
    // Passes 0 to 15 do work; the check at 16 ends the run as success, with status "pending" and a
    // new run woken to go on from the stored cursor.
    if (pass >= kMaxPasses) {
      core.cloud->set_status("pending");
      wake_cloud(core);
      auto keeping = keep_replica(x);
      co_await std::move(keeping);
      co_return Outcome{};
    }
    if (!x.replica.pending.empty()) {
      // A commit changes the feed, so a page fetched before it no longer shows the latest state.
      x.ahead.reset();
      auto committing = commit(x);
      auto committed = co_await std::move(committing);
      if (!committed) co_return std::unexpected(std::move(committed.error()));
      if (*committed) need_pull = true;
    }
    if (need_pull) {
      // The last pass, 15, does not prefetch: 15 + 1 is not below 16, and no later pull would use
      // the page.
      auto pulling = pull(x, pass + 1 < kMaxPasses);
      auto pulled = co_await std::move(pulling);
      if (!pulled) co_return std::unexpected(std::move(pulled.error()));
      need_pull = *pulled;
      // All pages are read before finish runs. Mutations that a page leaves behind are committed
      // at the start of the next pass.
      if (need_pull) continue;
    }
    auto finishing = finish(x);
    auto done = co_await std::move(finishing);
    if (!done) co_return std::unexpected(std::move(done.error()));
    // When finish is not done, need_pull is false here, so the next pass commits and goes straight
    // back to finish unless the commit asks for a pull.
    if (*done) {
      auto keeping = keep_replica(x);
      co_await std::move(keeping);
      co_return Outcome{};
    }
  }
}

// Frames one exchange with its bookkeeping: the schedule learns of the start and the end, and the
// running flag is set in between. A failure becomes a status here and is also returned to the
// caller.
asio::awaitable<Outcome> run_cloud(Core& core) {
  {
    std::lock_guard lock(core.cloud->schedule_mutex);
    core.cloud->schedule.started();
  }
  core.cloud->running = true;
  auto exchanging = exchange_cloud(core);
  Outcome outcome = co_await std::move(exchanging);
  // Only failures of the network itself wait for the network; a refused request or a failed
  // transaction counts as a failed sync.
  if (!outcome) core.cloud->set_failure_status(network_failure(outcome.error()) ? "waiting_network" : "sync_failed");
  core.cloud->running = false;
  // Called after the running flag is cleared, so whatever it sets going does not see this run as
  // still active.
  finish_cloud_attempt(core, outcome.has_value());
  co_return outcome;
}

}  // namespace tarno::core::service::cloud_sync
