// The sync service's records: forms written, defaults, refusals and the
// reader texts, the body limits, and the vault format's bytes and bounds.
#include <gtest/gtest.h>

#include "tarno/protocol/sync.hpp"

namespace {

using namespace tarno::protocol::sync;
namespace json = tarno::json;

// The two ids are already in lower-case hyphenated form, so text() and written JSON can be
// compared with them directly. kA starts with 0 and kB with f, so kA sorts first, which the test
// of maps keyed by Uuid depends on.
constexpr std::string_view kA = "0b1c2d3e-4f50-4617-8283-94a5b6c7d8e9";
constexpr std::string_view kB = "ffeeddcc-bbaa-4998-8776-655443322110";

// A result that unexpectedly holds a value records a failure and gives an empty string, so error()
// is not called on a success and the caller's comparison goes on to fail too.
std::string error_of(auto result) {
  EXPECT_FALSE(result.has_value());
  return result ? std::string() : result.error();
}

// The extra text goes in just before the closing brace, after the changes array, so it has to
// bring its own leading comma. The five keys written here are the required ones; the four
// defaulted ones are left out for the tests to add.
std::string snapshot_text(std::string_view extra = "") {
  return std::string(R"({"generation":")") + std::string(kA) + R"(","epoch":")" + std::string(kB) +
         R"(","cursor":4,"head":9,"changes":[])" + std::string(extra) + "}";
}

TEST(SyncRecords, ChangeAndMutationWriteEveryKeyInOrderAndReadBack) {
  Change change{*Uuid::parse(kA), 7, std::nullopt};
  EXPECT_EQ(json::write(change), R"({"id":")" + std::string(kA) + R"(","version":7,"value":null})");
  // Leaving the value key out must read the same as writing it as null, though the writer puts the
  // null in.
  auto bare = read_body<Change>(R"({"id":")" + std::string(kA) + R"(","version":7})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(*bare, change);

  // The two ids differ on purpose: operation_id gets kB and id gets kA, so a swap of the two
  // members would show in the text.
  Mutation m{*Uuid::parse(kB), *Uuid::parse(kA), 0, json::Value{{"kind", "hosts"}}};
  EXPECT_EQ(json::write(m), R"({"operation_id":")" + std::string(kB) + R"(","id":")" + std::string(kA) +
                                R"(","base_version":0,"value":{"kind":"hosts"}})");
  EXPECT_EQ(*read_body<Mutation>(json::write(m)), m);

  // A cursor of -1 goes out as it is, so the field is signed and the writer applies no lower
  // bound. The empty mutation list is still written as [].
  Commit commit{*Uuid::parse(kA), *Uuid::parse(kB), -1, {}};
  EXPECT_EQ(json::write(commit), R"({"generation":")" + std::string(kA) + R"(","epoch":")" + std::string(kB) +
                                     R"(","cursor":-1,"mutations":[]})");
}

TEST(SyncRecords, UuidsAreWrittenLowerCaseAndReadFromAnyStandardForm) {
  // The space after the 21st digit makes this a string of 32 hex digits and one stray character.
  // It must be refused, not trimmed or skipped over.
  auto upper = read_body<Change>(R"({"id":"0B1C2D3E4F50461782839 4A5B6C7D8E9","version":1})");
  EXPECT_TRUE(error_of(upper).starts_with("UUID parsing failed: ")) << upper.error();
  // The same digits without hyphens and in upper case are accepted, and text() gives back the
  // lower-case hyphenated form, so ids that came in different spellings compare equal.
  auto simple = read_body<Change>(R"({"id":"0B1C2D3E4F504617828394A5B6C7D8E9","version":1})");
  ASSERT_TRUE(simple) << simple.error();
  EXPECT_EQ(simple->id.text(), kA);
  // A value that is not a string at all gets the general type error, without the "UUID parsing
  // failed" prefix used for a malformed string.
  EXPECT_EQ(error_of(read_body<Change>(R"({"id":5,"version":1})")),
            "invalid type: integer `5`, expected a formatted UUID string");
}

