// The catalog: listing, source and parser changes with their limits, groups,
// the unavailable and stale states.
#include "cloud_step.hpp"
#include "fixture.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/groups/tree.hpp"

namespace tarno::core::logs {
namespace {

// Builds group edits with the reader the storage code provides, so the tests pass plain JSON. The
// error is read only in the failing branch because a successful result holds none.
storage::groups::tree::TreeEdit edit(const json::Value& value) {
  auto read = storage::groups::tree::read_edit(value);
  EXPECT_TRUE(read) << (read ? "" : read.error());
  return *read;
}

TEST_F(LogsTest, EmptyListingHasBuiltins) {
  auto listing = logs->catalog();
  ASSERT_TRUE(listing);
  EXPECT_EQ((*listing)["sources"], json::Value::array());
  EXPECT_EQ((*listing)["parsers"], json::Value::array());
  EXPECT_EQ((*listing)["groups"], json::Value::array());
  EXPECT_EQ((*listing)["group_order"], json::Value::object());
  EXPECT_EQ((*listing)["builtins"], json::Value::parse(R"([{"id":"simple","label":"log.parser.simple"},)"
                                                       R"({"id":"syslog","label":"log.parser.syslog"},)"
                                                       R"({"id":"access","label":"log.parser.access"}])"));
  // A fresh service starts at revision 1; the counts in the other tests build on this.
  EXPECT_EQ(logs->revision(), 1u);
}

TEST_F(LogsTest, ListingSortsByteWise) {
  saved("/b.log");
  auto a = local_source("/a.log", "a small");
  ASSERT_TRUE(logs->save_source(*store, a));
  auto z = local_source("/z.log", "Z capital");
  ASSERT_TRUE(logs->save_source(*store, z));
  auto remote = local_source("/r.log", "0 first by name");
  remote.target = kHost;
  ASSERT_TRUE(logs->save_source(*store, remote));
  auto listing = logs->catalog();
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (const auto& s : (*listing)["sources"]) names.push_back(s["name"]);
  // Target first ("6f…" before "local"), then name: "Z" before "a".
  EXPECT_EQ(names, (std::vector<std::string>{"0 first by name", "Z capital", "a small", "b.log"}));
  // One step for each of the four saves, from 1 to 5.
  EXPECT_EQ(logs->revision(), 5u);
}

// Walks one catalog from its first source to the limit of 128, then checks what still works once
// it is full.
TEST_F(LogsTest, SourceSaveDuplicatesLimitsAndUpdates) {
  const Source first = saved("/var/log/app.log");
  EXPECT_EQ(first.id.size(), 36u);
  // Derived from the path by the save: /var/log/app.log gives /var/log.
  EXPECT_EQ(first.directory, "/var/log");
  // A new source on the same target and path gives the saved one.
  auto again = logs->save_source(*store, local_source("/var/log/app.log", "other"));
  ASSERT_TRUE(again);
  // The whole saved source comes back, with its old name; the name "other" is dropped.
  EXPECT_EQ(*again, first);
  // The first save moved the revision from 1 to 2, and the repeated one stored nothing.
  EXPECT_EQ(logs->revision(), 2u);
  // With an id it is a duplicate.
  Source second = saved("/var/log/other.log");
  // This source has an id of its own, so taking the first one's path would leave two entries for
  // one file and is refused.
  second.path = "/var/log/app.log";
  auto dup = logs->save_source(*store, second);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, "duplicate");
  EXPECT_EQ(key_of(dup.error()), "log.error.duplicate_source");

  // Two sources exist already, as the refused update changed neither. Counting i from 2 to 127
  // adds 126 and fills the catalog to exactly 128.
  for (int i = 2; i < 128; ++i) saved("/many/" + std::to_string(i) + ".log");
  auto full = logs->save_source(*store, local_source("/one/too/many.log"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, "resource_limit");
  EXPECT_EQ(key_of(full.error()), "log.error.catalog_limit");
  // At the limit: a duplicate still answers the saved source, an update
  // still works.
  EXPECT_TRUE(logs->save_source(*store, local_source("/var/log/app.log")));
  Source renamed = first;
  renamed.name = "renamed";
  auto updated = logs->save_source(*store, renamed);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->name, "renamed");
  // Expected copies.
  auto conflict = logs->save_source_checked(*store, renamed, first);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, "revision_conflict");
  Source ghost = first;
  ghost.id = "00000000-0000-4000-8000-000000000000";
  // An unused path keeps the duplicate check out of it. The catalog is full here, yet the answer
  // is the missing source: an unknown id is never taken as a new entry.
  ghost.path = "/ghost.log";
  auto missing = logs->save_source(*store, ghost);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "log_source_missing");
  // The store holds what memory holds.
  reload();
  auto sources = logs->sources();
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->size(), 128u);
  // An update keeps the source at its place in the list, so the first one saved is still at the
  // front.
  EXPECT_EQ((*sources)[0].name, "renamed");
}

