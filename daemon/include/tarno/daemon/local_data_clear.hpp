#pragma once
// The local-data clear: the keychain secrets that belong to the local data,
// then the store and the daemon's other files of the data directory. It
// only runs while this process holds the data-directory lock.
//
// A request is made durable by the marker clear-local-data.pending, written
// and flushed before anything is removed and removed only once every step
// has succeeded; while it exists, every daemon start repeats the whole
// clear before it serves. Every step may run again: missing keychain items
// and missing entries count as removed. tarnod.lock, the marker and entries
// of other names stay.
#include <expected>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tarno/protocol/error.hpp"

namespace tarno::daemon {

inline constexpr std::string_view kClearMarker = "clear-local-data.pending";

// `tarnod --clear-local-data`: takes the lock (failing, and changing
// nothing, while a daemon holds it), writes the marker, clears.
std::expected<void, protocol::Error> clear_stopped_data(const std::filesystem::path& data_dir);

// At start-up, under the lock: the pending clear, if the marker is there.
boost::asio::awaitable<std::expected<void, protocol::Error>> finish_local_data_clear(std::filesystem::path data_dir);

// The clear itself.
boost::asio::awaitable<std::expected<void, protocol::Error>> clear_local_data(std::filesystem::path data_dir);

// Whether the clear removes this entry of the data directory (tarno.sqlite
// itself is removed last, apart from this rule). Blocking: a leftover of a
// copy is told by its kind as well as its name.
bool cleared_entry(const std::filesystem::path& entry);

}  // namespace tarno::daemon
