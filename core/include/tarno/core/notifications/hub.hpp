#pragma once
// The notification hub: collects the notifications of the whole daemon
// (terminal output, remote-task outcomes, tests) and keeps their history in
// notifications.sqlite in the data directory.
//
// Producers call submit from any thread; it filters by the settings and
// hands the signal to one recorder thread ("tarno-notifications") over a
// channel of 256 slots without waiting. When the channel is full the
// signal is counted as dropped, and one that carries the state of an agent
// run or a terminal is parked (at most 128 keys) until the next recording.
// The recorder merges each signal into the history: it drops duplicates,
// settles earlier events of the same run or terminal, lets agent hooks and
// terminal bells of the same moment suppress each other, and writes every
// changed event. The history keeps at most 2,000 events for at most 7
// days. Every change publishes the `notifications` resource.
//
// A database that cannot be opened leaves the history in memory for the run,
// with the reason in every page's `storage_error`.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarno/core/notifications/stored_event.hpp"
#include "tarno/core/notifications/sink.hpp"
#include "tarno/json/value.hpp"
#include "tarno/protocol/error.hpp"
#include "tarno/protocol/notifications.hpp"

namespace tarno::core::events {
class ResourceEvents;
}

namespace tarno::core::notifications {

using parser::Signal;
using protocol::notifications::NotificationEvent;
using protocol::notifications::NotificationPage;

inline constexpr std::size_t kChannelSlots = 256;
inline constexpr std::size_t kMaxEvents = 2'000;
inline constexpr std::string_view kUnavailable = "Notification history unavailable; using memory: ";

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now();

class NotificationHub final : public NotificationSink {
 public:
  using Clock = std::function<std::uint64_t()>;
  struct State;
  struct Channel;

  // Opens the history in `data_dir` (or in memory) and starts the recorder.
  // Fails only when not even an in-memory history can be had. `clock` stands
  // in for `now` in tests.
  static std::expected<std::shared_ptr<NotificationHub>, protocol::Error> open(
      const std::filesystem::path& data_dir, std::string instance_id, std::shared_ptr<events::ResourceEvents> events,
      Clock clock = {});

  NotificationHub(std::shared_ptr<State> state, std::shared_ptr<Channel> channel);
  ~NotificationHub() override;
  NotificationHub(const NotificationHub&) = delete;
  NotificationHub& operator=(const NotificationHub&) = delete;

  // `notifications_enabled` (a boolean, else true) and
  // `notification_command_seconds` (a non-negative integer, else 10).
  void configure(const json::Value& settings);

  // Never blocks, never fails.
  void submit(const std::string& terminal_id, const std::string& target, Signal signal) override;

  // The events changed after `after`, oldest change first, at most `limit`
  // (taken as 1..2,000).
  NotificationPage list(std::uint64_t after, std::uint64_t limit) const;
  // Drops every event that does not wait for the user.
  std::expected<void, protocol::Error> clear();
  // "read", "snooze" (until `until`, at most 24 hours ahead), "resolve",
  // "submitted", "failed" or "suppressed". A change that cannot be saved is
  // undone.
  std::expected<void, protocol::Error> update(std::string_view id, std::string_view action, std::uint64_t until);

  // Waits until every submission sent before has been recorded.
  void flush();

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Channel> channel_;
  std::atomic<std::uint64_t> command_seconds_{10};
  std::atomic<bool> enabled_{true};
};

}  // namespace tarno::core::notifications
