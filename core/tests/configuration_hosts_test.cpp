// The host methods through Core::call: saving with its checks, deleting
// under the Redis rule, the effective options and their layers, and the
// OpenSSH import with its preview.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core_fixture.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/service/configuration.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::testing {
namespace {

// Runs the host methods from saving and listing to import and deletion, starting from small
// profiles built here. The id is left empty so that saving assigns one, and later steps take the
// id from the answer. Proxies and Redis profiles are put straight into the store, which gives the
// reference checks something to find or miss. Import tests pass OpenSSH configuration as text or
// as a file, and the refusal tests count hosts afterwards to show that nothing was stored on the
// way.
Json host(std::string name, std::string address, std::string username = "deploy") {
  return Json{
      {"id", ""}, {"name", std::move(name)}, {"address", std::move(address)}, {"username", std::move(username)}};
}

class HostMethods : public CoreTest {
 protected:
  // Saves a host and answers its stored id.
  std::string save(Json profile) {
    auto saved = admin_call("hosts.save", {{"host", std::move(profile)}});
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    // A failed save is recorded above and gives an empty id, because a function that returns a
    // value cannot use the ASSERT macros.
    return saved ? (*saved)["id"].get<std::string>() : std::string();
  }
  std::size_t host_count() { return admin_call("hosts.list")->size(); }
  // Tests compare this with an earlier reading, so they do not depend on the number it starts
  // from.
  std::uint64_t configuration_version() { return core->events().versions().configuration; }

  // Writes past the checks of the service methods, so a row needs only the fields that a test
  // relies on. A failed write ends this helper, not the calling test.
  void put_raw(const std::string& kind, const std::string& id, const Json& data) {
    ASSERT_TRUE(core->store().put<Json>(kind, id, data));
  }
};

TEST_F(HostMethods, SaveGivesANewIdAndSavingAgainReplaces) {
  auto first = admin_call("hosts.save", {{"host", host("web", "web.example.net")}});
  ASSERT_TRUE(first) << first.error().message;
  const std::string id = (*first)["id"];
  // 36 characters is the length of a UUID in its usual text form.
  EXPECT_EQ(id.size(), 36u);
  // The profile sent neither a port nor an authentication method, so these two are defaults.
  EXPECT_EQ((*first)["port"], 22);
  EXPECT_EQ((*first)["auth"], "agent");

  // The copy keeps the assigned id, which is what makes the second save replace the host and not
  // add one.
  Json changed = *first;
  changed["port"] = 2222;
  auto second = admin_call("hosts.save", {{"host", changed}});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["id"], id);
  auto listed = admin_call("hosts.list");
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["port"], 2222);

  // The array form reads by position.
  auto positional = admin_call("hosts.save", {{"host", Json::array({"db", "db", "db.example.net", 5432, "pg"})}});
  // The positions are id, name, address, port and username. An id given by the caller is kept,
  // even though no host had it before.
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ((*positional)["id"], "db");
  EXPECT_EQ((*positional)["port"], 5432);
}

TEST_F(HostMethods, RefusedSavesStoreNothing) {
  // A real host, so that the dangling case below has one valid jump. It is also the single host
  // counted at the end.
  const std::string jump = save(host("bastion", "bastion.example.net"));
  put_raw("proxies", "proxy-1", {{"id", "proxy-1"}});

  struct Case {
    const char* name;
    Json params;
    const char* code;
    const char* message;
    const char* key;  // empty: no localized data
  };
  Json self = host("self", "self.example.net");
  self["id"] = "self";
  self["jumps"] = {"self"};
  Json dangling = host("dangling", "dangling.example.net");
  // The first jump exists and the second does not, so checking only the first would let this
  // through.
  dangling["jumps"] = {jump, "nowhere"};
  Json unproxied = host("unproxied", "unproxied.example.net");
  unproxied["proxy_id"] = "proxy-2";
  Json invalid = host("invalid", "invalid.example.net");
  // Zero is just below the lowest allowed timeout of 1.
  invalid["options"] = {{"timeout", 0}};
  // The first two cases fail while the profile is being read, and carry no data. The other four
  // read well but break a rule, and carry a key for the translated message. A port sent as text is
  // not converted to a number.
  const Case cases[] = {
      {"no host", Json::object(), "operation_failed", "invalid type: null, expected struct HostProfile", ""},
      {"unreadable", {{"host", {{"port", "22"}}}}, "operation_failed", "invalid type: string \"22\", expected u16", ""},
      {"own jump",
       {{"host", self}},
       "invalid_input",
       "A host cannot be its own jump host",
       "core.a.host.cannot.be.its.own.cc4ad1e8"},
      {"missing jump", {{"host", dangling}}, "operation_failed", "Host not found", "core.host.not.found.52f25cbe"},
      {"missing proxy",
       {{"host", unproxied}},
       "proxy_not_found",
       "The selected proxy no longer exists. Select another proxy or direct connection.",
       "core.proxy.missing"},
      {"invalid",
       {{"host", invalid}},
       "invalid_input",
       "timeout must be between 1 and 300",
       "core.key.must.be.between.min.and.5663a88f"},
  };
  for (const auto& c : cases) {
    auto refused = admin_call("hosts.save", c.params);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().code, c.code) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    if (c.key[0] != '\0') {
      EXPECT_EQ(refused.error().data["i18n"]["key"], c.key) << c.name;
    } else {
      EXPECT_TRUE(refused.error().data.is_null()) << c.name;
    }
  }
  EXPECT_EQ(host_count(), 1u);

  // The same two fields, now with a proxy and a jump host that exist, are accepted. The refusals
  // above therefore come from the missing targets and not from the fields.
  Json proxied = host("proxied", "proxied.example.net");
  proxied["proxy_id"] = "proxy-1";
  proxied["jumps"] = {jump};
  auto saved = admin_call("hosts.save", {{"host", proxied}});
  EXPECT_TRUE(saved) << saved.error().message;
}

