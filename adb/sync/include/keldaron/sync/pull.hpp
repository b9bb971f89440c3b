#pragma once
// Pull: one device file to a local path. The data goes into a hidden
// temporary sibling of the destination (".name.keldaron-part-N-S"), which is
// synced to disk, then published under the destination's name by a hard
// link, which never replaces: a destination that exists before or appears
// during the download is left alone. Every failure and a cancellation remove
// the temporary file. Local file work runs on the blocking pool.
#include "keldaron/client/client.hpp"
#include "keldaron/sync/error.hpp"
#include "keldaron/sync/model.hpp"
#include "keldaron/sync/session.hpp"

#include "tarno/kernel/unique_fd.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace keldaron::sync::protocol {

inline constexpr std::size_t kMaxDataPayload = 65536;
inline constexpr int kTemporaryFileAttempts = 100;

// The process-wide counter of attempts to create a temporary file.
std::atomic<std::uint64_t>& temp_file_sequence();

// ".{file name}.keldaron-part-{nanoseconds}-{sequence}".
std::string temporary_name(std::string_view file_name, unsigned __int128 nanoseconds, std::uint64_t sequence);

struct TemporaryFile {
  std::shared_ptr<tarno::kernel::UniqueFd> fd;
  std::filesystem::path path;
};

// Blocking: creates the temporary sibling of `destination` exclusively (up
// to 100 names). `nanoseconds`: the time part of the names, now when none.
std::expected<TemporaryFile, SyncError> create_temporary_file(
    const std::filesystem::path& destination, std::optional<unsigned __int128> nanoseconds = std::nullopt);

// The exchange on an open session: the request (RCV2 when `version2`, else
// RECV), then DATA into `file` up to DONE, decompressed when `compression`
// is not None. Returns the bytes written.
boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> download_inner(SyncSession& session, bool version2,
                                                                               std::string_view remote_path,
                                                                               const TemporaryFile& file,
                                                                               model::SyncCompression compression,
                                                                               const model::TransferOptions& options);

// The exchange of a pull into a file that the caller made and lands itself
// (a staging file it publishes): the data written from the file's start and
// synced to disk, and the bytes counted. No stat, no temporary sibling, no
// publish; on failure the file holds what came before it.
boost::asio::awaitable<std::expected<std::uint64_t, SyncError>> pull_into_file(const client::AdbClient& client,
                                                                               std::string remote_path,
                                                                               TemporaryFile file,
                                                                               model::TransferOptions options);

boost::asio::awaitable<std::expected<void, SyncError>> pull_file_with_options(const client::AdbClient& client,
                                                                              std::string remote_path,
                                                                              std::filesystem::path destination,
                                                                              model::TransferOptions options);

}  // namespace keldaron::sync::protocol
