// The log catalog through the real tarnod: a catalog row planted with the
// sqlite3 CLI loads and survives restarts, groups.edit_tree with scope
// "logs" edits its folders up to the limit of 256, and a row that does not
// read leaves the daemon serving and the row as it was.
#include "daemon_calls.hpp"
#include "tarno/testing/sqlite_cli.hpp"
#include "tarnod_fixture.hpp"

namespace tarno::daemon::testing {
namespace {

using json = nlohmann::json;

constexpr const char* kSource = "5a2c7e10-3b4d-4e6f-8a9b-0c1d2e3f4a5b";

class LogsTarnod : public TarnodTest {
 protected:
  std::string sql(const std::string& statement) {
    auto out = tarno::testing::sqlite_cli(data() / "tarno.sqlite", statement);
    if (!out) ADD_FAILURE() << out.error();
    return out.value_or("");
  }
  std::string stored_row() {
    std::string out = sql("SELECT data FROM metadata WHERE kind='logs' AND id='catalog';");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  json stored() { return json::parse(stored_row()); }
  void plant(const std::string& row) {
    std::string escaped;
    for (char c : row) escaped += c == '\'' ? std::string("''") : std::string(1, c);
    sql("INSERT OR REPLACE INTO metadata(kind, id, data) VALUES('logs', 'catalog', '" + escaped + "');");
    ASSERT_EQ(stored_row(), row);
  }
  // A daemon started once so that the store exists, then stopped.
  void prepare() {
    auto first = start();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->stop(), 0);
  }
  json edit(const Daemon& daemon, json params) {
    params["scope"] = "logs";
    return answer(daemon, "groups.edit_tree", params);
  }
};

TEST_F(LogsTarnod, PlantedCatalogGroupsEditedAndKeptAcrossRestarts) {
  prepare();
  const std::string row = std::string(R"({"sources":[{"id":")") + kSource +
                          R"(","target":"local","path":"/var/log/app.log","name":"app","parser":"auto",)"
                          R"("display":"formatted","directory":"/var/log"}],"parsers":[],"groups":["planted"],)"
                          R"("group_order":{},"source_groups":{")" +
                          kSource + R"(":"planted"}})";
  plant(row);
  {
    auto daemon = start();
    ASSERT_TRUE(daemon);
    // The planted group holds the planted source: renaming the folder moves it.
    EXPECT_EQ(edit(*daemon, {{"op", "rename"}, {"path", "planted"}, {"name", "renamed"}})["result"],
              json({{"applied", true}}));
    auto now = stored();
    EXPECT_EQ(now["groups"], json::parse(R"(["renamed"])"));
    EXPECT_EQ(now["source_groups"][kSource], "renamed");
    EXPECT_FALSE(now["sources"][0].contains("group"));
    EXPECT_EQ(edit(*daemon, {{"op", "create"}, {"parent", ""}, {"name", "other"}})["result"]["applied"], true);
    EXPECT_EQ(
        edit(*daemon,
             {{"op", "move"}, {"node", std::string("entry:") + kSource}, {"parent", "other"}})["result"]["applied"],
        true);
    EXPECT_EQ(stored()["source_groups"][kSource], "other");
    EXPECT_EQ(edit(*daemon, {{"op", "move"}, {"node", "group:renamed"}, {"parent", "other"}})["result"]["applied"],
              true);
    EXPECT_EQ(stored()["groups"], json::parse(R"(["other","other/renamed"])"));
    EXPECT_EQ(edit(*daemon, {{"op", "delete"}, {"path", "other/renamed"}})["result"]["applied"], true);
    EXPECT_EQ(stored()["groups"], json::parse(R"(["other"])"));
    const auto missing = edit(*daemon, {{"op", "rename"}, {"path", "nowhere"}, {"name", "x"}});
    EXPECT_EQ(missing["error"]["code"], "group_not_found") << missing.dump();
    ASSERT_EQ(daemon->stop(), 0);
  }
  const std::string kept = stored_row();
  {
    auto daemon = start();
    ASSERT_TRUE(daemon);
    EXPECT_EQ(stored_row(), kept);
    // The catalog read back at start-up is the one edited: the source still
    // moves with its folder.
    EXPECT_EQ(edit(*daemon, {{"op", "rename"}, {"path", "other"}, {"name", "again"}})["result"]["applied"], true);
    EXPECT_EQ(stored()["source_groups"][kSource], "again");
    // Up to 256 folders; the 257th changes nothing.
    for (int i = 1; i < 256; ++i)
      ASSERT_EQ(
          edit(*daemon, {{"op", "create"}, {"parent", ""}, {"name", "f" + std::to_string(i)}})["result"]["applied"],
          true)
          << i;
    EXPECT_EQ(stored()["groups"].size(), 256u);
    const std::string full = stored_row();
    const auto refused = edit(*daemon, {{"op", "create"}, {"parent", ""}, {"name", "one-too-many"}});
    EXPECT_EQ(refused["error"]["code"], "resource_limit") << refused.dump();
    EXPECT_EQ(refused["error"]["data"]["i18n"]["key"], "log.error.catalog_limit");
    EXPECT_EQ(refused["error"]["message"], "The saved log configuration limit has been reached.");
    EXPECT_EQ(stored_row(), full);
    ASSERT_EQ(daemon->stop(), 0);
  }
}

TEST_F(LogsTarnod, UnreadableRowLeavesTheDaemonServing) {
  prepare();
  // A member this version does not know: the row does not read as a catalog.
  const std::string row = std::string(R"({"sources":[{"id":")") + kSource +
                          R"(","target":"local","path":"/a.log","future_member":true}],"parsers":[]})";
  plant(row);
  auto daemon = start();
  ASSERT_TRUE(daemon);
  EXPECT_TRUE(answer(*daemon, "hello", nullptr).contains("result"));
  const auto refused = edit(*daemon, {{"op", "create"}, {"parent", ""}, {"name", "x"}});
  EXPECT_EQ(refused["error"]["code"], "operation_failed") << refused.dump();
  EXPECT_NE(refused["error"]["message"].get<std::string>().find("kind logs, id catalog"), std::string::npos);
  // Other scopes still work.
  EXPECT_EQ(answer(*daemon, "groups.edit_tree",
                   {{"scope", "terminal"}, {"op", "create"}, {"parent", ""}, {"name", "t"}})["result"]["applied"],
            true);
  EXPECT_EQ(stored_row(), row);
  ASSERT_EQ(daemon->stop(), 0);
  EXPECT_EQ(stored_row(), row);
}

}  // namespace
}  // namespace tarno::daemon::testing
