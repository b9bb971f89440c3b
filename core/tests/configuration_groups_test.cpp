// The group methods through Core::call: names and scopes, the options of a
// terminal group with their limits, create/rename/delete moving members,
// and the tree edit's inheritance preview and confirmation.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "tarno/core/events/resource_events.hpp"
#include "tarno/core/storage/store.hpp"

namespace tarno::testing {
namespace {

// Drives the group methods and reads the stored groups and hosts back to see what each call
// changed. Hosts are saved into a group first; then the group is renamed or deleted, or a host is
// moved, and the host's own group field shows the outcome. Groups form two trees, terminal by
// default and database by scope, and saving options is refused for the database one. A tree edit
// that would change inherited options first answers with a preview and a confirmation text, and
// applies only when the same edit comes back with that text.
class GroupMethods : public CoreTest {
 protected:
  // The name doubles as the id, so a test can address the host directly, as in "entry:plain".
  // Options left empty mean that the host inherits from its group and the global settings.
  std::string save_host(const std::string& name, const std::string& group, Json options = Json::object()) {
    Json profile{{"id", name},      {"name", name},   {"address", name + ".example.net"},
                 {"username", "u"}, {"group", group}, {"options", std::move(options)}};
    auto saved = admin_call("hosts.save", {{"host", profile}});
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    return name;
  }
  // Reads the host through the list method, and gives null when no host has the id.
  Json stored_host(const std::string& id) {
    const Json listed = admin_call("hosts.list").value();
    for (const auto& h : listed)
      if (h["id"] == id) return h;
    return nullptr;
  }
  // Without parameters this lists the terminal tree. A failed call is recorded and gives null,
  // which matches no expected array.
  Json names(Json params = Json::object()) {
    auto listed = admin_call("groups.list", std::move(params));
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().message);
    return listed ? *listed : Json();
  }
  // The first check keeps error() from being read on a success. It returns only from this helper,
  // so the calling test goes on with its next case.
  static void expect_error(const Result& result, const char* code, const char* message, const char* what) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().code, code) << what;
    EXPECT_EQ(result.error().message, message) << what;
  }
};

constexpr const char* kInvalidScope = "Invalid connection group scope for this operation";
constexpr const char* kInvalidName = "Use a nonempty group name of up to 256 bytes without control characters.";
constexpr const char* kTooLarge = "Group fields exceed the limit";

TEST_F(GroupMethods, CreateTrimsRenameTakesTheNameAsSentDeleteMovesMembersOut) {
  ASSERT_TRUE(admin_call("groups.create", {{"name", "  Prod  "}}));
  EXPECT_EQ(names(), Json::array({"Prod"}));
  // The name was stored trimmed, so the plain form already exists.
  expect_error(admin_call("groups.create", {{"name", "Prod"}}), "group_exists",
               "A group with this name already exists.", "again");
  // The old name is looked up exactly as sent, spaces included, while the new name below is
  // trimmed before it is stored.
  expect_error(admin_call("groups.rename", {{"name", "  Prod  "}, {"new_name", "Live"}}), "group_not_found",
               "Group no longer exists.", "untrimmed old name");

  save_host("web", "Prod");
  ASSERT_TRUE(admin_call("groups.rename", {{"name", "Prod"}, {"new_name", " Live "}}));
  EXPECT_EQ(names(), Json::array({"Live"}));
  EXPECT_EQ(stored_host("web")["group"], "Live");

  // Deleting the group keeps its host and sets the host's group to the empty string.
  ASSERT_TRUE(admin_call("groups.delete", {{"name", "Live"}}));
  EXPECT_EQ(names(), Json::array());
  EXPECT_EQ(stored_host("web")["group"], "");
  EXPECT_FALSE(core->store().get_text("groups", "Live").value());
}

TEST_F(GroupMethods, NamesAndScopesAreChecked) {
  struct Case {
    const char* method;
    Json params;
    const char* code;
    const char* message;
  };
  // Three spaces count as empty once trimmed, and 257 bytes is one over the limit. A scope of null
  // is refused, although leaving the scope out is allowed, and a name of the wrong type is
  // reported as missing.
  const Case cases[] = {
      {"groups.create", {{"name", "a\tb"}}, "invalid_input", kInvalidName},
      {"groups.create", {{"name", "   "}}, "invalid_input", kInvalidName},
      {"groups.create", {{"name", std::string(257, 'n')}}, "invalid_input", kInvalidName},
      {"groups.create", {{"name", 5}}, "invalid_input", "Missing field: name"},
      {"groups.rename", {{"name", "a"}}, "invalid_input", "Missing field: new_name"},
      {"groups.create", {{"name", "a"}, {"scope", nullptr}}, "invalid_input", kInvalidScope},
      {"groups.list", {{"scope", nullptr}}, "invalid_input", kInvalidScope},
      {"groups.list", {{"scope", "logs"}}, "invalid_input", kInvalidScope},
      {"groups.delete", {{"name", "a"}, {"scope", 1}}, "invalid_input", kInvalidScope},
      {"groups.delete", {{"name", "never"}}, "group_not_found", "Group no longer exists."},
  };
  for (const auto& c : cases) expect_error(admin_call(c.method, c.params), c.code, c.message, c.params.dump().c_str());
}

