/*
 * Tests the bookkeeping behind multiplexed ADB streams without a running session. RouterState
 * hands out local stream ids and, when a stream is removed, passes the final status on to the
 * stream's watchers and its OutboundFlow. The flow is the send credit of one stream: reserve waits
 * for enough credit, adjust changes it, and close makes waiting and later reservations fail with
 * the reason given. The remaining test pins the texts and the underlying sources of the client's
 * errors.
 */
#include "keldaron/client/incoming.hpp"
#include "keldaron/client/router_state.hpp"

#include "adb_test.hpp"

namespace keldaron::client::testing {
namespace {

using session::OutboundFlow;
using session::RouterState;
using session::StreamEntry;
using session::StreamStatus;

std::shared_ptr<session::IncomingRouter> no_incoming() {
  // The strong senders and the receivers are locals, so only the downgraded handles live on in the
  // router; that is enough for tests that deliver no incoming stream.
  auto [commands, commands_rx] = tarno::kernel::unbounded_channel<session::SessionCommand>();
  auto [control, control_rx] = tarno::kernel::unbounded_channel<session::SessionControl>();
  return std::make_shared<session::IncomingRouter>(session::IncomingRouter{
      std::make_shared<session::IncomingRegistry>(), commands.downgrade(), control.downgrade()});
}

StreamEntry entry() {
  // The receiving end is dropped on return, so an entry made here is for bookkeeping and not for
  // passing data.
  auto [tx, rx] = tarno::kernel::unbounded_channel<protocol::Bytes>();
  return StreamEntry{.pending_open = std::nullopt,
                     .pending_write = std::nullopt,
                     .remote_id = 1,
                     .inbound = std::move(tx),
                     .status = std::make_shared<tarno::kernel::Watch<StreamStatus>>(StreamStatus::open()),
                     .flow = OutboundFlow::make(0)};
}

// The names other areas use are the module paths.
static_assert(std::is_same_v<keldaron::client::client::AdbClient, AdbClient>);
static_assert(std::is_same_v<keldaron::client::stream::AdbStream, AdbStream>);
static_assert(std::is_same_v<keldaron::client::error::AdbClientError, AdbClientError>);
static_assert(std::is_same_v<keldaron::client::error::AdbStreamError, AdbStreamError>);
static_assert(std::is_same_v<keldaron::client::incoming::IncomingAdbService, IncomingAdbService>);
static_assert(std::is_same_v<keldaron::auth::credential::RsaAdbCredential, auth::RsaAdbCredential>);
static_assert(std::is_same_v<keldaron::auth::error::AdbAuthError, auth::AdbAuthError>);

TEST(RouterState, AllocatesInTurnSkippingTakenIdsAndWraps) {
  RouterState st(no_incoming());
  EXPECT_EQ(st.allocate_local_id(), 1u);
  EXPECT_EQ(st.allocate_local_id(), 2u);
  st.streams.emplace(3, entry());
  // A closed stream that still has an entry in closed_inbound_acks keeps its id reserved. With 3
  // open and 4 waiting there, the search goes from 3 to 5.
  st.closed_inbound_acks.emplace(4, session::ClosedInboundAck{});
  EXPECT_EQ(st.allocate_local_id(), 5u);
  EXPECT_EQ(st.next_local_id, 6u);
  st.next_local_id = 0xFFFFFFFF;
  EXPECT_EQ(st.allocate_local_id(), 0xFFFFFFFFu);
  // Wrapping goes to 1, because 0 is not a valid stream id in the ADB protocol.
  EXPECT_EQ(st.next_local_id, 1u);
}

TEST(RouterState, ExhaustionGivesNone) {
  // The second argument is the highest id to give out, so three entries fill the whole range and
  // the search has to end without a result instead of going round forever.
  RouterState st(no_incoming(), 3);
  for (std::uint32_t id = 1; id <= 3; ++id) st.streams.emplace(id, entry());
  EXPECT_EQ(st.allocate_local_id(), std::nullopt);
  st.streams.erase(2);
  EXPECT_EQ(st.allocate_local_id(), 2u);
}

TEST(RouterState, RemovingPublishesAndClosesTheFlow) {
  RouterState st(no_incoming());
  EXPECT_EQ(st.remove_stream(9, StreamStatus::closed()), std::nullopt);
  auto e = entry();
  // The subscription and the flow pointer are taken before the entry is moved into the map, so
  // they can show what the removal did to the shared objects.
  auto status = e.status->subscribe();
  auto flow = e.flow;
  st.streams.emplace(9, std::move(e));
  auto removed = st.remove_stream(9, StreamStatus::remote_closed());
  ASSERT_TRUE(removed);
  EXPECT_EQ(status.borrow().kind, StreamStatus::Kind::RemoteClosed);
  ASSERT_TRUE(flow->closure());
  EXPECT_EQ(flow->closure()->error().message(), "ADB peer closed the stream");
}

class FlowTest : public AdbTest {};

TEST_F(FlowTest, ReservationsAreAllOrNothing) {
  auto flow = OutboundFlow::make(10);
  {
    auto r = run(flow->reserve(10));
    ASSERT_TRUE(r);
    EXPECT_EQ(flow->credit(), 0);
  }
  EXPECT_EQ(flow->credit(), 10);  // released uncommitted: given back
  {
    auto r = run(flow->reserve(4));
    r->commit();
  }
  EXPECT_EQ(flow->credit(), 6);
  // Credit is 6 here. The two adjustments below bring it to 4 and then 10, still short of 11, and
  // the waiter takes nothing in the meantime; the last one makes it 11, which the reservation uses
  // up.
  auto waiting = start(flow->reserve(11));
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  flow->adjust(-2);
  flow->adjust(6);
  EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
  flow->adjust(1);
  auto r = waiting.get();
  ASSERT_TRUE(r);
  r->commit();
  EXPECT_EQ(flow->credit(), 0);
}

TEST_F(FlowTest, ClosingWakesWaitersAndTheFirstClosureWins) {
  auto flow = OutboundFlow::make(0);
  // An open status is not a closure, so this call leaves the flow usable and the reservation below
  // really waits.
  flow->close(StreamStatus::open());
  EXPECT_FALSE(flow->closure());
  auto waiting = start(flow->reserve(1));
  flow->close(StreamStatus::closed());
  flow->close(StreamStatus::remote_closed());
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ADB stream is closed");
  // New credit does not revive a closed flow.
  flow->adjust(100);
  EXPECT_EQ(run(flow->reserve(1)).error().message(), "ADB stream is closed");

  auto ended = OutboundFlow::make(5);
  ended->close(StreamStatus::session_closed("session closed locally"));
  // Credit of 5 would cover this, so the closure is looked at before the credit. The length check
  // comes earlier still: 1 << 63 does not fit the signed 64-bit credit and is reported as an
  // overflow even though the flow is closed.
  EXPECT_EQ(run(ended->reserve(1)).error().message(), "ADB session is closed: session closed locally");
  EXPECT_EQ(run(ended->reserve(std::uint64_t(1) << 63)).error().message(),
            "ADB session is closed: stream payload length overflow");
}

TEST(OutboundFlow, AdjustSaturates) {
  auto flow = OutboundFlow::make(0);
  flow->adjust(std::numeric_limits<std::int64_t>::max());
  flow->adjust(5);
  EXPECT_EQ(flow->credit(), std::numeric_limits<std::int64_t>::max());
  // The maximum plus the minimum is -1, so it takes the second call to go below the range and be
  // held at the minimum.
  flow->adjust(std::numeric_limits<std::int64_t>::min());
  flow->adjust(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(flow->credit(), std::numeric_limits<std::int64_t>::min());
}

TEST(ClientErrors, TextsAndSources) {
  using transport::AdbTransportError;
  AdbClientError timeout{
      AdbClientError::Transport{{AdbTransportError::Timeout{transport::TransportOperation::Read, 30s}}}};
  EXPECT_EQ(timeout.message(), "ADB transport read timed out after 30s");
  // An error has a source when it wraps an I/O failure with a text of its own; a timeout or a bad
  // token length already says everything in its message.
  EXPECT_FALSE(timeout.source());
  AdbClientError io{AdbClientError::Transport{
      {AdbTransportError::Io{transport::TransportOperation::Write, {transport::IoErrorKind::Other, "Pipe error"}}}}};
  EXPECT_EQ(io.source(), "Pipe error");
  AdbClientError token{AdbClientError::Authentication{{auth::AdbAuthError::InvalidTokenLength{20, 19}}}};
  EXPECT_EQ(token.message(), "invalid ADB authentication token length: expected 20, got 19");
  EXPECT_FALSE(token.source());
  EXPECT_EQ((AdbClientError{AdbClientError::ServiceNameTooLong{1024, 2000}}).message(),
            "ADB service name is too long: limit 1024 bytes, got 2000");
  EXPECT_EQ((AdbClientError{AdbClientError::UnexpectedPacket{protocol::AdbCommand::Close}}).message(),
            "unexpected ADB packet during handshake: Close");
  EXPECT_EQ(AdbClientError::session_closed("why").message(), AdbStreamError::session_closed("why").message());
  AdbClientError server{AdbClientError::ServerIo{{transport::IoErrorKind::TimedOut, "ADB server did not respond"}}};
  EXPECT_EQ(server.message(), "ADB server I/O: ADB server did not respond");
  EXPECT_EQ(server.source(), "ADB server did not respond");
  EXPECT_EQ((AdbClientError{AdbClientError::ServiceResponseTooLarge{16777216}}).message(),
            "ADB service response exceeds the 16777216-byte limit");
}

}  // namespace
}  // namespace keldaron::client::testing
