// favorites.* through Core::call: the order of the list, updates in place,
// the command rule, duplicates, the list limit and the reader's texts.
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "tarno/core/storage/favorites.hpp"

namespace tarno::testing {
namespace {

// These ids are already in the lower-case hyphenated form the core keeps, so replies can be
// compared with them byte for byte.
constexpr const char* kA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kC = "16fd2706-8baf-433b-82eb-8c7fada847da";

// Replies list favorites with the same three members, so this helper builds both the params of a
// save and the expected entries.
Json favorite(const char* id, std::string title, std::string command) {
  return Json{{"id", id}, {"title", std::move(title)}, {"command", std::move(command)}};
}

class FavoritesTest : public CoreTest {
 protected:
  // Gives the whole list as the save answered it. A failed save is recorded without stopping the
  // test and yields null, so later comparisons fail too.
  Json save(Json params) {
    auto saved = admin_call("favorites.save", std::move(params));
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    return saved ? *saved : Json();
  }
  // Asks for the list again instead of relying on the reply to a save, so it shows what a later
  // caller would see, in order.
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    const Json list = admin_call("favorites.list").value();
    for (const auto& f : list) out.push_back(f["command"]);
    return out;
  }
};

TEST_F(FavoritesTest, NewFavoritesGoLastAndUpdatesKeepTheirPlace) {
  EXPECT_EQ(*admin_call("favorites.list"), Json::array());
  save(favorite(kA, "Disk", "df -h"));
  // The title goes in with a space on each side and comes back trimmed.
  auto list = save(favorite(kB, " Load ", "uptime"));
  EXPECT_EQ(list, (Json::array({favorite(kA, "Disk", "df -h"), favorite(kB, "Load", "uptime")})));
  // A known id replaces its entry where it stands: kA was saved last but stays at index 0. A title
  // of blanks becomes empty and is accepted, while a command of blanks is refused.
  list = save(favorite(kA, "   ", "df -hT"));
  EXPECT_EQ(list, (Json::array({favorite(kA, "", "df -hT"), favorite(kB, "Load", "uptime")})));

  // Deleting the middle one leaves a gap that a new favorite does not fill.
  save(favorite(kC, "Who", "who"));
  // A delete answers with the list that remains, here kA and kC.
  list = *admin_call("favorites.delete", {{"id", kB}});
  EXPECT_EQ(list.size(), 2u);
  // kB was deleted, so it now counts as new and goes behind kC: the order becomes kA, kC, kB.
  save(favorite(kB, "Load", "uptime"));
  EXPECT_EQ(commands(), (std::vector<std::string>{"df -hT", "who", "uptime"}));

  // Deleting an id that is not in the list succeeds and returns the list unchanged.
  auto unchanged = admin_call("favorites.delete", {{"id", "11111111-2222-4333-8444-555555555555"}});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->size(), 3u);

  // The list outlives the core.
  reopen();
  EXPECT_EQ(commands(), (std::vector<std::string>{"df -hT", "who", "uptime"}));
}