TEST_F(HostMethods, SaveAndDeletePublishAChangeButImportDoesNot) {
  const auto before = configuration_version();
  const std::string id = save(host("web", "web.example.net"));
  EXPECT_EQ(configuration_version(), before + 1);
  // The import stores a host, as the count below shows, but leaves the version alone. Code that
  // watches only the version does not notice an import.
  ASSERT_TRUE(admin_call("hosts.import", {{"names", {"alias"}}, {"text", "Host alias\n  User me\n"}}));
  EXPECT_EQ(configuration_version(), before + 1);
  EXPECT_EQ(host_count(), 2u);
  ASSERT_TRUE(admin_call("hosts.delete", {{"id", id}}));
  // Two steps above the start: one for the save and one for the delete.
  EXPECT_EQ(configuration_version(), before + 2);
}

TEST_F(HostMethods, DeleteIsRefusedWhileARedisProfileTunnelsThroughTheHost) {
  const std::string id = save(host("web", "web.example.net"));
  // The reference is a plain field in another record, so deletion has to look through the Redis
  // profiles to find it.
  put_raw("redis_profiles", "r1", {{"id", "r1"}, {"ssh_host_id", id}});
  auto refused = admin_call("hosts.delete", {{"id", id}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "redis_ssh_in_use");
  EXPECT_EQ(refused.error().message, "This SSH host is referenced by a Redis connection.");
  EXPECT_EQ(host_count(), 1u);

  // Writing the same row again with a null host removes the reference, and the same delete now
  // goes through.
  put_raw("redis_profiles", "r1", {{"id", "r1"}, {"ssh_host_id", nullptr}});
  auto deleted = admin_call("hosts.delete", {{"id", id}});
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(*deleted, (Json{{"deleted", true}}));
  EXPECT_EQ(host_count(), 0u);

  // Deleting an unknown id gives the same answer as a real deletion, so repeating a delete does no
  // harm.
  auto absent = admin_call("hosts.delete", {{"id", "never-saved"}});
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, (Json{{"deleted", true}}));

  // An id of the wrong type is reported as a missing field.
  auto missing = admin_call("hosts.delete", {{"id", 7}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "invalid_input");
  EXPECT_EQ(missing.error().message, "Missing field: id");
}

TEST_F(HostMethods, EffectiveOptionsShowTheLayerEachValueComesFrom) {
  ASSERT_TRUE(admin_call("settings.update", {{"timeout", 20}}));
  Json plain = host("plain", "plain.example.net");
  // No such group is stored. It adds no layer and causes no error, so the timeout falls through to
  // the global 20.
  plain["group"] = "nowhere";
  const std::string plain_id = save(plain);
  auto effective = admin_call("hosts.effective", {{"id", plain_id}});
  ASSERT_TRUE(effective) << effective.error().message;
  EXPECT_EQ((*effective)["timeout"], (Json{{"value", 20}, {"source", "global"}}));
  EXPECT_EQ((*effective)["keepalive"]["source"], "global");
  EXPECT_EQ((*effective)["keepalive_max"]["source"], "global");
  // The port was never sent, but a default filled in on saving belongs to the profile, so its
  // source is the host.
  EXPECT_EQ((*effective)["port"], (Json{{"value", 22}, {"source", "host"}}));
  EXPECT_EQ((*effective)["username"], (Json{{"value", "deploy"}, {"source", "host"}}));
  EXPECT_EQ((*effective)["auth"], (Json{{"value", "agent"}, {"source", "host"}}));

  // The timeout is now set in all three layers: 20 globally, 30 in the group and 45 in the host.
  // The host wins. The host leaves keepalive out, so the group's 5 is used.
  ASSERT_TRUE(admin_call("groups.save", {{"name", "prod"}, {"options", {{"keepalive", 5}, {"timeout", 30}}}}));
  Json grouped = host("grouped", "grouped.example.net");
  grouped["group"] = "prod";
  grouped["options"] = {{"timeout", 45}, {"compression", true}};
  const std::string grouped_id = save(grouped);
  effective = admin_call("hosts.effective", {{"id", grouped_id}});
  ASSERT_TRUE(effective) << effective.error().message;
  EXPECT_EQ((*effective)["timeout"], (Json{{"value", 45}, {"source", "host"}}));
  EXPECT_EQ((*effective)["keepalive"], (Json{{"value", 5}, {"source", "group"}}));
  EXPECT_EQ((*effective)["compression"], (Json{{"value", true}, {"source", "host"}}));

  auto missing = admin_call("hosts.effective", {{"id", "gone"}});
  ASSERT_FALSE(missing);
  // A missing host has the general code here, so only the message tells it from other failures.
  EXPECT_EQ(missing.error().code, "operation_failed");
  EXPECT_EQ(missing.error().message, "Host not found");
}

// The host app jumps through edge, which is defined after it, so the alias cannot be resolved
// until the whole text has been read.
constexpr const char* kTwoHosts =
    "Host app\n"
    "  HostName app.internal\n"
    "  User deploy\n"
    "  ProxyJump edge\n"
    "Host edge\n"
    "  HostName edge.example.net\n"
    "  User jump\n"
    "  Port 2200\n";

TEST_F(HostMethods, ImportPreviewStoresNothing) {
  auto preview = admin_call("hosts.import_preview", {{"text", kTwoHosts}});
  ASSERT_TRUE(preview) << preview.error().message;
  ASSERT_EQ(preview->size(), 2u);
  EXPECT_EQ((*preview)[0]["host"]["name"], "app");
  // The preview keeps the alias as written, since no ids have been given out yet.
  EXPECT_EQ((*preview)[0]["host"]["jumps"], Json::array({"edge"}));
  EXPECT_EQ((*preview)[1]["host"]["port"], 2200);
  EXPECT_TRUE((*preview)[0]["issues"].empty());
  EXPECT_EQ(host_count(), 0u);

  // With neither a path nor a text, the error names text as the missing field.
  auto missing = admin_call("hosts.import_preview", Json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Missing field: text");
}

TEST_F(HostMethods, ImportRewritesJumpAliasesToTheNewIds) {
  auto imported = admin_call("hosts.import", {{"names", {"app", "edge"}}, {"text", kTwoHosts}});
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(*imported, (Json{{"imported", 2}}));
  auto listed = *admin_call("hosts.list");
  ASSERT_EQ(listed.size(), 2u);
  std::map<std::string, Json> by_name;
  for (const auto& h : listed) by_name[h["name"]] = h;
  // The stored jump holds the id that edge received in this same import, no longer its alias,
  // although app comes first in the text.
  EXPECT_EQ(by_name["app"]["jumps"], Json::array({by_name["edge"]["id"]}));
  EXPECT_EQ(by_name["edge"]["id"].get<std::string>().size(), 36u);

  // A jump alias may name a saved host instead.
  auto again = admin_call("hosts.import", {{"names", {"app"}}, {"text", kTwoHosts}});
  // Only app is selected this time, so edge is looked up among the saved hosts.
  ASSERT_TRUE(again) << again.error().message;
  listed = *admin_call("hosts.list");
  // Importing app again adds a second host of that name and does not replace the first: two named
  // app and one edge.
  ASSERT_EQ(listed.size(), 3u);
  // Both hosts named app must point to the one edge, so the loop checks each of them.
  for (const auto& h : listed) {
    if (h["name"] == "app") {
      EXPECT_EQ(h["jumps"], Json::array({by_name["edge"]["id"]}));
    }
  }
}

TEST_F(HostMethods, ImportRefusalsStoreNothing) {
  struct Case {
    const char* name;
    Json params;
    const char* code;
    const char* message;
  };
  // In the first case edge is in the text, but it was neither selected nor saved. The last case
  // selects nothing and still fails, because the source is required whatever the selection.
  const Case cases[] = {
      {"alias neither selected nor saved",
       {{"names", {"app"}}, {"text", kTwoHosts}},
       "invalid_input",
       "Jump alias edge was not selected for import and is not a saved host"},
      {"own jump",
       {{"names", {"loop"}}, {"text", "Host loop\n  HostName l.example.net\n  User u\n  ProxyJump loop\n"}},
       "invalid_input",
       "A host cannot be its own jump host"},
      {"names missing", {{"text", kTwoHosts}}, "operation_failed", "invalid type: null, expected a sequence"},
      {"names not texts",
       {{"names", {1}}, {"text", kTwoHosts}},
       "operation_failed",
       "invalid type: integer `1`, expected a string"},
      {"no source", {{"names", Json::array()}}, "invalid_input", "Missing field: text"},
  };
  for (const auto& c : cases) {
    auto refused = admin_call("hosts.import", c.params);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().code, c.code) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
  }
  EXPECT_EQ(host_count(), 0u);

  // With a source present, an empty selection is a success that imports nothing.
  auto none = admin_call("hosts.import", {{"names", Json::array()}, {"text", kTwoHosts}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (Json{{"imported", 0}}));
}

TEST_F(HostMethods, ImportOfAnAliasWithIssuesJoinsTheirTexts) {
  // The block broken collects two issues, while fine has none.
  const char* text =
      "Host broken\n"
      "  HostName broken.example.net\n"
      "  Port 0\n"
      "  ConnectTimeout never\n"
      "Host fine\n"
      "  HostName fine.example.net\n"
      "  User u\n";
  auto preview = *admin_call("hosts.import_preview", {{"text", text}});
  const auto& issues = preview[0]["issues"];
  ASSERT_EQ(issues.size(), 2u) << preview.dump();
  auto refused = admin_call("hosts.import", {{"names", {"broken", "fine"}}, {"text", text}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "invalid_input");
  // The three bytes are the UTF-8 form of the fullwidth semicolon. The issues are joined by it in
  // the order the preview lists them.
  EXPECT_EQ(refused.error().message, issues[0].get<std::string>() + "\xef\xbc\x9b" + issues[1].get<std::string>());
  EXPECT_TRUE(refused.error().data.is_null());
  // One faulty alias stops the whole import, so fine was not stored either.
  EXPECT_EQ(host_count(), 0u);
  // Issues count only for selected aliases: the same text imports once broken is left out.
  EXPECT_TRUE(admin_call("hosts.import", {{"names", {"fine"}}, {"text", text}}));
  EXPECT_EQ(host_count(), 1u);
}

TEST_F(HostMethods, ImportReadsAFileUnderTheHomeDirectory) {
  const auto home = dir / "home";
  std::filesystem::create_directories(home / ".ssh");
  // Both files are written through temporary streams, which close at the end of their statements,
  // so the contents are on disk before the import reads them.
  std::ofstream(home / ".ssh" / "extra.conf") << "Host extra\n  HostName extra.example.net\n  User x\n";
  // The include has a relative name, which for a user's OpenSSH configuration is looked up in the
  // .ssh directory under the home directory.
  std::ofstream(home / ".ssh" / "config") << "Include extra.conf\n" << kTwoHosts;
  const char* previous = std::getenv("HOME");
  // Copied because setenv may invalidate the text that getenv returned. The pointer itself is used
  // later only to tell an unset variable from an empty one.
  const std::string saved_home = previous ? previous : "";
  ::setenv("HOME", home.c_str(), 1);
  // When both are given, the path is used and the text is not.
  auto preview = admin_call("hosts.import_preview", {{"path", "~/.ssh/config"}, {"text", "ignored"}});
  auto unreadable = admin_call("hosts.import_preview", {{"path", "~/.ssh/none"}});
  // The variable is restored before the checks, because a failed ASSERT leaves the test at once
  // and later tests would run with the temporary home.
  if (previous) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(preview) << preview.error().message;
  // One host from the included file and two from the main one. The included host comes first
  // because the Include line stands at the top.
  ASSERT_EQ(preview->size(), 3u);
  EXPECT_EQ((*preview)[0]["host"]["name"], "extra");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, "operation_failed");
}

TEST_F(HostMethods, UnknownNamesAreMethodNotFound) {
  // The family serves its names one entry each; any other name under it is
  // the dispatcher's unknown operation.
  auto unknown = admin_call("hosts.rename", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "method_not_found");
  EXPECT_EQ(unknown.error().message, "Unknown operation: hosts.rename");
}

}  // namespace
}  // namespace tarno::testing
