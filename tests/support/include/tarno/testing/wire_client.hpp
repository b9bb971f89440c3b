#pragma once
// A synchronous client of wire.sock for tests, built on the daemon's own
// frame and payload codecs: connect, hello, requests, output streams, and
// frames read with a deadline. It sends whatever it is told to, malformed
// frames included, so that tests can drive the gateway's refusals.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tarno/api/records.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/wire/codec.hpp"
#include "tarno/wire/frame.hpp"
#include "tarno/wire/hello.hpp"

namespace tarno::testing {

struct WireError {
  enum class Kind {
    timeout,    // nothing complete arrived in time
    closed,     // the peer closed (or reset) the connection
    bad_frame,  // bytes that are not a frame, or a frame not as expected
    io,         // any other socket failure
  };
  Kind kind = Kind::io;
  std::string message;
};

// What a hello carries besides the credential; the defaults make a hello
// this build's daemon accepts.
struct WireHelloOptions {
  std::uint16_t version = wire::kProtocolVersion;
  std::optional<wire::ApiHash> api_hash;      // nothing: this build's
  std::optional<std::size_t> flip_hash_byte;  // changes one byte of the hash sent
  wire::Codec codec = wire::Codec::compact;
};

class WireClient {
 public:
  using Millis = std::chrono::milliseconds;
  static constexpr Millis kDefaultTimeout{5000};

  static std::expected<WireClient, WireError> connect(const std::filesystem::path& socket);
  // Takes ownership of a connected stream socket (one end of a socketpair).
  static WireClient adopt(int fd);

  WireClient(WireClient&& other) noexcept;
  WireClient& operator=(WireClient&& other) noexcept;
  ~WireClient();

  int fd() const { return fd_; }

  // The codec payloads are written and read in: the one named by the last
  // hello sent.
  wire::Codec codec() const { return codec_; }

  using HelloOptions = WireHelloOptions;
  std::expected<void, WireError> send_hello(const std::string& credential, const HelloOptions& options = {});
  std::expected<wire::HelloReply, WireError> read_hello_reply(Millis timeout = kDefaultTimeout);
  // Both in one.
  std::expected<wire::HelloReply, WireError> hello(const std::string& credential, const HelloOptions& options = {},
                                                   Millis timeout = kDefaultTimeout);

  std::expected<void, WireError> send_frame(const wire::Frame& frame);
  std::expected<void, WireError> send_raw(tarno::ByteView bytes);

  // A request frame for the method of the record's declaration.
  template <class Request>
  std::expected<void, WireError> send_request(std::uint32_t id, const Request& request,
                                              wire::Lane lane = wire::Lane::interactive) {
    const tarno::Bytes payload = wire::request_payload(codec_, request);
    return send_frame({wire::FrameKind::request, lane, id, payload});
  }
  std::expected<void, WireError> send_open(std::uint32_t id, const api::TerminalOutput& output);
  std::expected<void, WireError> send_credit(std::uint32_t id, std::uint32_t credit);
  std::expected<void, WireError> send_cancel(std::uint32_t id, wire::Lane lane = wire::Lane::interactive);

  // The next frame, whatever its kind.
  std::expected<wire::OwnedFrame, WireError> read_frame(Millis timeout = kDefaultTimeout);

  // The next frame, which must be a response (kind 3) carrying the outcome
  // envelope of `Answer` in the connection's codec.
  template <class Answer>
  std::expected<std::pair<wire::OwnedFrame, api::Outcome<Answer>>, WireError> read_response(
      Millis timeout = kDefaultTimeout) {
    return read_outcome<Answer>(wire::FrameKind::response, timeout);
  }
  // The same for a close frame (kind 7), whose envelope is that of ControlAck.
  std::expected<std::pair<wire::OwnedFrame, api::Outcome<api::ControlAck>>, WireError> read_close(
      Millis timeout = kDefaultTimeout) {
    return read_outcome<api::ControlAck>(wire::FrameKind::close, timeout);
  }

  // Reads and drops frames until the peer closes; false when it has not
  // closed within the time.
  bool wait_closed(Millis timeout = kDefaultTimeout);

  // Closes the socket now.
  void close();

 private:
  explicit WireClient(int fd) : fd_(fd), decoder_(std::make_unique<wire::FrameDecoder>()) {}

  template <class Answer>
  std::expected<std::pair<wire::OwnedFrame, api::Outcome<Answer>>, WireError> read_outcome(wire::FrameKind kind,
                                                                                           Millis timeout) {
    auto frame = read_frame(timeout);
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (frame->kind != kind) {
      return std::unexpected(
          WireError{WireError::Kind::bad_frame, "frame of kind " + std::to_string(static_cast<int>(frame->kind))});
    }
    auto outcome = wire::decode<api::Outcome<Answer>>(codec_, frame->payload);
    if (!outcome) return std::unexpected(WireError{WireError::Kind::bad_frame, outcome.error().message});
    return std::pair{std::move(*frame), std::move(*outcome)};
  }

  int fd_ = -1;
  wire::Codec codec_ = wire::Codec::compact;
  std::unique_ptr<wire::FrameDecoder> decoder_;
};

}  // namespace tarno::testing
