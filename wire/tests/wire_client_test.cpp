// The test client of wire.sock against a small peer in this process: a
// listening Unix socket in a temporary directory, served by a thread that
// speaks the frames with the same codec.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tarno/platform/bytes.hpp"
#include "tarno/testing/temp_dir.hpp"
#include "tarno/testing/wire_client.hpp"

namespace {

namespace api = tarno::api;
namespace wire = tarno::wire;
using tarno::testing::WireClient;
using tarno::testing::WireError;
using namespace std::chrono_literals;

// The peer's side of one connection, blocking.
class Peer {
 public:
  // Takes ownership of the descriptor. Destroying the Peer closes the connection, which is what
  // the client's wait_closed() looks for.
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }

  // Returns the next whole frame. The decoder is asked before the socket, because one recv may
  // have brought several frames and waiting for more bytes could then block for good. A decoding
  // error, a closed connection and a failed recv all give nullopt.
  std::optional<wire::OwnedFrame> read() {
    for (;;) {
      auto next = decoder_.next();
      if (!next) return std::nullopt;
      if (*next) return wire::OwnedFrame(**next);
      auto room = decoder_.prepare(4096);
      const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
      if (n <= 0) return std::nullopt;
      // Just the n bytes received are committed, not the whole 4096 that were prepared.
      decoder_.commit(static_cast<std::size_t>(n));
    }
  }

  void write(const wire::Frame& frame) {
    tarno::Bytes bytes;
    ASSERT_TRUE(wire::encode_frame(frame, bytes));
    write_raw(bytes);
  }

  void write_raw(tarno::ByteView bytes) {
    // send may take only part of the bytes, so the rest is sent in further rounds. MSG_NOSIGNAL
    // turns a closed connection into an error return; without it SIGPIPE would end the test
    // process.
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  wire::FrameDecoder decoder_;
};

// Owns the listening socket, its temporary directory and the thread that serves a connection.
class Listener {
 public:
  Listener() : path_(dir_ / "wire.sock") {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte of sun_path is left alone, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // The steps run in order and stop at the first failure, which leaves bound_ false so that the
    // test can skip.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 4) == 0;
  }
  // The thread is joined first because it uses fd_ in accept4; closing comes after.
  ~Listener() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool bound() const { return bound_; }
  const std::filesystem::path& path() const { return path_; }

  // Serves the next connection with `serve` on a thread of its own.
  void serve_one(std::function<void(Peer&)> serve) {
    // The Peer lives inside the thread function, so the connection closes as soon as `serve`
    // returns.
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      Peer peer(conn);
      serve(peer);
    });
  }
  void join() { thread_.join(); }

 private:
  // Declared before path_, which the constructor builds from it; members are initialised in this
  // order.
  tarno::testing::TempDir dir_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
  std::thread thread_;
};

TEST(WireClient, HelloRequestAndClose) {
  Listener listener;
  if (!listener.bound()) GTEST_SKIP() << "cannot listen on a Unix socket in the temporary directory";
  // The serving thread fills these two, and the test reads them after join(), which orders the
  // accesses without a lock.
  std::optional<wire::ClientHello> seen_hello;
  std::optional<api::TerminalInput> seen_input;
  listener.serve_one([&](Peer& peer) {
    auto hello = peer.read();
    if (!hello) return;
    auto decoded = wire::decode_client_hello(hello->payload);
    if (!decoded) return;
    seen_hello = *decoded;
    const tarno::Bytes reply = wire::encode_hello_reply(wire::HelloReply::accepted);
    peer.write({wire::FrameKind::hello, wire::Lane::interactive, 0, reply});
    auto request = peer.read();
    if (!request) return;
    auto split = wire::split_method(request->payload);
    // Method 3 goes with the TerminalInput record decoded below. With another number the peer
    // returns without an answer, and the connection closes.
    if (!split || split->method != 3) return;
    if (auto input = wire::decode<api::TerminalInput>(decoded->hello.codec, split->record)) seen_input = *input;
    // A default-constructed Outcome stands for success, as the client's check of the response
    // confirms.
    const tarno::Bytes ack = wire::encode(decoded->hello.codec, api::Outcome<api::ControlAck>{});
    // Lane and id are copied from the request, so the client can tell which request is answered.
    peer.write({wire::FrameKind::response, request->lane, request->id, ack});
  });

  auto client = WireClient::connect(listener.path());
  ASSERT_TRUE(client.has_value()) << client.error().message;
  auto reply = client->hello("admin-token", {.codec = wire::Codec::json});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(*reply, wire::HelloReply::accepted);
  EXPECT_EQ(client->codec(), wire::Codec::json);

  const api::TerminalInput input{"s1", 4, {'l', 's', '\n'}};
  // Id 9 and the bulk lane differ from the hello's 0 and interactive, so the checks below show
  // that the response carries the request's own values.
  ASSERT_TRUE(client->send_request(9, input, wire::Lane::bulk));
  auto response = client->read_response<api::ControlAck>();
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->first.id, 9u);
  EXPECT_EQ(response->first.lane, wire::Lane::bulk);
  EXPECT_TRUE(response->second.has_value());
  // The peer's function returns after the acknowledgement, which closes its end.
  EXPECT_TRUE(client->wait_closed(2s));
  listener.join();

  ASSERT_TRUE(seen_hello.has_value());
  EXPECT_EQ(seen_hello->credential, "admin-token");
  EXPECT_EQ(seen_hello->hello.is_compatible(), true);
  EXPECT_EQ(seen_input, input);
}

