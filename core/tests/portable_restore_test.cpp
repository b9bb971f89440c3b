// configuration.export and configuration.restore through Core::call: the
// document, the round trip, the copies left in backups/, the refusals that
// leave no trace, and the Redis credentials queued and deleted.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "core_fixture.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/storage/store.hpp"
#include "tarno/core/terminal/registry.hpp"
#include "tarno/core/terminal/session.hpp"
#include "tarno/protocol/settings.hpp"

namespace tarno::testing {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path());
  return out;
}

// The ids of the hosts in a database file, read with SQLite alone.
std::vector<std::string> host_ids_in(const fs::path& file) {
  std::vector<std::string> ids;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM metadata WHERE kind='hosts' ORDER BY id", -1, &stmt, nullptr);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW)
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return ids;
}

class PortableTest : public CoreTest {
 protected:
  void save_host(const std::string& id, Json extra = Json::object()) {
    Json profile{{"id", id}, {"name", id}, {"address", id + ".example.net"}, {"username", "u"}};
    profile.update(extra);
    auto saved = admin_call("hosts.save", {{"host", profile}});
    ASSERT_TRUE(saved) << saved.error().message;
  }
  Json exported() {
    auto document = admin_call("configuration.export");
    EXPECT_TRUE(document) << (document ? "" : document.error().message);
    return document ? *document : Json();
  }
  Result restore(Json document, Json confirm = true) {
    return admin_call("configuration.restore", {{"backup", std::move(document)}, {"confirm", std::move(confirm)}});
  }
  std::vector<std::string> host_ids() {
    std::vector<std::string> ids;
    const Json listed = admin_call("hosts.list").value();
    for (const auto& h : listed) ids.push_back(h["id"]);
    return ids;
  }
  fs::path backups() const { return data() / "backups"; }
};

TEST_F(PortableTest, TheExportOfAFreshStore) {
  const Json document = exported();
  EXPECT_EQ(document["format"], "tarno.configuration");
  EXPECT_EQ(document["version"], 1);
  ASSERT_EQ(document["entries"].size(), 10u);
  for (const auto& [kind, items] : document["entries"].items()) {
    if (kind == "settings") continue;
    EXPECT_EQ(items, Json::array()) << kind;
  }
  Json settings = protocol::default_settings();
  EXPECT_EQ(document["entries"]["settings"], (Json::array({{{"id", "global"}, {"data", settings}}})));
}

TEST_F(PortableTest, ARoundTripRestoresTheRecordsAndLeavesACopy) {
  save_host("bastion");
  save_host("web", {{"jumps", {"bastion"}}, {"group", "prod"}});
  ASSERT_TRUE(admin_call("groups.save", {{"name", "prod"}, {"options", {{"timeout", 30}}}}));
  ASSERT_TRUE(admin_call("groups.create", {{"name", "caches"}, {"scope", "database"}}));
  auto identity = admin_call("identities.save", {{"identity", {{"id", ""}, {"name", "ops"}, {"kind", "password"}}},
                                                 {"secret", "hunter2-secret"}});
  ASSERT_TRUE(identity) << identity.error().message;
  ASSERT_TRUE(admin_call("settings.update", {{"mcp_enabled", true}, {"timeout", 20}}));
  auto favorite = admin_call("favorites.save",
                             {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"title", "Disk"}, {"command", "df -h"}});
  ASSERT_TRUE(favorite);

  Json document = exported();
  EXPECT_EQ(document.dump().find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(document["entries"]["settings"][0]["data"]["mcp_enabled"], false);
  EXPECT_EQ(document["entries"]["settings"][0]["data"]["timeout"], 20);
  ASSERT_EQ(document["entries"]["hosts"].size(), 2u);
  EXPECT_EQ(document["entries"]["hosts"][0]["id"], "bastion");
  ASSERT_EQ(document["entries"]["identities"].size(), 1u);

  // The user edits the document: one host renamed, a new one added.
  document["entries"]["hosts"][1]["data"]["name"] = "Web front";
  Json added{{"id", "db"}, {"name", "db"}, {"address", "db.example.net"}, {"username", "pg"}};
  document["entries"]["hosts"].push_back({{"id", "db"}, {"data", added}});
  save_host("scratch");

  const auto version = core->events().versions().configuration;
  const auto revision = core->store().configuration_revision();
  auto restored = restore(document);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ((*restored)["credentials_restored"], false);
  EXPECT_EQ((*restored)["mcp_enabled"], false);
  EXPECT_EQ((*restored)["restored"], true);

  const auto copies = files_in(backups());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(mode_of(backups()), 0700u);
  EXPECT_EQ((*restored)["backup_path"], copies[0].string());
  const std::string name = copies[0].filename().string();
  EXPECT_TRUE(name.starts_with("before-restore-") && name.ends_with(".sqlite") && name.size() == 15 + 36 + 7) << name;
  EXPECT_EQ(host_ids_in(copies[0]), (std::vector<std::string>{"bastion", "scratch", "web"}));

  EXPECT_EQ(host_ids(), (std::vector<std::string>{"bastion", "db", "web"}));
  const Json listed = admin_call("hosts.list").value();
  for (const auto& h : listed) {
    if (h["id"] == "web") {
      EXPECT_EQ(h["name"], "Web front");
    }
  }
  EXPECT_EQ(*admin_call("groups.list"), Json::array({"prod"}));
  EXPECT_EQ(*admin_call("groups.list", {{"scope", "database"}}), Json::array({"caches"}));
  EXPECT_FALSE(core->mcp_http_enabled().value());
  EXPECT_EQ(core->settings().value()["timeout"], 20);
  EXPECT_EQ(admin_call("favorites.list")->size(), 1u) << "favorites are not part of the document";
  EXPECT_TRUE(secrets->get((*identity)["id"].get<std::string>())) << "identity secrets stay in the keychain";
  EXPECT_EQ(core->events().versions().configuration, version + 1);
  EXPECT_EQ(core->store().configuration_revision(), revision + 1);

  // A second restore leaves a second copy beside the first.
  ASSERT_TRUE(restore(exported()));
  EXPECT_EQ(files_in(backups()).size(), 2u);
}

