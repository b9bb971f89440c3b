// Portable remote sources: the record and its check, the listing, the
// merge inside one store transaction, and the replica update's effect on
// sessions.
#include "cloud_step.hpp"
#include "fixture.hpp"
#include "tarno/core/logs/portable.hpp"
#include "tarno/core/cloud/store.hpp"
#include "tarno/core/storage/record_transaction.hpp"
#include "tarno/platform/random.hpp"

namespace tarno::core::logs {
namespace {

constexpr const char* kSourceId = "11111111-2222-4333-8444-555555555555";
constexpr const char* kOtherId = "99999999-2222-4333-8444-555555555555";

// A fixed derivation stands in for the sync engine's.
ItemId fake_item_id(std::string_view kind, std::string_view id) {
  // XORs the characters into 16 zeroed bytes, wrapping round. With the 18 characters of
  // "remote_log_parser/" in front, the id starts at index 18 % 16 = 2, so the two test ids, which
  // differ in their first eight characters, give different results.
  ItemId out{};
  std::size_t i = 0;
  for (char c : std::string(kind) + "/" + std::string(id)) out[i++ % 16] ^= static_cast<std::uint8_t>(c);
  // Sets the version nibble to 4 and the variant bits to binary 10, so the formatted result has
  // the form of a version 4 UUID.
  out[6] = (out[6] & 0x0F) | 0x40;
  out[8] = (out[8] & 0x3F) | 0x80;
  return out;
}

// Works out the id that a merge gives to a source's travelling parser, using the same derivation
// that merge() passes in, so tests can tell that parser from a freshly added one.
std::string local_parser(std::string_view id) { return platform::format_uuid(fake_item_id("remote_log_parser", id)); }

// Builds a record that passes validation unless the caller's arguments spoil it; tests then change
// one field at a time.
PortableRemoteSource portable(std::string id = kSourceId, std::optional<Parser> parser = std::nullopt) {
  PortableRemoteSource p;
  p.source.id = std::move(id);
  p.source.target = kHost;
  p.source.path = "/var/log/app.log";
  if (parser) {
    // A record that carries its own parser names none in the source, the same shape that the
    // listing produces.
    p.source.parser.clear();
    p.parser = std::move(parser);
  }
  return p;
}

// The id is empty because validation refuses a travelling parser that has one.
Parser travelling(std::string name = "Remote") { return Parser{"", std::move(name), "%{GREEDYDATA:m}", "%{m}", ""}; }

class Portable : public LogsTest {
 protected:
  // Runs the real merge rules against the test's store through a small adapter, with a deletion
  // expressed as an empty item.
  std::expected<void, protocol::Error> merge(std::string_view id, const std::optional<PortableRemoteSource>& item) {
    // The merge's own rules, on the store's rows (each write its own).
    struct Rows final : storage::RecordTransaction {
      storage::Store& store;
      explicit Rows(storage::Store& s) : store(s) {}
      std::expected<std::optional<json::Value>, protocol::Error> read(std::string_view kind,
                                                                      std::string_view id) override {
        // Three outcomes are kept apart: a store failure is an error, an absent row is an empty
        // optional, and a present row is parsed.
        auto text = store.get_text(kind, id);
        if (!text) return std::unexpected(text.error());
        if (!*text) return std::optional<json::Value>();
        return std::optional<json::Value>(json::Value::parse(**text));
      }
      std::expected<void, protocol::Error> set(std::string_view kind, std::string_view id,
                                               const json::Value& value) override {
        return store.put_text(kind, id, json::write(value));
      }
    } rows(*store);
    // A refused merge writes nothing: the catalog is written once, last.
    return apply_portable_remote_source(rows, id, item, &fake_item_id);
  }
  // Reads the row itself instead of asking the loaded service, so assertions see exactly what a
  // merge left in the store.
  StoredCatalog stored() {
    auto text = store->get_text("logs", "catalog");
    EXPECT_TRUE(text && *text);
    return *json::read_text<StoredCatalog>(**text);
  }
};

TEST(PortableRecord, ReadAndValidate) {
  // An empty source object is enough to read, since its fields have defaults. An absent parser
  // reads as none and is written back as an explicit null.
  auto only = json::read_text<PortableRemoteSource>(R"({"source":{}})");
  ASSERT_TRUE(only);
  EXPECT_FALSE(only->parser);
  EXPECT_EQ(json::write(*only).find(R"("parser":null)") != std::string::npos, true);
  // Reading is strict: an unknown key is refused, and so is a record without a source.
  EXPECT_FALSE(json::read_text<PortableRemoteSource>(R"({"source":{},"extra":1})"));
  EXPECT_FALSE(json::read_text<PortableRemoteSource>(R"({"parser":null})"));

  // Takes the record by value because validate() may rewrite it, which leaves the caller's object
  // as it was.
  const auto check = [](PortableRemoteSource p) { return p.validate(); };
  EXPECT_TRUE(check(portable()));
  auto group = portable();
  group.source.group = std::string(512, 'g');
  EXPECT_TRUE(check(group));
  group.source.group = std::string(513, 'g');
  EXPECT_FALSE(check(group));
  for (const char* ok : {"json", "access"}) {
    auto p = portable();
    p.source.parser = ok;
    EXPECT_TRUE(check(p)) << ok;
  }
  auto user = portable();
  // A bare id of a user parser is refused, although built-in names pass without a parser attached.
  user.source.parser = "7d3f0c1e-1111-4222-8333-444455556666";
  EXPECT_FALSE(check(user));
  auto with_id = portable(kSourceId, travelling());
  with_id.parser->id = "x";
  EXPECT_FALSE(check(with_id));
  EXPECT_FALSE(check(portable(kSourceId, travelling(std::string(121, 'n')))));
  EXPECT_FALSE(check(portable(kSourceId, travelling("   "))));
  EXPECT_TRUE(check(portable(kSourceId, travelling(std::string(120, 'n')))));
  auto bad_rule = portable(kSourceId, travelling());
  bad_rule.parser->pattern = "(x";
  auto refused = check(bad_rule);
  ASSERT_FALSE(refused);
  // The error is a variant here, and std::get throws if it holds anything but an RpcError, so this
  // also checks the kind of error.
  EXPECT_EQ(std::get<protocol::RpcError>(refused.error()).code, "invalid_pattern");
  auto local = portable();
  local.source.target = "local";
  EXPECT_FALSE(check(local));
  auto bad_id = portable("not-a-uuid");
  EXPECT_FALSE(check(bad_id));
  auto drive = portable();
  drive.source.path = "C:\\logs\\a.log";
  // Called directly and not through check, because the point is the change made in place: the
  // drive path gains a leading slash and its backslashes become forward slashes.
  ASSERT_TRUE(drive.validate());
  EXPECT_EQ(drive.source.path, "/C:/logs/a.log");
}

TEST_F(Portable, Listing) {
  // No stored catalog means an empty list, whereas a value of the wrong shape is an error,
  // including an object that has sources and nothing else.
  EXPECT_TRUE(portable_remote_sources(std::nullopt)->empty());
  EXPECT_FALSE(portable_remote_sources(json::Value::array()));
  EXPECT_FALSE(portable_remote_sources(json::Value::parse(R"({"sources":[]})")));
  Catalog catalog;
  catalog.parsers.push_back(Parser{"up", "User", "%{GREEDYDATA:m}", "%{m}", ""});
  Source local;
  local.id = "l";
  local.path = "/l.log";
  Source device;
  device.id = "d";
  device.target = kDevice;
  device.path = "/logcat";
  Source with_builtin;
  with_builtin.id = kSourceId;
  with_builtin.target = kHost;
  with_builtin.path = "/a.log";
  with_builtin.parser = "syslog";
  with_builtin.group = "team";
  // Differs from its original in id, group and parser; "up" refers to the user parser added to
  // this catalog above.
  Source with_user = with_builtin;
  with_user.id = kOtherId;
  with_user.parser = "up";
  with_user.group.clear();
  // Only the two sources on the remote host are expected back, in this order; the local file and
  // the attached device are left out.
  catalog.sources = {local, device, with_builtin, with_user};
  auto list = portable_remote_sources(json::to_value(StoredCatalog::from_catalog(catalog)));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].source.parser, "syslog");
  EXPECT_EQ((*list)[0].source.group, "team");
  EXPECT_FALSE((*list)[0].parser);
  // The reference to "up" is replaced by a copy of the parser itself. Both the source's parser
  // field and the copy's id are blank, as the local id does not travel.
  EXPECT_EQ((*list)[1].source.parser, "");
  ASSERT_TRUE((*list)[1].parser);
  EXPECT_EQ((*list)[1].parser->id, "");
  EXPECT_EQ((*list)[1].parser->name, "User");
}