TEST_F(LogsTest, SourceParserAndGroupChecks) {
  Source s = local_source("/x.log");
  s.parser = "nope";
  auto bad = logs->save_source(*store, s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "invalid_parser");
  EXPECT_EQ(key_of(bad.error()), "log.error.parser_missing");
  // A built-in parser is accepted by name, so the refusal that follows is about the group.
  s.parser = "syslog";
  s.group = "prod";
  auto group = logs->save_source(*store, s);
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().code, "group_not_found");
  // A group that exists only as the ancestor of a saved source's group.
  Source deep = local_source("/deep.log");
  ASSERT_TRUE(logs->edit_groups(*store, edit({{"op", "create"}, {"parent", ""}, {"name", "prod"}})));
  ASSERT_TRUE(logs->edit_groups(*store, edit({{"op", "create"}, {"parent", "prod"}, {"name", "web"}})));
  deep.group = "prod/web";
  ASSERT_TRUE(logs->save_source(*store, deep));
  // Deleting a folder does not delete its sources; they move up to the parent, here from
  // "prod/web" to "prod".
  ASSERT_TRUE(logs->edit_groups(*store, edit({{"op", "delete"}, {"path", "prod/web"}})));
  // Its members went to "prod"; file one directly below a removed folder
  // again, then check that the parent of a member-only path counts.
  auto sources = logs->sources();
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->front().group, "prod");
  // Changes the stored catalog behind the service's back, then reloads. With the group list empty,
  // "team" exists solely because a source is filed under "team/api".
  Catalog catalog = *load_catalog(*store);
  catalog.groups.clear();
  catalog.sources.front().group = "team/api";
  ASSERT_TRUE(save_catalog(catalog, *store));
  reload();
  s.group = "team";
  EXPECT_TRUE(logs->save_source(*store, s));
  // "tea" is the start of the text "team" but not a folder, so ancestors must be matched by whole
  // path segments.
  s.group = "tea";
  // The source on /x.log has just been saved. Without an id, that path could be answered with the
  // saved source, so a new path is needed to reach the group check.
  s.path = "/y.log";
  s.id.clear();
  EXPECT_FALSE(logs->save_source(*store, s));
}

TEST_F(LogsTest, ConfigureAndDeleteSources) {
  const Source s = saved("/x.log");
  // Sets parser and display in one call; an argument left as nullopt asks for no change. "json" is
  // accepted although the listing does not name it among the built-ins.
  auto configured = logs->configure_source(*store, s.id, std::string("json"), DisplayMode::raw);
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->parser, "json");
  EXPECT_EQ(configured->display, DisplayMode::raw);
  EXPECT_FALSE(logs->configure_source(*store, s.id, std::string("unknown"), std::nullopt));
  EXPECT_EQ(logs->configure_source(*store, "missing", std::nullopt, std::nullopt).error().code, "log_source_missing");

  auto session = logs->add_session(s.id, "window", false, root);
  ASSERT_TRUE(session);
  // Saving the source wakes its reader once; configuring it does not.
  kernel::Runtime runtime;
  EXPECT_FALSE(woken(runtime, *session->first));
  Source named = *configured;
  named.name = "new name";
  auto renamed = logs->save_source(*store, named);
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(woken(runtime, *session->first));
  // A wake is used up by the first look, so a second look finds nothing until the source is saved
  // again.
  EXPECT_FALSE(woken(runtime, *session->first));
  configured = renamed;
  // The expected copy s dates from before the parser, display and name were changed, so the delete
  // is refused and the source stays.
  EXPECT_EQ(logs->delete_source(*store, s.id, s).error().code, "revision_conflict");
  // With the current copy the delete goes through and takes the open session with it: its reader
  // is cancelled and its id no longer resolves.
  ASSERT_TRUE(logs->delete_source(*store, s.id, *configured));
  EXPECT_TRUE(session->first->cancel.is_cancelled());
  EXPECT_EQ(logs->session(session->first->id).error().code, "log_session_closed");
  // Deleting a source that is already gone succeeds when no copy is expected. With an expected
  // copy it is a conflict, because there is nothing left that could match it.
  EXPECT_TRUE(logs->delete_source(*store, s.id, std::nullopt));
  EXPECT_EQ(logs->delete_source(*store, s.id, *configured).error().code, "revision_conflict");
}