TEST(WireClient, WrongVersionAndHash) {
  struct Case {
    const char* name;
    WireClient::HelloOptions options;
    bool compatible;
  };
  // Default options must give a compatible hello. The flipped byte 31 is the last of the hash, so
  // the comparison has to reach its end.
  const Case cases[] = {
      {"this build", {}, true},
      {"version 2", {.version = 2}, false},
      {"one hash byte changed", {.flip_hash_byte = 31}, false},
      {"another hash", {.api_hash = wire::ApiHash{}}, false},
  };
  for (const Case& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    WireClient client = WireClient::adopt(pair[0]);
    Peer peer(pair[1]);
    // The small hello fits in the socket buffer, so sending and then reading on the same thread
    // does not block.
    ASSERT_TRUE(client.send_hello("t", c.options)) << c.name;
    auto frame = peer.read();
    ASSERT_TRUE(frame.has_value()) << c.name;
    auto hello = wire::decode_client_hello(frame->payload);
    // An incompatible hello is still well formed: decoding succeeds, and is_compatible() alone
    // tells the cases apart.
    ASSERT_TRUE(hello.has_value()) << c.name;
    EXPECT_EQ(hello->hello.is_compatible(), c.compatible) << c.name;
  }
}

// Frames trickling in one byte at a time, a stream's data and close, then
// a timeout while the peer is silent.
TEST(WireClient, StreamFramesInPiecesAndTimeout) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  WireClient client = WireClient::adopt(pair[0]);
  Peer peer(pair[1]);

  // Both frames go into one buffer that is sent byte by byte, so headers and payloads arrive split
  // and the client has to assemble them over many reads.
  tarno::Bytes bytes;
  const tarno::Bytes chunk = wire::encode(wire::Codec::compact, api::TerminalOutputChunk{300, false, {'h', 'i'}});
  const tarno::Bytes done = wire::encode(wire::Codec::compact, api::Outcome<api::ControlAck>{});
  ASSERT_TRUE(wire::encode_frame({wire::FrameKind::data, wire::Lane::interactive, 5, chunk}, bytes));
  ASSERT_TRUE(wire::encode_frame({wire::FrameKind::close, wire::Lane::interactive, 5, done}, bytes));
  std::thread writer([&] {
    for (std::uint8_t b : bytes) {
      peer.write_raw(std::span(&b, 1));
      std::this_thread::sleep_for(1ms);
    }
  });

  auto data = client.read_frame(5s);
  ASSERT_TRUE(data.has_value()) << data.error().message;
  EXPECT_EQ(data->kind, wire::FrameKind::data);
  EXPECT_EQ(wire::decode<api::TerminalOutputChunk>(wire::Codec::compact, data->payload),
            (api::TerminalOutputChunk{300, false, {'h', 'i'}}));
  auto close = client.read_close(5s);
  ASSERT_TRUE(close.has_value()) << close.error().message;
  EXPECT_TRUE(close->second.has_value());
  // After the join nothing more is written, so the next read meets a silent peer.
  writer.join();

  const auto start = std::chrono::steady_clock::now();
  auto nothing = client.read_frame(150ms);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().kind, WireError::Kind::timeout);
  // Only a lower bound is checked, 10 ms under the timeout to allow for timer rounding, so a slow
  // machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);

  // The client's own frames arrive as sent.
  ASSERT_TRUE(client.send_credit(5, wire::kCreditUnit));
  ASSERT_TRUE(client.send_cancel(5, wire::Lane::background));
  // Credit and cancel may arrive in a single recv; the second read() then gets its frame from the
  // decoder without touching the socket.
  auto credit = peer.read();
  ASSERT_TRUE(credit.has_value());
  EXPECT_EQ(credit->kind, wire::FrameKind::credit);
  EXPECT_EQ(wire::read_credit(credit->payload), wire::kCreditUnit);
  auto cancel = peer.read();
  ASSERT_TRUE(cancel.has_value());
  EXPECT_EQ(cancel->kind, wire::FrameKind::cancel);
  EXPECT_EQ(cancel->lane, wire::Lane::background);
}

TEST(WireClient, ClosedPeerAndConnectFailure) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  WireClient client = WireClient::adopt(pair[0]);
  ::close(pair[1]);
  // The other end is already closed, so the read must report closed at once instead of running
  // into its timeout.
  auto frame = client.read_frame(1s);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().kind, WireError::Kind::closed);
  EXPECT_TRUE(client.wait_closed(1s));

  tarno::testing::TempDir dir;
  // The directory exists but nothing has created a socket in it, so connecting fails with an io
  // error.
  auto missing = WireClient::connect(dir / "wire.sock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, WireError::Kind::io);
}

}  // namespace
