// The desktop actions on the real tarnod: every one of the 52 methods,
// called on tarnod.sock with arguments its catalog record accepts, is
// refused to a full-access agent token (the socket is the desktop's) and to
// the desktop by the family's dispatch; and the node tests of
// mcp/tests/node/desktop.test.mjs show through the MCP SDK that no grant
// sees or calls them.
#include <gtest/gtest.h>

#include <filesystem>

#include "mcp_node_fixture.hpp"
#include "tarno/testing/control_client.hpp"

namespace tarno::daemon::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each action with arguments its record reads.
json desktop_actions() {
  const json identity = {{"id", "00000000-0000-4000-8000-000000000001"}, {"name", "deploy"}, {"kind", "key"}};
  const json proxy = {{"name", "office"}, {"kind", "socks5"}, {"address", "127.0.0.1"}, {"port", 1080}};
  const json parser = {{"name", "plain"}, {"pattern", "%{GREEDYDATA:message}"}};
  return {
      {"hosts.test", {{"id", "h"}}},
      {"auth.respond", {{"challenge_id", "c"}, {"responses", {"123456"}}}},
      {"auth.cancel", {{"challenge_id", "c"}}},
      {"trust.list", {{"offset", 0}}},
      {"trust.accept", {{"trust_id", "t"}, {"fingerprint", "SHA256:x"}}},
      {"trust.revoke", {{"id", "k"}, {"fingerprint", "SHA256:x"}}},
      {"trust.share", {{"id", "k"}, {"fingerprint", "SHA256:x"}}},
      {"identities.list", json::object()},
      {"identities.save", {{"identity", identity}, {"private_key", "-----BEGIN OPENSSH PRIVATE KEY-----"}}},
      {"identities.delete", {{"id", "00000000-0000-4000-8000-000000000001"}}},
      {"sync.unlock", {{"password", "correct horse battery"}, {"remember", false}}},
      {"sync.sign_out", {{"confirm", true}}},
      {"finder.reveal", {{"path", "/tmp"}}},
      {"documents.list", json::object()},
      {"documents.read", {{"id", "d"}, {"limit", 64}}},
      {"documents.put",
       {{"id", "d"},
        {"target", "local"},
        {"path", "/tmp/d.txt"},
        {"text", "x"},
        {"saved_text", ""},
        {"remote_revision", ""},
        {"expected_version", 0}}},
      {"documents.delete", {{"id", "d"}, {"expected_version", 1}}},
      {"groups.list", {{"scope", "terminal"}}},
      {"groups.edit_tree", {{"scope", "terminal"}, {"op", "create"}, {"parent", ""}, {"name", "ops"}}},
      {"hosts.import_preview", {{"text", "Host a\n  HostName 127.0.0.1\n"}}},
      {"hosts.import", {{"text", "Host a\n  HostName 127.0.0.1\n"}, {"names", {"a"}}}},
      {"proxies.list", json::object()},
      {"proxies.get", {{"id", "p"}}},
      {"proxies.save", {{"proxy", proxy}}},
      {"proxies.delete", {{"id", "p"}, {"expected_revision", "r"}}},
      {"proxies.test", {{"id", "p"}, {"target_address", "127.0.0.1"}, {"target_port", 22}}},
      {"logs.parser.list", json::object()},
      {"logs.parser.get", {{"id", "p"}}},
      {"logs.parser.preview", {{"parser", parser}, {"sample", "hello"}}},
      {"logs.parser.save", {{"parser", parser}}},
      {"logs.parser.delete", {{"id", "p"}}},
      {"workspace.list", json::object()},
      {"workspace.tabs", {{"window_id", "main"}}},
      {"workspace.command",
       {{"instance_id", "i"},
        {"expected_revision", 0},
        {"operation", {{"kind", "create_window"}, {"window_id", "second"}}}}},
      {"favorites.list", json::object()},
      {"favorites.get", {{"id", "f"}}},
      {"favorites.save", {{"title", "build"}, {"command", "make"}}},
      {"favorites.delete", {{"id", "f"}}},
      {"notifications.list", {{"after", 0}}},
      {"notifications.get", {{"id", "n"}}},
      {"notifications.update", {{"id", "n"}, {"action", "read"}}},
      {"settings.get", {{"section", "appearance"}}},
      {"settings.update", {{"theme", "dark"}}},
      {"configuration.export", {{"path", "/tmp/tarno-backup.json"}}},
      {"configuration.restore", {{"path", "/tmp/tarno-backup.json"}, {"confirm", true}}},
      {"sync.status", json::object()},
      {"sync.conflicts", {{"offset", 0}}},
      {"sync.pause", json::object()},
      {"sync.resume", json::object()},
      {"sync.now", json::object()},
      {"sync.lock", json::object()},
      {"sync.resolve", {{"id", "00000000-0000-4000-8000-000000000002"}, {"version", 1}, {"choice", "local"}}},
  };
}

