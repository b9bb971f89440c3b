#pragma once
// Stat, lstat and directory listing over the file-sync service. Every call
// checks its path, opens a sync session of its own, sends one request, reads
// the replies to their end and ends the session; nothing is cached.
//
// Version 2 of a request is used when the device has the feature for it:
// "stat_v2" for STA2/LST2 (else STAT, which cannot tell a link from its
// target), "ls_v2" for LIS2 (else LIST).
#include "keldaron/client/client.hpp"
#include "keldaron/sync/error.hpp"
#include "keldaron/sync/model.hpp"
#include "keldaron/sync/session.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldaron::sync::protocol {

inline constexpr std::size_t kMaxDirectoryEntries = 100000;
inline constexpr std::size_t kMaxEntryName = 1024;

// The eleven fields of a version-2 metadata record, in wire order.
struct V2Fields {
  std::uint32_t error = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint32_t links = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  std::uint64_t accessed = 0;
  std::uint64_t modified = 0;
  std::uint64_t changed = 0;

  model::RemoteFile into_remote_file(std::string name, std::string path) const;
};

// `lstat`: do not follow a final symbolic link (version 2 only).
boost::asio::awaitable<std::expected<model::RemoteFile, SyncError>> stat_negotiated(const client::AdbClient& client,
                                                                                    std::string path, bool lstat);
boost::asio::awaitable<std::expected<model::RemoteFile, SyncError>> lstat(const client::AdbClient& client,
                                                                          std::string path);
// Every entry the device sends, in its order, "." and ".." included.
boost::asio::awaitable<std::expected<std::vector<model::RemoteFile>, SyncError>> list_directory(
    const client::AdbClient& client, std::string path);

// The halves, on an open session.
boost::asio::awaitable<std::expected<model::RemoteFile, SyncError>> stat_v1_inner(SyncSession& session,
                                                                                  std::string_view path);
boost::asio::awaitable<std::expected<model::RemoteFile, SyncError>> stat_v2_inner(SyncSession& session,
                                                                                  std::string_view path, bool lstat);
boost::asio::awaitable<std::expected<std::vector<model::RemoteFile>, SyncError>> list_v1_inner(
    SyncSession& session, std::string_view directory);
boost::asio::awaitable<std::expected<std::vector<model::RemoteFile>, SyncError>> list_v2_inner(
    SyncSession& session, std::string_view directory);
// The 68 bytes after the id; a non-zero error code fails (naming
// `operation`) only once the whole record is read.
boost::asio::awaitable<std::expected<V2Fields, SyncError>> read_v2_fields(SyncSession& session,
                                                                          std::string_view operation);
// The body of one DENT entry, joined to `directory`.
boost::asio::awaitable<std::expected<model::RemoteFile, SyncError>> read_directory_entry(SyncSession& session,
                                                                                         std::string_view directory);

// Seconds since the epoch; none for 0 and for values past a signed 64-bit
// count.
std::optional<model::SystemTime> system_time(std::uint64_t seconds);
// The last component, trailing slashes dropped; "/" for the root.
std::string remote_name(std::string_view path);
// "/" + name for the root (and for "" or only slashes), else the directory
// without its trailing slashes, "/", the name.
std::string join_remote_path(std::string_view directory, std::string_view name);
// The id as text, for UnexpectedResponse.
std::string id_text(session::Id id);

}  // namespace keldaron::sync::protocol
