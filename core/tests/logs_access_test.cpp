// What agents may do with logs, in process with stored grants: which
// sources they see, which sessions they reach, and the tracker closing an
// agent's session once its grant or the MCP switch no longer allow it.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "tarno/core/logs/logs.hpp"
#include "tarno/core/service/logs.hpp"
#include "tarno/json/codec.hpp"
#include "tarno/testing/eventually.hpp"

namespace tarno::testing {
namespace {

namespace logs = core::service::logs;

// Shared setup for the agent log tests. Grants, hosts and sources are saved through the admin
// calls, and the tests then ask the log service directly what a given token may see. Grants carry
// two handles: the scope of a session stores the grant id, while the authorization calls take the
// token and the grant read for it.
class LogAccess : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    enable_mcp();
    // The host comes first because its id becomes the target of the remote source and the entry in
    // the grants' host lists.
    auto saved = admin_call(
        "hosts.save", {{"host", {{"id", ""}, {"name", "web"}, {"address", "web.example.net"}, {"username", "u"}}}});
    ASSERT_TRUE(saved) << saved.error().message;
    // The id is taken from the nested host object if the reply has one, otherwise from the top
    // level.
    web = (*saved).contains("host") ? (*saved)["host"]["id"].get<std::string>() : (*saved)["id"].get<std::string>();
    auto source = admin_call("logs.source.save", {{"source", {{"target", web}, {"path", "/var/log/app.log"}}}});
    ASSERT_TRUE(source) << source.error().message;
    remote = core->logs->source((*source)["id"].get<std::string>()).value();
    auto local = admin_call("logs.source.save", {{"source", {{"target", "local"}, {"path", "/var/log/x.log"}}}});
    ASSERT_TRUE(local);
    local_source = core->logs->source((*local)["id"].get<std::string>()).value();
  }
  // Reads the grant anew on each call, so a check made after an edit works on the edited grant and
  // not on a copy from the start of the test.
  std::optional<protocol::Grant> grant_of(const std::string& token) { return core->grant(token).value(); }
  // Opens a session on the remote source bound to one grant, with the source's present target and
  // path in its scope. A function that returns a value cannot use ASSERT, so a failure is recorded
  // here and gives nullptr; callers assert on the result before using it.
  std::shared_ptr<core::logs::Session> open_scoped(const SavedGrant& g) {
    core::logs::LogScope scope{g.id, remote.target, remote.path, remote.path};
    auto added = core->logs->add_scoped_session(remote.id, scope, false, core->cancel());
    EXPECT_TRUE(added);
    return added ? added->first : nullptr;
  }
  // The tracker closes sessions in its own time, so this polls for up to six seconds instead of
  // looking once. Callers keep their own shared pointer, which keeps the session's id readable
  // after the service has dropped it.
  bool closed(const std::string& id) {
    return eventually([&] { return !core->logs->session(id).has_value(); }, std::chrono::seconds(6));
  }

  std::string web;
  core::logs::Source remote;
  core::logs::Source local_source;
};

