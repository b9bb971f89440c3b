#pragma once
// The notification history as it is stored and listed: one event per
// notification, and the page a list answers.
//
// JSON in declaration order. Reading requires every member of an event but
// `request_id` (empty when absent) and skips unknown members, so that rows
// written by a newer daemon still load.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarno/json/record.hpp"

namespace tarno::protocol::notifications {

struct NotificationEvent {
  std::string id;
  std::uint64_t sequence = 0;  // change number: unique, raised at every change
  std::string instance_id;     // the daemon run that created it
  std::string terminal_id;
  std::string target;
  std::string source;
  std::string kind;
  std::string run_id;
  std::string request_id;
  std::string title;
  std::string summary;
  std::uint64_t created_at = 0;  // ms since the epoch
  bool read = false;
  bool pending = false;  // waits for the user; survives a clear
  std::uint64_t snoozed_until = 0;
  // "queued", "suppressed", "stale", "closed", "submitted" or "failed".
  std::string delivery;

  friend bool operator==(const NotificationEvent&, const NotificationEvent&) = default;

  friend constexpr auto json_record(json::tag<NotificationEvent>) {
    using E = NotificationEvent;
    return json::record<E>("NotificationEvent", json::field("id", &E::id), json::field("sequence", &E::sequence),
                           json::field("instance_id", &E::instance_id), json::field("terminal_id", &E::terminal_id),
                           json::field("target", &E::target), json::field("source", &E::source),
                           json::field("kind", &E::kind), json::field("run_id", &E::run_id),
                           json::field("request_id", &E::request_id).or_default(), json::field("title", &E::title),
                           json::field("summary", &E::summary), json::field("created_at", &E::created_at),
                           json::field("read", &E::read), json::field("pending", &E::pending),
                           json::field("snoozed_until", &E::snoozed_until), json::field("delivery", &E::delivery))
        .ignore_unknown();
  }
};

struct NotificationPage {
  std::vector<NotificationEvent> events;
  std::uint64_t cursor = 0;  // the sequence of the last event, or the `after` asked for
  std::uint64_t dropped = 0;
  std::optional<std::string> storage_error;

  friend constexpr auto json_record(json::tag<NotificationPage>) {
    using P = NotificationPage;
    return json::record<P>("NotificationPage", json::field("events", &P::events), json::field("cursor", &P::cursor),
                           json::field("dropped", &P::dropped), json::field("storage_error", &P::storage_error));
  }
};

}  // namespace tarno::protocol::notifications
