// Admission, registration, lookups, the sweep of ended sessions and the
// access checks that need a session, on a Core of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core_fixture.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/rpc/area_hooks.hpp"
#include "tarno/core/service/sessions.hpp"
#include "tarno/core/service/workspaces.hpp"
#include "tarno/core/rpc/stopping.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/json/record.hpp"
#include "tarno/platform/bytes.hpp"
#include "tarno/protocol/session_info.hpp"
#include "tarno/testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;
namespace sessions = tarno::core::service::sessions;
namespace terminal = tarno::core::terminal;
namespace stream = tarno::core::stream;
using tarno::protocol::SessionState;
using terminal::Session;
using Clock = std::chrono::steady_clock;

// Checks how sessions are admitted, registered, looked up, swept and stopped. The usual path is
// reserve_session, which hands out permits, then add_session, which ties them to a Session, then
// finish, which gives them back and raises the sessions version. The sweep tests go around that
// path: they insert finished sessions into the registry and call maintain_resources with a chosen
// time, so that 900 seconds pass without waiting.
tarno::Bytes filler(std::size_t n) { return tarno::Bytes(n, 'x'); }

class SessionsTest : public tarno::testing::CoreTest {
 protected:
  // A session nobody serves: the test keeps the receiving side.
  std::shared_ptr<Session> make(std::string target = "local",
                                tarno::protocol::SessionKind kind = tarno::protocol::SessionKind::terminal) {
    auto created = Session::create(runtime.executor(), std::move(target), "t", kind, "local", budget);
    // No test reads these receivers, so whatever is sent to a session's control channel stays in
    // it. The test of the stop needs this to fill the channel.
    receivers.push_back(std::move(created.control));
    return created.session;
  }
  std::uint64_t sessions_version() const { return core->events().versions().sessions; }

  std::shared_ptr<stream::OutputBudget> budget = stream::OutputBudget::create();
  std::vector<tarno::kernel::Receiver<terminal::Control>> receivers;
};

TEST_F(SessionsTest, TheDesktopHoldsAtMost128Sessions) {
  // A permit frees its slot when it is destroyed, so the vectors are kept to hold the quota.
  std::vector<std::vector<tarno::kernel::Permit>> held;
  for (int i = 0; i < 128; ++i) {
    auto permits = sessions::reserve_session(*core, "admin");
    ASSERT_TRUE(permits) << i;
    EXPECT_EQ(permits->size(), 1u);
    held.push_back(std::move(*permits));
  }
  // grant-a holds no session here, so only the global limit can refuse it. Desktop and agent get
  // the same answer.
  for (const char* caller : {"admin", "grant-a"}) {
    auto refused = sessions::reserve_session(*core, caller);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "resource_limit");
    EXPECT_EQ(refused.error().message, "Active execution quota reached");
  }
  held.pop_back();
  EXPECT_TRUE(sessions::reserve_session(*core, "grant-a"));
}

TEST_F(SessionsTest, AnAgentHoldsAtMostSixteenAndStartsAgainWhenTheyEnd) {
  std::vector<std::vector<tarno::kernel::Permit>> held;
  for (int i = 0; i < 16; ++i) {
    auto permits = sessions::reserve_session(*core, "grant-a");
    ASSERT_TRUE(permits) << i;
    // An agent's permits are two: one counts against its own sixteen, the other against the 128 of
    // the whole desktop. The desktop caller above gets the global one alone.
    EXPECT_EQ(permits->size(), 2u);
    held.push_back(std::move(*permits));
  }
  const auto global = core->session_permits->available();
  EXPECT_EQ(global, 112u);
  // The refused attempt must leave the global count at 128 - 16 = 112. A global slot kept by a
  // failed reservation would be lost to everybody else.
  EXPECT_FALSE(sessions::reserve_session(*core, "grant-a"));
  EXPECT_EQ(core->session_permits->available(), global);
  // Another agent has a quota of its own.
  EXPECT_TRUE(sessions::reserve_session(*core, "grant-b"));

  // The permits go back when the sessions holding them end.
  std::vector<std::shared_ptr<Session>> running;
  for (auto& permits : held) {
    auto s = make();
    ASSERT_TRUE(sessions::add_session(*core, s, "grant-a", std::move(permits)));
    running.push_back(s);
  }
  EXPECT_FALSE(sessions::reserve_session(*core, "grant-a"));
  // running still points to the sessions, so the permits come back through finish and not through
  // destruction.
  for (auto& s : running) s->finish(0);
  EXPECT_EQ(core->session_permits->available(), 128u);
  for (int i = 0; i < 16; ++i) held[i] = *sessions::reserve_session(*core, "grant-a");
  EXPECT_FALSE(sessions::reserve_session(*core, "grant-a"));
}

