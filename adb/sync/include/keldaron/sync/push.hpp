#pragma once
// Push: bytes in memory or a local file onto the device. The request (SND2
// with the compression flag when the device has "sendrecv_v2", else SEND
// with "path,mode"), DATA chunks of 1 to 65,536 bytes, DONE with the
// modification time, then the device's OKAY or FAIL. Nothing about the
// remote file is checked beforehand; what the device keeps of an unfinished
// push is its own affair.
#include "keldaron/client/client.hpp"
#include "keldaron/sync/error.hpp"
#include "keldaron/sync/model.hpp"
#include "keldaron/sync/session.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldaron::sync::protocol {

inline constexpr std::size_t kPushChunk = 65536;

// Where a push's data comes from.
class PushSource {
 public:
  virtual ~PushSource() = default;
  // Up to out.size() bytes; 0 at the end.
  virtual boost::asio::awaitable<std::expected<std::size_t, SyncError>> read(std::span<std::uint8_t> out) = 0;
};

// The version-1 request text: the path, a comma, the mode in decimal.
std::string send_v1_text(std::string_view remote_path, std::uint32_t mode);
// Seconds since the epoch for DONE: 0 before the epoch, at most 2^32 - 1.
std::uint32_t done_time(std::int64_t seconds);

// The exchange on an open session, from the request to the verdict.
boost::asio::awaitable<std::expected<void, SyncError>> upload_inner(SyncSession& session, PushSource& source,
                                                                    std::string_view remote_path, std::uint32_t mode,
                                                                    std::uint32_t modified,
                                                                    model::SyncCompression compression, bool version2,
                                                                    const model::TransferCancellation& cancellation);

boost::asio::awaitable<std::expected<void, SyncError>> push_bytes_with_options(const client::AdbClient& client,
                                                                               std::string remote_path,
                                                                               std::vector<std::uint8_t> bytes,
                                                                               model::TransferOptions options);
boost::asio::awaitable<std::expected<void, SyncError>> push_bytes(const client::AdbClient& client,
                                                                  std::string remote_path,
                                                                  std::vector<std::uint8_t> bytes);
boost::asio::awaitable<std::expected<void, SyncError>> push_file_with_options(const client::AdbClient& client,
                                                                              std::filesystem::path local_path,
                                                                              std::string remote_path,
                                                                              model::TransferOptions options);

}  // namespace keldaron::sync::protocol