TEST(SyncRecords, ClosedRecordsRefuseExtraKeysAndOpenOnesSkipThem) {
  const std::string change = R"({"id":")" + std::string(kA) + R"(","version":1,"extra":true})";
  EXPECT_EQ(error_of(read_body<Change>(change)), "unknown field `extra`, expected one of `id`, `version`, `value`");
  // All four of Mutation's own keys are absent here as well, but the unknown key is met while
  // reading, before the check for missing ones, so it is the fault reported.
  EXPECT_EQ(error_of(read_body<Mutation>(R"({"extra":1})")),
            "unknown field `extra`, expected one of `operation_id`, `id`, `base_version`, `value`");
  // An extra key inside a change fails the whole answer.
  EXPECT_EQ(error_of(read_body<Committed>(R"({"changes":[)" + change + "]}")),
            "unknown field `extra`, expected one of `id`, `version`, `value`");
  // Committed is an open record: the key it does not know is dropped and the rest is read. The
  // Change objects inside it stay closed, as the check above shows.
  auto committed = read_body<Committed>(R"({"changes":[],"server":"x"})");
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_TRUE(committed->changes.empty());
  // A skipped key may hold a nested value, so the reader has to pass over the whole object and not
  // just a scalar.
  EXPECT_TRUE(read_body<Snapshot>(snapshot_text(R"(,"more":{"a":[1]})")));
  EXPECT_TRUE(read_body<Conflict>(R"({"id":")" + std::string(kA) + R"(","note":1})"));
}

TEST(SyncRecords, SnapshotDefaultsAndRequiredFields) {
  auto s = read_body<Snapshot>(snapshot_text());
  ASSERT_TRUE(s) << s.error();
  // These four members were not in the text. The flags become false, the format number 0 and the
  // version empty, so an answer without them still reads.
  EXPECT_FALSE(s->known_hosts);
  EXPECT_FALSE(s->extended_sync);
  EXPECT_EQ(s->max_vault_format, 0u);
  EXPECT_FALSE(s->vault_version);
  EXPECT_EQ(s->cursor, 4);
  EXPECT_EQ(s->head, 9);
  auto null_version = read_body<Snapshot>(snapshot_text(R"(,"vault_version":null)"));
  ASSERT_TRUE(null_version);
  EXPECT_FALSE(null_version->vault_version);

  // Built by hand because snapshot_text puts head in each time.
  const std::string no_head =
      R"({"generation":")" + std::string(kA) + R"(","epoch":")" + std::string(kB) + R"(","cursor":4,"changes":[]})";
  EXPECT_EQ(error_of(read_body<Snapshot>(no_head)), "missing field `head`");
  // The defaulted fields are filled in; the first required one is missing.
  EXPECT_EQ(error_of(read_body<Snapshot>("[]")), "invalid length 3, expected struct Snapshot with 9 elements");
  EXPECT_EQ(error_of(read_body<Snapshot>("7")), "invalid type: integer `7`, expected struct Snapshot");
  // The base text already has cursor 4, so this adds a second one. read_body refuses the repeat
  // instead of picking one of the two values.
  EXPECT_EQ(error_of(read_body<Snapshot>(snapshot_text(R"(,"cursor":5)"))), "duplicate field `cursor`");
  // -1 is still an integer, so the message speaks of an invalid value and not of an invalid type;
  // the expected u32 shows the field is unsigned.
  EXPECT_EQ(error_of(read_body<Snapshot>(snapshot_text(R"(,"max_vault_format":-1)"))),
            "invalid value: integer `-1`, expected u32");
}

TEST(SyncRecords, ConflictWithoutCurrentOrWithNullMeansNoObject) {
  // Both spellings of "no object" must give an empty current: the key left out, and the key
  // present with null. The tail follows the closing quote of the id, so the second form brings its
  // own comma.
  for (std::string_view tail : {"", R"(,"current":null)"}) {
    auto c = read_body<Conflict>(R"({"id":")" + std::string(kA) + "\"" + std::string(tail) + "}");
    ASSERT_TRUE(c) << c.error();
    EXPECT_FALSE(c->current);
  }
  // Only current may be left out; an answer that does not say which object is in conflict is
  // refused.
  EXPECT_EQ(error_of(read_body<Conflict>("{}")), "missing field `id`");
  EXPECT_EQ(error_of(read_body<Conflict>("null")), "invalid type: null, expected struct Conflict");
}