TEST_F(SessionsTest, RegistrationShowsTheSessionWithItsOwnerAndAnnouncesItsEnd) {
  auto s = make();
  auto added = sessions::add_session(*core, s, "admin", *sessions::reserve_session(*core, "admin"));
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["id"], s->id());
  EXPECT_EQ((*added)["state"], "running");
  EXPECT_EQ(sessions::session(*core, s->id()).value(), s);
  EXPECT_EQ(sessions::owner(*core, s->id()), "admin");
  EXPECT_EQ(core->session_permits->available(), 127u);

  // The session knows the core's events: its end is announced.
  const auto before = sessions_version();
  s->finish(3);
  EXPECT_GT(sessions_version(), before);
  EXPECT_EQ(core->session_permits->available(), 128u);

  auto missing = sessions::session(*core, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "operation_failed");
  EXPECT_EQ(missing.error().message, "Session not found");
}

TEST_F(SessionsTest, ARegistrationWhileTheServiceStopsIsRefusedAndTheSessionStopped) {
  auto s = make();
  auto permits = sessions::reserve_session(*core, "admin");
  ASSERT_TRUE(permits);
  // The stop comes after the reservation, so add_session has to notice it on its own; a check at
  // admission alone would let this session in.
  core->cancel().cancel();
  auto added = sessions::add_session(*core, s, "admin", std::move(*permits));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, "The service is stopping");
  // The refused session is also told to stop through its own signal, which is what an I/O task
  // watches. Its permits come back although s is still alive.
  EXPECT_TRUE(s->stop.is_cancelled());
  EXPECT_FALSE(sessions::session(*core, s->id()));
  EXPECT_EQ(core->session_permits->available(), 128u);
}

TEST_F(SessionsTest, AnSshTerminalGetsSharedControlAndAScreenOfTheNewestOutput) {
  auto ssh = make("host-1");
  ssh->push(filler(3u << 20));
  ssh->push(tarno::Bytes{'\r', '\n', 'E', 'N', 'D'});
  // An empty permit list is accepted: add_session does not check quotas, that is the work of
  // reserve_session.
  ASSERT_TRUE(sessions::add_session(*core, ssh, "admin", {}));
  const auto access = ssh->pty_access.record;
  ASSERT_TRUE(access);
  EXPECT_EQ(access->actor, terminal::Actor::desktop());
  EXPECT_EQ(access->controller, terminal::Actor::desktop());
  EXPECT_EQ(access->generation, 0u);
  auto screen = ssh->screen.lock();
  ASSERT_TRUE(*screen);
  EXPECT_TRUE((*screen)->plain_text().ends_with("END"));
  EXPECT_EQ((*screen)->size(), (terminal::ScreenSize{30, 100}));

  // Local shells, serial consoles and devices share nothing.
  for (const char* target : {"local", "serial:p1", "adb:d1"}) {
    auto other = make(target);
    ASSERT_TRUE(sessions::add_session(*core, other, "admin", {}));
    EXPECT_FALSE(other->pty_access.record) << target;
    EXPECT_FALSE(*other->screen.lock()) << target;
  }
}

TEST_F(SessionsTest, OnlyTerminalsAreInteractive) {
  auto shell = make();
  auto redis = make("redis:r1", tarno::protocol::SessionKind::redis);
  ASSERT_TRUE(sessions::add_session(*core, shell, "admin", {}));
  ASSERT_TRUE(sessions::add_session(*core, redis, "admin", {}));
  EXPECT_EQ(sessions::interactive_terminal(*core, shell->id()).value(), shell);
  auto refused = sessions::interactive_terminal(*core, redis->id());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_input");
  EXPECT_EQ(refused.error().message, "Expected an interactive terminal.");
  // An unknown id gives not_found here, while sessions::session and authorize_stream answer
  // operation_failed for it.
  EXPECT_EQ(sessions::interactive_terminal(*core, "nope").error().code, "not_found");
}

TEST_F(SessionsTest, AStreamNeedsTheAdminTokenAndARegisteredSession) {
  auto s = make();
  ASSERT_TRUE(sessions::add_session(*core, s, "admin", {}));
  EXPECT_EQ(sessions::authorize_stream(*core, admin, s->id()).value(), s);
  EXPECT_EQ(sessions::authorize_stream(*core, "wrong", s->id()).error().code, "permission_denied");
  EXPECT_EQ(sessions::authorize_stream(*core, admin, "nope").error().code, "operation_failed");
}

// ---- The sweep ----

