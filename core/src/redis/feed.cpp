/*
 * Keeps a Redis channel subscription running and buffers its messages for polling. subscribe()
 * opens a connection and waits for the confirmation; run_subscription() then drives receive(),
 * which stamps each message and pushes it into the shared feed. Readers call poll() with the last
 * sequence they saw and learn what was lost since. The feed is changed under the mutex of
 * SharedFeed, and that lock is released before each wait.
 */
#include "tarno/core/redis/feed.hpp"

#include <chrono>
#include <utility>

#include "tarno/kernel/awaitable_operators.hpp"
#include <nlohmann/json.hpp>

#include "tarno/core/redis/errors.hpp"
#include "tarno/core/redis/format.hpp"
#include "tarno/kernel/timeout.hpp"

namespace tarno::core::redis::commands {
namespace asio = boost::asio;
using namespace tarno::kernel::awaitable_operators;
using nlohmann::json;
using Kind = wire::Reply::Kind;

std::uint64_t epoch_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would otherwise wrap to a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Channel names and payloads may hold arbitrary bytes, so they go through bytes_info() instead of
// straight into JSON strings.
json Message::event() const {
  return {
      {"channel", bytes_info(channel)},
      {"value", bytes_info(payload)},
      {"time_ms", time_ms},
      {"pattern", pattern ? bytes_info(*pattern) : json(nullptr)},
  };
}

void Feed::push(Message message, std::size_t size) {
  // Counted even if the message is then discarded, since poll() detects losses from holes in the
  // numbering.
  ++sequence;
  // Checked before anything is evicted: an oversized message must not cost
  // the messages already kept.
  if (size > kFeedBytes) return;
  // Evicts the oldest messages until both limits leave room. The size check above guarantees that
  // an emptied feed can take the message.
  while (!events.empty() && (bytes + size > kFeedBytes || events.size() >= kFeedMessages)) {
    bytes -= events.front().size;
    events.pop_front();
  }
  events.push_back({sequence, size, std::move(message)});
  bytes += size;
}

// Takes no lock itself, so the caller has to keep the feed from changing meanwhile.
json Feed::poll(std::uint64_t after) const {
  json out_events = json::array();
  std::uint64_t previous = after;
  std::uint64_t dropped = 0;
  for (const auto& entry : events) {
    if (entry.sequence <= after) continue;
    if (out_events.size() == kPollEvents) break;
    // With after at 5 and 8 as the oldest event kept, 6 and 7 are gone, so 8 - 6 adds 2 to
    // dropped.
    if (entry.sequence > previous + 1) dropped += entry.sequence - (previous + 1);
    previous = entry.sequence;
    out_events.push_back({{"sequence", entry.sequence}, {"event", entry.message.event()}});
  }
  std::uint64_t next = previous;
  if (out_events.empty()) {
    // Nothing newer is kept, so everything numbered after the reader's position was lost. Moving
    // next up to sequence keeps the following poll from counting the same loss again; a reader
    // already ahead keeps its position.
    dropped = sequence > after ? sequence - after : 0;
    next = std::max(sequence, after);
  }
  return {
      {"events", std::move(out_events)},
      {"sequence", next},
      {"dropped", dropped},
      {"stopped", stopped},
      {"gap_start_ms", gap_start_ms ? json(*gap_start_ms) : json(nullptr)},
      {"gap_end_ms", gap_end_ms ? json(*gap_end_ms) : json(nullptr)},
  };
}

asio::awaitable<Result<std::unique_ptr<wire::Wire>>> subscribe(const Route& route, std::string channel, bool pattern) {
  auto connecting = connect(route, 0);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  std::unique_ptr<wire::Wire> wire = std::move(*connected);
  // Redis confirms with the command name in lower case, hence a spelling apart from the request's.
  const std::string_view verb = pattern ? "psubscribe" : "subscribe";
  wire::Command request{pattern ? "PSUBSCRIBE" : "SUBSCRIBE", std::move(channel)};
  auto sending = send(*wire, request);
  auto reply = co_await std::move(sending);
  Result<std::unique_ptr<wire::Wire>> result;
  if (!reply)
    result = std::unexpected(std::move(reply.error()));
  else if (reply->kind != Kind::array || reply->array.empty() || reply->array[0].string() != verb)
    result = std::unexpected(input());
  else
    result = std::move(wire);
  // On success the connection has already moved into result and wire is empty. In the other cases
  // it is shut down here before the error is returned.
  if (!result && wire) {
    auto closing = wire->shutdown();
    co_await std::move(closing);
  }
  co_return result;
}

namespace {

constexpr std::chrono::milliseconds kRetryWaits[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                                     std::chrono::milliseconds(1'000)};

std::string bytes_of(const wire::Reply& reply) { return reply.kind == Kind::bytes ? reply.bytes : std::string(); }

// wire is a reference so that run_subscription() can close whichever connection is current when
// the work ends. The function returns on a malformed message or when reconnecting fails.
asio::awaitable<void> receive(std::unique_ptr<wire::Wire>& wire, const Route& route, const std::string& channel,
                              bool pattern, SharedFeed& shared) {
  for (;;) {
    wire::ReplyBudget budget;
    auto reading = wire->frame(budget, 0);
    auto reply = co_await std::move(reading);
    if (reply) {
      if (reply->kind != Kind::array || reply->array.empty()) continue;
      const auto& items = reply->array;
      const std::string_view kind = items[0].string();
      Message message;
      if (kind == "message") {
        if (items.size() < 3) co_return;
        message.channel = bytes_of(items[1]);
        message.payload = bytes_of(items[2]);
      } else if (kind == "pmessage") {
        if (items.size() < 4) co_return;
        message.pattern = bytes_of(items[1]);
        message.channel = bytes_of(items[2]);
        message.payload = bytes_of(items[3]);
      } else {
        continue;
      }
      message.time_ms = epoch_millis();
      // Measured before the call below, where the message is moved from and the order of
      // evaluating arguments is not fixed.
      const std::size_t size = message.size();
      std::lock_guard lock(shared.mutex);
      shared.feed.push(std::move(message), size);
      continue;
    }
    {
      // The extra scope gives the mutex back before the waits that follow. Clearing the gap's end
      // marks the outage as still open to anyone polling during it.
      std::lock_guard lock(shared.mutex);
      shared.feed.gap_start_ms = epoch_millis();
      shared.feed.gap_end_ms.reset();
    }
    wire.reset();
    // Up to three attempts, with 250, 500 and 1000 ms of sleep before them, so 1.75 seconds of
    // waiting in total. Messages published meanwhile get no sequence numbers and show up through
    // the gap times, not in dropped.
    for (const auto wait : kRetryWaits) {
      auto sleeping = kernel::sleep(wait);
      co_await std::move(sleeping);
      auto subscribing = subscribe(route, channel, pattern);
      auto again = co_await std::move(subscribing);
      if (again) {
        wire = std::move(*again);
        break;
      }
    }
    if (!wire) co_return;
    std::lock_guard lock(shared.mutex);
    shared.feed.gap_end_ms = epoch_millis();
  }
}

}  // namespace

asio::awaitable<void> run_subscription(std::unique_ptr<wire::Wire> wire, std::shared_ptr<const Route> route,
                                       std::string channel, bool pattern, std::shared_ptr<SharedFeed> feed,
                                       kernel::CancellationToken token) {
  // The references handed over stay valid because this coroutine owns wire and channel and shares
  // ownership of the route and the feed.
  auto receiving = receive(wire, *route, channel, pattern, *feed);
  auto cancelled = token.cancelled();
  co_await (std::move(cancelled) || std::move(receiving));
  {
    std::lock_guard lock(feed->mutex);
    // Set before the connection is closed, so a poll sees the stop without waiting for the
    // shutdown.
    feed->feed.stopped = true;
  }
  // Empty if the retries ran out or the work was cancelled between two connections.
  if (wire) {
    // The connection goes at once; a server that stopped reading must not
    // keep the task.
    auto closing = wire->shutdown();
    auto limited = kernel::with_timeout(std::chrono::seconds(1), std::move(closing));
    co_await std::move(limited);
  }
}

}  // namespace tarno::core::redis::commands