TEST(SyncRecords, BodiesAllowOnlyWhitespaceAroundAndAtMost128Levels) {
  EXPECT_TRUE(read_body<Committed>(" \t\r\n{\"changes\":[]}\n "));
  // Only the start of the message is compared, so this test does not fix whatever text follows it.
  EXPECT_TRUE(error_of(read_body<Committed>(R"({"changes":[]} x)")).starts_with("trailing characters"));
  // Gives a body of exactly the asked depth. For 128, the object counts as one level and x holds
  // 127 nested arrays. Depth 1 needs the scalar 0, since zero brackets would leave x without a
  // value. Committed does not know x, so this also shows that skipped values count towards the
  // limit.
  auto nested = [](int depth) {
    // The body object is level 1, "x" holds the rest.
    std::string inner = std::string(std::size_t(depth - 1), '[') + std::string(std::size_t(depth - 1), ']');
    return R"({"changes":[],"x":)" + (depth > 1 ? inner : std::string("0")) + "}";
  };
  // The limit is inclusive: 128 levels pass and 129 are refused.
  EXPECT_TRUE(read_body<Committed>(nested(128)));
  EXPECT_TRUE(error_of(read_body<Committed>(nested(129))).starts_with("recursion limit exceeded"));
}

TEST(SyncRecords, CategoryNamesListsAndKinds) {
  EXPECT_EQ(category_list(std::set<Category>{}), "none");
  // A set orders its members by enum value, so the full list shows the declared order of the
  // categories. Moving an enumerator would change this text.
  EXPECT_EQ(category_list(std::set<Category>(kCategories.begin(), kCategories.end())),
            "hosts,groups,credentials,host_fingerprints,databases,remote_logs");
  // The set is given remote_logs first but lists hosts first, while the vector in the next check
  // keeps the order it was given.
  EXPECT_EQ(category_list(std::set<Category>{Category::remote_logs, Category::hosts}), "hosts,remote_logs");
  EXPECT_EQ(category_list(std::vector<Category>{Category::credentials, Category::hosts}), "credentials,hosts");
  EXPECT_EQ(error_of(json::read_text<Category>(R"("Hosts")")),
            "unknown variant `Hosts`, expected one of `hosts`, `groups`, `credentials`, `host_fingerprints`, "
            "`databases`, `remote_logs`");
  EXPECT_EQ(error_of(json::read_text<Category>("1")), "invalid type: integer `1`, expected string or map");

  // Kind names and category names are separate vocabularies: identities belongs to credentials,
  // known_hosts to host_fingerprints, and two profile kinds share databases. Matching is exact, so
  // a capital letter, a singular or an unlisted kind gives no category.
  const std::pair<std::string_view, std::optional<Category>> kinds[] = {
      {"hosts", Category::hosts},
      {"groups", Category::groups},
      {"identities", Category::credentials},
      {"known_hosts", Category::host_fingerprints},
      {"database_profiles", Category::databases},
      {"redis_profiles", Category::databases},
      {"remote_log_sources", Category::remote_logs},
      {"Hosts", std::nullopt},
      {"host", std::nullopt},
      {"settings", std::nullopt},
  };
  for (const auto& [kind, category] : kinds) EXPECT_EQ(for_kind(kind), category) << kind;

  // The repeated groups collapses into one member instead of being refused, and writing follows
  // category order rather than the order read.
  auto set = json::read_text<std::set<Category>>(R"(["groups","hosts","groups"])");
  ASSERT_TRUE(set);
  EXPECT_EQ(json::write(*set), R"(["hosts","groups"])");
}