// Names are trimmed before they are checked and stored, and two names that differ in case alone
// count as the same.
TEST_F(LogsTest, ParserSaveNamesAndLimits) {
  auto spaced = logs->save_parser(*store, parser("  Word  "), std::nullopt, false);
  ASSERT_TRUE(spaced);
  EXPECT_EQ((*spaced)["parser"]["name"], "Word");
  // No source was named in the call, so the reply has none to show.
  EXPECT_EQ((*spaced)["source"], nullptr);
  struct Case {
    std::string name;
    const char* code;
    const char* key;
  };
  // 121 characters is one over the longest allowed name, and 120 pass further down. Three spaces
  // are empty after trimming. "WORD" and "word" both collide with the stored "Word".
  const Case cases[] = {
      {std::string(121, 'n'), "invalid_name", "log.error.name"},
      {"   ", "invalid_name", "log.error.name"},
      {"a\tb", "invalid_name", "log.error.name"},
      {"WORD", "duplicate", "log.error.duplicate_parser"},
      {"word", "duplicate", "log.error.duplicate_parser"},
  };
  for (const auto& c : cases) {
    auto refused = logs->save_parser(*store, parser(c.name), std::nullopt, false);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(key_of(refused.error()), c.key);
  }
  // Full lower-casing: Ä and ä are one letter.
  ASSERT_TRUE(logs->save_parser(*store, parser("\xC3\x84RGER"), std::nullopt, false));
  auto umlaut = logs->save_parser(*store, parser("\xC3\xA4rger"), std::nullopt, false);
  ASSERT_FALSE(umlaut);
  EXPECT_EQ(key_of(umlaut.error()), "log.error.duplicate_parser");
  EXPECT_TRUE(logs->save_parser(*store, parser(std::string(120, 'n')), std::nullopt, false));
  // The open parenthesis is never closed, so the pattern does not compile and the parser is
  // refused at the save.
  auto bad_pattern = logs->save_parser(*store, parser("broken", "(x"), std::nullopt, false);
  ASSERT_FALSE(bad_pattern);
  EXPECT_EQ(bad_pattern.error().code, "invalid_pattern");

  // Three parsers are stored by now: Word, the umlaut name and the one of 120 letters. Counting i
  // from 3 to 63 adds 61, which makes 64.
  for (int i = 3; i < 64; ++i)
    ASSERT_TRUE(logs->save_parser(*store, parser("p" + std::to_string(i)), std::nullopt, false));
  auto full = logs->save_parser(*store, parser("one more"), std::nullopt, false);
  ASSERT_FALSE(full);
  EXPECT_EQ(key_of(full.error()), "log.error.catalog_limit");
  // An update at the limit passes.
  Parser update = *json::read<Parser>((*spaced)["parser"]);
  update.template_text = "[%{message}]";
  EXPECT_TRUE(logs->save_parser(*store, update, std::nullopt, false));
  Parser ghost = update;
  // The name is unused and the id unknown. As with sources, an unknown id is refused rather than
  // stored as a new parser, and that is the answer even at the limit.
  ghost.id = "00000000-0000-4000-8000-000000000000";
  ghost.name = "ghost";
  EXPECT_EQ(logs->save_parser(*store, ghost, std::nullopt, false).error().code, "invalid_parser");
}

