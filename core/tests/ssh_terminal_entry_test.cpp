// The operation-log header of a session: who acted, by the caller's grant,
// and what a session without an SSH connection records.
#include "core_fixture.hpp"
#include "tarno/core/service/ssh_terminals.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/protocol/grant.hpp"
#include "tarno/core/terminal/session.hpp"

namespace tarno::testing {
namespace {

namespace entries = core::ssh_terminal;

class SshEntry : public CoreTest {
 protected:
  core::operation_log::Entry entry(std::string_view caller, std::optional<std::string> tab = std::nullopt) {
    auto created = core::terminal::Session::create(runtime.executor(), "local", "Shell",
                                                   tarno::protocol::SessionKind::terminal, "local");
    session = created.session;
    return entries::ssh_operation_entry(*core, *session, session->snapshot(), caller, {"task", "Task"}, std::move(tab));
  }
  std::shared_ptr<core::terminal::Session> session;
};

TEST_F(SshEntry, TheActorComesFromTheCallersGrant) {
  const auto named = save_grant({{"name", "Builder"}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
  const auto shared = save_grant({{"name", "Shared"}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
  auto stored = core->store().get<protocol::Grant>("grants", shared.id);
  ASSERT_TRUE(stored && *stored);
  (*stored)->shared_terminal_identity = true;
  ASSERT_TRUE(core->store().put("grants", shared.id, **stored));
  struct Case {
    std::string caller;
    core::terminal::Actor actor;
  };
  const Case cases[] = {
      {"admin", {"admin", ""}},
      {named.id, {named.id, "Builder"}},
      {shared.id, {shared.id, ""}},
      {"00000000-0000-4000-8000-00000000dead", {"00000000-0000-4000-8000-00000000dead", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    EXPECT_EQ(entry(c.caller).actor, c.actor);
  }
}

TEST_F(SshEntry, ASessionWithoutConnectionHasNoEndpointAndItsOwnTitle) {
  const auto e = entry("admin", "tab-1");
  EXPECT_EQ(e.endpoint, "");
  ASSERT_TRUE(e.ssh_session);
  EXPECT_EQ(e.ssh_session->tab_id, "tab-1");
  EXPECT_EQ(e.ssh_session->host_title, "Shell");
  EXPECT_EQ(e.task_id, "task");
  EXPECT_EQ(e.id, session->id());
  EXPECT_FALSE(e.execution);
  EXPECT_GT(e.started_ms, 0u);
  EXPECT_FALSE(entry("admin").ssh_session);
}

}  // namespace
}  // namespace tarno::testing