TEST(SyncRecords, MapsKeyedByCategoryAndUuidAreWrittenInOrderAndKeepTheLaterKey) {
  auto flags = json::read_text<std::map<Category, bool>>(R"({"remote_logs":true,"hosts":false})");
  ASSERT_TRUE(flags);
  EXPECT_EQ(json::write(*flags), R"({"hosts":false,"remote_logs":true})");
  // A negative integer is the right type with a bad value, while 1.5 in the next check is the
  // wrong type altogether; the two messages differ accordingly.
  EXPECT_EQ(error_of(json::read_text<std::map<Category, std::uint64_t>>(R"({"hosts":-1})")),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of(json::read_text<std::map<Category, std::uint64_t>>(R"({"hosts":1.5})")),
            "invalid type: floating point `1.5`, expected u64");

  const std::string a(kA), b(kB);
  // The text below repeats the key a, so the parser is told to let the later entry win.
  json::ParseOptions keep_last;
  keep_last.duplicates = json::Duplicates::keep_last;
  // The entries come as b, a with version 1, then a with version 2. The map must end with two
  // entries, a first because it sorts lower, and a must hold version 2.
  auto changes = json::read_text<std::map<Uuid, Change>>(R"({")" + b + R"(":{"id":")" + b + R"(","version":1},")" + a +
                                                             R"(":{"id":")" + a + R"(","version":1},")" + a +
                                                             R"(":{"id":")" + a + R"(","version":2}})",
                                                         keep_last);
  ASSERT_TRUE(changes) << changes.error();
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ(changes->begin()->first.text(), a);
  EXPECT_EQ(changes->begin()->second.version, 2);
  EXPECT_TRUE(error_of(json::read_text<std::map<Uuid, Change>>(R"({"nope":{}})")).starts_with("UUID parsing failed"));
}

// ---- Vault records ----

const std::string kFormat = R"({"version":3,"kdf":"argon2id","salt":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],)"
                            R"("memory_kib":65536,"iterations":3,"parallelism":1})";

TEST(SyncVaultRecords, AuthenticatedBytesOfANewFormat) {
  VaultFormat f;
  // The salt becomes A0 to AF, sixteen different bytes, so a reversed or shifted copy would not
  // match.
  for (std::uint8_t i = 0; i < 16; ++i) f.salt[i] = std::uint8_t(0xA0 + i);
  const auto bytes = f.authenticated_bytes();
  // Version 3 comes first as four big-endian bytes, then a single byte 1, then the sixteen salt
  // bytes as they are.
  std::vector<std::uint8_t> expected{0, 0, 0, 3, 1};
  expected.insert(expected.end(), f.salt.begin(), f.salt.end());
  // Three more big-endian 32-bit numbers: 65536 is 0x00010000 and gives 0,1,0,0, then 3 and 1. The
  // total is 4 + 1 + 16 + 12 = 33 bytes. Only the salt was set above, so these numbers also fix
  // the defaults of a new format.
  for (std::uint8_t b : {0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1}) expected.push_back(b);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
}

TEST(SyncVaultRecords, SupportedFormatBounds) {
  struct Case {
    std::uint32_t version, memory, iterations, parallelism;
    bool supported;
  };
  // Each refused row has one field just outside its range and the others within it. The accepted
  // ranges, ends included, are version 3 only, memory 65536 to 262144, iterations 3 to 6 and
  // parallelism 1 to 4.
  const Case cases[] = {
      {3, 65'536, 3, 1, true},  {3, 262'144, 6, 4, true}, {3, 65'535, 3, 1, false}, {3, 262'145, 3, 1, false},
      {3, 65'536, 2, 1, false}, {3, 65'536, 7, 1, false}, {3, 65'536, 3, 0, false}, {3, 65'536, 3, 5, false},
      {2, 65'536, 3, 1, false}, {4, 65'536, 3, 1, false},
  };
  for (const auto& c : cases) {
    VaultFormat f;
    f.version = c.version;
    f.memory_kib = c.memory;
    f.iterations = c.iterations;
    f.parallelism = c.parallelism;
    EXPECT_EQ(f.is_supported(), c.supported)
        << c.version << " " << c.memory << " " << c.iterations << " " << c.parallelism;
  }
}