TEST_F(Portable, MergeIsIdempotentAndSharesCarefully) {
  auto item = portable(kSourceId, travelling());
  item.source.group = "remote/team";
  ASSERT_TRUE(merge(kSourceId, item));
  // The second merge must find the parser under its derived id and reuse it; the counts of one
  // below would otherwise be two.
  ASSERT_TRUE(merge(kSourceId, item));
  auto now = stored();
  ASSERT_EQ(now.sources.size(), 1u);
  ASSERT_EQ(now.parsers.size(), 1u);
  EXPECT_EQ(now.parsers[0].id, local_parser(kSourceId));
  EXPECT_EQ(now.sources[0].parser, local_parser(kSourceId));
  // The stored form keeps groups in a map by source id, and the group field of the source stays
  // empty.
  EXPECT_EQ(now.source_groups[kSourceId], "remote/team");
  EXPECT_TRUE(now.sources[0].group.empty());

  // Another source comes to use P: the next merge keeps P and adds a fresh parser.
  Catalog catalog = *load_catalog(*store);
  // The copy keeps the parser reference, which is what makes P shared. Only the id and the path
  // are changed.
  Source other = catalog.sources[0];
  other.id = kOtherId;
  other.path = "/other.log";
  catalog.sources.push_back(other);
  ASSERT_TRUE(save_catalog(catalog, *store));
  ASSERT_TRUE(merge(kSourceId, item));
  now = stored();
  ASSERT_EQ(now.parsers.size(), 2u);
  EXPECT_EQ(now.parsers[0].id, local_parser(kSourceId));
  EXPECT_NE(now.parsers[1].id, local_parser(kSourceId));
  // The merged source moves to the new parser, so an incoming change to its rule cannot alter how
  // the other source is parsed.
  EXPECT_EQ(now.sources[0].parser, now.parsers[1].id);

  // A deletion removes the source, and P stays while another source uses it.
  ASSERT_TRUE(merge(kSourceId, std::nullopt));
  now = stored();
  ASSERT_EQ(now.sources.size(), 1u);
  EXPECT_EQ(now.sources[0].id, kOtherId);
  EXPECT_TRUE(std::any_of(now.parsers.begin(), now.parsers.end(),
                          [](const Parser& p) { return p.id == local_parser(kSourceId); }));
  // The group entry goes with the source, so no group is left behind for an id that is gone.
  EXPECT_FALSE(now.source_groups.contains(kSourceId));
}