TEST_F(LogsTest, SharedParserCopyOnEdit) {
  const Source a = saved("/a.log");
  const Source b = saved("/b.log");
  // Saving a parser for a source also assigns it to that source, so A uses "Web" from here on
  // without a separate configure call.
  auto made = logs->save_parser(*store, parser("Web"), a.id, false);
  ASSERT_TRUE(made);
  Parser web = *json::read<Parser>((*made)["parser"]);
  ASSERT_TRUE(logs->configure_source(*store, b.id, web.id, std::nullopt));
  // Editing it for B alone makes "Web (2)", used by B only.
  Parser edited = web;
  edited.template_text = "<%{message}>";
  // The last argument, false, keeps the edit away from the other users of the parser. A still uses
  // the original, so the edit goes into a new parser with its own id and B is switched to it.
  auto copy = logs->save_parser(*store, edited, b.id, false);
  ASSERT_TRUE(copy);
  EXPECT_EQ((*copy)["parser"]["name"], "Web (2)");
  EXPECT_NE((*copy)["parser"]["id"], web.id);
  EXPECT_EQ((*copy)["source"]["parser"], (*copy)["parser"]["id"]);
  EXPECT_EQ(logs->source(a.id)->parser, web.id);
  // With update_shared the shared parser changes for both.
  ASSERT_TRUE(logs->configure_source(*store, b.id, web.id, std::nullopt));
  auto shared = logs->save_parser(*store, edited, b.id, true);
  ASSERT_TRUE(shared);
  EXPECT_EQ((*shared)["parser"]["id"], web.id);
  EXPECT_EQ(logs->source(a.id)->parser, web.id);
  EXPECT_EQ(logs->source(b.id)->parser, web.id);

  // Deleting a parser used by two sources switches both to auto; an
  // unknown id still saves and moves the revision.
  ASSERT_TRUE(logs->delete_parser(*store, web.id));
  EXPECT_EQ(logs->source(a.id)->parser, "auto");
  EXPECT_EQ(logs->source(b.id)->parser, "auto");
  const auto before = logs->revision();
  ASSERT_TRUE(logs->delete_parser(*store, "unknown"));
  // The revision moves even though no parser was removed, so it cannot be read as a count of real
  // changes.
  EXPECT_EQ(logs->revision(), before + 1);
}

TEST_F(LogsTest, CopyOnEditNameCutAndRunsOut) {
  const Source a = saved("/a.log");
  const Source b = saved("/b.log");
  // 108 letters, a two-byte é and "tail" make 114 bytes. The copy's name keeps the first 110
  // bytes, which end right after the é, and then adds " (2)". The é must stay whole, since half of
  // it would be invalid UTF-8.
  const std::string long_name = std::string(108, 'x') + "\xC3\xA9" + "tail";
  auto made = logs->save_parser(*store, parser(long_name), a.id, false);
  ASSERT_TRUE(made);
  Parser p = *json::read<Parser>((*made)["parser"]);
  ASSERT_TRUE(logs->configure_source(*store, b.id, p.id, std::nullopt));
  // The parser is passed back unchanged and is still copied: what decides is that another source
  // uses it, not whether its content differs.
  auto copy = logs->save_parser(*store, p, b.id, false);
  ASSERT_TRUE(copy);
  EXPECT_EQ((*copy)["parser"]["name"], std::string(108, 'x') + "\xC3\xA9" + " (2)");
}

TEST_F(LogsTest, GroupEditsAndTheLimit) {
  Source s = saved("/g.log");
  ASSERT_TRUE(logs->edit_groups(*store, edit({{"op", "create"}, {"parent", ""}, {"name", "a"}})));
  // A source is moved as a tree node named by "entry:" and its id, while folders are addressed by
  // path.
  ASSERT_TRUE(logs->edit_groups(*store, edit({{"op", "move"}, {"node", "entry:" + s.id}, {"parent", "a"}})));
  EXPECT_EQ(logs->source(s.id)->group, "a");
  ASSERT_TRUE(logs->edit_groups(*store, edit({{"op", "rename"}, {"path", "a"}, {"name", "b"}})));
  // Renaming a folder carries its members along, so the source is never left in a group that no
  // longer exists.
  EXPECT_EQ(logs->source(s.id)->group, "b");
  auto listing = logs->catalog();
  EXPECT_EQ((*listing)["groups"], json::Value::parse(R"(["b"])"));
  // Stored: the group sits in source_groups, not in the source.
  auto text = store->get_text("logs", "catalog");
  ASSERT_TRUE(text && *text);
  auto value = json::Value::parse(**text);
  EXPECT_EQ(value["source_groups"][s.id], "b");
  EXPECT_FALSE(value["sources"][0].contains("group"));
  auto taken = logs->edit_groups(*store, edit({{"op", "create"}, {"parent", ""}, {"name", "b"}}));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, "group_exists");

  // "b" is the first group and g1 to g255 are the rest, which makes 256. The next one is over the
  // limit.
  for (int i = 1; i < 256; ++i)
    ASSERT_TRUE(logs->edit_groups(*store, edit({{"op", "create"}, {"parent", ""}, {"name", "g" + std::to_string(i)}})));
  const auto before = logs->revision();
  const auto stored_before = store->get_text("logs", "catalog");
  auto over = logs->edit_groups(*store, edit({{"op", "create"}, {"parent", ""}, {"name", "last"}}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "resource_limit");
  EXPECT_EQ(key_of(over.error()), "log.error.catalog_limit");
  // A refused edit must leave no trace, neither in the revision nor in the stored text.
  EXPECT_EQ(logs->revision(), before);
  EXPECT_EQ(*store->get_text("logs", "catalog"), *stored_before);
}

