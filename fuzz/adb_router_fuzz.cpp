// The session router fed arbitrary device packets over an in-memory link,
// with a host stream and an incoming service for them to hit. Whatever the
// device sends, the router answers or ends the session; it never crashes.
#include "keldaron/client/incoming.hpp"
#include "keldaron/client/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <deque>
#include <exception>

namespace {

using namespace keldaron;
using protocol::AdbCommand;
using protocol::AdbPacket;
using protocol::Bytes;

// Hands out the scripted packets, then reports the link closed; what the
// router writes is dropped.
class MemoryTransport final : public transport::AdbTransport {
 public:
  explicit MemoryTransport(std::deque<AdbPacket> packets) : packets_(std::move(packets)) {}
  boost::asio::awaitable<std::expected<AdbPacket, transport::AdbTransportError>> read_packet() override {
    if (packets_.empty())
      co_return std::unexpected(transport::AdbTransportError{
          transport::AdbTransportError::ConnectionClosed{transport::TransportOperation::Read}});
    auto p = std::move(packets_.front());
    packets_.pop_front();
    co_return p;
  }
  boost::asio::awaitable<std::expected<void, transport::AdbTransportError>> write_packet(const AdbPacket&) override {
    co_return std::expected<void, transport::AdbTransportError>{};
  }
  boost::asio::awaitable<std::expected<void, transport::AdbTransportError>> close() override {
    co_return std::expected<void, transport::AdbTransportError>{};
  }
  std::string peer_description() const override { return "memory"; }

 private:
  std::deque<AdbPacket> packets_;
};

constexpr AdbCommand kCommands[] = {AdbCommand::Okay,    AdbCommand::Write, AdbCommand::Close, AdbCommand::Open,
                                    AdbCommand::Connect, AdbCommand::Auth,  AdbCommand::Sync,  AdbCommand::StartTls};

// `without_control`: the client lets go of its control end before it asks for
// its stream, so that the router waits for commands and packets alone, and
// refuses the streams the device opens.
boost::asio::awaitable<void> drive(std::deque<AdbPacket> packets, bool delayed, bool without_control) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto handle =
      client::session::spawn_session(ex, std::make_unique<MemoryTransport>(std::move(packets)),
                                     {.max_payload = 4096, .delayed_ack_window = 1024, .delayed_ack = delayed});
  auto service = client::IncomingAdbService::register_service("svc", handle.incoming_services);
  if (without_control) {
    auto gone = std::move(handle.control);
  }
  auto [reply, answer] = client::session::reply_channel<client::session::OpenResult>();
  client::session::SessionCommand open =
      client::session::OpenCommand{Bytes::copy(std::string_view("s\0", 2)), std::move(reply)};
  (void)co_await handle.commands.send(std::move(open));
  (void)co_await answer.recv();
  auto status = handle.status;
  const auto ended = [](const client::session::SessionStatus& s) {
    return s.kind != client::session::SessionStatus::Kind::Connected;
  };
  (void)co_await status.wait_for(ended);
}

}  // namespace

// Every throw makes ASan sweep its whole fake stack first: a fake stack sized
// for an 8 MiB thread (2^20 bytes a size class) took a third of the run
// when each device packet's losing waits were cancelled by exceptions, and
// the waits that still end by one (at a session's end) pay it too. 2^16,
// the least ASan takes, still holds 1,024 frames of the smallest class, far
// more than the router's call depth.
extern "C" const char* __asan_default_options() { return "max_uar_stack_size_log=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One context, run on this thread until nothing of the input is left: the
  // session's tasks end within the input that started them, and no handoff
  // to a worker thread waits on the scheduler of a busy machine.
  static boost::asio::io_context io;
  if (size < 1) return 0;
  const bool delayed = data[0] & 1, without_control = data[0] & 2;
  std::deque<AdbPacket> packets;
  // Each packet: command index, device id, host id, length, then the bytes.
  for (std::size_t at = 1; at + 4 <= size && packets.size() < 64;) {
    const auto command = kCommands[data[at] % 8];
    const std::uint32_t first = data[at + 1], second = data[at + 2] % 4;
    const std::size_t length = std::min<std::size_t>(data[at + 3], size - at - 4);
    auto p = AdbPacket::make(command, first, second, Bytes::copy(std::span(data + at + 4, length)));
    if (p) packets.push_back(std::move(*p));
    at += 4 + length;
  }
  bool driven = false;
  boost::asio::co_spawn(io, drive(std::move(packets), delayed, without_control), [&driven](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    driven = true;
  });
  io.restart();
  io.run();
  if (!driven) std::abort();
  return 0;
}