TEST_F(PortableTest, RefusedRestoresLeaveNoTrace) {
  save_host("kept");
  Json document = exported();
  Json empty = document;
  empty["entries"]["hosts"] = Json::array();
  const auto version = core->events().versions().configuration;

  auto unconfirmed = restore(empty, false);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().code, "invalid_input");
  EXPECT_EQ(unconfirmed.error().message, "Invalid Tarno configuration backup");

  auto [session, control] = core::terminal::Session::create(runtime.executor(), "local", "This Mac",
                                                            tarno::protocol::SessionKind::terminal, "local");
  core->sessions->insert(session, "admin");
  auto busy = restore(empty);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "busy");
  EXPECT_EQ(busy.error().message, "Close active resources before restoring configuration");

  EXPECT_FALSE(fs::exists(backups()));
  EXPECT_EQ(host_ids(), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(core->events().versions().configuration, version);

  // A session that has ended does not hold the restore back.
  session->info.lock()->state = protocol::SessionState::exited;
  auto restored = restore(empty);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_TRUE(host_ids().empty());
}

TEST_F(PortableTest, AnEmptySettingsListLeavesNoSettingsRecord) {
  Json document = exported();
  document["entries"]["settings"] = Json::array();
  ASSERT_TRUE(restore(document));
  EXPECT_FALSE(core->store().get_text("settings", "global").value());
  EXPECT_EQ(core->settings().value(), protocol::default_settings());
}

TEST_F(PortableTest, AnOlderDocumentWithoutDatabaseGroupsRestores) {
  save_host("old");
  Json document = exported();
  for (const char* kind : {"database_groups", "redis_profiles", "database_profiles"}) document["entries"].erase(kind);
  document["entries"]["groups"] = Json::array({{{"id", "shared"}, {"data", Json::object()}}});
  auto restored = restore(document);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(host_ids(), (std::vector<std::string>{"old"}));
  EXPECT_EQ(*admin_call("groups.list", {{"scope", "database"}}), Json::array());
}

TEST_F(PortableTest, TheRedisCredentialsOfReplacedProfilesAreDeleted) {
  ASSERT_TRUE(core->store().put<Json>("redis_profiles", "r1", {{"id", "r1"}, {"credential_id", "redis:r1"}}));
  ASSERT_TRUE(secrets->put("redis:r1", "redis-password"));
  ASSERT_TRUE(secrets->put("redis:other", "unrelated"));

  Json document = exported();
  ASSERT_EQ(document["entries"]["redis_profiles"].size(), 1u);
  EXPECT_TRUE(document["entries"]["redis_profiles"][0]["data"]["credential_id"].is_null());
  // A Redis profile without its name and address is no saved profile, so
  // a document that holds one is refused whole.
  EXPECT_FALSE(restore(document));
  EXPECT_FALSE(core->store().get_text("redis_secret_cleanup", "redis:r1").value());

  document["entries"]["redis_profiles"] = Json::array();
  ASSERT_TRUE(restore(document));
  EXPECT_FALSE(secrets->get("redis:r1"));
  EXPECT_TRUE(secrets->get("redis:other"));
  EXPECT_FALSE(core->store().get_text("redis_secret_cleanup", "redis:r1").value());
  EXPECT_FALSE(core->store().get_text("redis_profiles", "r1").value());
}

TEST_F(PortableTest, OnlyTheDesktopMayExportOrRestore) {
  enable_mcp();
  auto grant =
      save_grant({{"name", "agent"}, {"full_access", true}, {"hosts", Json::array()}, {"capabilities", Json::array()}});
  const Json document = exported();
  for (const char* method : {"configuration.export", "configuration.restore"}) {
    auto refused = call(grant.token, method, {{"backup", document}, {"confirm", true}});
    ASSERT_FALSE(refused) << method;
    EXPECT_EQ(refused.error().code, "permission_denied") << method;
  }
  EXPECT_FALSE(fs::exists(backups()));
}

}  // namespace
}  // namespace tarno::testing