TEST_F(GroupMethods, TheTwoTreesAreApart) {
  ASSERT_TRUE(admin_call("groups.create", {{"name", "Terminals"}}));
  ASSERT_TRUE(admin_call("groups.create", {{"name", "Databases"}, {"scope", "database"}}));
  // Nothing creates the group Cache. It appears in the database list only because a stored profile
  // names it.
  ASSERT_TRUE(core->store().put<Json>("redis_profiles", "r", {{"id", "r"}, {"group", "Cache"}}));
  EXPECT_EQ(names(), Json::array({"Terminals"}));
  EXPECT_EQ(names({{"scope", "terminal"}}), Json::array({"Terminals"}));
  EXPECT_EQ(names({{"scope", "database"}}), Json::array({"Cache", "Databases"}));
}

TEST_F(GroupMethods, SaveStoresTheOptionsWithinTheLimits) {
  // 64 options are the most a group may hold; the second object has one more.
  Json sixty_four = Json::object();
  for (int i = 0; i < 64; ++i) sixty_four["k" + std::to_string(i)] = i;
  Json sixty_five = sixty_four;
  sixty_five["extra"] = true;

  struct Case {
    Json params;
    const char* code;  // empty: saved
    const char* message;
  };
  // The first name is 260 bytes as sent but 250 once trimmed, so its length is measured before
  // trimming. In the large case the value alone has 65,536 bytes and the JSON around it goes
  // beyond that. The name group_order is refused although its characters are valid, and missing
  // options are an error, not an empty map.
  const Case cases[] = {
      {{{"name", std::string(250, 'g') + std::string(10, ' ')}, {"options", Json::object()}},
       "invalid_input",
       kTooLarge},
      {{{"name", "many"}, {"options", sixty_five}}, "invalid_input", kTooLarge},
      {{{"name", "large"}, {"options", {{"k", std::string(65536, 'x')}}}}, "invalid_input", kTooLarge},
      {{{"name", "many"}, {"options", sixty_four}}, "", ""},
      {{{"name", "db"}, {"options", Json::object()}, {"scope", "database"}}, "invalid_input", kInvalidScope},
      {{{"name", "none"}}, "operation_failed", "invalid type: null, expected a map"},
      {{{"name", "list"}, {"options", Json::array()}}, "operation_failed", "invalid type: sequence, expected a map"},
      {{{"name", "group_order"}, {"options", Json::object()}}, "invalid_input", kInvalidName},
      {{{"name", " Edge "}, {"options", {{"timeout", 30}}}}, "", ""},
  };
  for (const auto& c : cases) {
    auto result = admin_call("groups.save", c.params);
    if (c.code[0] == '\0') {
      ASSERT_TRUE(result) << c.params.dump().substr(0, 80) << ": " << result.error().message;
      EXPECT_EQ(*result, true);
    } else {
      expect_error(result, c.code, c.message, c.params.dump().substr(0, 80).c_str());
    }
  }
  // Two of the nine cases were saved, and " Edge " was stored without its spaces.
  EXPECT_EQ(names(), Json::array({"Edge", "many"}));
  EXPECT_EQ(core->store().get<Json>("groups", "Edge").value(), (Json{{"timeout", 30}}));
  // Saving over an existing group is checked before anything is written, so the 64 stored options
  // survive the refusal.
  auto limit = admin_call("groups.save", {{"name", "many"}, {"options", sixty_five}});
  EXPECT_FALSE(limit);
  EXPECT_EQ(core->store().get<Json>("groups", "many").value(), sixty_four);
}

