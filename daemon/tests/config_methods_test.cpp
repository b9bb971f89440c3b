// The configuration methods through the real tarnod and its control socket:
// hosts found again by search after a restart, a group move held back for
// its inheritance confirmation, the portable configuration's export and
// restore with the copy it leaves, and an OpenSSH configuration of the kind
// people keep, previewed, imported and resolved.
#include <sqlite3.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include <nlohmann/json.hpp>

#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Exercises the daemon's stored configuration over its control socket: hosts, groups, search,
// export and restore, and the import of OpenSSH files. Each test starts its own daemon, so files
// and rows can be prepared first, and sends its requests through result() or error(), which unwrap
// the answer and fail the test if it is of the other kind. What must survive a restart is checked
// by stopping one daemon and starting another on the same data directory. Where a test opens the
// SQLite file itself, no daemon is running on it.
class ConfigMethods : public TarnodTest {
 protected:
  // A skip in SetUp keeps the test body from running, so no test calls start() when the program is
  // absent.
  void SetUp() override {
    if (!fs::exists(TARNOD_PATH)) GTEST_SKIP() << "tarnod is not built beside this test";
  }

  // The result of one admin request; a failure to reach the daemon or an
  // error answer fails the test.
  static json result(const Daemon& daemon, std::string_view method, const json& params = json::object()) {
    auto answer = daemon.call(method, params);
    EXPECT_TRUE(answer) << method << ": " << (answer ? "" : answer.error().message);
    // EXPECT records the failure and goes on, so this return keeps the lines below from reading an
    // answer that isn't there. The caller gets a JSON null.
    if (!answer) return nullptr;
    EXPECT_TRUE(answer->contains("result")) << method << ": " << answer->dump();
    return answer->value("result", json());
  }
  // The mirror of result(): an answer that succeeds is the failure here. Such an answer can be a
  // whole exported document, so only its first 200 characters are printed.
  static json error(const Daemon& daemon, std::string_view method, const json& params) {
    auto answer = daemon.call(method, params);
    EXPECT_TRUE(answer) << method;
    if (!answer) return nullptr;
    EXPECT_TRUE(answer->contains("error")) << method << ": " << answer->dump().substr(0, 200);
    return answer->value("error", json());
  }
};