TEST_F(FavoritesTest, IdsInAnyUuidFormAreKeptCanonical) {
  // Upper case and braces are removed before the id is stored.
  save(favorite("{0F8FAD5B-D9CB-469F-A165-70867728950E}", "a", "one"));
  // Params may also be an array, read by position as id, title, command. The id here carries the
  // urn prefix.
  save(Json::array({"urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7", "b", "two"}));
  auto list = save(favorite("16fd27068baf433b82eb8c7fada847da", "c", "three"));
  EXPECT_EQ(list[0]["id"], kA);
  EXPECT_EQ(list[1]["id"], kB);
  EXPECT_EQ(list[2]["id"], kC);
  // Delete normalizes its id as well, otherwise this braced upper-case form would not match the
  // stored kB.
  auto deleted = admin_call("favorites.delete", {{"id", "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}"}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->size(), 2u);
}

TEST_F(FavoritesTest, ACommandIsOneLineOfAtMostOneMebibyte) {
  struct Case {
    std::string command;
    bool accepted;
  };
  // The limit is inclusive: 1,048,576 bytes (1024 × 1024) pass and one more is refused. Blanks
  // around a command are allowed, but a command with nothing else is not.
  const Case cases[] = {
      {"  ls -la  ", true},
      {std::string(1048576, 'x'), true},
      {std::string(1048577, 'x'), false},
      {"ls\n", false},
      {"a\tb", false},
      {"a\rb", false},
      {"   ", false},
      {"", false},
      {"a\u2028b", false},  // line separator
      {"a\u2029b", false},  // paragraph separator
      {"a\u0085b", false},  // next line, a control character
      {"a\u200bb", false},  // zero width space, a format character
      {"a\U000E0041b", false},
      {"echo \u00e9t\u00e9 \U0001F600", true},
  };
  // The ids alternate with each accepted command, so the list never grows past two entries. The
  // blank-padded `ls` goes to kA, the 1 MiB command to kB, and the `echo` line, with saved at 2,
  // to kA again.
  const char* ids[] = {kA, kB};
  std::size_t saved = 0;
  for (const auto& c : cases) {
    auto result = admin_call("favorites.save", favorite(ids[saved % 2], "t", c.command));
    if (c.accepted) {
      // The streamed text is evaluated only when the assertion fails, so error() is not read from
      // a successful result.
      ASSERT_TRUE(result) << c.command.substr(0, 20) << ": " << result.error().message;
      ++saved;
    } else {
      ASSERT_FALSE(result) << c.command.substr(0, 20);
      EXPECT_EQ(result.error().code, "invalid_input");
      EXPECT_EQ(result.error().message, "Enter a single-line command without control characters (up to 1 MiB).");
      EXPECT_EQ(result.error().data["i18n"]["key"], "favorites.invalid_command");
    }
  }
  EXPECT_EQ(commands().size(), 2u);
  // The last accepted command replaced kA in place, so it is found at index 0, and none of the
  // refused commands overwrote it.
  EXPECT_EQ(commands()[0], "echo \u00e9t\u00e9 \U0001F600");
}

TEST_F(FavoritesTest, ACommandIsSavedOnce) {
  save(favorite(kA, "Disk", "df -h"));
  // Commands alone are compared: another id and another title do not make this a different
  // favorite.
  auto duplicate = admin_call("favorites.save", favorite(kB, "Other title", "df -h"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code, "duplicate");
  EXPECT_EQ(duplicate.error().message, "This command is already in favorites.");
  EXPECT_EQ(duplicate.error().data["i18n"]["key"], "favorites.duplicate");
  EXPECT_EQ(commands(), (std::vector<std::string>{"df -h"}));
  // An entry is not a duplicate of itself, so a title can be changed while the command stays the
  // same.
  EXPECT_TRUE(admin_call("favorites.save", favorite(kA, "Renamed", "df -h")));
}

TEST_F(FavoritesTest, TheWholeListStaysWithinFourMebibytes) {
  const char* ids[] = {kA, kB, kC, "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"};
  // Each command uses its own letter, because equal ones would be refused as duplicates before the
  // size limit mattered.
  for (int i = 0; i < 3; ++i) save(favorite(ids[i], "t", std::string(1048576, static_cast<char>('a' + i))));
  // Three entries hold a little over 3 MiB. A fourth command of exactly 1 MiB would bring the
  // commands alone to 4 MiB, and the ids and titles push the list beyond it.
  auto refused = admin_call("favorites.save", favorite(ids[3], "t", std::string(1048576, 'z')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "resource_limit");
  EXPECT_EQ(refused.error().message, "Command favorites exceed the storage limit");
  EXPECT_EQ(commands().size(), 3u);
}

TEST_F(FavoritesTest, UnreadableParamsFailWithTheReadersText) {
  struct Case {
    const char* method;
    Json params;
    std::string message;  // prefix
  };
  // Each text is compared as a prefix, so the detail after "UUID parsing failed: " is left open. A
  // save without an id names the missing field, whereas a delete without one reads the id as null.
  const Case cases[] = {
      {"favorites.save", Json::object(), "missing field `id`"},
      {"favorites.save", {{"id", kA}, {"title", "t"}}, "missing field `command`"},
      {"favorites.save", "text", "invalid type: string \"text\", expected struct Favorite"},
      {"favorites.save", favorite("not-a-uuid", "t", "c"), "UUID parsing failed: "},
      {"favorites.save",
       {{"id", 5}, {"title", "t"}, {"command", "c"}},
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"favorites.save", Json::array({kA, "t"}), "invalid length 2, expected struct Favorite with 3 elements"},
      {"favorites.delete", Json::object(), "invalid type: null, expected a formatted UUID string"},
      {"favorites.delete", {{"id", "zz"}}, "UUID parsing failed: "},
  };
  for (const auto& c : cases) {
    auto result = admin_call(c.method, c.params);
    ASSERT_FALSE(result) << c.params.dump();
    EXPECT_EQ(result.error().code, "operation_failed") << c.params.dump();
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
  }
  // An unknown operation has its own code, method_not_found, unlike the operation_failed of
  // unreadable params.
  auto unknown = admin_call("favorites.reorder");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "method_not_found");
  EXPECT_EQ(unknown.error().message, "Unknown favorites operation");
}

}  // namespace
}  // namespace tarno::testing