TEST_F(Portable, DeletionTakesItsParserAndLocalSourcesStay) {
  ASSERT_TRUE(merge(kSourceId, portable(kSourceId, travelling())));
  ASSERT_TRUE(merge(kSourceId, std::nullopt));
  auto now = stored();
  EXPECT_TRUE(now.sources.empty());
  // Nothing else used the derived parser, so deleting the source removes it too, unlike in the
  // shared case above.
  EXPECT_TRUE(now.parsers.empty());

  Catalog catalog;
  Source local;
  local.id = kOtherId;
  local.path = "/mine.log";
  catalog.sources.push_back(local);
  ASSERT_TRUE(save_catalog(catalog, *store));
  const auto before = stored();
  // The incoming id belongs to a local source here. The merge reports success but leaves the
  // catalog as it was, and the deletion below spares the local source as well.
  ASSERT_TRUE(merge(kOtherId, portable(kOtherId)));
  EXPECT_EQ(json::write(stored()), json::write(before));
  ASSERT_TRUE(merge(kOtherId, std::nullopt));
  EXPECT_EQ(stored().sources.size(), 1u);
}

TEST_F(Portable, RefusalsWriteNothing) {
  ASSERT_TRUE(merge(kSourceId, portable()));
  // The raw text is kept so that the later comparisons are byte for byte and would catch even a
  // harmless rewrite.
  const auto before = *store->get_text("logs", "catalog");
  auto bad = portable();
  bad.source.path = "relative";
  EXPECT_FALSE(merge(kSourceId, bad));
  EXPECT_EQ(*store->get_text("logs", "catalog"), before);
  // Limits: a 129th source.
  Catalog catalog = *load_catalog(*store);
  // One source is already there, so 127 more make 128, which save_catalog still accepts. The merge
  // that follows brings a new id and would make 129.
  for (int i = 0; i < 127; ++i) {
    Source s = catalog.sources[0];
    s.id = platform::uuid_v4_string();
    s.path = "/p" + std::to_string(i) + ".log";
    catalog.sources.push_back(s);
  }
  ASSERT_TRUE(save_catalog(catalog, *store));
  const auto full = *store->get_text("logs", "catalog");
  auto over = merge(kOtherId, portable(kOtherId));
  ASSERT_FALSE(over);
  // The message must name the limit, so the refusal is known to come from the count and not from
  // another rule.
  EXPECT_NE(over.error().message().find("128"), std::string::npos);
  EXPECT_EQ(*store->get_text("logs", "catalog"), full);
  // An unreadable stored record is an error and stays.
  ASSERT_TRUE(store->put_text("logs", "catalog", R"({"sources":1})"));
  EXPECT_FALSE(merge(kOtherId, portable(kOtherId)));
  EXPECT_EQ(*store->get_text("logs", "catalog"), R"({"sources":1})");
}

