#pragma once
// What the gateway does with one request or open frame, apart from the
// socket: the checks in their fixed order, the methods themselves, and the
// errors they answer with.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tarno/api/records.hpp"
#include "tarno/daemon/wire_gateway/gateway.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/wire/codec.hpp"
#include "tarno/wire/frame.hpp"

namespace tarno::daemon::wire_gateway {

// The ErrorCode of an RpcError's code word; its message and data are dropped.
api::ErrorCode control_error(const protocol::RpcError& error);

// The one way an error is made: permission denials say missing_grant, rate
// limits advise a retry after a second, and every error gets a fresh trace id.
api::ApiError api_error(api::ErrorCode code);

// The failure envelope of `code` in the connection's codec.
Bytes failure_payload(wire::Codec codec, api::ErrorCode code);

// The answer to one request. `shutdown` is set by a successful
// lifecycle.shutdown: the core stops once the answer is out.
struct Reply {
  Bytes payload;
  bool shutdown = false;
};

// A terminal request that has passed every check and waits only for the
// session's control queue.
struct PendingControl {
  std::shared_ptr<core::terminal::Session> session;
  std::uint64_t generation = 0;
  core::terminal::Control control;
};

// Everything of a request that needs no waiting: the method id, the
// record, access, the rate window, the method's own checks. Either the
// reply is known now, or what is left is to queue the control.
std::variant<Reply, PendingControl> dispatch(Gateway& gateway, Service& service, wire::Codec codec, ByteView payload);

// Queues the control and answers.
boost::asio::awaitable<Reply> run_control(std::shared_ptr<Service> service, wire::Codec codec, PendingControl pending);

// The wait of an armed stream for output, owned by the connection.
struct OutputWatch;

// One open terminal.output stream. Dropping it returns both permits.
struct TerminalStream {
  std::shared_ptr<core::terminal::Session> session;
  std::shared_ptr<OutputWatch> watch;  // while armed with nothing to read yet
  kernel::Permit attachment;           // one of the session's two
  kernel::Permit output;               // one of the process's 128
  std::uint64_t cursor = 0;
  std::uint32_t limit = kCreditLimit;
  std::uint32_t credit = 0;
  bool armed = false;
  bool cancelled = false;
};

// The checks of an open frame in their order, then both permits, taken
// without waiting.
std::expected<TerminalStream, api::ErrorCode> open_output(Gateway& gateway, Service& service, wire::Codec codec,
                                                          const wire::Frame& frame, kernel::Semaphore& streams);

}  // namespace tarno::daemon::wire_gateway