// Starts from a grant that suffices and takes away one thing at a time: without sftp.read or
// without the host, the same source is hidden. Full access shows it even with empty host and
// capability lists.
TEST_F(LogAccess, VisibleSourcesAndAllowedPaths) {
  const auto limited = save_grant({{"name", "l"}, {"hosts", {web}}, {"capabilities", {"logs.read", "sftp.read"}}});
  const auto no_sftp = save_grant({{"name", "n"}, {"hosts", {web}}, {"capabilities", {"logs.read"}}});
  const auto no_host =
      save_grant({{"name", "h"}, {"hosts", Json::array()}, {"capabilities", {"logs.read", "sftp.read"}}});
  const auto full =
      save_grant({{"name", "f"}, {"full_access", true}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
  EXPECT_TRUE(logs::log_source_visible(*core, remote, grant_of(limited.token), limited.token));
  EXPECT_FALSE(logs::log_source_visible(*core, remote, grant_of(no_sftp.token), no_sftp.token));
  EXPECT_FALSE(logs::log_source_visible(*core, remote, grant_of(no_host.token), no_host.token));
  EXPECT_TRUE(logs::log_source_visible(*core, remote, grant_of(full.token), full.token));
  // A source on the local machine stays hidden from both grants, so full access does not widen
  // what agents see to local logs.
  for (const auto* g : {&limited, &full})
    EXPECT_FALSE(logs::log_source_visible(*core, local_source, grant_of(g->token), g->token));
  const auto grant = *grant_of(limited.token);
  // The path must be absolute and name a file: "/x.log" passes, "relative.log" has no leading
  // slash, and "/var/log/" ends in a directory. A good path on a host outside the grant is refused
  // as well.
  EXPECT_TRUE(logs::remote_log_path_allowed(*core, web, "/x.log", grant));
  EXPECT_FALSE(logs::remote_log_path_allowed(*core, web, "relative.log", grant));
  EXPECT_FALSE(logs::remote_log_path_allowed(*core, web, "/var/log/", grant));
  EXPECT_FALSE(logs::remote_log_path_allowed(*core, "other", "/x.log", grant));
  EXPECT_FALSE(logs::authorize_log_target(*core, web, grant_of(no_host.token), no_host.token).has_value());
}

// A remote log path is held to the agent-file rules, in its directories and
// its file name alike.
TEST_F(LogAccess, RemoteLogPathsFollowTheAgentFileRules) {
  const auto g = save_grant({{"name", "p"}, {"hosts", {web}}, {"capabilities", {"logs.read", "sftp.read"}}});
  const auto grant = *grant_of(g.token);
  // Control characters are judged as code points, not bytes. C2 A0 and C2 85 share their first
  // byte, yet U+00A0 passes and U+0085 is refused. The upload prefix, empty segments, dot-dot and
  // backslashes are refused too.
  const struct {
    std::string path;
    bool allowed;
  } cases[] = {
      {"/var/log/app.log", true},
      {"/app.log", true},
      {"/var/log/caf\xC3\xA9.log", true},  // U+00E9 is no control
      {"/var/log/\xC2\xA0.log", true},     // nor is U+00A0
      {"/var/log/.agent-upload.tarno-1f2e", false},
      {"/tmp/.agent-upload.tarno-x/app.log", false},
      {"/var/log/app\xC2\x85.log", false},  // U+0085, a C1 control
      {"/var/\xC2\x9Blog/app.log", false},  // U+009B in a directory
      {"/var/log/app\x7F.log", false},
      {"/var/log/app\n.log", false},
      {"/var//app.log", false},
      {"/var/log/../app.log", false},
      {"/var/log/a\\b.log", false},
  };
  for (const auto& c : cases) EXPECT_EQ(logs::remote_log_path_allowed(*core, web, c.path, grant), c.allowed) << c.path;
}

TEST_F(LogAccess, SessionsOfOtherGrantsAndMovedSources) {
  const auto mine = save_grant({{"name", "m"}, {"hosts", {web}}, {"capabilities", {"logs.read", "sftp.read"}}});
  // Holds the same host and capabilities as the first grant, so a refusal below can come from
  // nothing but the session belonging to another grant.
  const auto other = save_grant({{"name", "o"}, {"hosts", {web}}, {"capabilities", {"logs.read", "sftp.read"}}});
  auto session = open_scoped(mine);
  ASSERT_TRUE(session);
  EXPECT_TRUE(logs::authorized_log_session(*core, session->id, grant_of(mine.token), mine.token));
  auto foreign = logs::authorized_log_session(*core, session->id, grant_of(other.token), other.token);
  ASSERT_FALSE(foreign);
  // The same code as for an id that never existed, so an agent cannot tell from it that another
  // grant's session is open.
  EXPECT_EQ(foreign.error().code, "not_found");
  EXPECT_EQ(foreign.error().message, "The log session is unavailable.");
  auto gone = logs::authorized_log_session(*core, "no-such-session", grant_of(mine.token), mine.token);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "not_found");

  // The source moves: the session no longer serves the agent, and its
  // tracker closes it.
  logs::track_scoped_log(*core, session);
  // The copy keeps the source's id, so this save changes the path of the existing source instead
  // of adding a second one. The session's scope still holds the old path, /var/log/app.log.
  Json moved = tarno::json::to_value(remote);
  moved["path"] = "/var/log/other.log";
  ASSERT_TRUE(admin_call("logs.source.save", {{"source", moved}}));
  // The tracker runs alongside the test and may have closed the session already, which would
  // answer not_found. The more precise code is looked for while the session is still listed.
  if (core->logs->session(session->id)) {
    auto changed = logs::authorized_log_session(*core, session->id, grant_of(mine.token), mine.token);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, "source_context_changed");
  }
  EXPECT_TRUE(closed(session->id));
}

TEST_F(LogAccess, TrackerClosesOnALostCapabilityOrTheMcpSwitch) {
  const auto g = save_grant({{"name", "t"}, {"hosts", {web}}, {"capabilities", {"logs.read", "sftp.read"}}});
  auto session = open_scoped(g);
  ASSERT_TRUE(session);
  logs::track_scoped_log(*core, session);
  // Lets the tracker run for a while against a grant that still allows the session. Without this
  // wait, a tracker that closes every session would pass the check after the edit too.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(core->logs->session(session->id)) << "closed while the grant allowed it";
  // Saves under the same grant id and drops logs.read alone. The host and sftp.read stay, so the
  // lost capability is the reason for the close.
  auto edited = admin_call(
      "grants.save", {{"grant", {{"id", g.id}, {"name", "t"}, {"hosts", {web}}, {"capabilities", {"sftp.read"}}}}});
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_TRUE(closed(session->id));
  auto later = logs::authorized_log_session(*core, session->id, grant_of(g.token), g.token);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code, "not_found");

  // The first grant can no longer read logs, so the second half needs a new one. This grant is
  // left untouched while MCP is switched off, which leaves the switch as the cause.
  const auto h =
      save_grant({{"name", "u"}, {"full_access", true}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
  auto second = open_scoped(h);
  ASSERT_TRUE(second);
  logs::track_scoped_log(*core, second);
  ASSERT_TRUE(admin_call("settings.update", {{"mcp_enabled", false}}));
  EXPECT_TRUE(closed(second->id));
}

}  // namespace
}  // namespace tarno::testing
