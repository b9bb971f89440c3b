#pragma once
// A client of the device `serial` through the run's adb server on loopback
// `port`, and the device's reply to a pull read and dropped: its DATA as it
// sends it through the adb server, with nothing decoded or written. What
// the device and the link take for the file, which no pull can beat.
#include "keldaron/client/client.hpp"
#include "keldaron/sync/compression.hpp"
#include "keldaron/sync/pull.hpp"
#include "keldaron/sync/session.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tarno::bench {

inline boost::asio::awaitable<std::expected<keldaron::client::AdbClient, keldaron::client::AdbClientError>> adb_client(
    std::uint16_t port, std::string serial, std::uint64_t transport_id) {
  auto address = keldaron::client::server::AdbServer::tcp("127.0.0.1:" + std::to_string(port));
  co_return co_await keldaron::client::AdbClient::connect_server(address, serial, transport_id);
}

inline boost::asio::awaitable<bool> drain_pull(const keldaron::client::AdbClient& client, std::string remote_path,
                                               keldaron::sync::SyncCompression codec) {
  namespace sync = keldaron::sync;
  auto opened = co_await sync::session::SyncSession::open(client);
  if (!opened) co_return false;
  auto& s = *opened;
  const sync::model::TransferCancellation never;
  if (!co_await s.write_recv_v2(remote_path, sync::protocol::compression_flag(codec), never)) co_return false;
  std::vector<std::uint8_t> payload(sync::protocol::kMaxDataPayload);
  bool done = false;
  for (;;) {
    auto reply = co_await s.read_id_cancellable(never);
    if (!reply || *reply != sync::session::id("DATA")) {
      done = reply && *reply == sync::session::id("DONE") && co_await s.read_u32_cancellable("DONE", never);
      break;
    }
    auto length = co_await s.read_u32_cancellable("DATA length", never);
    if (!length || *length > payload.size()) break;
    if (!co_await s.read_into_cancellable("DATA", std::span(payload).first(*length), never)) break;
  }
  auto ended = co_await sync::session::SyncSession::finish(std::move(s), std::expected<void, sync::SyncError>{});
  co_return done&& ended.has_value();
}

}  // namespace tarno::bench
