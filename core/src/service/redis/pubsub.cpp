// Pub/sub of an open Redis session: one live subscription at a time, read
// into its feed by a task of the core, and the reads of that feed (polls
// after a sequence number, compact rows, one message's payload window by
// window). Every method holds the session's subscription lock until its
// reply is built.
#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "tarno/core/redis/commands.hpp"
#include "tarno/core/redis/errors.hpp"
#include "tarno/core/redis/feed.hpp"
#include "tarno/core/redis/format.hpp"
#include "tarno/core/redis/values.hpp"
#include "tarno/core/rpc/core.hpp"
#include "tarno/kernel/task_tracker.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::service::redis {
namespace asio = boost::asio;
using core::redis::input;
using core::redis::commands::member;
using core::redis::commands::whole_number;
using json::Value;

namespace {

constexpr std::uint64_t kSummaryRows = 20;

// One error for two cases: a subscription id that is not the current one, and a sequence number
// the feed does not hold.
RpcError expired() { return RpcError::localized("result_expired", "core.redis.disconnected"); }

Value optional_number(const std::optional<std::uint64_t>& value) { return value ? Value(*value) : Value(nullptr); }

// Under the feed's lock.
Value info(const core::redis::commands::Subscription& subscription, const core::redis::commands::Feed& feed) {
  // `latest` is the newest sequence number and `retained` the number of events still held, so the
  // two drift apart once the feed has let events go. An unset gap bound is sent as null rather
  // than left out.
  return {
      {"subscription_id", subscription.id},
      {"latest", feed.sequence},
      {"stopped", feed.stopped},
      {"retained", feed.events.size()},
      {"gap_start_ms", optional_number(feed.gap_start_ms)},
      {"gap_end_ms", optional_number(feed.gap_end_ms)},
  };
}

// Subscribes first and replaces the session's subscription last, so a bad channel, a lost core or
// a refused subscribe leaves the previous one in place.
asio::awaitable<Answer> start(RedisSession& session, const Value& params) {
  auto channel = core::redis::commands::nonempty(params, "channel");
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  const Value* flag = member(params, "pattern");
  // Needs the JSON boolean true; a missing flag, the number 1 or the string "true" subscribes to
  // the literal channel name.
  const bool pattern = flag && *flag == true;
  // The strong reference is kept across the wait below, because the task is spawned on the core
  // afterwards.
  auto owner = session.core.lock();
  if (!owner) co_return std::unexpected(core::redis::disconnected());
  auto subscribing = core::redis::commands::subscribe(*session.route, *channel, pattern);
  auto wire = co_await std::move(subscribing);
  if (!wire) co_return std::unexpected(std::move(wire.error()));
  auto feed = std::make_shared<core::redis::commands::SharedFeed>();
  // A child of the session's token, so that cancelling the session also reaches the reading task,
  // while this subscription has a token of its own.
  auto token = session.cancel.child();
  // The task gets its own reference to the feed and the route. The feed is copied here and moved
  // into the subscription afterwards; the other order would hand the task a null pointer.
  owner->tasks().spawn(core::redis::commands::run_subscription(std::move(*wire), session.route, std::move(*channel),
                                                               pattern, feed, token));
  session.subscription =
      std::make_unique<core::redis::commands::Subscription>(platform::uuid_v4_string(), token, std::move(feed));
  co_return Value(true);
}

// Walks the held events in feed order and returns those after `after`, with payload sizes instead
// of payloads. The caller passes `next` back as the following `after`. Needs the feed's lock.
Answer summaries(const core::redis::commands::Subscription& subscription, const core::redis::commands::Feed& feed,
                 const Value& params) {
  const std::uint64_t after = whole_number(params, "after").value_or(0);
  // Without a limit 10 rows are returned; 0 is raised to 1 and 500 cut to 20. At least one row
  // must fit, or `next` could never move past a waiting event.
  const std::uint64_t limit = std::clamp<std::uint64_t>(whole_number(params, "limit").value_or(10), 1, kSummaryRows);
  Value items = Value::array();
  std::uint64_t next = after;
  std::uint64_t dropped = 0;
  for (const auto& entry : feed.events) {
    if (entry.sequence <= after) continue;
    // Stops before the gap check, so `next` stays on the last row returned and a gap ahead of the
    // first row left out is counted by the following call.
    if (items.size() == limit) break;
    // Counts the numbers missing between two rows. With `after` 5 and events 8 and 9 held, 8 adds
    // 2 (6 and 7), `next` becomes 8, and 9 adds nothing.
    if (entry.sequence > next + 1) dropped += entry.sequence - (next + 1);
    next = entry.sequence;
    items.push_back({{"sequence", entry.sequence},
                     {"channel", core::redis::display_bytes(entry.message.channel)},
                     {"time_ms", entry.message.time_ms},
                     {"bytes", entry.message.payload.size()}});
  }
  // Nothing newer is held although the feed moved on: with `after` 5 and the feed at 9, `next`
  // jumps to 9 and 4 are reported dropped. Otherwise the caller would ask from 5 again and again.
  if (items.empty() && feed.sequence > after) {
    next = feed.sequence;
    dropped = feed.sequence - after;
  }
  Value out = info(subscription, feed);
  out["items"] = std::move(items);
  out["next"] = next;
  out["dropped"] = dropped;
  return out;
}

// Finds the event by its exact sequence number and lets the range parameters in `params` pick the
// part of the payload to return. Needs the feed's lock.
Answer message(const core::redis::commands::Subscription& subscription, const core::redis::commands::Feed& feed,
               const Value& params) {
  const auto sequence = whole_number(params, "sequence");
  if (!sequence) return std::unexpected(input());
  for (const auto& entry : feed.events) {
    if (entry.sequence != *sequence) continue;
    auto window = core::redis::commands::raw_value_range(entry.message.payload, params);
    if (!window) return std::unexpected(std::move(window.error()));
    (*window)["subscription_id"] = subscription.id;
    (*window)["sequence"] = *sequence;
    return std::move(*window);
  }
  // Reached for a number that has left the feed and equally for one it has not reached yet.
  return std::unexpected(expired());
}

}  // namespace