TEST_F(LogsTest, UserRulesCompileAtLoad) {
  Catalog catalog;
  catalog.parsers.push_back(Parser{"p-good", "good", "%{GREEDYDATA:m}", "[%{m}]", ""});
  // save_parser refuses a pattern like this, so the catalog is written straight to the store to
  // get it in.
  catalog.parsers.push_back(Parser{"p-bad", "bad", "(x", "", ""});
  Source s;
  s.id = "s1";
  s.path = "/x.log";
  catalog.sources.push_back(s);
  ASSERT_TRUE(save_catalog(catalog, *store));
  reload();
  EXPECT_TRUE(logs->configure_source(*store, "s1", std::string("p-good"), std::nullopt));
  // A parser that does not compile stays in the catalog but is not usable.
  EXPECT_EQ(logs->configure_source(*store, "s1", std::string("p-bad"), std::nullopt).error().code, "invalid_parser");
  // The broken rule is still listed, so the user's entry is not lost because it cannot be
  // compiled.
  EXPECT_EQ((*logs->catalog())["parsers"].size(), 2u);
}

TEST_F(LogsTest, UnreadableRowLeavesTheServiceUnavailable) {
  // Valid JSON, but the source has a field the reader does not know, and that is enough to make
  // the whole row unreadable.
  const std::string row = R"({"sources":[{"id":"s","path":"/a","unknown":1}],"parsers":[]})";
  ASSERT_TRUE(store->put_text("logs", "catalog", row));
  reload();
  auto listing = logs->catalog();
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().code, "operation_failed");
  // The message names the row by kind and id, so it can be found in the store.
  EXPECT_NE(listing.error().message.find("kind logs, id catalog"), std::string::npos);
  EXPECT_FALSE(logs->save_source(*store, local_source("/x.log")));
  EXPECT_FALSE(logs->edit_groups(*store, edit({{"op", "create"}, {"parent", ""}, {"name", "a"}})));
  EXPECT_FALSE(logs->add_session("s", "w", false, root));
  // No refused change may write the row. A save from an empty catalog would replace the user's
  // sources with nothing.
  EXPECT_EQ(*store->get_text("logs", "catalog"), row);
  // Once the row reads again, the service follows it.
  ASSERT_TRUE(store->put_text("logs", "catalog", R"({"sources":[{"id":"s","path":"/a"}],"parsers":[]})"));
  // There is no reload() here: the service tries the row again by itself on the next call.
  auto sources = logs->sources();
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->size(), 1u);
}

TEST_F(LogsTest, StaleCatalogReloadsBeforeAChange) {
  const Source s = saved("/a.log");
  // A catalog row that does not read fails the sync transaction that
  // would merge into it, which then stores nothing.
  const std::string broken = R"({"sources":"not a list","parsers":[]})";
  const std::string saved_text = **store->get_text("logs", "catalog");
  // Written to the store alone, without a reload, so the service has not been told that the row
  // changed.
  ASSERT_TRUE(store->put_text("logs", "catalog", broken));
  PortableRemoteSource remote;
  remote.source.id = "11111111-2222-4333-8444-555555555555";
  remote.source.target = "7d3f0c1e-1111-4222-8333-444455556666";
  remote.source.path = "/var/log/app.log";
  remote.source.name = "from the cloud";
  auto replica = remote_logs_replica();
  auto applied = apply_cloud_catalog(*logs, *store, replica, test_key(), writes_step(source_writes({remote})));
  ASSERT_FALSE(applied);
  // The failed merge must leave the row as it found it, not replace it with a catalog holding just
  // the cloud source.
  EXPECT_EQ(json::Value::parse(**store->get_text("logs", "catalog")), json::Value::parse(broken));
  // A good update reloads, and changes work on what the store holds.
  ASSERT_TRUE(store->put_text("logs", "catalog", saved_text));
  // The same replica and the same writes as in the failed attempt, so that attempt must not have
  // marked them as done.
  applied = apply_cloud_catalog(*logs, *store, replica, test_key(), writes_step(source_writes({remote})));
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(*applied);
  EXPECT_EQ(logs->source(remote.source.id)->name, "from the cloud");
  EXPECT_TRUE(logs->save_source(*store, local_source("/b.log")));
  // /a.log from the restored row, the one from the cloud and /b.log. A save based on an older
  // catalog in memory would have lost the cloud source.
  EXPECT_EQ(logs->sources()->size(), 3u);
}

}  // namespace
}  // namespace tarno::core::logs