TEST_F(Portable, ReplicaUpdateEndsOrWakesSessions) {
  ASSERT_TRUE(merge(kSourceId, portable()));
  ASSERT_TRUE(merge(kOtherId, portable(kOtherId)));
  // The merges wrote to the store behind the service's back, so it has to load again before
  // sessions can be added for these sources.
  reload();
  auto moved = logs->add_session(kSourceId, "w", false, root);
  auto renamed = logs->add_session(kOtherId, "w", false, root);
  ASSERT_TRUE(moved && renamed);
  // Taken after the sessions are added, so the difference checked later comes from the update
  // alone.
  const auto revision = logs->revision();
  auto item = portable();
  item.source.path = "/var/log/moved.log";
  auto rename = portable(kOtherId);
  rename.source.name = "new name";
  auto replica = remote_logs_replica();
  // Two changes in one transaction: a new path ends the session that reads the old one, while a
  // new name only wakes its reader. The key given here must be the one that sealed the items.
  auto applied = apply_cloud_catalog(*logs, *store, replica, test_key(), writes_step(source_writes({item, rename})));
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);
  EXPECT_TRUE(moved->first->cancel.is_cancelled());
  EXPECT_FALSE(renamed->first->cancel.is_cancelled());
  kernel::Runtime runtime;
  // The first call takes the wake-up and the second finds none, so the update left exactly one
  // pending.
  EXPECT_TRUE(woken(runtime, *renamed->first));
  EXPECT_FALSE(woken(runtime, *renamed->first));
  // The ended session left the map; the woken one is still there.
  EXPECT_EQ(logs->session(moved->first->id).error().code, "log_session_closed");
  EXPECT_TRUE(logs->session(renamed->first->id));
  // Two sources changed, yet the revision rises by one, since it counts the update and not its
  // writes.
  EXPECT_EQ(logs->revision(), revision + 1);
  EXPECT_EQ(logs->source(kOtherId)->name, "new name");
  // An update that changes nothing leaves the revision.
  applied = apply_cloud_catalog(*logs, *store, replica, test_key(), writes_step({}));
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  EXPECT_EQ(logs->revision(), revision + 1);
  // A failing update rolls back and changes nothing.
  auto gone = source_writes({portable(kOtherId)});
  // If applied, these writes would delete one source and give the other its default name, so the
  // counts below would show a partial commit.
  gone.emplace_back(cloud::item_id("remote_log_sources", kSourceId), std::nullopt);
  auto failing = writes_step(gone);
  applied = apply_cloud_catalog(
      *logs, *store, replica, test_key(),
      [&](cloud::Replica& r,
          storage::cloud::Items items) -> std::expected<storage::cloud::ItemWrites, protocol::Error> {
        // Builds the real writes and then returns an error in their place, which makes the
        // transaction fail after its step has run.
        if (auto w = failing(r, std::move(items)); !w) return w;
        return std::unexpected(protocol::Error("sync failed"));
      });
  EXPECT_FALSE(applied);
  // Both views must still hold two sources: the catalog in the service's memory and the row in the
  // store.
  EXPECT_EQ(logs->sources()->size(), 2u);
  EXPECT_EQ(stored().sources.size(), 2u);
}