asio::awaitable<Answer> pubsub(RedisSession& session, const std::string& method, const Value& params) {
  auto locking = session.subscription_lock.lock();
  // Held across the waits inside start as well, so a poll or stop sent meanwhile waits until the
  // new subscription is in place or has failed.
  auto guard = co_await std::move(locking);
  if (method == "redis.pubsub.start") {
    auto running = start(session, params);
    co_return co_await std::move(running);
  }
  // Replies true even when no subscription is live, so stopping twice is no error.
  if (method == "redis.pubsub.stop") {
    session.subscription.reset();
    co_return Value(true);
  }
  const bool known = method == "redis.pubsub.poll" || method == "redis.pubsub.get" ||
                     method == "redis.pubsub.summaries" || method == "redis.pubsub.message";
  // Checked before the subscription, so an unknown name gets method_not_found whether or not one
  // is live.
  if (!known) co_return std::unexpected(core::redis::problem("method_not_found", "core.redis.invalid_request"));
  if (!session.subscription) co_return std::unexpected(core::redis::disconnected());
  const auto& subscription = *session.subscription;
  if (method == "redis.pubsub.poll") {
    // The reading task shares the feed, hence its own mutex. Nothing is awaited while it is held,
    // and the reply is built before the guard unlocks. Poll does not look at `subscription_id`.
    std::lock_guard lock(subscription.feed->mutex);
    co_return subscription.feed->feed.poll(whole_number(params, "after").value_or(0));
  }
  // Keeps a reader of a replaced subscription from applying its old sequence numbers to the new
  // feed. A missing or non-string id is let through and reads the current one.
  if (const Value* id = member(params, "subscription_id"); id && id->is_string() && *id != subscription.id)
    co_return std::unexpected(expired());
  std::lock_guard lock(subscription.feed->mutex);
  const auto& feed = subscription.feed->feed;
  if (method == "redis.pubsub.get") co_return info(subscription, feed);
  if (method == "redis.pubsub.summaries") co_return summaries(subscription, feed, params);
  co_return message(subscription, feed, params);
}

}  // namespace tarno::core::service::redis