class McpDesktop : public McpNodeTest {
 protected:
  // The control-socket test needs no node packages; the node test checks
  // for them itself.
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
  }
  std::string token(const std::string& name, bool full_access) {
    const json saved = result("grants.save", {{"grant",
                                               {{"id", ""},
                                                {"name", name},
                                                {"full_access", full_access},
                                                {"hosts", json::array()},
                                                {"capabilities", json::array({"connections"})}}}});
    return saved.value("token", "");
  }
};

TEST_F(McpDesktop, EveryMethodIsRefusedOnTheControlSocket) {
  auto started = Daemon::start(options());
  ASSERT_TRUE(started) << started.error();
  daemon.emplace(std::move(*started));
  result("settings.update", {{"mcp_enabled", true}});
  const std::string full = token("full", true);
  ASSERT_FALSE(full.empty());

  auto control = daemon->connect();
  ASSERT_TRUE(control) << control.error().message;
  const json actions = desktop_actions();
  ASSERT_EQ(actions.size(), 52u);
  for (const auto& [action, args] : actions.items()) {
    const std::string method = "mcp.desktop." + action;
    auto agent = control->call(method, args, full);
    ASSERT_TRUE(agent) << method << ": " << agent.error().message;
    EXPECT_EQ((*agent)["error"]["code"], "permission_denied") << method << " " << agent->dump();
    // The control socket is the desktop's: an agent token is refused there
    // before the core's agent check, which the in-process tests show.
    EXPECT_EQ((*agent)["error"]["message"], "This action requires UI administration privileges") << method;
    auto desktop = control->call(method, args, daemon->admin_token());
    ASSERT_TRUE(desktop) << method << ": " << desktop.error().message;
    EXPECT_EQ((*desktop)["error"]["code"], "permission_denied") << method << " " << desktop->dump();
    EXPECT_EQ((*desktop)["error"]["message"], "This action requires full Tarno workspace access.") << method;
  }
  EXPECT_FALSE(fs::exists("/tmp/tarno-backup.json")) << "no backup was written on the way";
}

TEST_F(McpDesktop, NodeClientsSeeNoDesktopAction) {
  if (!fs::exists(fs::path(MCP_NODE_TESTS) / "node_modules"))
    GTEST_SKIP() << "the npm packages of " << MCP_NODE_TESTS << " are missing: run scripts/install-deps";
  auto started = Daemon::start(options());
  ASSERT_TRUE(started) << started.error();
  daemon.emplace(std::move(*started));
  const std::string url = enable_mcp();
  const std::string full = token("full", true);
  const std::string plain = token("plain", false);
  run_node("desktop.test.mjs",
           {"TARNO_MCP_URL=" + url, "TARNO_FULL_TOKEN=" + full, "TARNO_PLAIN_TOKEN=" + plain,
            "TARNO_DESKTOP_ACTIONS=" + desktop_actions().dump()},
           "pass 2");
}

}  // namespace
}  // namespace tarno::daemon::testing
