// The desktop actions of full-access agents. No caller reaches them through
// the core (the agent check refuses the family, the dispatch refuses the
// desktop), so beside those refusals the handler is called in process with
// a full-access grant, on a real Core, a loopback sshd and danted, and the
// real workspace, drafts and configuration backup. The parts no grant
// passes (the local target, files.read and files.write) are stood in for
// through the handler's test seam, and so is the cloud service.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "service/mcp/desktop.hpp"
#include "ssh_host_fixture.hpp"
#include "tarno/core/notifications/hub.hpp"
#include "tarno/core/permissions.hpp"
#include "tarno/testing/proxies.hpp"

namespace tarno::testing {
namespace {

namespace fs = std::filesystem;
namespace desk = core::service::mcp_desktop;

// Calls the desktop handler directly with a grant that has full access but names no hosts and no
// capabilities, so what passes does so through full access or the seam. SetUp saves the grant
// through the core and keeps its resolved form, act() hands that to the handler, and TearDown
// clears the seam.
class McpDesktop : public SshHostTest {
 protected:
  void SetUp() override {
    SshHostTest::SetUp();
    enable_mcp();
    agent = save_grant(
        {{"name", "full"}, {"full_access", true}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
    // The lookup has two layers: the outer check catches a lookup that failed, the inner one a
    // token that matched no grant. The double dereference below strips both, so it must stay
    // behind this assertion.
    auto resolved = core->grant(agent.token);
    ASSERT_TRUE(resolved && *resolved);
    grant = **resolved;
    root = dir / "root";
    fs::create_directories(root);
    // canonical() fails on a path that does not exist, so the directory is created first.
    // Resolving symbolic links here lets the tests compare the handler's replies with root as
    // plain strings.
    root = fs::canonical(root);
  }
  void TearDown() override { desk::set_test_seam({}); }

  // Builds the dispatch call by hand and runs the handler's coroutine to its end on the fixture's
  // runtime. The prefix is added here: act("trust.list") asks for mcp.desktop.trust.list with an
  // empty object as parameters.
  Result act(const std::string& word, Json params = Json::object()) {
    core::service::dispatch::Call call;
    call.core = core.get();
    call.token = agent.token;
    call.method = "mcp.desktop." + word;
    call.params = std::move(params);
    // The resolved grant goes in beside the token because this path passes by the core's own agent
    // check.
    call.caller.grant = grant;
    return runtime.run_until(desk::action(std::move(call)));
  }
  // Grant checks that pass, with `roots` as the grant's roots.
  void pass_checks(std::vector<std::string> roots) {
    desk::TestSeam seam;
    seam.roots = std::move(roots);
    desk::set_test_seam(std::move(seam));
  }
  // Flattens a result into one string, so that code and message are compared together. A success
  // reads "ok " and its JSON, so a deletion that returns true is "ok true" and an unexpected
  // success shows its value in the failure.
  static std::string refusal(const Result& result) {
    if (result) return "ok " + result->dump();
    return result.error().code + ": " + result.error().message;
  }

  // The saved form, whose token is used for calls through the core; the grant below is the same
  // one resolved, as the handler takes it.
  SavedGrant agent;
  protocol::Grant grant;
  // The directory tests name as the grant's root. Its parent, dir, is outside it and serves for
  // the paths that must be refused.
  fs::path root;
};

// Both callers get permission_denied, so the whole message is compared to tell which of the two
// checks refused.
TEST_F(McpDesktop, NoCallerReachesTheFamilyThroughTheCore) {
  auto agent_call = call(agent.token, "mcp.desktop.settings.get", {{"section", "appearance"}});
  EXPECT_EQ(refusal(agent_call),
            "permission_denied: This operation is available in the Tarno desktop. Agent file transfers use "
            "agent_files actions.");
  auto desktop_call = admin_call("mcp.desktop.settings.get", {{"section", "appearance"}});
  EXPECT_EQ(refusal(desktop_call), "permission_denied: This action requires full Tarno workspace access.");
}

TEST_F(McpDesktop, SyncWordsPageTheCloudStatus) {
  // The cloud's own status, as the desktop reads it, less its lists.
  auto desktop = admin_call("sync.status");
  ASSERT_TRUE(desktop) << desktop.error().message;
  auto real = act("sync.status");
  ASSERT_TRUE(real) << refusal(real);
  EXPECT_FALSE(real->contains("conflicts"));
  EXPECT_FALSE(real->contains("identities"));
  // The desktop's reply may lack the conflicts key, which counts as an empty list and so as zero.
  EXPECT_EQ((*real)["conflict_count"], (*desktop).value("conflicts", Json::array()).size());
  // Apart from the count, each key must come from the desktop's own reply, so a field added by the
  // handler alone fails here.
  for (const auto& [key, value] : real->items()) {
    EXPECT_TRUE(key == "conflict_count" || desktop->contains(key)) << key;
  }

  std::vector<std::pair<std::string, Json>> asked;
  Json conflicts = Json::array();
  for (int i = 0; i < 25; ++i) conflicts.push_back({{"id", "c" + std::to_string(i)}});
  // Has identities, which must be gone from the reply, and at first no conflicts key, which must
  // give a count of 0 and not a missing field.
  Json status = {{"signed_in", true}, {"identities", {{"x", 1}}}};
  desk::TestSeam seam;
  // The captures are by reference, so changing status later changes the next reply without setting
  // the seam again. Each method gets the same status back, so for sign-out and resolve the
  // recorded request is what counts.
  seam.cloud = [&](std::string_view method, const Json& params) -> core::service::dispatch::Result {
    asked.emplace_back(std::string(method), params);
    return status;
  };
  desk::set_test_seam(seam);
  auto none = act("sync.status");
  ASSERT_TRUE(none) << refusal(none);
  EXPECT_EQ(*none, Json({{"signed_in", true}, {"conflict_count", 0}}));

  // Twenty-five conflicts make two full pages of ten and a last one of five.
  status["conflicts"] = conflicts;
  EXPECT_EQ((*act("sync.status"))["conflict_count"], 25);
  // A null offset stands for leaving the parameter out, and a null next for a page with nothing
  // after it.
  struct Case {
    Json offset;
    std::size_t items;
    Json next;
  };
  // Offset 20 leaves 5 of 25, so there is no next page. Offset 30 is past the end and gives an
  // empty page, not a refusal. Both -1 and the string "10" fall back to the start, which is why
  // their next offset is 10 and not 20.
  for (const Case& c : {Case{nullptr, 10, 10}, Case{10, 10, 20}, Case{20, 5, nullptr}, Case{30, 0, nullptr},
                        Case{-1, 10, 10}, Case{"10", 10, 10}}) {
    auto page = act("sync.conflicts", c.offset.is_null() ? Json::object() : Json{{"offset", c.offset}});
    ASSERT_TRUE(page) << refusal(page);
    EXPECT_EQ((*page)["items"].size(), c.items) << c.offset;
    EXPECT_EQ((*page)["next_offset"], c.next) << c.offset;
  }
  // Conflicts have no cloud request of their own here: the pages are cut from the sync.status
  // reply.
  EXPECT_EQ(asked.back().first, "sync.status");

  // Emptied so that the indexes below count from the sign-out: asked[0] is that request and
  // asked[1] the resolve.
  asked.clear();
  // The confirmation has to be the boolean true. The string "true" is refused before the cloud is
  // asked, as the empty record on the next line shows.
  EXPECT_EQ(refusal(act("sync.sign_out", {{"confirm", "true"}})), "invalid_input: Confirm signing out of this Mac.");
  EXPECT_TRUE(asked.empty());
  // The extra detach must not be passed on: the recorded parameters are an empty object.
  ASSERT_TRUE(act("sync.sign_out", {{"confirm", true}, {"detach", true}}));
  // Fatal on purpose, because asked[0] is read next and would be out of range on an empty record.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "sync.oauth.sign_out");
  EXPECT_EQ(asked[0].second, Json::object());
  ASSERT_TRUE(act("sync.resolve", {{"id", "c1"}, {"version", 3}, {"choice", "local"}}));
  EXPECT_EQ(asked[1].first, "sync.resolve");
  EXPECT_EQ(asked[1].second["version"], 3);
}

// Follows a first contact with a host: the test fails on the unknown key, the failure carries what
// trust.accept needs, and the same test then connects and logs in.
TEST_F(McpDesktop, AuthenticationAndHostTestAgainstSshd) {
  if (!start_sshd({"LogLevel ERROR"})) GTEST_SKIP() << reason;
  // Cancelling a challenge that does not exist succeeds with true; leaving the id out is what gets
  // refused.
  EXPECT_EQ(refusal(act("auth.cancel", {{"challenge_id", "nobody"}})), "ok true");
  EXPECT_EQ(act("auth.cancel").error().code, "invalid_input");

  const auto host = host_profile();
  // The profile goes straight into the store, since hosts.test takes an id and not a profile.
  ASSERT_TRUE(core->store().put("hosts", host.id, host));
  EXPECT_EQ(act("hosts.test").error().code, "invalid_input");
  auto first = act("hosts.test", {{"id", host.id}});
  ASSERT_FALSE(first);
  // The trust id and fingerprint for the acceptance below are read from this error's data, so the
  // test stops here if they are missing.
  ASSERT_TRUE(first.error().data.contains("trust_id")) << first.error().debug();
  auto listed = act("trust.list");
  ASSERT_TRUE(listed) << refusal(listed);
  EXPECT_TRUE(listed->contains("sync_enabled"));
  EXPECT_TRUE((*listed)["next_offset"].is_null());
  ASSERT_TRUE(act("trust.accept",
                  {{"trust_id", first.error().data["trust_id"]}, {"fingerprint", first.error().data["fingerprint"]}}));
  auto tested = act("hosts.test", {{"id", host.id}});
  ASSERT_TRUE(tested) << refusal(tested);
  EXPECT_EQ((*tested)["connected"], true);
  EXPECT_EQ((*tested)["authenticated"], true);
  auto pinned = act("trust.list");
  ASSERT_TRUE(pinned);
  // The one key accepted above is now listed, and nothing else was pinned along the way.
  EXPECT_EQ((*pinned)["items"].size(), 1u);
}

// Saves a proxy that points at a running danted and asks for a connection through it to the sshd
// port, so both ends of the test are real listeners.
TEST_F(McpDesktop, ProxyTestThroughDanted) {
  auto socks = start_danted(dir.path(), false);
  if (!socks) GTEST_SKIP() << socks.error();
  if (!start_sshd({"LogLevel ERROR"})) GTEST_SKIP() << reason;
  Json proxy = {{"name", "dante"}, {"kind", "socks5"}, {"address", "127.0.0.1"}};
  // The port is known once danted runs, so it is filled in from the started process.
  proxy["port"] = (*socks)->port();
  auto saved = admin_call("proxies.save", Json{{"proxy", proxy}});
  ASSERT_TRUE(saved) << saved.error().message;
  const std::string id = (*saved)["id"];
  auto tested = act("proxies.test", {{"id", id}, {"target_address", "127.0.0.1"}, {"target_port", sshd->port()}});
  ASSERT_TRUE(tested) << refusal(tested);
  EXPECT_EQ((*tested)["connected"], true);
  // Checks the JSON type as well as the presence: a floating-point or text time would fail.
  EXPECT_TRUE((*tested)["elapsed_ms"].is_number_unsigned());
  // Without a port the test is asked with null, which it refuses.
  auto portless = act("proxies.test", {{"id", id}, {"target_address", "127.0.0.1"}});
  EXPECT_EQ(portless.error().code, "invalid_input");
  // This call lacks a port too, yet the answer is proxy_not_found, so the proxy is looked up
  // before the target is checked.
  EXPECT_EQ(act("proxies.test", {{"id", "nope"}, {"target_address", "127.0.0.1"}}).error().code, "proxy_not_found");
}

// Uses the desktop's own snapshot as the reference for what the agent words report, then changes
// the workspace under a revision check.
TEST_F(McpDesktop, WorkspaceOnTheRealWorkspace) {
  auto desktop = admin_call("workspace.snapshot");
  ASSERT_TRUE(desktop) << desktop.error().message;
  auto listed = act("workspace.list");
  ASSERT_TRUE(listed) << refusal(listed);
  EXPECT_EQ((*listed)["instance_id"], core->instance_id());
  EXPECT_EQ((*listed)["revision"], (*desktop)["revision"]);
  ASSERT_EQ((*listed)["items"].size(), (*desktop)["windows"].size());
  const Json window = (*desktop)["windows"][0];
  // Compares the whole object, so a fifth key would fail. The window's tabs are replaced by their
  // number and are read through workspace.tabs instead.
  EXPECT_EQ((*listed)["items"][0], Json({{"id", window["id"]},
                                         {"parked", window["parked"]},
                                         {"active_tab_id", window["active_tab_id"]},
                                         {"tab_count", window["tabs"].size()}}));

  auto tabs = act("workspace.tabs", {{"window_id", window["id"]}});
  ASSERT_TRUE(tabs) << refusal(tabs);
  EXPECT_EQ((*tabs)["items"], window["tabs"]);
  EXPECT_EQ((*tabs)["view"], window["view"]);
  EXPECT_EQ((*tabs)["right_tab_ids"], window["right_tab_ids"]);
  EXPECT_EQ(refusal(act("workspace.tabs", {{"window_id", "elsewhere"}})), "not_found: The window is unavailable.");

  // The command names both the running instance and the revision it was based on. At revision R it
  // is applied and the reply, in the same shape as the list, has one more window and revision R +
  // 1.
  auto commanded = act("workspace.command", {{"instance_id", core->instance_id()},
                                             {"expected_revision", (*desktop)["revision"]},
                                             {"operation", {{"kind", "create_window"}, {"window_id", "second"}}}});
  ASSERT_TRUE(commanded) << refusal(commanded);
  EXPECT_EQ((*commanded)["items"].size(), (*desktop)["windows"].size() + 1);
  EXPECT_EQ((*commanded)["revision"], (*desktop)["revision"].get<std::uint64_t>() + 1);
  // Sends the snapshot's revision again, which is now one behind, so the command is refused
  // instead of being applied to a workspace its sender has not seen.
  auto stale = act("workspace.command", {{"instance_id", core->instance_id()},
                                         {"expected_revision", (*desktop)["revision"]},
                                         {"operation", {{"kind", "create_window"}, {"window_id", "third"}}}});
  EXPECT_EQ(stale.error().code, "workspace_conflict");
}

TEST_F(McpDesktop, ParserSamplesAndCleanedParameters) {
  const Json parser = {{"name", "plain"}, {"pattern", "%{GREEDYDATA:message}"}, {"template", nullptr}};
  // The limit is inclusive and counted in bytes: 8192 pass and 8193 are refused.
  auto at_limit = act("logs.parser.preview", {{"parser", parser}, {"sample", std::string(8192, 'a')}});
  ASSERT_TRUE(at_limit) << refusal(at_limit);
  EXPECT_EQ(refusal(act("logs.parser.preview", {{"parser", parser}, {"sample", std::string(8193, 'a')}})),
            "invalid_input: Use a log preview sample of up to 8192 bytes.");
  // source_id and update_shared never reach the log service: a source that
  // does not exist would refuse the save.
  auto saved = act("logs.parser.save", {{"parser", parser}, {"source_id", "no-such-source"}, {"update_shared", true}});
  ASSERT_TRUE(saved) << refusal(saved);
  auto listed = act("logs.parser.list");
  ASSERT_TRUE(listed) << refusal(listed);
  ASSERT_FALSE((*listed)["items"].empty());
  EXPECT_EQ((*listed)["items"][0]["name"], "plain");
  const Json custom_id = (*listed)["items"][0]["id"];
  auto got = act("logs.parser.get", {{"id", custom_id}});
  ASSERT_TRUE(got) << refusal(got);
  EXPECT_EQ((*got)["name"], "plain");
  // Entries after the saved parser may be listed, but logs.parser.get does not return them. The
  // size check keeps the test valid when the saved one stands alone.
  if ((*listed)["items"].size() > 1) {
    EXPECT_EQ(refusal(act("logs.parser.get", {{"id", (*listed)["items"][1]["id"]}})),
              "not_found: The parser is unavailable.");
  }
  EXPECT_TRUE(act("logs.parser.delete", {{"id", custom_id}}));
}

// Puts a small script named xdg-open ahead of the system's on PATH, so the test decides whether
// the opener succeeds and no window opens.
TEST_F(McpDesktop, FinderRevealRunsTheOpener) {
  // Without the seam even a full-access grant is refused; the roots set on the next line are what
  // let the later calls through.
  EXPECT_EQ(act("finder.reveal", {{"path", root.string()}}).error().code, "permission_denied");
  pass_checks({root.string()});
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const char* old_path = std::getenv("PATH");
  // Copied before PATH is changed, because setenv may invalidate the pointer that getenv returned.
  // An unset variable gives null and is taken as empty.
  const std::string saved_path = old_path ? old_path : "";
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  for (const auto& [exit_code, expected] : std::vector<std::pair<int, std::string>>{
           {0, "ok"}, {1, "finder_unavailable: Finder did not accept the reveal request."}}) {
    // The stream is a temporary, closed at the end of this statement. The script is therefore
    // written out and no longer open for writing when it is run, which Linux would refuse. The
    // second round overwrites the first script.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit " << exit_code << "\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The trailing dot checks that the path is normalised: the reply names root itself.
    auto revealed = act("finder.reveal", {{"path", (root / ".").string()}});
    if (exit_code == 0) {
      ASSERT_TRUE(revealed) << refusal(revealed);
      EXPECT_EQ(*revealed, Json({{"path", root.string()}, {"revealed", true}}));
    } else {
      EXPECT_EQ(refusal(revealed), expected);
    }
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  // The parent of the root is outside the grant, so it is refused even with the seam in place.
  EXPECT_EQ(act("finder.reveal", {{"path", dir.path().string()}}).error().code, "permission_denied");
}

// Covers both directions: an export that writes a new private file and leaves existing ones alone,
// and a restore with a size limit that takes back what the export wrote.
TEST_F(McpDesktop, ConfigurationBackupIsCreateOnlyAndBounded) {
  EXPECT_EQ(act("configuration.export", {{"path", (root / "a.json").string()}}).error().code, "permission_denied");
  pass_checks({root.string()});
  const fs::path backup = root / "backup.json";
  auto exported = act("configuration.export", {{"path", backup.string()}});
  ASSERT_TRUE(exported) << refusal(exported);
  EXPECT_EQ((*exported)["path"], backup.string());
  // The reported size has to match the file on disk, so it counts the bytes written.
  EXPECT_EQ((*exported)["bytes"], fs::file_size(backup));
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  // Masks off the file type bits and leaves the permissions: the owner may read and write, group
  // and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read_file(backup);
  EXPECT_NE(text.find("\n  \""), std::string::npos) << "indented by two spaces";

  std::ofstream(root / "taken.json") << "keep me";
  // An existing file is not replaced. The next line reads it back, since a refusal that came after
  // truncating the file would still lose its content.
  EXPECT_FALSE(act("configuration.export", {{"path", (root / "taken.json").string()}}));
  EXPECT_EQ(read_file(root / "taken.json"), "keep me");

  // A document of exactly the limit is read and handed to the restore.
  const fs::path at_limit = root / "limit.json";
  // Two bytes of braces and 4,194,302 spaces make exactly 4,194,304. Trailing blanks are valid
  // JSON, so the padding changes the size and nothing else.
  std::ofstream(at_limit) << "{}" << std::string(4'194'304 - 2, ' ');
  auto restored = act("configuration.restore", {{"path", at_limit.string()}, {"confirm", "true"}});
  ASSERT_FALSE(restored);
  // The restore still fails, but for another reason than size, which shows that the limit itself
  // is allowed.
  EXPECT_NE(restored.error().message, "The backup exceeds the restore limit.");
  // One more byte, 4,194,305 in all, crosses the limit.
  std::ofstream(at_limit, std::ios::app) << ' ';
  EXPECT_EQ(refusal(act("configuration.restore", {{"path", at_limit.string()}, {"confirm", true}})),
            "operation_failed: The backup exceeds the restore limit.");
  // An unclosed object is a small file that cannot be parsed; it fails with the same code as an
  // oversized one.
  std::ofstream(root / "broken.json") << "{";
  EXPECT_EQ(act("configuration.restore", {{"path", (root / "broken.json").string()}, {"confirm", true}}).error().code,
            "operation_failed");
  auto round = act("configuration.restore", {{"path", backup.string()}, {"confirm", true}});
  ASSERT_TRUE(round) << refusal(round);
  EXPECT_EQ((*round)["restored"], true);
}

// Walks through the remaining word families on one core. The sections share its store, so the
// exact counts below depend on what earlier sections saved.
TEST_F(McpDesktop, ConfigurationWords) {
  EXPECT_EQ(refusal(act("nothing.here")), "unknown_action: Unknown workspace action.");

  // Proxies: public views with a revision a save accepts.
  auto saved = admin_call(
      "proxies.save",
      {{"proxy", {{"name", "office"}, {"kind", "http"}, {"address", "127.0.0.1"}, {"port", 3128}, {"username", "u"}}},
       {"secret", "pw"}});
  ASSERT_TRUE(saved) << saved.error().message;
  auto listed = act("proxies.list");
  ASSERT_TRUE(listed) << refusal(listed);
  ASSERT_EQ((*listed)["items"].size(), 1u);
  const Json view = (*listed)["items"][0];
  // The view leaves out the credential's id and tells by a flag that one is stored.
  EXPECT_FALSE(view.contains("credential_id"));
  EXPECT_EQ(view["has_credentials"], true);
  auto got = act("proxies.get", {{"id", view["id"]}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, view);
  Json edited = {{"id", view["id"]},       {"name", "renamed"}, {"kind", "http"},
                 {"address", "127.0.0.1"}, {"port", 3128},      {"username", "u"}};
  auto revised = act("proxies.save", {{"proxy", edited}, {"expected_revision", view["revision"]}});
  ASSERT_TRUE(revised) << refusal(revised);
  EXPECT_EQ((*revised)["name"], "renamed");
  EXPECT_FALSE(revised->contains("credential_id"));
  // Repeats the save that just succeeded. The rename gave the profile a new revision, so the old
  // one is no longer accepted.
  EXPECT_FALSE(act("proxies.save", {{"proxy", edited}, {"expected_revision", view["revision"]}}));

  // Favorites.
  auto fav = act("favorites.save", {{"title", "build"}, {"command", "make -j3 é"}});
  ASSERT_TRUE(fav) << refusal(fav);
  const Json fav_id = (*fav)["id"];
  // Without an id the save makes one, and 36 characters is the length of a UUID in text form. The
  // next save brings its own id and keeps it.
  EXPECT_EQ(fav_id.get<std::string>().size(), 36u);
  auto named =
      act("favorites.save", {{"id", "00000000-0000-4000-8000-000000000001"}, {"title", "t"}, {"command", "ls"}});
  ASSERT_TRUE(named) << refusal(named);
  EXPECT_EQ((*named)["id"], "00000000-0000-4000-8000-000000000001");
  auto favorites = act("favorites.list");
  ASSERT_TRUE(favorites) << refusal(favorites);
  bool found = false;
  for (const auto& item : (*favorites)["items"]) {
    EXPECT_FALSE(item.contains("command"));
    if (item["id"] == fav_id) {
      found = true;
      // The size is in bytes, not characters: "make -j3 é" has ten characters but 11 bytes, as é
      // takes two in UTF-8.
      EXPECT_EQ(item["command_bytes"], std::string("make -j3 é").size());
    }
  }
  // Without this flag the loop would pass on an empty list.
  EXPECT_TRUE(found);
  EXPECT_EQ((*act("favorites.get", {{"id", fav_id}}))["command"], "make -j3 é");
  EXPECT_EQ(refusal(act("favorites.get", {{"id", "x"}})), "not_found: The favorite command is unavailable.");
  EXPECT_EQ(refusal(act("favorites.delete", {{"id", fav_id}})), "ok true");

  // Notifications: summaries become their lengths, ten at a time.
  for (int i = 0; i < 12; ++i) {
    core::notifications::parser::Signal signal;
    signal.source = "shell";
    signal.kind = "attention";
    signal.title = "n" + std::to_string(i);
    signal.summary = "done ✓";
    core->notifications->submit("t", "local", signal);
  }
  // Flushed before listing, so that the signals submitted above are there to be read.
  core->notifications->flush();
  auto events = act("notifications.list", {{"limit", 50}});
  ASSERT_TRUE(events) << refusal(events);
  ASSERT_EQ((*events)["events"].size(), 10u);
  const Json first = (*events)["events"][0];
  EXPECT_FALSE(first.contains("summary"));
  // Five bytes for "done " and three for the check mark, 8 in all. The full text comes from
  // notifications.get.
  EXPECT_EQ(first["summary_bytes"], std::string("done ✓").size());
  auto one = act("notifications.get", {{"id", first["id"]}});
  ASSERT_TRUE(one) << refusal(one);
  EXPECT_EQ((*one)["summary"], "done ✓");
  // A numeric id is treated as one that matches nothing, not as malformed input.
  EXPECT_EQ(refusal(act("notifications.get", {{"id", 5}})), "not_found: The notification is unavailable.");
  EXPECT_TRUE(act("notifications.update", {{"id", first["id"]}, {"action", "read"}}));

  // Identities and groups.
  auto identities = act("identities.list");
  ASSERT_TRUE(identities) << refusal(identities);
  EXPECT_TRUE((*identities)["items"].is_array());
  ASSERT_TRUE(admin_call("groups.create", {{"scope", "terminal"}, {"name", "ops"}}));
  auto groups = act("groups.list", {{"scope", "terminal"}});
  ASSERT_TRUE(groups) << refusal(groups);
  EXPECT_EQ((*groups)["items"], Json::array({"ops"}));
  auto log_groups = act("groups.list", {{"scope", "logs"}});
  ASSERT_TRUE(log_groups) << refusal(log_groups);
  EXPECT_TRUE((*log_groups)["items"].is_array());
  // An empty parent is accepted, and the list read afterwards grows from one group to two.
  auto tree = act("groups.edit_tree", {{"scope", "terminal"}, {"op", "create"}, {"parent", ""}, {"name", "web"}});
  ASSERT_TRUE(tree) << refusal(tree);
  auto regrouped = act("groups.list", {{"scope", "terminal"}});
  ASSERT_TRUE(regrouped);
  EXPECT_EQ((*regrouped)["items"].size(), 2u) << regrouped->dump();

  const std::string config = "Host a\n  HostName 127.0.0.1\n  User ops\nHost b\n  HostName h\n";
  auto preview = act("hosts.import_preview", {{"text", config}});
  ASSERT_TRUE(preview) << refusal(preview);
  EXPECT_EQ((*preview)["items"].size(), 2u);
  // The text describes two hosts but one is named, so the store, read directly below, must hold a
  // single profile.
  auto imported = act("hosts.import", {{"text", config}, {"names", {"a"}}});
  ASSERT_TRUE(imported) << refusal(imported);
  auto hosts = core->store().list<protocol::HostProfile>("hosts");
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->size(), 1u);

  const Json identity = {{"id", "00000000-0000-4000-8000-000000000042"}, {"name", "ops"}, {"kind", "password"}};
  auto saved_identity = act("identities.save", {{"identity", identity}, {"secret", "s3cret-pass"}});
  ASSERT_TRUE(saved_identity) << refusal(saved_identity);
  auto with_identity = act("identities.list");
  ASSERT_TRUE(with_identity);
  ASSERT_EQ((*with_identity)["items"].size(), 1u);
  EXPECT_EQ((*with_identity)["items"][0]["name"], "ops");
  // Searches the whole serialised entry, so the secret may not turn up under any key.
  EXPECT_EQ((*with_identity)["items"][0].dump().find("s3cret"), std::string::npos);
  EXPECT_TRUE(act("identities.delete", {{"id", identity["id"]}}));
  EXPECT_TRUE((*act("identities.list"))["items"].empty());
}

// Checks that sections show a fixed set of keys, and that an update either applies the permitted
// preferences or changes nothing.
TEST_F(McpDesktop, SettingsSectionsAndTheChangeableTen) {
  auto appearance = act("settings.get", {{"section", "appearance"}});
  ASSERT_TRUE(appearance) << refusal(appearance);
  const Json settings = *core->settings();
  // Exactly the four keys tested below. One that was never set is still present, as null.
  EXPECT_EQ(appearance->size(), 4u);
  for (const char* key : {"theme", "language", "font", "font_size"})
    EXPECT_EQ((*appearance)[key], settings.contains(key) ? settings[key] : Json()) << key;
  auto terminal = act("settings.get", {{"section", "terminal"}});
  ASSERT_TRUE(terminal) << refusal(terminal);
  EXPECT_EQ(terminal->size(), 4u);
  auto shortcuts = act("settings.get", {{"section", "shortcuts"}});
  ASSERT_TRUE(shortcuts) << refusal(shortcuts);
  EXPECT_TRUE(shortcuts->contains("revision"));
  // Section names are matched by case.
  EXPECT_EQ(refusal(act("settings.get", {{"section", "Appearance"}})),
            "invalid_input: Choose appearance, terminal, or shortcuts settings.");
  EXPECT_EQ(act("settings.get").error().code, "invalid_input");

  const Json before = *core->settings();
  // One preference that is off limits refuses the whole update: the theme beside it is not applied
  // either, as the comparison with the earlier settings shows.
  EXPECT_EQ(refusal(act("settings.update", {{"theme", "dark"}, {"mcp_enabled", true}})),
            "permission_denied: This preference requires the desktop settings panel.");
  EXPECT_EQ(*core->settings(), before);
  EXPECT_EQ(refusal(act("settings.update", Json::array())), "invalid_input: Supply a settings object.");
  EXPECT_EQ(refusal(act("settings.update", Json::object())), "ok true");
  // A null value counts as not given, so the font size stays as it was while the theme changes.
  EXPECT_EQ(refusal(act("settings.update", {{"theme", "dark"}, {"font_size", nullptr}})), "ok true");
  const Json after = *core->settings();
  EXPECT_EQ(after["theme"], "dark");
  EXPECT_EQ(after["font_size"], before["font_size"]);
  // With the theme removed from both copies, the rest must be identical, so the update touched
  // nothing else.
  Json rest_before = before, rest_after = after;
  rest_before.erase("theme");
  rest_after.erase("theme");
  EXPECT_EQ(rest_after, rest_before);
  EXPECT_EQ((*act("settings.get", {{"section", "appearance"}}))["theme"], "dark");
}

// Adds drafts made as the desktop makes them, so that a test can hold drafts the agent itself
// could not have written.
class McpDrafts : public McpDesktop {
 protected:
  // Expected version 0 means that the draft must not exist yet, and the stored one gets version 1.
  // A failed assertion in here leaves this helper but not the calling test.
  void put_draft(const std::string& id, const std::string& path, const std::string& text,
                 const std::string& saved = "") {
    auto put = admin_call("documents.put", {{"id", id},
                                            {"target", "local"},
                                            {"path", path},
                                            {"text", text},
                                            {"saved_text", saved},
                                            {"remote_revision", "r1"},
                                            {"expected_version", 0}});
    ASSERT_TRUE(put) << put.error().message;
  }
};

TEST_F(McpDrafts, ListingKeepsDraftsUnderTheRoots) {
  put_draft("inside", (root / "a.txt").string(), "a");
  // Resolves to the same file as the first draft, yet must not be listed: a path with ".." in it
  // does not count as being under the root.
  put_draft("dotted", root.string() + "/sub/../a.txt", "a");
  put_draft("outside", (dir / "b.txt").string(), "b");
  // As the system stands no grant sees a draft.
  auto none = act("documents.list");
  ASSERT_TRUE(none) << refusal(none);
  EXPECT_TRUE((*none)["items"].empty());
  // An empty list of roots means no access, not access without bounds.
  pass_checks({});
  EXPECT_TRUE((*act("documents.list"))["items"].empty());
  pass_checks({root.string()});
  auto listed = act("documents.list");
  ASSERT_TRUE(listed) << refusal(listed);
  ASSERT_EQ((*listed)["items"].size(), 1u);
  EXPECT_EQ((*listed)["items"][0]["id"], "inside");
  EXPECT_EQ((*listed)["items"][0]["version"], 1);
}

TEST_F(McpDrafts, ReadsWholeCharactersInBoundedRanges) {
  pass_checks({root.string()});
  // Two bytes for é and 10,000 for the rest, 10,002 in all, so offset 1 falls inside a character.
  const std::string text = "é" + std::string(10'000, 'x');
  put_draft("d", (root / "d.txt").string(), text, "saved");
  auto meta = act("documents.read", {{"id", "d"}});
  ASSERT_TRUE(meta) << refusal(meta);
  // With neither offset nor limit the reply is metadata without any text, so a caller can learn
  // the size before reading.
  EXPECT_EQ(*meta, Json({{"id", "d"},
                         {"target", "local"},
                         {"path", (root / "d.txt").string()},
                         {"version", 1},
                         {"utf8_bytes", text.size()},
                         {"remote_revision", "r1"}}));
  struct Case {
    Json offset, limit;
    std::string want;  // the text, or the refusal
    Json next;
  };
  // Limits of 0 and 1 are raised to 4 bytes, giving "éxx" and next offset 4; 100000 is cut to
  // 8192. Offset 1 splits the é and is refused. An offset equal to the size gives empty text, and
  // one beyond it is refused.
  for (const Case& c : {
           Case{nullptr, 1, "éxx", 4},
           Case{nullptr, 0, "éxx", 4},
           Case{3, 100000, std::string(8192, 'x'), 3 + 8192},
           Case{1, 10, "invalid_input: Use a UTF-8 byte boundary.", nullptr},
           Case{text.size(), 10, "", nullptr},
           Case{text.size() + 1, 10, "invalid_input: Use a UTF-8 byte boundary.", nullptr},
           Case{text.size() - 2, 10, "xx", nullptr},
       }) {
    Json params = {{"id", "d"}, {"limit", c.limit}};
    if (!c.offset.is_null()) params["offset"] = c.offset;
    auto read = act("documents.read", params);
    if (c.want.starts_with("invalid_input")) {
      EXPECT_EQ(refusal(read), c.want) << params;
      continue;
    }
    ASSERT_TRUE(read) << refusal(read);
    EXPECT_EQ((*read)["text"], c.want) << params;
    EXPECT_EQ((*read)["next_offset"], c.next) << params;
  }
  // The baseline is the draft's saved text, "saved", not its current one, and both size and text
  // are taken from it.
  auto baseline = act("documents.read", {{"id", "d"}, {"baseline", true}, {"limit", 100}});
  ASSERT_TRUE(baseline);
  EXPECT_EQ((*baseline)["utf8_bytes"], 5);
  EXPECT_EQ((*baseline)["text"], "saved");
  EXPECT_EQ(refusal(act("documents.read", {{"id", "gone"}})), "not_found: The draft is unavailable.");
}

// Fixes the order of the checks: the version comes before the permission, so a stale writer learns
// of the conflict first.
TEST_F(McpDrafts, PutAndDeleteCheckTheVersionFirst) {
  const std::string path = (root / "new.txt").string();
  const Json fresh = {{"id", "n"},    {"target", "local"}, {"path", path},
                      {"text", "hi"}, {"saved_text", ""},  {"remote_revision", ""}};
  // The version is checked before the capability, which no grant holds.
  EXPECT_EQ(refusal(act("documents.put", fresh)), "document_conflict: The draft changed. Read its current version.");
  // Version 0 matches a draft that does not exist, so this call gets past the version check and is
  // stopped by the permission.
  Json versioned = fresh;
  versioned["expected_version"] = 0;
  EXPECT_EQ(act("documents.put", versioned).error().code, "permission_denied");

  pass_checks({root.string()});
  auto created = act("documents.put", versioned);
  ASSERT_TRUE(created) << refusal(created);
  EXPECT_EQ(*created, Json({{"id", "n"}, {"version", 1}}));
  // The same request again expects version 0 while the draft is at 1, so creating twice does not
  // overwrite.
  EXPECT_EQ(refusal(act("documents.put", versioned)),
            "document_conflict: The draft changed. Read its current version.");
  // The version is right this time, so the refusal comes from the new path, which is outside the
  // root.
  Json moved = versioned;
  moved["expected_version"] = 1;
  moved["path"] = (dir / "away.txt").string();
  EXPECT_EQ(act("documents.put", moved).error().code, "permission_denied");

  EXPECT_EQ(refusal(act("documents.delete", {{"id", "n"}, {"expected_version", 0}})),
            "document_conflict: The draft changed. Read its current version.");
  // Read from the store to show that the refused deletion left the draft in place.
  EXPECT_TRUE(core->store().document_get("n").value().has_value());
  // A missing draft is reported as not found even though 0 would match its absence in a put.
  EXPECT_EQ(refusal(act("documents.delete", {{"id", "gone"}, {"expected_version", 0}})),
            "not_found: The draft is unavailable.");
  EXPECT_TRUE(act("documents.delete", {{"id", "n"}, {"expected_version", 1}}));
  EXPECT_FALSE(core->store().document_get("n").value().has_value());
  EXPECT_FALSE(fs::exists(path)) << "a draft never writes its source";
}

}  // namespace
}  // namespace tarno::testing