TEST_F(ConfigMethods, ASavedHostIsFoundByThreeLettersOfItsAddressAfterARestart) {
  // Declared outside the block because it outlives the first daemon: the search after the restart
  // must return the very id that was saved.
  std::string id;
  {
    auto daemon = start();
    ASSERT_TRUE(daemon);
    // An empty id asks the daemon to make one; the 36 characters checked below are the length of a
    // written-out UUID.
    const json saved = result(*daemon, "hosts.save",
                              {{"host",
                                {{"id", ""},
                                 {"name", "Billing DB"},
                                 {"address", "pg-billing.corp.example"},
                                 {"username", "dba"},
                                 {"port", 5022},
                                 {"group", "finance"}}}});
    id = saved.value("id", "");
    ASSERT_EQ(id.size(), 36u) << saved.dump();
    EXPECT_EQ(daemon->stop(), 0);
  }
  auto daemon = start();
  ASSERT_TRUE(daemon);
  // The letters occur in the address, "pg-billing", and, apart from case, in the name as well.
  const json found = result(*daemon, "search.query", {{"query", "bil"}});
  // Compares the whole answer, so an extra hit or field fails too. The subtitle joins the saved
  // fields as username@address:port, a middle dot and the group. The outer parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(found, (json{{"hits", json::array({{{"id", id},
                                                {"kind", "host"},
                                                {"title", "Billing DB"},
                                                {"subtitle", "dba@pg-billing.corp.example:5022 \u00b7 finance"}}})}}));
  EXPECT_EQ(result(*daemon, "search.query", {{"query", "nothing-like-it"}})["hits"], json::array());
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(ConfigMethods, AGroupMoveWaitsForItsConfirmation) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  // The spaces around the name are trimmed on creation: the next call and the list below find the
  // group as "Staging".
  EXPECT_EQ(result(*daemon, "groups.create", {{"name", " Staging "}}), true);
  // The option sits on the group, and the host saved below sets no keepalive of its own. It
  // therefore inherits 10, and a move to another group changes that value.
  EXPECT_EQ(result(*daemon, "groups.save", {{"name", "Staging"}, {"options", {{"keepalive", 10}}}}), true);
  EXPECT_EQ(result(*daemon, "groups.create", {{"name", "Production"}}), true);
  result(*daemon, "hosts.save",
         {{"host",
           {{"id", "app-1"}, {"name", "app-1"}, {"address", "10.0.0.5"}, {"username", "u"}, {"group", "Staging"}}}});
  // Production was created last but is listed first, so the list is not in order of creation.
  EXPECT_EQ(result(*daemon, "groups.list"), json::array({"Production", "Staging"}));

  json move{{"op", "move"}, {"node", "entry:app-1"}, {"parent", "Production"}};
  // Without a confirmation the request is only a trial: it answers with the effects of the move
  // and applies nothing.
  const json preview = result(*daemon, "groups.edit_tree", move);
  EXPECT_EQ(preview["applied"], false);
  EXPECT_EQ(preview["affected"], 1);
  // Before the move the host has Staging's 10. Production sets no keepalive, so afterwards the
  // host would fall back to 60, the value that applies when no group gives one.
  EXPECT_EQ(preview["inheritance"][0]["fields"],
            (json::array({{{"key", "keepalive"}, {"before", 10}, {"after", 60}}})));
  // An ASSERT, because the value is sent back below and the rest of the test makes no sense
  // without it.
  ASSERT_TRUE(preview["confirmation"].is_string()) << preview.dump();
  EXPECT_EQ(result(*daemon, "hosts.list")[0]["group"], "Staging");

  // The same request again, with the confirmation passed back exactly as it came. Now the move is
  // carried out, and the answer holds nothing but "applied".
  move["confirm_inheritance"] = preview["confirmation"];
  EXPECT_EQ(result(*daemon, "groups.edit_tree", move), (json{{"applied", true}}));
  EXPECT_EQ(result(*daemon, "hosts.list")[0]["group"], "Production");
  EXPECT_EQ(daemon->stop(), 0);
}

