#pragma once
// The notification history database, notifications.sqlite: the events
// (each row the event's compact JSON) and the import ids of remote-task
// outcomes. Every function runs with the caller holding the connection.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../storage/sqlite.hpp"
#include "tarno/protocol/notifications.hpp"

namespace tarno::core::notifications::history {

using protocol::Error;
using protocol::notifications::NotificationEvent;
namespace sqlite = storage::sqlite;

inline constexpr std::uint64_t kRetentionMs = 604'800'000;

// now − 7 days, 0 before that.
std::uint64_t retention_bound(std::uint64_t now);

struct Opened {
  sqlite::Connection connection;
  std::vector<NotificationEvent> events;  // ascending sequence
};

// Opens (creating) the database at `path`, prunes it, loads the events and
// turns the pending events of earlier runs stale.
std::expected<Opened, Error> open(const std::filesystem::path& path, std::string_view instance_id, std::uint64_t now);

// Writes `events` (and `import_id`) in one transaction and prunes.
std::expected<void, Error> save(sqlite::Connection& db, std::span<const NotificationEvent> events,
                                const std::optional<std::string>& import_id, std::uint64_t now);

std::expected<bool, Error> imported(sqlite::Connection& db, std::string_view import_id);

// Deletes every event that does not wait for the user.
std::expected<void, Error> clear(sqlite::Connection& db);

}  // namespace tarno::core::notifications::history