// Ended sessions put straight into the registry, oldest first, without the
// end task that registration starts.
class SweepTest : public SessionsTest {
 protected:
  // finish comes before insert, so each entry already has its finished_at when the sweep reads it,
  // and out[0] is the one that ended first. retain is the mark that lets the sweep remove an ended
  // terminal by age; an execution goes without it.
  std::vector<std::shared_ptr<Session>> ended(
      int n, tarno::protocol::SessionKind kind = tarno::protocol::SessionKind::execution, bool retain = false) {
    std::vector<std::shared_ptr<Session>> out;
    for (int i = 0; i < n; ++i) {
      auto s = make("local", kind);
      s->retain = retain;
      s->finish(0);
      core->sessions->insert(s, "admin");
      out.push_back(s);
    }
    return out;
  }
  static Clock::time_point end_of(Session& s) { return *s.finished_at.copy(); }
  bool registered(const Session& s) const { return core->sessions->find(s.id()) != nullptr; }
};

TEST_F(SweepTest, TheNewest256EndedExecutionsStayAndOneChangeIsAnnounced) {
  auto all = ended(300);
  const auto before = sessions_version();
  // The time passed in is the end of the newest session, so the ages are tiny and only the count
  // can remove anything.
  sessions::maintain_resources(*core, end_of(*all.back()));
  EXPECT_EQ(core->sessions->size(), 256u);
  // 300 - 256 = 44, so indexes 0 to 43 are gone and 44 to 299 remain.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(registered(*all[i]), i >= 44) << i;
  EXPECT_EQ(sessions_version(), before + 1);
  // Nothing more to remove: nothing announced.
  sessions::maintain_resources(*core, end_of(*all.back()));
  EXPECT_EQ(sessions_version(), before + 1);
}

TEST_F(SweepTest, AnEndedSessionGoesAfter900Seconds) {
  auto executions = ended(1);
  auto retained = ended(1, tarno::protocol::SessionKind::terminal, true);
  auto desktop = ended(1, tarno::protocol::SessionKind::terminal, false);
  // The execution ended slightly before retained[0], so at this reference it is the older one. The
  // first sweep at 899.9 seconds leaves 100 ms for that gap; a reference taken from the execution
  // instead would put retained[0] just under 900 seconds at the second sweep.
  const auto at = end_of(*retained[0]);
  sessions::maintain_resources(*core, at + 899'900ms);
  EXPECT_TRUE(registered(*executions[0]));
  EXPECT_TRUE(registered(*retained[0]));
  sessions::maintain_resources(*core, at + 900s);
  EXPECT_FALSE(registered(*executions[0]));
  EXPECT_FALSE(registered(*retained[0]));
  EXPECT_FALSE(sessions::owner(*core, retained[0]->id()));
  // A desktop shell without the mark waits for its owner, however old.
  sessions::maintain_resources(*core, at + 100h);
  EXPECT_TRUE(registered(*desktop[0]));
}

TEST_F(SweepTest, EndedSessionsKeepAtMost64MiBOfOutput) {
  std::vector<std::shared_ptr<Session>> all;
  // 35 sessions of 2 MiB make 70 MiB of output, over the 64 MiB limit, while 35 stays far below
  // the count limit of 256. Only the byte rule can act.
  for (int i = 0; i < 35; ++i) {
    auto s = make("local", tarno::protocol::SessionKind::execution);
    s->push(filler(2u << 20));
    s->finish(0);
    core->sessions->insert(s, "admin");
    all.push_back(s);
  }
  // Measures the allocated memory of both streams, which may be more than the bytes pushed. The
  // expected cut is therefore worked out from these sizes.
  auto bytes = [](Session& s) { return s.output.lock()->allocated_bytes() + s.error_output.lock()->allocated_bytes(); };
  sessions::maintain_resources(*core, end_of(*all.back()));
  std::uint64_t kept = 0;
  std::size_t first_kept = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!registered(*all[i])) {
      // A removed session after a kept one breaks the order: the kept ones must be an unbroken run
      // at the new end.
      EXPECT_EQ(first_kept, all.size()) << "a newer one went before an older one: " << i;
      continue;
    }
    if (first_kept == all.size()) first_kept = i;
    kept += bytes(*all[i]);
  }
  EXPECT_LE(kept, terminal::kEndedSessionBytes);
  ASSERT_GT(first_kept, 0u);
  // The newest removed session would not have fitted any more, so the sweep took no more than it
  // had to.
  EXPECT_GT(kept + bytes(*all[first_kept - 1]), terminal::kEndedSessionBytes);
}

