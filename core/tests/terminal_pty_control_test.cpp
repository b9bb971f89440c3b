// The desktop's control gate: handoffs, shared SSH terminals and their
// generations, a full channel and an ended terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "tarno/core/service/terminals.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/kernel/runtime.hpp"

namespace {

using namespace std::chrono_literals;
namespace terminal = tarno::core::terminal;
using tarno::core::service::terminals::desktop_pty_control;
using terminal::Actor;
using terminal::Control;
using terminal::Session;

// No shell or SSH connection stands behind the session. The test holds the receiving end of its
// control channel, so what desktop_pty_control lets through can be taken out and looked at, and
// what it refuses must leave the channel empty.
class PtyControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Session::create(runtime.executor(), "host-1", "t", tarno::protocol::SessionKind::terminal, "host-1");
    session = created.session;
    receiver.emplace(std::move(created.control));
  }

  // Blocks until the gate has answered, including the time it spends waiting for room in a full
  // channel.
  std::expected<void, tarno::protocol::RpcError> send(Control control, std::optional<std::uint64_t> generation) {
    return runtime.run_until(desktop_pty_control(session, std::move(control), generation));
  }
  // The next queued message, if there is one.
  std::optional<Control> taken() {
    // Does not wait: an empty channel gives nullopt at once, which is how the tests show that a
    // refused message was not queued.
    auto next = receiver->try_recv();
    if (!next) return std::nullopt;
    return std::move(*next);
  }
  // Writes the access record directly, without going through a handoff. Until this is called the
  // session has no record set by the test and counts as a terminal of its own.
  void share(Actor controller, std::uint64_t generation) {
    session->pty_access.record = terminal::PtyAccess{Actor::desktop(), std::move(controller), std::nullopt, generation};
  }
  static Control input() { return terminal::Input{{'l', 's', '\r'}}; }

  // Declared first so that it is destroyed last, after the session that was created on its
  // executor.
  tarno::kernel::Runtime runtime{{.workers = 2}};
  std::shared_ptr<Session> session;
  std::optional<tarno::kernel::Receiver<Control>> receiver;
};

TEST_F(PtyControlTest, ATerminalOfItsOwnTakesInputWithAnyGeneration) {
  // With no sharing there is no generation to compare, so neither a missing one nor an arbitrary 7
  // matters.
  for (auto generation : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{7}}) {
    ASSERT_TRUE(send(input(), generation));
    auto got = taken();
    ASSERT_TRUE(got);
    ASSERT_TRUE(std::holds_alternative<terminal::Input>(*got));
    EXPECT_EQ(std::get<terminal::Input>(*got).bytes, (tarno::Bytes{'l', 's', '\r'}));
  }
}

TEST_F(PtyControlTest, ASharedTerminalThatAnAgentControlsRefusesTheDesktop) {
  share(Actor{"grant-a", "Agent"}, 1);
  for (const Control& control : {input(), Control{terminal::Resize{120, 40}}}) {
    // Generation 1 is the current one and is refused as well: matching it does not help while
    // somebody else controls the terminal.
    for (auto generation : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}}) {
      auto refused = send(control, generation);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, "control_required");
      EXPECT_EQ(refused.error().message, "Open this shared SSH terminal from Operation Log to type.");
    }
  }
  EXPECT_FALSE(taken());
}

TEST_F(PtyControlTest, BackUnderTheDesktopOnlyTheCurrentGenerationIsTaken) {
  share(Actor::desktop(), 2);
  // The current generation is 2. Leaving it out is refused just like the outdated 1.
  for (auto stale : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1}})
    EXPECT_EQ(send(input(), stale).error().code, "control_required");
  EXPECT_FALSE(taken());

  ASSERT_TRUE(send(input(), 2));
  auto typed = taken();
  ASSERT_TRUE(typed);
  // On a shared terminal the input carries the actor who typed it, where an unshared one passes
  // plain Input. A resize goes through without an actor.
  ASSERT_TRUE(std::holds_alternative<terminal::ActorInput>(*typed));
  EXPECT_EQ(std::get<terminal::ActorInput>(*typed).actor, Actor::desktop());
  ASSERT_TRUE(send(terminal::Resize{120, 40}, 2));
  auto resized = taken();
  ASSERT_TRUE(resized);
  EXPECT_TRUE(std::holds_alternative<terminal::Resize>(*resized));
}

TEST_F(PtyControlTest, AHandoffRefusesEvenWhenTheDesktopControls) {
  share(Actor::desktop(), 0);
  // Controller and generation both match here, so the handoff's holder alone causes the refusal,
  // with a message of its own.
  session->handoff.holder = "grant-a";
  auto refused = send(input(), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "control_required");
  EXPECT_EQ(refused.error().message, "Return control to the desktop before using this session.");
  EXPECT_FALSE(taken());
}

TEST_F(PtyControlTest, AFullChannelIsBusyAfterFiveSecondsAndQueuesNothing) {
  // Nobody receives during this test, so these sends fill each slot and the next one finds no
  // room.
  for (std::size_t i = 0; i < terminal::kControlSlots; ++i) ASSERT_TRUE(send(input(), std::nullopt));
  const auto began = std::chrono::steady_clock::now();
  auto busy = send(terminal::Resize{1, 1}, std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "terminal_busy");
  EXPECT_EQ(busy.error().message, "The terminal input queue is full.");
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 7s);
  // Exactly the inputs from the start come out. A Resize among them, or a message after them,
  // would mean that the timed-out send had been queued after all.
  for (std::size_t i = 0; i < terminal::kControlSlots; ++i)
    EXPECT_TRUE(std::holds_alternative<terminal::Input>(*taken()));
  EXPECT_FALSE(taken());
}

TEST_F(PtyControlTest, AnEndedTerminalIsDisconnected) {
  // Dropping the receiver closes the channel, which the sender sees as the end of the terminal,
  // with a different error from that of a full queue.
  receiver.reset();
  auto gone = send(input(), std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "disconnected");
  EXPECT_EQ(gone.error().message, "Terminal ended");
}

}  // namespace