TEST_F(GroupMethods, TheCollectionLimitIsTheStoresMessage) {
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(admin_call("groups.save", {{"name", "g" + std::to_string(i)}, {"options", Json::object()}})) << i;
  // The 257th group. The refusal comes from the store, so its code is operation_failed and not
  // invalid_input, and the limit is passed as text for the translated message.
  auto refused = admin_call("groups.save", {{"name", "one-more"}, {"options", Json::object()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "operation_failed");
  EXPECT_EQ(refused.error().message, "The configuration collection exceeds 256 items");
  EXPECT_EQ(refused.error().data["i18n"]["args"], Json::array({"256"}));
}

TEST_F(GroupMethods, AMoveThatChangesInheritedOptionsWaitsForItsConfirmation) {
  // Three layers are set up: the global timeout is 15, the group slow sets 30 and the group fast
  // sets nothing.
  ASSERT_TRUE(admin_call("settings.update", {{"timeout", 15}}));
  ASSERT_TRUE(admin_call("groups.save", {{"name", "slow"}, {"options", {{"timeout", 30}, {"tcp_keepalive", false}}}}));
  ASSERT_TRUE(admin_call("groups.create", {{"name", "fast"}}));
  save_host("plain", "slow");
  // This host sets its own timeout, which hides the one from its group.
  save_host("own", "slow", {{"timeout", 90}});

  const auto version = core->events().versions().configuration;
  Json move{{"op", "move"}, {"node", "entry:plain"}, {"parent", "fast"}};
  auto preview = admin_call("groups.edit_tree", move);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ((*preview)["applied"], false);
  EXPECT_EQ((*preview)["affected"], 1);
  // Leaving slow drops its timeout of 30, so the global 15 applies again. No other layer sets
  // tcp_keepalive, so its value after the move is null.
  EXPECT_EQ((*preview)["inheritance"],
            (Json::array({{{"id", "plain"},
                           {"name", "plain"},
                           {"fields", Json::array({{{"key", "tcp_keepalive"}, {"before", false}, {"after", nullptr}},
                                                   {{"key", "timeout"}, {"before", 30}, {"after", 15}}})}}})));
  const std::string confirmation = (*preview)["confirmation"];
  EXPECT_EQ(confirmation.size(), 64u);
  EXPECT_EQ(core->events().versions().configuration, version) << "a preview changes nothing";
  EXPECT_EQ(stored_host("plain")["group"], "slow");

  move["confirm_inheritance"] = "0" + confirmation.substr(1);
  auto wrong = admin_call("groups.edit_tree", move);
  ASSERT_TRUE(wrong);
  // A confirmation that does not match is no error: the call succeeds, but again without applying
  // the move.
  EXPECT_EQ((*wrong)["applied"], false);

  move["confirm_inheritance"] = confirmation;
  auto applied = admin_call("groups.edit_tree", move);
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_EQ(*applied, (Json{{"applied", true}}));
  EXPECT_EQ(stored_host("plain")["group"], "fast");
  // The whole move counts as one change, and neither the preview nor the wrong confirmation raised
  // the version.
  EXPECT_EQ(core->events().versions().configuration, version + 1);

  // A host that sets the timeout itself sees only the options it inherits.
  auto own = admin_call("groups.edit_tree", {{"op", "move"}, {"node", "entry:own"}, {"parent", "fast"}});
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ((*own)["inheritance"][0]["fields"],
            (Json::array({{{"key", "tcp_keepalive"}, {"before", false}, {"after", nullptr}}})));
}

TEST_F(GroupMethods, UnreadableTreeEditsChooseAnotherFolder) {
  const char* kMove = "Choose a different destination folder.";
  // Parameters that are an array cannot be read as an edit, and get the same answer as an unknown
  // operation.
  expect_error(admin_call("groups.edit_tree", Json::array({{{"op", "delete"}, {"path", "a"}}})), "invalid_input", kMove,
               "array");
  expect_error(admin_call("groups.edit_tree", {{"op", "teleport"}}), "invalid_input", kMove, "unknown op");
  // The folder does not exist either, so this also shows that the scope is checked first.
  expect_error(admin_call("groups.edit_tree", {{"op", "delete"}, {"path", "a"}, {"scope", "elsewhere"}}),
               "invalid_input", kInvalidScope, "scope");
  expect_error(admin_call("groups.edit_tree", {{"op", "delete"}, {"path", "nowhere"}}), "group_not_found",
               "Group no longer exists.", "missing folder");
  ASSERT_TRUE(admin_call("groups.create", {{"name", "db"}, {"scope", "database"}}));
  // The folder has no members, so no inherited option can change and the edit applies without a
  // confirmation.
  auto deleted = admin_call("groups.edit_tree", {{"op", "delete"}, {"path", "db"}, {"scope", "database"}});
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ((*deleted)["applied"], true);
  EXPECT_EQ(names({{"scope", "database"}}), Json::array());
}

}  // namespace
}  // namespace tarno::testing