TEST_F(SweepTest, TheEndOfARegisteredSessionRunsTheSweep) {
  // 256 ended sessions sit exactly at the limit. The running one added next makes 257 entries, and
  // nothing goes until it ends.
  ended(256);
  auto last = make("local", tarno::protocol::SessionKind::execution);
  ASSERT_TRUE(sessions::add_session(*core, last, "admin", {}));
  EXPECT_EQ(core->sessions->size(), 257u);
  last->finish(0);
  // The sweep runs in the end task and not inside finish, so its effect is polled for up to five
  // seconds.
  const auto deadline = Clock::now() + 5s;
  while (core->sessions->size() != 256u && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(core->sessions->size(), 256u);
  EXPECT_TRUE(registered(*last));
}

// ---- Holds and the stop ----

TEST_F(SessionsTest, DesktopDataMethodsWaitForNoHandoffAndHoldOneOff) {
  auto s = make("db:1", tarno::protocol::SessionKind::database);
  ASSERT_TRUE(sessions::add_session(*core, s, "admin", {}));
  const nlohmann::json id = {{"id", s->id()}};

  // The answer has three forms: an error, success with a hold, and success with an empty optional
  // where no hold is taken.
  auto held = runtime.run_until(sessions::desktop_data_access(*core, "database.query.start", id));
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->has_value());
  EXPECT_FALSE(s->handoff.lock.try_write());  // no handoff while the desktop works
  held->reset();

  // Success without a hold, though the id names a registered database session: the method name
  // decides here.
  for (const char* method : {"database.close", "database.profile.save", "redis.saved.list"})
    EXPECT_FALSE(runtime.run_until(sessions::desktop_data_access(*core, method, id))->has_value()) << method;
  EXPECT_FALSE(
      runtime.run_until(sessions::desktop_data_access(*core, "database.query.start", nlohmann::json{{"id", "nope"}}))
          ->has_value());

  {
    // The lock is given back at the end of the block and only the holder's name remains, so the
    // refusal comes from the name and not from a lock still taken.
    auto write = s->handoff.lock.try_write();
    ASSERT_TRUE(write);
    s->handoff.holder = "grant-a";
  }
  auto refused = runtime.run_until(sessions::desktop_data_access(*core, "database.query.start", id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "control_required");
  EXPECT_EQ(refused.error().message, "Return control to the desktop before using this session.");
}

TEST_F(SessionsTest, TheStopEndsEverySessionAlsoWithAFullChannel) {
  auto s = make();
  ASSERT_TRUE(sessions::add_session(*core, s, "admin", {}));
  // Every slot is taken and nobody reads, so a stop that depended on sending a control message
  // would not get through. The stop signal has to do without the channel.
  for (std::size_t i = 0; i < terminal::kControlSlots; ++i) ASSERT_TRUE(s->control.try_send(terminal::Resize{10, 10}));
  // The stand-in for an I/O task: ends the terminal when told to stop.
  std::thread io([&] {
    while (!s->stop.is_cancelled()) std::this_thread::sleep_for(1ms);
    s->finish(std::nullopt);
  });
  const auto began = Clock::now();
  runtime.run_until(tarno::core::service::stopping::stop_resources(*core));
  io.join();
  EXPECT_LT(Clock::now() - began, 3s);
  EXPECT_TRUE(s->ended.is_cancelled());
  EXPECT_EQ(s->snapshot().state, SessionState::disconnected);
}

// A persistent session's rename reaches the terminals attached to it while
// the workspace is still held: the rename waits on a terminal's info with
// the workspace lock taken, and no other terminal changes its title.
TEST_F(SessionsTest, ARenameRetitlesAttachedTerminalsUnderTheWorkspaceLock) {
  auto attached = make("h1");
  auto elsewhere = make("h1");
  attached->info.lock()->remote_session_key = "work";
  elsewhere->info.lock()->remote_session_key = "other";
  ASSERT_TRUE(sessions::add_session(*core, attached, "admin", {}));
  ASSERT_TRUE(sessions::add_session(*core, elsewhere, "admin", {}));
  const auto before = sessions_version();

  std::expected<void, tarno::protocol::RpcError> renamed;
  bool held_while_retitling = false;
  {
    // With this lock taken the rename gets stuck at the attached terminal's title, which freezes
    // it in the middle for the probe below.
    auto info = attached->info.lock();
    std::jthread renaming(
        [&] { renamed = tarno::core::service::rename_workspace_tabs(*core, "h1", "work", "deploy"); });
    held_while_retitling = tarno::testing::eventually(
        [&] {
          // A failed try_lock means that the rename holds the workspace. A successful one means it
          // has not come that far, and the lock goes back at once so that the probe does not hold
          // it up.
          if (!core->workspace->lock.try_lock()) return true;
          core->workspace->lock.unlock();
          return false;
        },
        3s);
    const std::string title_meanwhile = info->title;
    // The unlock must precede the join: the rename waits for this lock, and joining first would
    // block both for good.
    info.unlock();
    renaming.join();
    EXPECT_EQ(title_meanwhile, "t");
  }
  EXPECT_TRUE(held_while_retitling);
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(attached->snapshot().title, "deploy");
  EXPECT_EQ(elsewhere->snapshot().title, "t");
  EXPECT_GT(sessions_version(), before);
}

}  // namespace