TEST_F(LogsTest, Preview) {
  const auto p = parser("p", "%{TIMESTAMP_ISO8601:t} %{LOGLEVEL:level} %{GREEDYDATA:m}", "%{m}");
  auto empty = logs->preview(p, "", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, json::Value::parse(R"({"example":null,"matched":0,"total":0,"unmatched":[]})"));
  std::string sample;
  // The sample has 25 lines but the total is 20, so a preview is capped. The example is m0, which
  // shows that the lines are taken from the start of the sample. The raw text has lost its
  // carriage return.
  for (int i = 0; i < 25; ++i) sample += "2024-05-01T10:00:00Z INFO m" + std::to_string(i) + "\r\n";
  auto reply = logs->preview(p, sample, std::nullopt);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["total"], 20);
  EXPECT_EQ((*reply)["matched"], 20);
  EXPECT_EQ((*reply)["example"],
            json::Value::parse(R"({"level":"INFO","raw":"2024-05-01T10:00:00Z INFO m0","text":"m0"})"));
  reply = logs->preview(p, "junk\nmore junk\n", std::nullopt);
  EXPECT_EQ((*reply)["total"], 2);
  EXPECT_EQ((*reply)["example"], nullptr);
  EXPECT_EQ((*reply)["unmatched"], json::Value::parse(R"(["junk","more junk"])"));
  // A last line without a newline still counts in a preview.
  reply = logs->preview(p, "last line without end", std::nullopt);
  EXPECT_EQ((*reply)["total"], 1);
  // The limit is 131,072 bytes: one more is refused, and exactly that many pass below.
  auto big = logs->preview(p, std::string(131073, 'x'), std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(key_of(big.error()), "log.error.sample");
  EXPECT_TRUE(logs->preview(p, std::string(131072, 'x'), std::nullopt));
  // The pattern is checked even though the sample is empty and has no line to match.
  auto invalid = logs->preview(parser("bad", "(x"), "", std::nullopt);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, "invalid_pattern");
  EXPECT_EQ(logs->preview(p, "", std::string("nope")).error().code, "log_session_closed");

  const Source s = saved("/x.log");
  auto session = logs->add_session(s.id, "w", false, root);
  std::deque<std::pair<std::string, bool>> batch;
  // Lines s0 to s2 are delivered one by one, each followed by an event; s3 and s4 stay in the
  // batch and go out together after the loop. The total of 5 shows that the three events between
  // them are not counted.
  for (int i = 0; i < 5; ++i) {
    batch.emplace_back("2024-05-01T10:00:00Z WARN s" + std::to_string(i), false);
    if (i < 3) {
      session->first->lines(std::move(batch), 0, false);
      // A moved-from deque has an unspecified content, so it is cleared before being filled again.
      batch.clear();
      session->first->event("resumed");
    }
  }
  session->first->lines(std::move(batch), 0, false);
  reply = logs->preview(p, "", session->first->id);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["total"], 5);
  EXPECT_EQ((*reply)["example"]["text"], "s0");
}

}  // namespace
}  // namespace tarno::core::logs