TEST_F(ConfigMethods, ExportEditAndRestoreLeaveOneCopyWithoutSecretsOrMcp) {
  {
    auto first = start();
    ASSERT_TRUE(first);
    result(*first, "hosts.save",
           {{"host", {{"id", "keep"}, {"name", "keep"}, {"address", "keep.example.net"}, {"username", "u"}}}});
    result(*first, "hosts.save",
           {{"host", {{"id", "drop"}, {"name", "drop"}, {"address", "drop.example.net"}, {"username", "u"}}}});
    // The password travels beside the identity and not inside it, which lets the record be
    // exported without it.
    const json identity = result(
        *first, "identities.save",
        {{"identity", {{"id", ""}, {"name", "deploy"}, {"kind", "password"}}}, {"secret", "correct-horse-battery"}});
    ASSERT_TRUE(identity.contains("id")) << identity.dump();
    // Turned on so that the false in the export shows the export switching it off, and not merely
    // a setting nobody had touched.
    result(*first, "settings.update", {{"mcp_enabled", true}});
    EXPECT_EQ(first->stop(), 0);
  }

  // A proxy profile with a keychain reference, as an older version left it.
  {
    // Written straight into the database between two runs of the daemon, and the connection is
    // closed before the next start.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data() / "tarno.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO metadata(kind,id,data) VALUES('proxies','p1',"
                           "'{\"id\":\"p1\",\"name\":\"corp\",\"credential_id\":\"proxy:p1\"}')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto daemon = start();
  ASSERT_TRUE(daemon);

  // Not const: the test edits this document and sends it back as the backup to restore.
  json document = result(*daemon, "configuration.export");
  EXPECT_EQ(document["format"], "tarno.configuration");
  // The document is not const, so reading a missing key yields null as well; the check holds
  // whether the reference was set to null or left out.
  EXPECT_EQ(document["entries"]["proxies"][0]["data"]["credential_id"], nullptr);
  EXPECT_EQ(document["entries"]["settings"][0]["data"]["mcp_enabled"], false);
  // Searches the text of the whole document, so the password would be found in whatever entry it
  // turned up.
  EXPECT_EQ(document.dump().find("correct-horse-battery"), std::string::npos);

  // The edit: one host gone, one renamed, MCP switched back on, and the
  // proxy left out (this build has no proxy record to check it by).
  auto& hosts = document["entries"]["hosts"];
  // Guards the two edits below: after erase(0) the host that was second is at index 0, and that is
  // the one renamed.
  ASSERT_EQ(hosts.size(), 2u);
  hosts.erase(0);
  hosts[0]["data"]["name"] = "kept and renamed";
  document["entries"]["proxies"] = json::array();
  // The backup asks for MCP to be on, and the restore must not follow it.
  document["entries"]["settings"][0]["data"]["mcp_enabled"] = true;

  // The document itself is acceptable, as the confirmed call below shows. The missing "confirm"
  // alone causes the refusal, with the same message as a bad document.
  EXPECT_EQ(error(*daemon, "configuration.restore", {{"backup", document}})["message"],
            "Invalid Tarno configuration backup");
  // The copy of the old configuration is made only by a restore that goes ahead, so a refused one
  // leaves no directory behind.
  EXPECT_FALSE(fs::exists(data() / "backups"));

  const json restored = result(*daemon, "configuration.restore", {{"backup", document}, {"confirm", true}});
  EXPECT_EQ(restored["restored"], true);
  EXPECT_EQ(restored["credentials_restored"], false);
  EXPECT_EQ(restored["mcp_enabled"], false);
  // The directory is open to its owner only, since the copy in it holds the whole earlier
  // configuration.
  EXPECT_EQ(mode_of(data() / "backups"), 0700u);
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(data() / "backups")) copies.push_back(entry.path());
  // One restore leaves one copy, and the path in the answer must be that file. The ASSERT guards
  // copies[0].
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(restored["backup_path"], copies[0].string());

  const json listed = result(*daemon, "hosts.list");
  // A restore replaces and does not merge: the host erased from the document is gone from the
  // daemon too.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "kept and renamed");
  const json after = result(*daemon, "configuration.export");
  EXPECT_EQ(after["entries"]["proxies"], json::array());
  // Export, restore and export again give the same identities, so that part passes through
  // unchanged.
  EXPECT_EQ(after["entries"]["identities"], document["entries"]["identities"]);

  // MCP stays off after the restore, in the stored settings themselves.
  EXPECT_EQ(daemon->stop(), 0);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((data() / "tarno.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // json_extract turns a JSON false into the integer 0, which is what the column is compared
    // with below.
    sqlite3_prepare_v2(db, "SELECT json_extract(data,'$.mcp_enabled') FROM metadata WHERE kind='settings'", -1, &stmt,
                       nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
}

// A restored server database profile keeps no keychain account, a restored
// forwarding rule comes back stopped without its error, and a profile or a
// rule that tunnels through a host the document lacks refuses the restore.
TEST_F(ConfigMethods, ARestoreDropsDatabaseCredentialsStopsRulesAndChecksTheirHosts) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  json document = result(*daemon, "configuration.export");
  // A reference into document, so what is assigned through it lands in the document that is
  // restored later. Starting from a real export keeps the outer fields valid.
  auto& entries = document["entries"];
  entries["hosts"] = json::array(
      {{{"id", "h1"}, {"data", {{"id", "h1"}, {"name", "h1"}, {"address", "h1.example.net"}, {"username", "u"}}}}});
  // The profile reaches its server through h1, the only host in the document, and names a keychain
  // account that the restore has to drop.
  const json postgres = {{"id", "d1"},
                         {"name", "orders"},
                         {"engine", "postgresql"},
                         {"address", "db.example.net"},
                         {"username", "app"},
                         {"ssh_host_id", "h1"},
                         {"credential_id", "database:someone-else"}};
  entries["database_profiles"] = json::array({{{"id", "d1"}, {"data", postgres}}});
  // The rule is exported in the state it was last in, here failed with an error text. Those two
  // fields describe a past run and must not come back.
  const json rule = {
      {"id", "f1"},           {"name", "web"},     {"host_id", "h1"},   {"kind", "local"},
      {"listen_port", 18080}, {"target_port", 80}, {"state", "failed"}, {"error", "Address already in use"}};
  entries["forwards"] = json::array({{{"id", "f1"}, {"data", rule}}});

  // Each round spoils one field of a fresh copy. The unspoiled document is accepted further down,
  // so each refusal can be traced to that one field.
  for (const char* broken : {"database host", "rule host", "rule name"}) {
    json bad = document;
    // Comparing two char pointers would compare addresses; the string_view makes it a comparison
    // of text.
    if (std::string_view(broken) == "database host")
      bad["entries"]["database_profiles"][0]["data"]["ssh_host_id"] = "gone";
    else if (std::string_view(broken) == "rule host")
      bad["entries"]["forwards"][0]["data"]["host_id"] = "gone";
    else
      bad["entries"]["forwards"][0]["data"]["name"] = "";
    EXPECT_EQ(error(*daemon, "configuration.restore", {{"backup", bad}, {"confirm", true}})["message"],
              "Invalid Tarno configuration backup")
        << broken;
  }

  EXPECT_EQ(result(*daemon, "configuration.restore", {{"backup", document}, {"confirm", true}})["restored"], true);
  const json after = result(*daemon, "configuration.export");
  ASSERT_EQ(after["entries"]["database_profiles"].size(), 1u) << after.dump();
  EXPECT_EQ(after["entries"]["database_profiles"][0]["data"]["credential_id"], nullptr);
  ASSERT_EQ(after["entries"]["forwards"].size(), 1u) << after.dump();
  const json& stored = after["entries"]["forwards"][0]["data"];
  EXPECT_EQ(stored["state"], "stopped");
  EXPECT_EQ(stored["error"], nullptr);
  // Only the state and the error are reset; the rule's own settings, such as its name, come back
  // as they were.
  EXPECT_EQ(stored["name"], "web");
}

// A restored proxy that breaks a rule of its own refuses the restore with
// the proxy's error, whatever id its record carries; a sound one under
// another id is the backup error. Nothing is restored either way.
TEST_F(ConfigMethods, ARestoredProxyThatBreaksARuleSaysSoWhateverItsId) {
  auto daemon = start();
  ASSERT_TRUE(daemon);
  json document = result(*daemon, "configuration.export");
  const json proxy = {{"id", "p1"}, {"name", "corp"}, {"kind", "http"}, {"address", "10.0.0.1"}, {"port", 3128}};
  // changes is merged over the sound proxy. It touches only the inner data: the outer record keeps
  // the id "p1", so an "id" of "p2" makes the two disagree.
  struct Case {
    const char* name;
    json changes;
    std::string key;  // empty: the backup error
  };
  // The order of the daemon's checks shows in the middle cases. With port 0 and id "p2" both the
  // port and the id are wrong, and the answer is core.proxy.invalid, so the proxy's own rules come
  // before the match of ids. Only the last case, wrong in the id alone, gets the backup error.
  const Case cases[] = {
      {"without a port", {{"port", 0}}, "core.proxy.invalid"},
      {"without a port, under another id", {{"port", 0}, {"id", "p2"}}, "core.proxy.invalid"},
      {"of an unknown kind, under another id", {{"kind", "ftp"}, {"id", "p2"}}, "core.proxy.invalid"},
      {"under another id", {{"id", "p2"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json bad = document;
    json record = proxy;
    record.update(c.changes);
    bad["entries"]["proxies"] = json::array({{{"id", "p1"}, {"data", record}}});
    const json refused = error(*daemon, "configuration.restore", {{"backup", bad}, {"confirm", true}});
    // Both kinds of refusal share this code; only the message or the i18n key tells them apart.
    EXPECT_EQ(refused.value("code", ""), "invalid_input");
    if (c.key.empty()) {
      EXPECT_EQ(refused.value("message", ""), "Invalid Tarno configuration backup") << refused.dump();
    } else {
      // refused is const, and reading a missing key of a const json with [] is undefined, so the
      // presence of "data" is made sure of first.
      ASSERT_TRUE(refused.contains("data")) << refused.dump();
      EXPECT_EQ(refused["data"]["i18n"].value("key", ""), c.key) << refused.dump();
    }
  }
  EXPECT_FALSE(fs::exists(data() / "backups"));

  // The cases worked on copies, so document is still the plain export. The same proxy without
  // changes is accepted, which shows that the refusals came from the changes.
  document["entries"]["proxies"] = json::array({{{"id", "p1"}, {"data", proxy}}});
  EXPECT_EQ(result(*daemon, "configuration.restore", {{"backup", document}, {"confirm", true}})["restored"], true);
  EXPECT_EQ(result(*daemon, "configuration.export")["entries"]["proxies"].size(), 1u);
  EXPECT_EQ(daemon->stop(), 0);
}

// A configuration of the kind people keep, in ~/.ssh with an included file.
constexpr const char* kConfig = R"(# Work machines
Include config.d/*.conf

Host bastion
  HostName bastion.corp.example
  User ops
  Port 2222
  IdentityFile ~/.ssh/id_ed25519

Host web1 web2 web3
  HostName %h.internal.corp.example
  User deploy
  ProxyJump bastion

Host db-primary
  HostName 10.0.1.10
  User postgres
  ProxyJump bastion
  LocalForward 5432 localhost:5432

Host db-replica
  HostName 10.0.1.11
  User postgres
  ProxyJump bastion

Host metrics
  HostName 10.0.3.7
  User grafana
  ProxyJump bastion
  LocalForward 3000 localhost:3000

Host gitlab
  HostName gitlab.corp.example
  User git
  IdentityFile ~/.ssh/gitlab
  IdentitiesOnly yes

Host build
  HostName build.corp.example
  User ci
  ConnectTimeout 20
  ServerAliveInterval 30
  ServerAliveCountMax 5

Host home-nas
  HostName 192.168.1.20
  User admin
  Port 8022

Host *
  ServerAliveInterval 45
  TCPKeepAlive yes
)";

// Goes into config.d, where the Include on top of the main file picks it up. Its ProxyJump names
// bastion, which is defined only in the main file, so jumps have to be resolved across files.
constexpr const char* kIncluded = R"(Host lab
  HostName lab.corp.example
  User scientist
  Port 2200
  ProxyJump bastion
)";

TEST_F(ConfigMethods, ARealConfigurationPreviewsImportsAndResolves) {
  fs::create_directories(dir / ".ssh" / "config.d");
  // The stream is a temporary and is destroyed at the end of the statement, so the file is written
  // and closed before the daemon reads it.
  std::ofstream(dir / ".ssh" / "config") << kConfig;
  std::ofstream(dir / ".ssh" / "config.d" / "lab.conf") << kIncluded;
  auto daemon = start();
  ASSERT_TRUE(daemon);
  // Sets a timeout that the files don't give for most hosts, so that the last part of the test can
  // tell a global value from an imported one.
  result(*daemon, "settings.update", {{"timeout", 25}});

  const json preview = result(*daemon, "hosts.import_preview", {{"path", "~/.ssh/config"}});
  // The preview is sorted three ways: all names in order, those without issues, and the items by
  // name for the single checks below.
  std::vector<std::string> names;
  std::vector<std::string> clean;
  std::map<std::string, json> by_name;
  for (const auto& item : preview) {
    const std::string name = item["host"]["name"];
    names.push_back(name);
    by_name[name] = item;
    if (item["issues"].empty()) clean.push_back(name);
  }
  // The order is that of the files: lab comes first because the Include stands above the other
  // hosts. "Host web1 web2 web3" becomes three hosts, and the pattern "Host *" becomes none.
  EXPECT_EQ(names, (std::vector<std::string>{"lab", "bastion", "web1", "web2", "web3", "db-primary", "db-replica",
                                             "metrics", "gitlab", "build", "home-nas"}));
  // These are the two hosts with a LocalForward. The issue has some text in front of the option's
  // name, so only its end is compared.
  for (const char* forwarded : {"db-primary", "metrics"}) {
    ASSERT_EQ(by_name[forwarded]["issues"].size(), 1u) << forwarded;
    EXPECT_TRUE(by_name[forwarded]["issues"][0].get<std::string>().ends_with("Unsupported option: LocalForward"))
        << by_name[forwarded]["issues"];
  }
  // The IdentityFile line makes this key authentication; home-nas, which has none, comes out as
  // "agent" below.
  EXPECT_EQ(by_name["bastion"]["host"]["auth"], "key");
  EXPECT_FALSE(by_name["bastion"]["notes"].empty()) << "the key file is to be imported as an identity";
  // %h in HostName stands for the name of the host, so %h.internal.corp.example becomes
  // web2.internal.corp.example.
  EXPECT_EQ(by_name["web2"]["host"]["address"], "web2.internal.corp.example");
  EXPECT_EQ(result(*daemon, "hosts.list"), json::array()) << "a preview stores nothing";

  // A selection with a host that has issues stores nothing.
  const json refused = error(*daemon, "hosts.import", {{"names", {"bastion", "metrics"}}, {"path", "~/.ssh/config"}});
  EXPECT_EQ(refused["code"], "invalid_input");
  // The import repeats the issue from the preview word for word. bastion has no issues, yet it
  // isn't stored either: one bad name refuses the whole selection.
  EXPECT_EQ(refused["message"], by_name["metrics"]["issues"][0]);
  EXPECT_EQ(result(*daemon, "hosts.list"), json::array());

  // Of the eleven hosts, db-primary and metrics drop out, which leaves nine to import.
  const json imported = result(*daemon, "hosts.import", {{"names", clean}, {"path", "~/.ssh/config"}});
  EXPECT_EQ(imported, (json{{"imported", clean.size()}}));
  const json hosts = result(*daemon, "hosts.list");
  ASSERT_EQ(hosts.size(), clean.size());
  std::map<std::string, json> saved;
  for (const auto& h : hosts) saved[h["name"]] = h;
  // The id was made at the import, so it has to be looked up by name. The jumps of the other hosts
  // must hold this id and not the word "bastion" from the file.
  const std::string bastion = saved["bastion"]["id"];
  for (const char* behind : {"lab", "web1", "web2", "web3", "db-replica"})
    EXPECT_EQ(saved[behind]["jumps"], json::array({bastion})) << behind;

  struct Expected {
    const char* host;
    const char* key;
    json value;
    const char* source;
  };
  // "host" marks a value stored with the host at the import and "global" one that comes from the
  // settings or their defaults. The 45 from "Host *" counts as the host's own for bastion, while
  // build keeps its 30, since in an OpenSSH configuration the first value found wins. bastion gets
  // its timeout of 25 from the settings, and build has 20 from the file.
  const Expected expected[] = {
      {"bastion", "port", 2222, "host"},           {"bastion", "username", "ops", "host"},
      {"bastion", "auth", "key", "host"},          {"bastion", "timeout", 25, "global"},
      {"bastion", "keepalive", 45, "host"},        {"bastion", "keepalive_max", 3, "global"},
      {"bastion", "tcp_keepalive", true, "host"},  {"build", "timeout", 20, "host"},
      {"build", "keepalive", 30, "host"},          {"build", "keepalive_max", 5, "host"},
      {"gitlab", "identities_only", true, "host"}, {"home-nas", "port", 8022, "host"},
      {"home-nas", "auth", "agent", "host"},       {"lab", "port", 2200, "host"},
      {"lab", "username", "scientist", "host"},
  };
  for (const auto& e : expected) {
    // Compares value and source together, so a right value that comes from the wrong level fails
    // as well.
    const json effective = result(*daemon, "hosts.effective", {{"id", saved[e.host]["id"]}});
    EXPECT_EQ(effective[e.key], (json{{"value", e.value}, {"source", e.source}})) << e.host << " " << e.key;
  }
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
}  // namespace tarno::daemon::testing