TEST(SyncVaultRecords, FormatAndEnvelopeForms) {
  auto f = json::read_text<VaultFormat>(kFormat);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(json::write(*f), kFormat);
  EXPECT_EQ(f->salt[15], 15);
  // The KDF also reads as an object with its name and null.
  std::string as_map = kFormat;
  // The 10 is the length of "argon2id" with its two quotes.
  as_map.replace(as_map.find(R"("argon2id")"), 10, R"({"argon2id":null})");
  EXPECT_TRUE(json::read_text<VaultFormat>(as_map));

  // Swaps the first occurrence of one piece of the good format and returns the reader's error. The
  // piece must occur in kFormat: otherwise find gives npos and replace throws std::out_of_range.
  auto refused = [&](std::string_view from, std::string_view to) {
    std::string text = kFormat;
    text.replace(text.find(from), from.size(), to);
    return error_of(json::read_text<VaultFormat>(text));
  };
  EXPECT_EQ(refused(R"("argon2id")", R"("argon2i")"), "unknown variant `argon2i`, expected `argon2id`");
  // Dropping the last number leaves 0 to 14, fifteen values; the next check adds one to make
  // seventeen. The salt must have exactly sixteen.
  EXPECT_EQ(refused(",15]", "]"), "invalid length 15, expected an array of length 16");
  EXPECT_EQ(refused(",15]", ",15,16]"), "invalid length 17, expected an array of length 16");
  EXPECT_EQ(refused(",15]", ",256]"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(refused(R"("parallelism":1)", R"("parallelism":1,"x":0)"),
            "unknown field `x`, expected one of `version`, `kdf`, `salt`, `memory_kib`, `iterations`, `parallelism`");

  // An envelope without a format leaves the key out entirely, unlike a Change, which writes its
  // empty value as null. Such an envelope counts as format version 1.
  VaultEnvelope without{"n", "c", std::nullopt};
  EXPECT_EQ(json::write(without), R"({"nonce":"n","ciphertext":"c"})");
  EXPECT_EQ(without.format_version(), 1u);
  auto with = json::read_text<VaultEnvelope>(R"({"nonce":"n","ciphertext":"c","format":)" + kFormat + "}");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->format_version(), 3u);
  // An explicit null is accepted on reading and equals the absent form, though the writer does not
  // produce it.
  EXPECT_EQ(*json::read_text<VaultEnvelope>(R"({"nonce":"n","ciphertext":"c","format":null})"), without);
  EXPECT_NE(*with, without);
  EXPECT_EQ(error_of(json::read_text<VaultEnvelope>(R"({"nonce":"n","ciphertext":"c","x":1})")),
            "unknown field `x`, expected one of `nonce`, `ciphertext`, `format`");
  EXPECT_EQ(error_of(json::read_text<VaultEnvelope>(R"(["n"])")),
            "invalid length 1, expected struct VaultEnvelope with 3 elements");
}

TEST(SyncVaultRecords, VaultBodyDefaultsAndMissingKeysInOrder) {
  const std::string envelope = R"({"nonce":"n","ciphertext":"c"})";
  // Vault is an open record, so the key other is skipped, and max_vault_format falls back to 0
  // when left out.
  auto v = read_body<Vault>(R"({"generation":")" + std::string(kA) + R"(","epoch":")" + std::string(kB) +
                            R"(","version":4,"envelope":)" + envelope + R"(,"other":[1,2]})");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->max_vault_format, 0u);
  EXPECT_EQ(v->version, 4);
  // Three required keys are missing here. The one named is the first in declared order, so the
  // checks below add one key at a time to reach the next message.
  EXPECT_EQ(error_of(read_body<Vault>(R"({"envelope":)" + envelope + "}")), "missing field `generation`");
  EXPECT_EQ(error_of(read_body<Vault>(R"({"generation":")" + std::string(kA) + R"("})")), "missing field `epoch`");
  EXPECT_EQ(error_of(read_body<Vault>(R"({"generation":")" + std::string(kA) + R"(","epoch":")" + std::string(kB) +
                                      R"(","envelope":)" + envelope + "}")),
            "missing field `version`");
  EXPECT_EQ(error_of(read_body<Vault>(R"({"generation":")" + std::string(kA) + R"(","epoch":")" + std::string(kB) +
                                      R"(","version":1})")),
            "missing field `envelope`");
  EXPECT_EQ(error_of(read_body<Vault>("[\"" + std::string(kA) + "\"]")),
            "invalid length 1, expected struct Vault with 5 elements");

  // The replacement equals the generation here; the writer puts out the ids as given and does not
  // compare them.
  VaultReset reset{*Uuid::parse(kA), *Uuid::parse(kB), *Uuid::parse(kA)};
  EXPECT_EQ(json::write(reset), R"({"generation":")" + std::string(kA) + R"(","epoch":")" + std::string(kB) +
                                    R"(","replacement":")" + std::string(kA) + "\"}");
}

}  // namespace
