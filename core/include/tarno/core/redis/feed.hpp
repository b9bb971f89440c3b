#pragma once
// Pub/sub for a Redis session: the subscription connection, the task that
// reads pushed messages from it into a bounded, sequence-numbered Feed
// (resubscribing a few times when the connection drops and recording the
// gap), and the Subscription handle the session keeps.
//
// The feed keeps at most 256 messages and 262,144 bytes of message size;
// every received message takes the next sequence number whether it is kept
// or not, so readers learn from the numbers how many they missed.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tarno/core/redis/route.hpp"
#include "tarno/core/redis/wire.hpp"
#include "tarno/kernel/cancellation_token.hpp"

namespace tarno::core::redis::commands {

inline constexpr std::size_t kFeedMessages = 256;
inline constexpr std::size_t kFeedBytes = 262'144;
inline constexpr std::size_t kPollEvents = 32;

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t epoch_millis();

struct Message {
  std::string channel;
  std::string payload;
  std::optional<std::string> pattern;  // for a pattern subscription
  std::uint64_t time_ms = 0;

  // {"channel", "value", "time_ms", "pattern"} with byte-infos.
  nlohmann::json event() const;
  // What the message costs the feed's byte limit.
  std::size_t size() const { return channel.size() + payload.size(); }
};

struct FeedEntry {
  std::uint64_t sequence = 0;
  std::size_t size = 0;
  Message message;
};

struct Feed {
  std::deque<FeedEntry> events;
  std::uint64_t sequence = 0;  // the last number handed out
  std::size_t bytes = 0;
  bool stopped = false;
  std::optional<std::uint64_t> gap_start_ms;
  std::optional<std::uint64_t> gap_end_ms;

  // A message larger than the byte limit takes its number and is dropped
  // alone; otherwise the oldest messages make room for it.
  void push(Message message, std::size_t size);
  // {"events", "sequence", "dropped", "stopped", "gap_start_ms",
  // "gap_end_ms"} for a reader that has seen up to `after`.
  nlohmann::json poll(std::uint64_t after) const;
};

// The feed and its lock, shared by the reader task and the session's
// methods; the lock is never held across an await.
struct SharedFeed {
  std::mutex mutex;
  Feed feed;
};

// A new wire on database 0 subscribed to the channel (PSUBSCRIBE for a
// pattern); invalid_input when the server confirms anything else.
boost::asio::awaitable<Result<std::unique_ptr<wire::Wire>>> subscribe(const Route& route, std::string channel,
                                                                      bool pattern);

// The reader task: pushes every message into the feed until `token` is
// cancelled, the connection is lost for good or a malformed message
// arrives; the feed is then marked stopped and the wire closed.
boost::asio::awaitable<void> run_subscription(std::unique_ptr<wire::Wire> wire, std::shared_ptr<const Route> route,
                                              std::string channel, bool pattern, std::shared_ptr<SharedFeed> feed,
                                              kernel::CancellationToken token);

// What a session holds of a running subscription. Dropping it cancels the
// reader, which closes the connection.
struct Subscription {
  std::string id;
  kernel::CancellationToken token;
  std::shared_ptr<SharedFeed> feed;

  Subscription(std::string id, kernel::CancellationToken token, std::shared_ptr<SharedFeed> feed)
      : id(std::move(id)), token(std::move(token)), feed(std::move(feed)) {}
  ~Subscription() { token.cancel(); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
};

}  // namespace tarno::core::redis::commands
